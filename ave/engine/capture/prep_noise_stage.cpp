// Noise stage of the capture chain: one suppressor per channel, blocks of 10 ms.
#include "ave/engine/capture/prep_noise_stage.h"

#include <cstring>

#include "ave/dsp/speech/noise_suppressor.h"

namespace VAV {

PrepNoiseStage::PrepNoiseStage()
{
    for (NoiseSuppressor*& ns : ns_) {
        // A failed create leaves null, which Created() reports and Init skips.
        if (NoiseSuppressor_Create(&ns) != 0) ns = nullptr;
    }
}

PrepNoiseStage::~PrepNoiseStage()
{
    for (NoiseSuppressor* ns : ns_) NoiseSuppressor_Free(ns);
}

int PrepNoiseStage::Init(int rate, int channels)
{
    // Cleared first, so after a rejected rate or channel count Process copies frames through.
    initialised_ = false;
    if (rate != 8000 && rate != 16000 && rate != 32000) return 1;
    if (channels > 2) return 8;
    rate_ = rate;
    channels_ = channels;
    for (int c = 0; c < channels; ++c) {
        if (ns_[c] == nullptr) continue;
        NoiseSuppressor_Init(ns_[c], rate);
        NoiseSuppressor_SetMode(ns_[c], mode_);
    }
    initialised_ = true;
    return 0;
}

int PrepNoiseStage::SetNsMode(int mode)
{
    // Kept because Init sets the mode again after initialising each suppressor.
    mode_ = mode;
    for (NoiseSuppressor* ns : ns_) NoiseSuppressor_SetMode(ns, mode);
    return 0;
}

int PrepNoiseStage::SetRoute(int flag)
{
    for (NoiseSuppressor* ns : ns_) NoiseSuppressor_SetRoute(ns, flag);
    return 0;
}

int PrepNoiseStage::Process(const int16_t* in, int n, int channels, int16_t* out, int* outSamples,
                            int* outChannels, bool nsOn)
{
    const size_t bytes = sizeof(int16_t) * static_cast<size_t>(n > 0 ? n : 0) * (channels > 0 ? channels : 0);
    if (!initialised_) {
        // memmove, since the two buffers may overlap.
        if (in != out && bytes > 0) std::memmove(out, in, bytes);
        *outSamples = n;
        *outChannels = channels;
        return 0;
    }
    // At 16000 a block is 160 samples, so n = 320 runs two blocks per channel and n = 200 returns
    // 4.
    const int block = rate_ / 100;
    if (n <= 0 || n % block != 0) return 4;
    // A changed channel count initialises the suppressors again at the same rate, before the
    // outputs are written.
    if (channels != channels_ && Init(rate_, channels) != 0) return 8;
    *outSamples = n;
    *outChannels = channels;
    if (!nsOn) {
        if (in != out) std::memmove(out, in, bytes);
        return 0;
    }
    // Holds the largest block: 10 ms at 32000, the highest rate Init accepts.
    float residual[320];
    for (int c = 0; c < channels; ++c) {
        for (int at = 0; at < n; at += block) {
            // Planes follow one another: with n = 320 and blocks of 160, channel 1's second block
            // starts at 480.
            const int16_t* src = in + static_cast<size_t>(c) * n + at;
            // The block is copied to float before its output is written, so in and out may be the
            // same buffer.
            for (int i = 0; i < block; ++i) residual[i] = src[i];
            NoiseSuppressor_Process(ns_[c], residual, nullptr, out + static_cast<size_t>(c) * n + at, block,
                                    1, 0, 0, 0, 0);
        }
    }
    return 0;
}

}  // namespace VAV
