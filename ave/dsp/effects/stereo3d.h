// Stereo 3D panner: places a mono voice at a horizontal angle around the listener (0 degrees
// at channel 1's side, 90 in front, 180 at channel 0's side), or sweeps it back and forth
// between two angles in 5-degree steps every 96 blocks, with a pair of ear filters per angle
// (ear_filters.h) and a 128-sample cross-fade at every change of angle. Works at 44100 Hz in
// blocks of 128 samples (overlap-save, 256-point FFT), resampling to and from the caller's
// rate around that.
//
// Process takes interleaved 16-bit PCM of 1 or 2 channels (stereo is mixed to mono) and, while
// enabled, active and initialised, writes two-channel PCM of the same frame count; in and out
// may be the same buffer, which must then hold twice a mono frame. Output is queued behind one
// block of silence put ahead of it at the first frame after Init (a first frame too short for
// a block is logged), and when resampling a few frames of silence absorb the two conversions'
// rounding, so the stream has a constant delay, no gaps and no lost samples. Otherwise the input passes through unchanged
// (channels unchanged). Frames are refused (passed through, -1, logged once per Init) for
// null buffers, channels other than 1 or 2, a negative count, more than 960 frames, or (below
// 8000 Hz) more than 5376 frames once brought to 44100 Hz.
//
// The owner calls Create once (buffers and FFT object), Init per format, the setters on the
// processing thread (they take effect at the next Process), then Process per frame. One
// thread at a time; no allocation after Create.
#pragma once

#include <cstdint>
#include <memory>

#include "ave/framework/pcm/pcm_resampler.h"

struct FftWorkspace;

class Stereo3D {
public:
    static constexpr int kBlock = 128;
    static constexpr int kMaxFrames = 960;
    static constexpr int kMax44kFrames = 5376;  // 960 frames at 8000 Hz, at 44100 Hz
    static constexpr int kBlocksPerStep = 96;

    Stereo3D();
    ~Stereo3D();
    Stereo3D(const Stereo3D&) = delete;
    Stereo3D& operator=(const Stereo3D&) = delete;

    // Buffers and FFT object; 0, or -1 (the effect then stays a pass-through).
    int Create();
    // 0, or -1 for a rate outside 2000..192000 (left uninitialised: pass-through).
    int Init(int rate);
    // 0 when the frame was filtered or passed through as an inactive effect; -1 for a refused
    // frame (passed through). See above.
    int Process(const int16_t* in, int32_t totalSamples, int16_t* out, int32_t& outSamples,
                int32_t& channels);

    // Requested angles (0..180 each; equal for a fixed source) and the per-bin gains switch;
    // applied at the start of the next Process. -1 for an angle out of range (nothing changes).
    int SetAngles(int angleFrom, int angleTo, bool gainsOn);
    // Gains for bins 1..127 (entry 0 unused); 128 values, or null for all 1. -1 if not created.
    int SetBinGains(const float* gains);
    void SetEnabled(bool enabled, bool active)
    {
        enabled_ = enabled;
        active_ = active;
    }

    bool Enabled() const { return enabled_ && active_; }
    bool Initialised() const { return initialised_; }
    // 4 for a frame that was filtered, 0 otherwise.
    int Latency() const { return latency_; }
    int CurrentAngle() const { return currentAngle_; }
    int Step() const { return step_; }
    bool Resampling() const { return resample_; }

private:
    void ApplyChanges();
    void NextAngle();
    void FilterBlock(const int16_t* mono, int16_t* stereo);
    void Convolve(int angle, const float* gains, float* left, float* right);
    int Deliver44k(int needed, int produced, int16_t* dst);
    void PassThrough(const int16_t* in, int32_t totalSamples, int16_t* out, int32_t& outSamples);
    bool Refuse(const int16_t* in, int32_t totalSamples, int16_t* out, int32_t& outSamples, int channels);

    int32_t blocksPerStep_ = kBlocksPerStep;
    int32_t rate_ = 0;
    int32_t stepCounter_ = 0;
    bool resample_ = false;
    PcmResampler toInternal_{};
    PcmResampler toCaller_{};
    int32_t angleFrom_ = 90, angleTo_ = 90;
    int32_t activeFrom_ = 90, activeTo_ = 90;
    int32_t currentAngle_ = 90;
    bool active_ = false;
    int32_t step_ = 5;
    bool gainsOn_ = false;
    bool gainsOnRequested_ = false;
    bool enabled_ = false;
    bool initialised_ = false;
    bool changed_ = false;
    bool primed_ = false;  // the block of silence ahead of the output is queued
    bool refusalLogged_ = false;
    int32_t latency_ = 0;
    FftWorkspace* fft_ = nullptr;

    struct Buffers;
    std::unique_ptr<Buffers> buf_;
};
