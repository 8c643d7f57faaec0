// WSOLA time stretcher: changes the duration of an interleaved float stream without changing its
// pitch. Hann-windowed segments of 2a frames (a = 10 ms rounded down to 16 frames) are placed where
// they best continue the previous output and overlap-added with a fixed output hop of a frames.
// `tempo` is input frames consumed per output frame, 0.25..3 (the reference buffer holds W = 2a
// frames, which a skip at a tempo above 3 would outrun); other tempos, channel counts other than
// 1 and 2 and rates outside 0..192000 Hz are refused with a log line and change nothing. Settings
// may come from any thread and apply at the next putSamples.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ave/dsp/effects/fifo_sample_buffer.h"
#include "ave/dsp/effects/td_stretch_avx512.h"

namespace VAV {

class TDStretch : public FIFOProcessor {
public:
    TDStretch();
    ~TDStretch() override;
    TDStretch(const TDStretch&) = delete;
    TDStretch& operator=(const TDStretch&) = delete;

    // The 4-lane stretcher where useFourLaneEngines() says so (always, in practice), else the plain one.
    static std::unique_ptr<TDStretch> newInstance();

    void putSamples(const float* samples, uint32_t n) override;
    void clear() override;
    virtual void clearCrossCorrState() {}
    virtual double calcCrossCorr(const float* mixingPos, const float* compare, double& norm);
    virtual double calcCrossCorrAccumulate(const float* mixingPos, const float* compare, double& norm);
    // The values the correlations up to the next clearCrossCorrState may read (the search span).
    virtual void beginSearch(const float* /*begin*/, const float* /*end*/) {}
    // calcCrossCorr at mixingPos[0 .. count - 1] (count 1..16), each result as it would give it alone.
    static constexpr int kMaxBatch = 16;
    virtual void calcCrossCorrMany(const float* const* mixingPos, int count, const float* compare,
                                   double* corr);
    virtual int seekBestOverlapPositionFull(const float* refPos, int span);
    virtual int seekBestOverlapPositionQuick(const float* refPos, int span);
    virtual int seekBestOverlapPosition(const float* refPos, int span);
    virtual void overlapStereo(float* dest, const float* src);
    virtual void overlapMono(float* dest, const float* src);

    void setTempo(double t);
    void SetInit(int on);
    void SetMode(int m);
    void SetSampleRateAndChannels(int sr, int ch);

    // Read-only views for tests and the voice changer.
    int overlapFrames() const { return overlapLength; }
    int windowFrames() const { return windowLength; }
    int wideOverlapFrames() const { return overlapLengthWide; }
    int requiredFrames() const { return sampleReq; }
    int nextReferencePosition() const { return nextRefPos; }
    float lastBestCorr() const { return bestCorr; }
    const float* reference() const { return pRefBuffer; }
    const float* accumulator() const { return pAccBuffer; }
    uint32_t inputFrames() const { return inputBuffer.numSamples(); }
    double appliedTempo() const { return tempo; }
    void setQuickSeek(bool on) { quickSeek = on; }

protected:
    int channels = 1;
    // The input frame (counted since the last clear) at which the current search span begins.
    int64_t searchFrame = 0;

private:
    void InitWindows(int rate, int ch, int m);
    void processSamples();
    bool hasSound(const float* v, int n) const;
    // Correlation of the W frames at x with the reference over both energies, in -1..1 (0 when
    // either is silent).
    double normalisedCorr(const float* x) const;

    int32_t sampleReq = 0;
    int32_t overlapLengthTempo = 0;
    int32_t overlapLength = 0;
    int32_t overlapLengthWide = 0;
    int32_t seekWindowLength = 0;
    int32_t windowLength = 0;
    int32_t sampleRate = 0;
    int32_t pendingSampleRate = 0;
    int32_t pendingChannels = 1;
    float bestCorr;
    float prevCorr;
    float corrRatio = 1.0f;
    float prevCorrRatio = 1.0f;
    std::recursive_mutex mutex;
    double pendingTempo = 1.0;
    double tempo = 1.0;
    double nominalSkip = 0;
    double skipFract = 0;
    bool quickSeek = true;
    bool isBeginning = true;
    bool primePending = true;
    // Every value put in since the last clear (so every value of the input and the reference) is a
    // whole number within 2^16, as 16-bit PCM is: the energies can then be summed in any order.
    bool wholeInput = true;
    int64_t framesTaken = 0;  // input frames consumed since the last clear
    std::atomic<bool> changed{false};
    float* pRefBuffer = nullptr;
    float* pAccBuffer = nullptr;
    float* pWindow = nullptr;
    float* refRaw = nullptr;
    float* accRaw = nullptr;
    float* windowRaw = nullptr;
    int32_t nextRefPos = 0;
    int16_t mode = 1;
    int16_t pendingMode = 1;
    bool init = false;
    FIFOSampleBuffer outputBuffer{1};
    FIFOSampleBuffer inputBuffer{1};
};

// Cross-correlation on 4-lane vectors (ave/framework/float4.h): SSE on x86, NEON on ARM.
class TDStretchSSE : public TDStretch {
public:
    double calcCrossCorr(const float* mixingPos, const float* compare, double& norm) override;
    double calcCrossCorrAccumulate(const float* mixingPos, const float* compare, double& norm) override;
    // The windows side by side: independent sums instead of two long chains; sixteen lanes at a
    // time where the processor has them (ave/framework/wide_lanes.h).
    void calcCrossCorrMany(const float* const* mixingPos, int count, const float* compare,
                           double* corr) override;
    // On the sixteen-lane path the span's values are squared once for all candidates.
    void beginSearch(const float* begin, const float* end) override;
    void clearCrossCorrState() override;
    void clear() override;

private:
    void calcCrossCorrFour(const float* const* mixingPos, const float* compare, double* corr);

    wide::Span span;
    std::vector<float> squares;
    // Each mono candidate's energy by the input frame it starts at: the same frames give the same
    // sum, so a candidate that an earlier search scored (the spans overlap, and with a skip of a
    // multiple of four the candidates line up) is not summed again.
    std::vector<float> energyAt;
    std::vector<int64_t> energyFrame;
};

}  // namespace VAV
