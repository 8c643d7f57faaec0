// Phase vocoder: changes the duration of an interleaved float stream (1 or 2 channels) without
// changing its pitch. Hann frames of N samples (2048, 1024 at 16 kHz, 512 at 8 kHz) are analysed
// every N/4*tempo input frames and overlap-added every H = N/4 output frames. Phases propagate
// with identity locking around spectral peaks, the two channels of a stereo stream keep a common
// phase in the low band (in every band when the stream is near-mono), and once running each frame
// is pulled a quarter of the way towards the input segment that best matches it, with a full
// phase reset at onsets. An onset detector per channel works on the 16-bit input in 5 ms blocks
// (detectTransients, fed by the caller before putSamples).
// `tempo` is input frames consumed per output frame (kept within 0.25..4). Settings may come from
// any thread and apply at the next putSamples. Input samples are held to the 16-bit range and a
// non-finite one counts as 0, so a bad sample costs no more than itself. Before a successful Init
// (8..192 kHz, 1 or 2 channels), putSamples passes samples through. After clear, the first two steps output nothing,
// so the output starts aligned with the input. DC and Nyquist are carried as real bins through
// every step. The onset list keeps the newest 80 marks per channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ave/dsp/effects/fifo_sample_buffer.h"

struct FftWorkspace;

namespace VAV {

class CPvoc : public FIFOProcessor {
public:
    static constexpr int kMaxFft = 2048;
    static constexpr int kMaxChannels = 2;
    static constexpr int kMaxMarks = 80;

    CPvoc();
    ~CPvoc() override;
    CPvoc(const CPvoc&) = delete;
    CPvoc& operator=(const CPvoc&) = delete;

    void setTempo(float t);
    void SetSampleRateAndChannels(int sr, int ch);
    // Asks for a re-initialisation (and clear) at the next putSamples.
    void SetInit(int on);
    bool initPending() const { return init; }
    // Feeds n 16-bit samples of channel ch to that channel's onset detector.
    void detectTransients(const int16_t* pcm, int n, int ch);

    void putSamples(const float* samples, uint32_t n) override;
    void clear() override;

    // Read-only views for tests.
    bool isReady() const { return ready; }
    int fftSize() const { return fftN; }
    int synthesisHop() const { return hop; }
    int correlationDecimation() const { return decim; }
    int lowBinCount() const { return lowBins; }
    float framesPer5ms() const { return step5; }
    int onsetFftSize() const { return onsetN; }
    int onsetBlockFrames() const { return onsetBlock; }
    int requiredFrames() const;
    int lastSkip() const { return skip; }
    int stepCount() const { return steps; }
    float appliedTempo() const { return tempo; }
    bool isSynchronised() const { return synchronised; }
    int onsetMarkCount(int ch) const { return chan[ch].onset.count; }
    int onsetMark(int ch, int i) const { return chan[ch].onset.marks[i]; }
    uint32_t inputFrames() const { return inputBuffer.numSamples(); }

private:
    struct Onset {
        int16_t history[256];
        float fast;
        float slow;
        float lastFast[5];
        int hold;
        int blocks;
        uint8_t marks[kMaxMarks];
        int count;
        // Marks dropped from the front when the list was full; later discards use them up first.
        int droppedAhead;
    };
    struct Channel {
        float acc[kMaxFft];
        float winPower[kMaxFft];
        float prevPhase[kMaxFft / 2 + 1];
        float synthPhase[kMaxFft / 2 + 1];
        float spectrum[kMaxFft + 4];  // bin b at 2b, 2b+1; Nyquist real at N
        float rotation[kMaxFft / 2 + 1];
        float phase[kMaxFft / 2 + 1];
        float power[kMaxFft / 2 + 1];
        int16_t peakMap[kMaxFft / 2 + 4];
        int16_t prevPeakMap[kMaxFft / 2 + 4];
        bool peaksFound;
        bool transientHold;
        // The lag search's four lane sums of (w * x)^2 for each lag at step squaresStep (kept by
        // the sixteen-lane path; -2: none). At the next step the span has moved on by the skip, so
        // a lag's sums are those the lag `skip` further on had.
        float squares[kMaxFft / 2 * 4];
        int squaresStep;
        Onset onset;
    };

    int Init(int sr, int ch, float newTempo);
    void processFrames();
    // The steps of one frame of processFrames, in order.
    bool readSpan();  // planar span; true when the stereo frame is nearly mono
    void lockPhases(bool nearMono);
    void synchroniseChannel(int c, bool* transient);
    void overlapAdd(const bool* transient);
    void emitHop();
    void advanceInput();
    bool allocateWork();
    void freeWork();
    void analyseAndAdvance(int c, const float* frame);
    const float* expectedFor(int ha);
    bool findPeaks(int c);
    int searchLag(int c, const float* span, const float* predicted, float* score);
    bool hasMark(int c, int firstBlock, int lastBlock) const;
    void dropMarks(int frames);
    void resetChannels();
    void packInto(const float* spectrum, float* packed) const;

    Channel chan[kMaxChannels];
    // Each bin's expected phase advance over a skip, for the last two skips seen (0: none).
    float expected[2][kMaxFft / 2 + 4];
    int expectedSkip[2] = {0, 0};
    int expectedSlot = 0;

    FftWorkspace* fftMain = nullptr;
    FftWorkspace* fftOnset = nullptr;
    float* windowRaw = nullptr;
    float* window = nullptr;       // Hann, N
    float* window2 = nullptr;      // its square
    float* onsetWindow = nullptr;  // Hann, D

    // Work buffers (one block): planar span, aligned spectrum and its phases, predicted frame
    // (each transform runs in place in its destination).
    float* workRaw = nullptr;
    float* spanBuf = nullptr;
    float* aligned = nullptr;
    float* alignedPhase = nullptr;
    float* predicted = nullptr;

    int sampleRate = 0;
    int pendingSampleRate = 0;
    int channels = 1;
    int pendingChannels = 1;
    float tempo = 1.0f;
    float pendingTempo = 1.0f;
    float analysisHop = 512.0f;
    float hopFraction = 0.0f;
    int skip = 512;

    int fftN = 2048;
    int hop = 512;
    int span = 3072;
    int quarter = 768;
    int onsetN = 256;
    int onsetHistory = 64;
    int onsetFirstBin = 3;
    int onsetBlock = 0;
    float step5 = 0.0f;
    int lowBins = 0;
    int decim = 1;

    std::atomic<bool> changed{false};
    std::atomic<bool> init{false};
    bool ready = false;
    bool buffersAllocated = false;
    bool firstFrame = true;
    bool primePending = true;
    bool synchronised = false;
    int steps = 0;
    int64_t consumed = 0;
    float markRemainder = 0.0f;

    std::recursive_mutex mutex;
    FIFOSampleBuffer inputBuffer{1};
    FIFOSampleBuffer outputBuffer{1};
};

}  // namespace VAV
