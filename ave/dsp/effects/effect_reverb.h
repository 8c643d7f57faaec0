// Parametric stereo reverb (pre-delay, per input channel two arrays of eight damped combs, four
// allpasses and a high-pass/low-pass tone pair) for 16-bit planar frames up to 48000 Hz, one or
// two channels, at most 960 samples per channel per call; other frames are copied unchanged.
// Every delay line is allocated once, in Create, for the longest delay any rate up to 48000 Hz
// and any room size and stereo width can ask for; Init only re-dimensions. Parameters are set
// from any thread (recorded under a recursive mutex) and applied at the next Process.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace VAV {

// Ranges as in the reverb of common sound editors that this design comes from.
struct EffectReverbParams {
    float RoomSize = 100.0f;     // %, 0..100
    float PreDelay = 0.0f;       // ms, 0..500
    float Reverberance = 50.0f;  // %, 0..100
    float HfDamping = 50.0f;     // %, 0..100
    float ToneLow = 100.0f;      // %, 0..100
    float Tonehigh = 100.0f;     // %, 0..100
    float WetGain = 0.0f;        // dB, -20..10
    float DryGain = 0.0f;        // dB, -20..10; attenuates the wet part
    float StereoWidth = 100.0f;  // %, 0..100
    bool WetOnly = false;        // wet part off (dry only)
};

struct ReverbLine {
    std::unique_ptr<float[]> data;
    int capacity = 0;
    int length = 0;
    int pos = 0;
    float state = 0.0f;  // comb damping memory
};

struct ReverbOnePole {
    float b0 = 0.0f, b1 = 0.0f, a1 = 0.0f, prevIn = 0.0f, prevOut = 0.0f;
};

struct ReverbArray {
    ReverbLine combs[8];
    ReverbLine allpasses[4];
    ReverbOnePole highPass;
    ReverbOnePole lowPass;
};

struct ReverbChannelState {
    float feedback = 0.0f;
    float hfDamping = 0.0f;
    float gain = 0.0f;
    std::vector<float> inputQueue;
    size_t queueBegin = 0;
    ReverbArray arrays[2];
    std::unique_ptr<float[]> out[2];
};

class EffectReverb {
public:
    static constexpr int kMaxSamples = 960;

    EffectReverb();
    virtual ~EffectReverb();
    EffectReverb(const EffectReverb&) = delete;
    EffectReverb& operator=(const EffectReverb&) = delete;

    // 0, or -1 when an allocation failed (Init then refuses and Process copies).
    int Create();
    // 0, or -1 for a rate outside 1..48000 or after a failed Create.
    int Init(int rate);
    // Planar in/out (channel c at c x totalSamples / channels); out may equal in. 0, -1 for nulls.
    int Process(const int16_t* in, int totalSamples, int channels, int16_t* out);
    // Records the set for the next Process: 0, or -1 (with one log line, nothing recorded) when
    // any value is not finite or outside its range.
    int SetParameters(const EffectReverbParams& params);

    const EffectReverbParams& Applied() const { return applied_; }
    int latency = 0;

private:
    int stateCount_ = 2;
    int rate_ = 0;
    std::unique_ptr<ReverbChannelState[]> states_;
    EffectReverbParams applied_;
    EffectReverbParams requested_;
    std::recursive_mutex mutex_;
    bool changeMark_ = false;
    bool initialised_ = false;
    bool createFailed_ = false;
};

}  // namespace VAV
