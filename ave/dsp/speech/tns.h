// Transient suppressor adapter "TNS": runs the key-click suppressor on the capture module's
// 16-bit planar frames (any length, 8000/16000/32000/44100 Hz, 1 or 2 channels; 44100 Hz runs
// at 32000 Hz between two resamplers). It cuts the stream into 10 ms blocks, builds the mono
// detection mix and a 2000 Hz level signal, and hands back as many samples as it was given.
// The output lags by the core's N + dataLength samples (26 ms); frames that are not whole
// blocks add a fixed queueing delay set up at the first call, so the stream has no gaps. At
// 44100 Hz the processed audio is converted back into a queue at the stream rate, so each call
// hands back exactly its own count whatever the two conversions yield for it.
// Frames beyond the queues' capacity, or with another channel count than Init's, are refused
// and left unchanged. No allocation per call.
#pragma once

#include <cstdint>

#include "ave/dsp/speech/transient_suppressor.h"
#include "ave/framework/pcm/pcm_resampler.h"

class Tns {
public:
    static constexpr int kQueueSamples = 1280;  // per channel
    static constexpr int kScratchBytes = 2560;
    static constexpr int kStreamQueueSamples = 2048;  // per channel, 44100 Hz output

    Tns();
    ~Tns();
    Tns(const Tns&) = delete;
    Tns& operator=(const Tns&) = delete;

    // 0, or -1 for a rate or channel count the core refuses (then uninitialised).
    int Init(int rate, int channels);
    // pcm: planar, totalSamples for all channels, in place. 0, or -1 for a refused frame
    // (left unchanged). voiceProbability has no effect.
    int Process(int16_t* pcm, int totalSamples, int channels, float voiceProbability);

    bool Initialised() const { return initialised_; }
    // Samples per channel at the stream rate by which the output trails the input, for frames
    // of whole blocks (0 when not initialised). At 44100 Hz the two resamplers add about 8
    // samples to this.
    int Delay() const;

private:
    void RunBlocks(int channels);
    // 44100 Hz: converts everything in the output queue back to the stream rate, appending it
    // to the stream queue.
    void ConvertToStreamRate(int channels);
    int Refuse(int totalSamples, int channels);  // logs once; -1

    bool initialised_ = false;
    VAV::TransientSuppressor core_;
    int32_t rate_ = 0;
    int32_t channels_ = 0;
    PcmResampler inResampler_;
    PcmResampler outResampler_;
    int16_t inQueue_[2][kQueueSamples];
    int16_t outQueue_[2][kQueueSamples];
    int32_t inCount_ = 0;
    int32_t outCount_ = 0;
    int32_t blockLength_ = 0;
    PcmResampler toNarrowResampler_;
    PcmResampler toLevelResampler_;
    int16_t streamQueue_[2][kStreamQueueSamples];
    int32_t streamCount_ = 0;
    bool primed_ = false;
    bool refusalLogged_ = false;
};
