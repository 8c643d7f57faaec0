// Yin pitch detector for one channel: difference function over lags 0..W-1 (W = frameSize / 2)
// with a centred window, cumulative-mean normalisation and the first dip below the threshold.
// A memory of the last four lags catches octave errors (halving, thirding, doubling or tripling
// a lag that disagrees with the trend) and prefers lags inside 80..640 Hz. The refinement step
// only moves the period where v[L] lies above its neighbours; at a true dip the lag is integral.
//
// Configure returns 0, or -1 (one log line, nothing changed) for frameSize < 10 or a rate <= 0.
// Detect reads frame[0 .. frameSize/2*2 - 1]; before a successful Configure, or with a null
// frame, it returns an all-zero result. Not thread-safe: one detector per channel and thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace VAV {

struct YinResult {
    float frequency = 0.0f;  // Hz, sampleRate / period
    float period = 0.0f;     // samples
    // 1 when the normalised difference dipped below the threshold (a periodic frame), else 0.
    int32_t voiced = 0;
    std::vector<int32_t> candidates;  // always empty
    std::vector<int32_t> dips;        // always empty
};

struct YinDifference;

class Yin {
public:
    Yin();
    virtual ~Yin();
    Yin(const Yin&) = delete;
    Yin& operator=(const Yin&) = delete;

    int Configure(int frameSize, int sampleRate, float threshold);
    YinResult Detect(const float* frame);

private:
    int32_t frameSize = 0;
    int32_t sampleRate = 0;
    float threshold = 0.0f;
    int32_t halfFrame = 0;
    bool useFft = false;
    std::unique_ptr<YinDifference> engine;  // owns its transform workspace
};

}  // namespace VAV
