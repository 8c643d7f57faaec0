// Noise suppression of the capture chain until the speech-enhancement container takes over:
// one noise suppressor per channel, 10 ms blocks of planar 16-bit PCM at 8, 16 or 32 kHz,
// driven the way the container drives them with echo cancellation and delay estimation off.
// With suppression off, or before a successful Init, the input is copied through.
#pragma once

#include <cstdint>

struct NoiseSuppressor;

namespace VAV {

class PrepNoiseStage {
public:
    PrepNoiseStage();
    ~PrepNoiseStage();
    PrepNoiseStage(const PrepNoiseStage&) = delete;
    PrepNoiseStage& operator=(const PrepNoiseStage&) = delete;

    bool Created() const { return ns_[0] != nullptr && ns_[1] != nullptr; }
    // 0; 1 for another rate; 8 for more than 2 channels.
    int Init(int rate, int channels);
    int Reset() { return Init(rate_, channels_); }
    // 0 -10 dB, 1 -15 dB, 2 -20 dB.
    int SetNsMode(int mode);
    int SetRoute(int flag);
    // n samples per channel, a multiple of 10 ms. 0, or 4 for a bad count (out untouched).
    int Process(const int16_t* in, int n, int channels, int16_t* out, int* outSamples, int* outChannels,
                bool nsOn);

private:
    NoiseSuppressor* ns_[2] = {nullptr, nullptr};
    int rate_ = 16000;
    int channels_ = 1;
    int mode_ = 1;
    bool initialised_ = false;
};

}  // namespace VAV
