// External audio processor: format conversion, same-duration and re-framing paths, output
// validation and delivery.
#include "ave/engine/capture/dormant/external_processor.h"

#include <algorithm>
#include <cstring>

#include "ave/framework/ave_log.h"
#include "ave/framework/pcm/pcm_helpers.h"

namespace VAV {

namespace {

// Hands PCM to a callback in the rate, channel count and frame length the configuration asks for,
// and passes on what comes back. SetFormat must come first: it fixes the target format and picks
// the path, and Push and Process return -1 until then. Both go through Run, which converts if
// needed, then calls SameDuration when input and target frames last equally long, or else Reframe,
// which gathers bytes into chunks. Output that passes the checks goes to the result delegate if
// one is bound, otherwise to the caller's buffer. Resampler and queues carry over between calls,
// so calls must not overlap.
constexpr int kConvertBytes = 3840;
constexpr int kScratchBytes = 3840;
constexpr int kReframeOutBytes = 12800;
constexpr int kOutputReserve = 14720;

// Result is in 100 ns units: 1920 bytes of 48 kHz stereo are 480 frames, or 100000 (10 ms). An
// unusable format gives 0 instead of a division by zero.
int64_t BytesToDuration(int64_t bytes, int rate, int channels)
{
    if (rate <= 0 || channels <= 0) return 0;
    return bytes / (channels * 2) * 10000000 / rate;
}

}  // namespace

CExternalProcessor::CExternalProcessor(int id, ProcessDelegate process, const ExternalProcessorConfig& config,
                                       const char* name)
    : process_(process), config_(config), name_(name != nullptr ? name : ""), id_(id)
{
    // The resampler keeps state between calls, so it is reset before the first conversion.
    PcmResampler::Reset(&resampler_);
}

int CExternalProcessor::SetFormat(const AudioFormatRecord& format)
{
    // A zero rate or channel count in the configuration means the stream's own; without a frame
    // length, 10 ms is used.
    targetRate_ = config_.rate != 0 ? config_.rate : format.sampleRate;
    targetChannels_ = config_.channels != 0 ? config_.channels : format.channels;
    targetSamples_ = config_.samplesPerFrame > 0 ? config_.samplesPerFrame : targetRate_ / 100;
    // Compares durations by cross-multiplying, free of rounding: 441 samples at 44100 Hz and 480
    // at 48000 Hz both give 21168000, so no re-framing is needed. 1024 samples at 48000 Hz against
    // 480 do need it.
    reframing_ = static_cast<int64_t>(targetRate_) * format.samplesPerFrame !=
                 static_cast<int64_t>(targetSamples_) * format.sampleRate;
    // Bytes still waiting belong to the former format and cannot be joined to new ones.
    input_.clear();
    input_.reserve(static_cast<size_t>(std::max(0, (format.sampleRate / 100 * 2 + 4096) * format.channels)));
    convert_ = format.sampleRate != targetRate_ || format.channels != targetChannels_;
    inCodec_ = format.codecId;
    inRate_ = format.sampleRate;
    inChannels_ = format.channels;
    inSamples_ = format.samplesPerFrame;
    output_.clear();
    output_.reserve(kOutputReserve);
    outRate_ = targetRate_;
    outChannels_ = targetChannels_;
    // For 480 stereo samples this is 1920 bytes, and chunkDuration_ is 100000.
    chunkBytes_ = targetChannels_ * targetSamples_ * 2;
    chunkDuration_ = targetRate_ > 0 ? static_cast<int64_t>(targetSamples_) * 10000000 / targetRate_ : 0;
    ready_ = true;
    return 0;
}

int CExternalProcessor::Push(const uint8_t* payload, int bytes, int64_t timestamp)
{
    if (!ready_) return -1;
    // Without an output buffer, results can reach the outside only through the result delegate.
    return Run(payload, bytes, timestamp, nullptr, nullptr, nullptr, nullptr);
}

int CExternalProcessor::Process(const uint8_t* payload, int bytes, int64_t timestamp, uint8_t* out,
                                int* outLength, int64_t* outTimestamp, AudioFormatRecord* outFormat)
{
    if (!ready_) {
        if (outLength != nullptr) *outLength = 0;
        return -1;
    }
    return Run(payload, bytes, timestamp, out, outLength, outTimestamp, outFormat);
}

int CExternalProcessor::Run(const uint8_t* payload, int bytes, int64_t timestamp, uint8_t* out,
                            int* outLength, int64_t* outTimestamp, AudioFormatRecord* outFormat)
{
    if (payload == nullptr || bytes < 0) return -1;
    // Lives on this stack frame, and payload points into it after a conversion, so the paths below
    // must copy or finish with the data before they return.
    alignas(16) uint8_t converted[kConvertBytes];  // holds 16-bit samples
    if (convert_) {
        // Goes in as the capacity and comes back as the number of bytes written.
        int convertedBytes = kConvertBytes;
        if (PcmResampler::Process(&resampler_, reinterpret_cast<const int16_t*>(payload), bytes, inRate_,
                                  inChannels_, reinterpret_cast<int16_t*>(converted), &convertedBytes,
                                  targetRate_, targetChannels_) != 0)
            return -1;
        payload = converted;
        bytes = convertedBytes;
    }
    if (reframing_) return Reframe(payload, bytes, timestamp, out, outLength, outTimestamp, outFormat);
    return SameDuration(payload, bytes, timestamp, out, outLength, outTimestamp, outFormat);
}

int CExternalProcessor::Validate(const ExternalFrame& in, const ExternalFrame& out) const
{
    const char* name = name_.c_str();
    if (out.format != kExternalFramePcm && out.format != kExternalFrameAac) {
        AveLogLevel(kAveLogError, "[ERROR] %s -- outframe type %d.\n", name, out.format);
        return -1;
    }
    // Coded output is accepted only with a result delegate, which DeliverCoded calls
    // unconditionally.
    if (out.format == kExternalFrameAac && !result_.IsBound()) {
        AveLogLevel(kAveLogError, "[ERROR] %s -- cannot deal with processed frame in sync.\n", name);
        return -1;
    }
    if (out.channels != 1 && out.channels != 2) {
        AveLogLevel(kAveLogError, "[ERROR] %s -- outframe channel %d.\n", name, out.channels);
        return -1;
    }
    if (out.rate == 24000) {
        AveLogLevel(kAveLogError, "[ERROR] %s -- outframe sample rate %d.\n", name, out.rate);
        return -1;
    }
    // PCM must last as long as the input: for 480 samples at 48000 Hz, 160 at 16000 Hz pass, since
    // both products are 7680000.
    if (out.format == kExternalFramePcm &&
        static_cast<int64_t>(in.rate) * out.samples != static_cast<int64_t>(out.rate) * in.samples) {
        AveLogLevel(kAveLogError, "[ERROR] %s -- outframe samples error[%d|%d|%d|%d].\n", name, in.rate,
                    in.samples, out.rate, out.samples);
        return -1;
    }
    // What the callback claims to have written must fit what it was given.
    if (out.payload == nullptr || out.length < 0 || out.configLength < 0 || out.configLength > out.length) {
        AveLogLevel(kAveLogError, "[ERROR] %s -- outframe samples error[%d|%d|%d|%d].\n", name, in.rate,
                    in.samples, out.rate, out.samples);
        return -1;
    }
    return 0;
}

void CExternalProcessor::DeliverCoded(const ExternalFrame& out, int64_t timestamp)
{
    AudioFormatRecord format;
    format.Init();
    // Scales the frame length to the callback's rate: 480 samples at a 48000 Hz target become 160
    // at 16000 Hz.
    const int samples =
        targetRate_ > 0 ? static_cast<int>(static_cast<int64_t>(out.rate) * targetSamples_ / targetRate_) : 0;
    format.SetAudio(out.format, out.rate, out.channels, samples, out.payload, out.configLength, 0);
    // The payload begins with configLength bytes of codec configuration, which travel in the
    // format record; only the rest is sent as data.
    result_(out.payload + out.configLength, out.length - out.configLength, timestamp, &format);
}

void CExternalProcessor::Silence(uint8_t* out, int* outLength, int64_t* outTimestamp,
                                 AudioFormatRecord* outFormat, int64_t timestamp) const
{
    // Covers 10 ms of the target format, 1920 bytes for 48 kHz stereo, whatever the configured
    // frame length.
    const int bytes = targetChannels_ * (targetRate_ / 100) * 2;
    if (outFormat != nullptr) {
        outFormat->sampleRate = targetRate_;
        outFormat->channels = targetChannels_;
        outFormat->samplesPerFrame = targetRate_ / 100;
    }
    if (outLength != nullptr) {
        // On entry *outLength is the room in out; it is replaced by the bytes reported.
        const int written = std::min(bytes, *outLength);
        if (out != nullptr && written > 0) std::memset(out, 0, static_cast<size_t>(written));
        *outLength = written;
    }
    if (outTimestamp != nullptr) *outTimestamp = timestamp;
}

int CExternalProcessor::SameDuration(const uint8_t* payload, int bytes, int64_t timestamp, uint8_t* out,
                                     int* outLength, int64_t* outTimestamp, AudioFormatRecord* outFormat)
{
    ExternalFrame in;
    in.format = kExternalFramePcm;
    in.samples = PcmFrames(bytes, targetChannels_);
    in.bytesPerSample = targetChannels_ * 2;
    in.channels = targetChannels_;
    in.rate = targetRate_;
    // Timestamps are in 100 ns units and the callback gets milliseconds, so the division follows
    // the optional mapping.
    in.timestampMs = (ntp_ != nullptr ? ntp_->Map(timestamp, true) : timestamp) / 10000;
    // The frame type takes a writable pointer. Without a conversion this is the caller's own
    // buffer.
    in.payload = const_cast<uint8_t*>(payload);
    in.length = bytes;

    alignas(16) uint8_t scratch[kScratchBytes];  // the callback writes 16-bit samples
    ExternalFrame result;
    // With a caller's buffer the callback writes straight into it, which saves a copy; otherwise
    // it writes to scratch.
    const bool sync = out != nullptr && outLength != nullptr;
    result.payload = sync ? out : scratch;
    result.length = sync ? *outLength : kScratchBytes;
    // Kept apart because the callback may overwrite result.length, which is then checked against
    // this value.
    const int capacity = result.length;
    if (process_.IsBound()) process_.Invoke(id_, &in, &result);

    if (Validate(in, result) != 0 || result.length > capacity ||
        (result.format == kExternalFramePcm && PcmBytes(result.samples, result.channels) > capacity)) {
        // With a delegate a refused frame is dropped; without one the caller gets silence along
        // with the -1, so its stream keeps its timing.
        if (result_.IsBound()) return -1;
        Silence(out, outLength, outTimestamp, outFormat, timestamp);
        return -1;
    }
    if (!result_.IsBound()) {
        if (outLength != nullptr)
            *outLength = result.format == kExternalFramePcm ? PcmBytes(result.samples, result.channels)
                                                            : result.length - result.configLength;
        if (outTimestamp != nullptr) *outTimestamp = timestamp;
        if (outFormat != nullptr) {
            outFormat->codecId = result.format;
            outFormat->sampleRate = result.rate;
            outFormat->channels = result.channels;
            outFormat->samplesPerFrame = result.samples;
        }
        return 0;
    }
    // The delegate receives the data, so the caller is told that its buffer holds none, even if
    // the callback used it as working space.
    if (outLength != nullptr) *outLength = 0;
    if (result.format == kExternalFrameAac) {
        DeliverCoded(result, timestamp);
        return 0;
    }
    AudioFormatRecord format;
    format.Init();
    format.SetAudio(result.format, result.rate, result.channels, result.samples, nullptr, 0, 0);
    result_(result.payload, PcmBytes(result.samples, result.channels), timestamp, &format);
    return 0;
}

int CExternalProcessor::Reframe(const uint8_t* payload, int bytes, int64_t timestamp, uint8_t* out,
                                int* outLength, int64_t* outTimestamp, AudioFormatRecord* outFormat)
{
    // The chunk boundary lies in the bytes that were already waiting.
    int64_t ts =
        timestamp - BytesToDuration(static_cast<int64_t>(input_.size()), targetRate_, targetChannels_);
    // Appended after ts is worked out, which needs the old size: 960 bytes waiting at 48 kHz
    // stereo put the first chunk 50000 units (5 ms) before timestamp.
    input_.insert(input_.end(), payload, payload + bytes);
    // Chunks are passed by offset and removed together after the loop, so in.payload stays valid
    // and the remainder is moved once.
    size_t read = 0;
    std::vector<uint8_t> processed(kReframeOutBytes);
    // The test for a positive chunk size keeps an empty format from looping forever.
    while (chunkBytes_ > 0 && input_.size() - read >= static_cast<size_t>(chunkBytes_)) {
        ExternalFrame in;
        in.format = kExternalFramePcm;
        in.samples = targetSamples_;
        in.bytesPerSample = targetChannels_ * 2;
        in.channels = targetChannels_;
        in.rate = targetRate_;
        in.timestampMs = (ntp_ != nullptr ? ntp_->Map(ts, true) : ts) / 10000;
        in.payload = input_.data() + read;
        in.length = chunkBytes_;
        ExternalFrame result;
        result.payload = processed.data();
        result.length = kReframeOutBytes;
        if (process_.IsBound()) process_.Invoke(id_, &in, &result);
        if (Validate(in, result) == 0 && result.length <= kReframeOutBytes) {
            if (result.format == kExternalFramePcm) {
                const int pcmBytes = PcmBytes(result.samples, result.channels);
                if (pcmBytes <= kReframeOutBytes) {
                    // Queued output in another format is thrown away, because the queue has a
                    // single rate and channel count for its whole content.
                    if (result.rate != outRate_ || result.channels != outChannels_) {
                        output_.clear();
                        outRate_ = result.rate;
                        outChannels_ = result.channels;
                    }
                    // The time of the first queued byte, so it is set before the new samples are
                    // added: 480 bytes left over at 48 kHz stereo put it 25000 units before ts.
                    outTimestamp_ =
                        ts - BytesToDuration(static_cast<int64_t>(output_.size()), outRate_, outChannels_);
                    output_.insert(output_.end(), processed.data(), processed.data() + pcmBytes);
                }
                if (result_.IsBound()) {
                    const size_t tenMs = static_cast<size_t>(outRate_ / 100 * outChannels_ * 2);
                    size_t at = 0;
                    while (tenMs > 0 && output_.size() - at >= tenMs) {
                        AudioFormatRecord format;
                        format.Init();
                        format.SetAudio(kExternalFramePcm, outRate_, outChannels_, outRate_ / 100, nullptr, 0,
                                        0);
                        // The pointer leads into output_, which is trimmed after the loop, so it
                        // is good only during the call.
                        result_(output_.data() + at, static_cast<int>(tenMs), outTimestamp_, &format);
                        outTimestamp_ += 100000;
                        at += tenMs;
                    }
                    output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(at));
                }
            } else {
                DeliverCoded(result, ts);
            }
        }
        // Moves on even when the callback's result was refused, so a bad chunk leaves a gap but
        // later timestamps stay right.
        read += static_cast<size_t>(chunkBytes_);
        ts += chunkDuration_;
    }
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(read));

    if (result_.IsBound()) {
        if (outLength != nullptr) *outLength = 0;
        return 0;
    }
    if (outFormat != nullptr) {
        outFormat->codecId = kExternalFramePcm;
        outFormat->sampleRate = outRate_;
        outFormat->channels = outChannels_;
        outFormat->samplesPerFrame = outRate_ / 100;
    }
    const int tenMs = outRate_ / 100 * outChannels_ * 2;
    // With too little room the call reports zero bytes and leaves the queue as it is for a later
    // call.
    if (out == nullptr || outLength == nullptr || *outLength < tenMs) {
        if (outLength != nullptr) *outLength = 0;
        return 0;
    }
    if (static_cast<int>(output_.size()) < tenMs) {
        // Not one chunk yet: silence with what there is at its end.
        const int have = static_cast<int>(output_.size());
        // With 1920 bytes wanted and 480 queued, 1440 zero bytes come first, so the real samples
        // run up to the end of the block.
        std::memset(out, 0, static_cast<size_t>(tenMs - have));
        if (have > 0) std::memcpy(out + (tenMs - have), output_.data(), static_cast<size_t>(have));
        output_.clear();
        if (outTimestamp != nullptr) *outTimestamp = timestamp;
        outTimestamp_ = timestamp;
    } else {
        // One 10 ms block leaves per call; the rest waits, and outTimestamp_ moves on by the same
        // 10 ms to match the new front of the queue.
        std::memcpy(out, output_.data(), static_cast<size_t>(tenMs));
        output_.erase(output_.begin(), output_.begin() + tenMs);
        if (outTimestamp != nullptr) *outTimestamp = outTimestamp_;
        outTimestamp_ += 100000;
    }
    *outLength = tenMs;
    return 0;
}

}  // namespace VAV
