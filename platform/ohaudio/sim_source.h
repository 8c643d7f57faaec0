// Capture sources of the simulated device: a clip (file or memory) or generated signals.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "platform/ohaudio/sim_pcm.h"

namespace ohsim {

enum class EndMode { Loop = 0, Silence = 1, Stall = 2 };

struct SignalPart {
    enum Kind { Sine, WhiteNoise, PinkNoise } kind = Sine;
    double hz = 1000.0;
    double dbfs = -20.0;
    uint32_t seed = 1;
};

struct SourceConfig {
    std::shared_ptr<PcmClip> clip;  // when set, the source is this clip
    std::vector<SignalPart> parts;  // otherwise their sum (none: silence)
    double seconds = 0.0;           // generated length; 0 is endless
    EndMode end = EndMode::Loop;
};

// One stream's position in a source at that stream's format. Used on one thread only.
class SourceReader {
public:
    SourceReader(const SourceConfig& config, int rate, int channels);
    // Writes up to `frames` interleaved frames; fewer only when the source stalls at its end.
    int Read(int16_t* out, int frames);

private:
    struct PartState {
        SignalPart part;
        double amplitude = 0.0;
        double phase = 0.0;
        std::mt19937 rng;
        double b[7] = {};
    };
    int16_t NextGenerated();
    void Rewind();

    SourceConfig config_;
    int rate_;
    int channels_;
    std::shared_ptr<const Samples> clip_;
    int64_t length_ = -1;  // frames; -1 endless
    int64_t pos_ = 0;
    std::vector<PartState> parts_;
};

}  // namespace ohsim
