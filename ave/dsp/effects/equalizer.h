// Graphic equaliser for one or two planar channels of 16-bit PCM: 10, 20 or 30 bands of gain in
// dB define a curve (linear in log frequency between band centres) from which a minimum-phase
// FIR of 1024 taps (rates up to 16 kHz) or 2048 taps is designed and run per channel through the
// partitioned convolver in blocks of 128 samples, then through a per-channel output limiter.
//
// With every gain within 1e-6 of 0 dB the equaliser is off and Process only copies. Once on, the
// output is the filtered input delayed by 128 samples (plus the filter's own minimum-phase
// delay) for any frame size; the first filtering call of a frame size that is not a multiple of
// 128 inserts the 128 zeros once. Switched on again after copying, it starts from a clean state,
// as after Init.
//
// Gains may be set from another thread while Process runs: a new filter is designed at once,
// under the lock, into a staging convolver, and the next Process adopts it while keeping the
// running history. Init and Process must come from the same thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ave/dsp/effects/band_curve.h"
#include "ave/dsp/effects/fft_convolver.h"
#include "ave/framework/pcm/limiter.h"

class Equalizer {
public:
    static constexpr int kMaxBands = 30;
    static constexpr int kMaxChannels = 2;
    static constexpr int kMaxTaps = 2048;
    static constexpr int kBlock = 128;
    static constexpr int kMaxFrame = 960;  // samples per channel and call

    Equalizer();
    ~Equalizer();
    Equalizer(const Equalizer&) = delete;
    Equalizer& operator=(const Equalizer&) = delete;

    // Allocates buffers and convolvers (the constructor calls it). 0, or 251..255 after logging.
    int Create();
    // Releases everything Create allocated.
    void Release();
    // Channels 1 or 2, rate in Hz (truncated; 1..192000). Designs the filter from the current
    // gains and loads the channel convolvers. 0, or -1 (nothing changed) for bad arguments or
    // when Create failed.
    int Init(int channels, float rate);
    // Band index in 0..count-1 of a count of 10, 20 or 30 bands; a finite gain in dB, held within
    // +-100 dB (what the design can realise). A new count first resets every gain to 0 dB. 0, or
    // -1 and one log line for bad arguments.
    int SetBandGain(int index, int count, float gainDb);
    // Planar frames: channel j at j x n in both buffers; out may equal in. n at most 960.
    // 0; -1 (the frame copied through) for null buffers or n outside 0..960.
    int Process(int16_t* out, const int16_t* in, int n);

    // Read-only views for callers and tests.
    int Taps() const { return taps_; }
    int Channels() const { return channels_; }
    int Rate() const { return rate_; }
    int BandCount() const;
    float BandGain(int index) const;
    bool Enabled() const { return enabled_; }
    bool Initialised() const { return initialised_; }
    // Copy of the last designed filter (Taps() values).
    void CopyFilter(float* taps) const;

private:
    BandList BuildBandList() const;
    int DesignFilter();
    void AdoptPendingFilter();
    void ClearFiltering();
    void FilterChannel(int channel, int16_t* out, const int16_t* in, int n);

    int32_t taps_ = kMaxTaps;
    FftConvolver* convolvers_ = nullptr;  // kMaxChannels records
    FftConvolver* staging_ = nullptr;
    int32_t channels_ = 1;
    int32_t rate_ = 32000;
    int32_t pendingIn_[kMaxChannels] = {0, 0};
    int32_t pendingOut_[kMaxChannels] = {0, 0};
    float* pendingInput_ = nullptr;   // kMaxChannels x kBlock
    float* outputReserve_ = nullptr;  // kMaxChannels x kMaxFrame
    float* filter_ = nullptr;         // kMaxTaps
    std::atomic<bool> enabled_{false};
    float gains_[kMaxBands] = {};
    int32_t bandCount_ = kMaxBands;
    BandList bands_;
    Limiter limiters_[kMaxChannels];
    mutable std::recursive_mutex lock_;
    std::atomic<bool> filterPending_{false};
    bool initialised_ = false;
    bool created_ = false;
    bool bypassed_ = false;  // the last frame was copied, not filtered (Process thread only)
};
