// Transient suppressor adapter: queues, side signals, 44100 Hz conversion, saturation.
#include "ave/dsp/speech/tns.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "ave/framework/ave_log.h"

namespace {

int16_t Saturate(float v)
{
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return static_cast<int16_t>(v);  // truncates toward zero
}

}  // namespace

Tns::Tns()
{
    PcmResampler::Reset(&inResampler_);
    PcmResampler::Reset(&outResampler_);
    PcmResampler::Reset(&toNarrowResampler_);
    PcmResampler::Reset(&toLevelResampler_);
    std::memset(inQueue_, 0, sizeof(inQueue_));
    std::memset(outQueue_, 0, sizeof(outQueue_));
}

Tns::~Tns()
{
    if (initialised_) core_.Release();
    initialised_ = false;
}

int Tns::Init(int rate, int channels)
{
    if (initialised_ && rate == rate_ && channels == channels_) return 0;
    if (initialised_) core_.Release();
    const int runRate = rate == 44100 ? 32000 : rate;
    if (core_.Initialize(runRate, runRate, channels) != 0) {
        initialised_ = false;
        return -1;
    }
    rate_ = rate;
    channels_ = channels;
    inCount_ = outCount_ = 0;
    blockLength_ = runRate / 100;
    primed_ = false;
    refusalLogged_ = false;
    initialised_ = true;
    AveLog("[INFO] TNS Init Ok!! sr:%d, channeles:%d\n", rate, channels);
    return 0;
}

int Tns::Delay() const
{
    if (!initialised_) return 0;
    const int lag = static_cast<int>(core_.Delay());
    return rate_ == 44100 ? static_cast<int>(std::lround(lag * 44100.0 / 32000.0)) : lag;
}

void Tns::RunBlocks(int channels)
{
    const int b = blockLength_;
    const int runRate = b * 100;
    int consumed = 0;
    float block[2 * 320];
    float mix[320];
    int16_t level[320];
    float levelF[320];
    while (inCount_ >= b) {
        for (int c = 0; c < channels; ++c) {
            for (int i = 0; i < b; ++i) block[c * b + i] = inQueue_[c][consumed + i];
        }
        const float* detection = nullptr;
        if (channels == 2) {
            for (int i = 0; i < b; ++i) {
                const int16_t m =
                    static_cast<int16_t>((inQueue_[0][consumed + i] + inQueue_[1][consumed + i]) >> 1);
                mix[i] = m;
                level[i] = m;
            }
            detection = mix;
        } else {
            std::memcpy(level, &inQueue_[0][consumed], sizeof(int16_t) * b);
        }
        int bytes = 2560;
        int levelLength = 0;
        if (PcmResampler::Process(&toNarrowResampler_, level, b * 2, runRate, 1, level, &bytes, 8000, 1) ==
            0) {
            int levelBytes = 80;
            if (PcmResampler::Process(&toLevelResampler_, level, bytes, 8000, 1, level, &levelBytes, 2000,
                                      1) == 0) {
                levelLength = levelBytes / 2;
            }
        }
        for (int i = 0; i < levelLength; ++i) levelF[i] = level[i];
        core_.Suppress(block, static_cast<size_t>(b), channels, detection, static_cast<size_t>(b),
                       levelLength > 0 ? levelF : nullptr, static_cast<int16_t>(levelLength), true);
        for (int c = 0; c < channels; ++c) {
            for (int i = 0; i < b; ++i) outQueue_[c][outCount_ + i] = Saturate(block[c * b + i]);
        }
        inCount_ -= b;
        outCount_ += b;
        consumed += b;
    }
    if (consumed > 0 && inCount_ > 0) {
        for (int c = 0; c < channels; ++c) {
            std::memmove(inQueue_[c], inQueue_[c] + consumed, sizeof(int16_t) * inCount_);
        }
    }
}

int Tns::Process(int16_t* pcm, int totalSamples, int channels, float /*voiceProbability*/)
{
    if (!initialised_) return 0;
    if (pcm == nullptr || totalSamples <= 0 || channels != channels_ || totalSamples % channels != 0) {
        if (!refusalLogged_) {
            AveLog("[ERROR] TNS Process refused: samples:%d, channels:%d\n", totalSamples, channels);
            refusalLogged_ = true;
        }
        return -1;
    }
    const int perChannel = totalSamples / channels;
    int16_t scratch[kScratchBytes / 2];
    const int16_t* source = pcm;
    int n = perChannel;
    if (rate_ == 44100) {
        const int64_t frames = PcmResampler::OutputFrames(&inResampler_, perChannel, 44100, 32000);
        int bytes = kScratchBytes;
        if (frames < 0 || frames * channels > kScratchBytes / 2 ||
            PcmResampler::ProcessPlanar(&inResampler_, pcm, totalSamples * 2, 44100, channels, scratch,
                                        &bytes, 32000, channels) != 0) {
            if (!refusalLogged_) {
                AveLog("[ERROR] TNS Process refused: samples:%d, channels:%d\n", totalSamples, channels);
                refusalLogged_ = true;
            }
            return -1;
        }
        source = scratch;
        n = bytes / 2 / channels;
    }
    // Never past the queues: what is queued plus this call, and what is owed plus any priming.
    if (inCount_ + n > kQueueSamples || outCount_ + n + blockLength_ > kQueueSamples) {
        if (!refusalLogged_) {
            AveLog("[ERROR] TNS Process refused: samples:%d, channels:%d\n", totalSamples, channels);
            refusalLogged_ = true;
        }
        return -1;
    }
    if (!primed_) {
        // Frames that are not whole blocks would run the output queue dry now and then; a
        // fixed lead of zeros of blockLength - gcd keeps it from ever running dry.
        const int rest = n % blockLength_;
        const int lead = rest == 0 ? 0 : blockLength_ - std::gcd(rest, blockLength_);
        for (int c = 0; c < channels; ++c) std::fill_n(outQueue_[c], lead, int16_t{0});
        outCount_ = lead;
        primed_ = true;
    }
    for (int c = 0; c < channels; ++c) {
        std::memcpy(inQueue_[c] + inCount_, source + c * n, sizeof(int16_t) * n);
    }
    inCount_ += n;
    RunBlocks(channels);

    if (outCount_ < n) {
        std::fill_n(pcm, static_cast<size_t>(n) * channels, int16_t{0});
        for (int c = 0; c < channels; ++c)
            std::memcpy(pcm + c * n, outQueue_[c], sizeof(int16_t) * outCount_);
        outCount_ = 0;
    } else {
        for (int c = 0; c < channels; ++c) {
            std::memcpy(pcm + c * n, outQueue_[c], sizeof(int16_t) * n);
            std::memmove(outQueue_[c], outQueue_[c] + n, sizeof(int16_t) * (outCount_ - n));
        }
        outCount_ -= n;
    }
    if (rate_ == 44100) {
        int bytes = totalSamples * 2;
        const int status = PcmResampler::ProcessPlanar(&outResampler_, pcm, n * channels * 2, 32000, channels,
                                                       pcm, &bytes, 44100, channels);
        const int got = status == 0 ? bytes / 2 / channels : 0;
        if (got < perChannel) {
            // A short conversion must not leave 32 kHz samples or a misplaced plane behind.
            for (int c = channels - 1; c >= 0; --c) {
                std::memmove(pcm + c * perChannel, pcm + c * got, sizeof(int16_t) * got);
                std::fill_n(pcm + c * perChannel + got, perChannel - got, int16_t{0});
            }
        }
    }
    return 0;
}
