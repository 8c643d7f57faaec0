// Hands 16-bit PCM to a processing callback outside the engine and takes the processed audio
// back: converts rate and channel count to the target format, cuts the stream into chunks of
// the target length when the caller's frames have another duration, validates what the
// callback returns (PCM or AAC), and returns it either synchronously into the caller's buffer
// (no result delegate: encoder side) or through the result delegate (capture side). A result
// that fails validation becomes 10 ms of silence synchronously and is dropped asynchronously.
// Timestamps are in 100 ns units; the callback sees milliseconds. Capture thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ave/engine/capture/dormant/ntp_offset_tracker.h"
#include "ave/engine/capture/dormant_hooks.h"
#include "ave/framework/audio_format_record.h"
#include "ave/framework/codec_ids.h"
#include "ave/framework/delegate.h"
#include "ave/framework/pcm/pcm_resampler.h"

namespace VAV {

class CExternalProcessor final : public ExternalProcessorHook {
public:
    using ProcessDelegate = ExternalProcessDelegate;
    using ResultDelegate = ExternalResultDelegate;

    CExternalProcessor(int id, ProcessDelegate process, const ExternalProcessorConfig& config,
                       const char* name);
    ~CExternalProcessor() override = default;
    CExternalProcessor(const CExternalProcessor&) = delete;
    CExternalProcessor& operator=(const CExternalProcessor&) = delete;

    void SetResultDelegate(ResultDelegate delegate) { result_ = delegate; }
    // Maps the timestamps the callback sees (capture side); none by default.
    void SetNtpTracker(NtpOffsetTracker* tracker) { ntp_ = tracker; }
    // Codec, rate, channels and samples per frame of the caller's frames. 0.
    int SetFormat(const AudioFormatRecord& format) override;
    // Asynchronous use; -1 before SetFormat.
    int Push(const uint8_t* payload, int bytes, int64_t timestamp) override;
    // Synchronous use; -1 with *outLength 0 before SetFormat. *outLength is the capacity of
    // out on entry.
    int Process(const uint8_t* payload, int bytes, int64_t timestamp, uint8_t* out, int* outLength,
                int64_t* outTimestamp, AudioFormatRecord* outFormat) override;

    bool Ready() const { return ready_; }
    bool Reframing() const { return reframing_; }
    int TargetRate() const { return targetRate_; }
    int TargetChannels() const { return targetChannels_; }
    int TargetSamplesPerFrame() const { return targetSamples_; }
    int ChunkBytes() const { return chunkBytes_; }
    int64_t ChunkDuration() const { return chunkDuration_; }

private:
    int Run(const uint8_t* payload, int bytes, int64_t timestamp, uint8_t* out, int* outLength,
            int64_t* outTimestamp, AudioFormatRecord* outFormat);
    int SameDuration(const uint8_t* payload, int bytes, int64_t timestamp, uint8_t* out, int* outLength,
                     int64_t* outTimestamp, AudioFormatRecord* outFormat);
    int Reframe(const uint8_t* payload, int bytes, int64_t timestamp, uint8_t* out, int* outLength,
                int64_t* outTimestamp, AudioFormatRecord* outFormat);
    // 0 when the callback's output is usable for this input, else logs and -1.
    int Validate(const ExternalFrame& in, const ExternalFrame& out) const;
    void DeliverCoded(const ExternalFrame& out, int64_t timestamp);
    void Silence(uint8_t* out, int* outLength, int64_t* outTimestamp, AudioFormatRecord* outFormat,
                 int64_t timestamp) const;

    ProcessDelegate process_;
    ResultDelegate result_;
    int inCodec_ = 0, inRate_ = 0, inChannels_ = 0, inSamples_ = 0;
    std::vector<uint8_t> input_;
    std::vector<uint8_t> output_;
    int outRate_ = 0, outChannels_ = 0;
    int64_t outTimestamp_ = 0;
    ExternalProcessorConfig config_;
    int targetRate_ = 0, targetChannels_ = 0, targetSamples_ = 0;
    bool reframing_ = false;
    std::string name_;
    int chunkBytes_ = 2048;
    int64_t chunkDuration_ = 0;
    int id_ = 0;
    bool convert_ = false;
    PcmResampler resampler_{};
    bool ready_ = false;
    NtpOffsetTracker* ntp_ = nullptr;
};

}  // namespace VAV
