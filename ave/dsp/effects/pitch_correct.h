// Pitch correction: every 30 ms frame of each channel the Yin detector measures the pitch, a
// target note is taken from the chromatic table or from a major/minor scale in the chosen key,
// and the channel is re-synthesised by pitch-synchronous overlap-add with its period scaled by
// f / target (limited to 0.5..2). Planar 16-bit PCM, 1 or 2 channels; in may equal out.
//
// After every Init the first Process queues 40 ms of silence per channel, so output lags input
// by 40 ms plus the frame buffering; the output count per call always equals the input count.
// A held note alternates between its table entry and the one above every 10 frames (300 ms);
// the table's F sharp above middle C is 367 Hz. These are this effect's sound, kept on purpose.
//
// Init returns 0, or -1 for channels other than 1 and 2 or a rate outside 8000..48000.
// Process copies through when disabled, uninitialised or given a channel count other than 1
// or 2; calls longer than one frame per channel are split into frames. All queues are fixed
// and bounds-checked: what cannot be stored is dropped with a log line, never overrun.
// SetMode is applied at the next Process. One thread at a time.
#pragma once

#include <cstdint>

#include "ave/dsp/effects/yin.h"

namespace VAV {

struct PitchChannel {
    float carry[2880];
    float pending[1440];
    int16_t outQueue[2880];
    float accumulator[2880];
    int32_t carryCount;
    int32_t pendingCount;
    int32_t outQueueCount;
    int32_t markBase;  // last analysis mark -> end of the last frame
    int32_t synthGap;  // last synthesis mark -> end of the last frame
    int32_t markGap;   // source mark of the last synthesis mark -> end of the last frame
    float phase;
    int32_t lastNote;
    int32_t noteRepeat;
};

class PitchCorrect {
public:
    PitchCorrect();
    virtual ~PitchCorrect();
    PitchCorrect(const PitchCorrect&) = delete;
    PitchCorrect& operator=(const PitchCorrect&) = delete;

    int Init(int sampleRate, int channels);
    // mode: 0 major scale, 1 minor scale, 2 chromatic; tonal: key, 0 = C .. 11 = B.
    void SetMode(bool enable, int tonal, float mode);
    // count: samples of all channels; channel c starts at c * count / channels.
    void Process(const int16_t* in, int count, int channels, int16_t* out);
    // 40 after a processed call, else 0.
    int LatencyMs() const { return latencyMs; }

private:
    void ProcessChannel(int ch, const int16_t* in, int n, int16_t* out);
    float TargetRatio(PitchChannel& s, float f);
    int Synthesize(PitchChannel& s, int total, float period, float ratio);
    void Deliver(PitchChannel& s, int produced, int n, int16_t* out);

    float window[2880];
    PitchChannel state[2];
    Yin yin[2];
    int32_t channels = 0;
    int32_t sampleRate = 0;
    int32_t frameSize = 0;
    int32_t mode = 0;
    int32_t requestedMode = 0;
    int32_t tonal = 0;
    int32_t requestedTonal = 0;
    float maxRatio = 2.0f;
    float minRatio = 0.5f;
    bool resetPending = false;
    bool enabled = false;
    bool modeChanged = false;
    int32_t latencyMs = 0;
    // Work areas: carry + pending + one frame of new samples, and one frame's synthesis.
    float frameBuf[2880 + 1440 + 1440];
    int16_t produced[5760];
};

}  // namespace VAV
