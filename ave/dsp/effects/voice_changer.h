// Voice changer: shifts the pitch of 16-bit speech by semitones while keeping its duration, by a
// tempo changer (tempo 1/p) feeding the rate transposer (rate p), p = 2^(shift/12). Mode 1 uses
// the WSOLA stretcher, every other mode the phase vocoder (fed the 16-bit form of each block for
// its onset detector). 44.1/48 kHz input runs the chain at 32 kHz with resampling around it.
// Special shifts: 55 = dynamic pitch curve (shift 0), 66 = 60 ms sine amplitude modulation
// (shift -8). Shifts are clamped to +-12 semitones so the stretcher's tempo stays within what its
// reference buffer holds. SetShift may come from a control thread; it applies at the next Process.
// Process handles at most 1920 samples per call (larger calls pass through with one log line);
// each call returns exactly its input count, silent while the chain fills. Both tempo changers
// deliver their output in steps (10 ms for WSOLA, 4 to 16 ms for the vocoder), so the first
// output waits until the chain holds enough to ride out the largest step any shift within the
// clamp can bring: after that no call falls silent, whatever the shift changes to. At 44.1 and
// 48 kHz the frames the up-sampler makes beyond a call's count wait for the next call, so calls
// of any size come out whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ave/dsp/effects/fifo_sample_pipe.h"
#include "ave/dsp/effects/pvoc.h"
#include "ave/dsp/effects/rate_transposer.h"
#include "ave/dsp/effects/td_stretch.h"
#include "ave/framework/pcm/pcm_resampler.h"

namespace VAV {

class VoiceChanger : public FIFOProcessor {
public:
    static constexpr int kMaxSamplesPerCall = 1920;

    VoiceChanger();
    ~VoiceChanger() override;
    VoiceChanger(const VoiceChanger&) = delete;
    VoiceChanger& operator=(const VoiceChanger&) = delete;

    void Init(int rate, int ch);
    void SetShift(int enable, unsigned mode, float shiftSemitones);
    // in and out may be the same buffer; count is all channels' samples. Returns 0, or -1 when the
    // call passed the input through (not initialised, oversize or bad arguments).
    int Process(const int16_t* in, int count, int ch, int16_t* out);
    int GetLatency() const { return latency.load(std::memory_order_relaxed); }

    void putSamples(const float* samples, uint32_t n) override;
    uint32_t receiveSamples(float* out, uint32_t maxSamples) override;
    uint32_t receiveSamples(uint32_t maxSamples) override;
    void clear() override;

    // Read-only views for tests.
    bool isInitialised() const { return initialised; }
    bool isEnabled() const { return enabled; }
    bool reinitIsPending() const { return reinitPending; }
    int processSampleRate() const { return processRate; }
    float appliedShift() const { return shift; }
    double pitch() const { return virtualPitch; }
    int activeMode() const { return mode; }
    const RateTransposer& transposer() const { return *pRateTransposer; }
    const CPvoc& vocoder() const { return *pCPvoc; }
    const TDStretch& stretcher() const { return *pTDStretch; }

private:
    void ApplyRateTempo();
    void InitLocked(int rate, int ch);
    int ChainFramesFor(int wanted) const;
    uint32_t LeadInFrames() const;

    std::unique_ptr<RateTransposer> pRateTransposer;
    std::unique_ptr<TDStretch> pTDStretch;
    std::unique_ptr<CPvoc> pCPvoc;
    double virtualRate = 1.0;
    double virtualTempo = 1.0;
    double virtualPitch = 1.0;
    bool initialised = false;
    int32_t mode = 0;
    int32_t pendingMode = 0;
    int32_t processRate = 0;
    int32_t channels = 1;
    bool resampling = false;
    int32_t inputRate = 0;
    double rate = 0;
    double tempo = 0;
    std::unique_ptr<float[]> sineTable;
    int32_t sinePos = 0;
    bool modulateSig = false;
    int32_t sineLength = 0;
    bool dynshift = false;
    bool enabled = false;
    bool reinitPending = false;
    std::recursive_mutex mutex;
    PcmResampler downResampler;
    PcmResampler upResampler;
    float shift = 0.0f;
    std::atomic<int32_t> latency{0};
    bool outputStarted = false;  // the chain has delivered a first call's worth since Init
    int tailFrames = 0;          // up-sampled frames made in excess of the previous call

    int16_t work16[kMaxSamplesPerCall + 8];
    float workFloat[kMaxSamplesPerCall + 8];
    int16_t planar[kMaxSamplesPerCall + 4];     // the vocoder's onset detector input
    int16_t upBuffer[kMaxSamplesPerCall + 16];  // leftover frames, then this call's up-sampled ones
};

}  // namespace VAV
