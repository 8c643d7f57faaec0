// Speech presence over a 3 s history of voice decisions.
#include "ave/engine/capture/vad_gate.h"

#include <algorithm>
#include <cstddef>

#include "ave/framework/pcm/pcm_helpers.h"

namespace VAV {

// Starts as all voice, so speech is reported until enough silent frames have replaced it.
VadGate::VadGate() : history_(kHistory, 100) {}

void VadGate::Reset()
{
    std::fill(history_.begin(), history_.end(), 100);
    index_ = 0;
    silentCount_ = 0;
    previous_ = 100;
    vad_.Reset();
}

int VadGate::Process(const int16_t* pcm, int bytes, int rate, int channels)
{
    // Input that cannot be judged counts as speech and leaves the history untouched.
    if (pcm == nullptr || bytes <= 0 || rate <= 0 || channels < 1 || channels > 2) return 1;
    if (bytes != lastFrameBytes_) {
        const int ms = static_cast<int>(static_cast<int64_t>(PcmFrames(bytes, channels)) * 1000 / rate);
        if (ms > 0 && ms != frameMs_) {
            // Keeps the time span constant: going from 10 ms to 20 ms frames turns 300 slots into
            // 150, and the threshold becomes 112 (112.5 cut).
            const int length =
                static_cast<int>(static_cast<double>(frameMs_) / ms * static_cast<double>(history_.size()));
            history_.assign(static_cast<size_t>(length > 0 ? length : 0), 100);
            threshold_ = static_cast<int>(static_cast<float>(history_.size()) * silentFraction_);
            index_ = 0;
            silentCount_ = 0;
            previous_ = 100;
            frameMs_ = ms;
            vad_.Reset();
        }
        lastFrameBytes_ = bytes;
    }
    int16_t mono[960];
    if (channels == 2) {
        int monoBytes = static_cast<int>(sizeof(mono));
        if (StereoToMonoS16(pcm, bytes, mono, &monoBytes) != 0) return 1;
        pcm = mono;
        bytes = monoBytes;
    }
    const int result = vad_.Process(pcm, bytes, rate, 1, &previous_);
    if (history_.empty()) return result == 100 ? 1 : 0;
    uint8_t& slot = history_[static_cast<size_t>(index_)];
    // The slot holds the oldest decision, about to be replaced, so the count moves only when the
    // two differ, without a rescan of the history.
    if (slot == 100 && result == 0) ++silentCount_;
    if (slot == 0 && result == 100) --silentCount_;
    slot = static_cast<uint8_t>(result);
    index_ = (index_ + 1) % static_cast<int>(history_.size());
    // With 300 slots the threshold is 225: 225 silent frames still give 1, 226 give 0.
    return silentCount_ <= threshold_ ? 1 : 0;
}

}  // namespace VAV
