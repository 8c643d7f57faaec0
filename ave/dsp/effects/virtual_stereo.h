// Virtual stereo ("virtual Stereo all round"): widens a mono voice by splitting its spectrum
// between the two output channels with two complementary filters (per bin a random share c
// and 1 - c between 150 Hz and 16 kHz, half and half outside), so left + right is the input
// times 1.414. Overlap-save in blocks of N samples with a 2N-point FFT at the caller's rate
// (N = 128 up to 8000 Hz, 256 up to 16000, 512 up to 32000, 1024 above).
//
// Process takes interleaved 16-bit PCM of 1 or 2 channels (stereo is mixed to mono) and,
// when enabled and initialised, writes two-channel PCM of the same frame count; in and out may
// be the same buffer, which must then hold twice a mono frame. Output is queued behind one
// block of silence put ahead of it at the first frame after Init (a first frame too short for
// a block is logged), and nothing is ever dropped: the stream has a constant delay of N frames
// and no gaps, whatever the frame sizes.
// Until Init succeeds, while disabled, and for refused frames (null buffers, channels other
// than 1 or 2, a negative count, more than 960 frames) the input passes through and Process
// returns -1. One thread at a time; the split's random generator (the C library's rand, with
// a process-wide Box-Muller pair) is drawn only by Init, under a process-wide lock.
#pragma once

#include <cstdint>
#include <memory>

struct FftWorkspace;

class VirtualStereo {
public:
    static constexpr int kMaxFrames = 960;
    static constexpr int kMaxBlock = 1024;
    static constexpr int kFifoSamples = 3968;

    VirtualStereo() = default;
    ~VirtualStereo();
    VirtualStereo(const VirtualStereo&) = delete;
    VirtualStereo& operator=(const VirtualStereo&) = delete;

    // Creates the FFT object (the owner does this once); 0, or -1 when it cannot.
    int Create();
    // 0, or -1 without an FFT object, for a rate outside 1..192000, or when a transform or
    // allocation fails (the effect then passes audio through until an Init succeeds). The same
    // rate again keeps the filters and clears the queues.
    int Init(int rate);
    // See above; 0 with outSamples = totalSamples << (2 - channels) and channels = 2, or -1
    // with the input copied to out and outSamples = totalSamples (out untouched when null).
    int Process(const int16_t* in, int32_t totalSamples, int16_t* out, int32_t& outSamples,
                int32_t& channels);

    void SetEnabled(bool on) { enabled_ = on; }
    bool Enabled() const { return enabled_; }
    bool Initialised() const { return initialised_; }
    // Latency reported for the last frame: 130 at 8000 Hz, else 20, while filtering; 0 otherwise.
    int Latency() const { return latency_; }
    int Rate() const { return rate_; }
    int BlockLength() const { return n_; }
    // The two filters' spectra (2N floats each, doubled and conjugated), null before Init.
    const float* FilterA() const { return filterA_.get(); }
    const float* FilterB() const { return filterB_.get(); }

private:
    int Build(int rate);
    void PassThrough(const int16_t* in, int32_t totalSamples, int16_t* out, int32_t& outSamples);
    void FilterBlock(int16_t* stereo);

    bool enabled_ = false;
    int32_t rate_ = 0;
    int32_t n_ = 0;
    std::unique_ptr<float[]> filterA_;
    std::unique_ptr<float[]> filterB_;
    std::unique_ptr<float[]> spectrum_;
    std::unique_ptr<float[]> product0_;
    std::unique_ptr<float[]> product1_;
    std::unique_ptr<float[]> timeBuf_;
    int16_t leftover_[kMaxBlock] = {};
    int32_t leftoverCount_ = 0;
    int16_t outFifo_[kFifoSamples] = {};
    int32_t fifoCount_ = 0;
    FftWorkspace* fft_ = nullptr;
    bool initialised_ = false;
    bool primed_ = false;  // the block of silence ahead of the output is queued
    bool refusalLogged_ = false;
    int32_t latency_ = 0;
    // Mono work (leftover plus one frame) and the stereo output of its blocks.
    int16_t mono_[kMaxBlock + kMaxFrames] = {};
    int16_t blocks_[2 * (kMaxBlock + kMaxFrames)] = {};
};
