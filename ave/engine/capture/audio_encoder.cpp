/*
 * Turns PCM frames of any size into codec frames of fixed size and hands the packets on. Encode
 * appends input to a byte buffer, encodes each whole codec frame in it and moves the remainder to
 * the front; Flush encodes that remainder and empties the codec. Derived classes supply the codec
 * call and must set the layout before data arrives. The buffer fill level, the next timestamp and
 * the voice marks carry over from call to call.
 */
#include "ave/engine/capture/audio_encoder.h"

#include <algorithm>
#include <cstring>

#include "ave/framework/audio_format_record.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/data_buffer.h"

namespace VAV {

namespace {
// The largest 10 ms input per channel (48 kHz).
constexpr int kMaxInputSamplesPerChannel = 480;
// Timestamps count in units of 100 ns.
constexpr int64_t kTicksPerSecond = 10000000;
}  // namespace

// For 1024 samples in stereo at 48000 Hz a frame is 4096 bytes and lasts 213333 ticks, rounded
// down; the buffer needs 4096 + 1920 = 6016 bytes. It only ever grows. The channel count and
// sample rate must be set before, and the rate must not be zero.
void CAudioEncoder::SetFrameLayout(int samplesPerFrame)
{
    samplesPerFrame_ = samplesPerFrame;
    frameBytes_ = samplesPerFrame * channels_ * 2;
    frameDuration_ = static_cast<int64_t>(samplesPerFrame) * kTicksPerSecond / sampleRate_;
    size_t need =
        static_cast<size_t>(frameBytes_) + static_cast<size_t>(kMaxInputSamplesPerChannel) * channels_ * 2;
    if (pcm_.size() < need) pcm_.assign(need, 0);
    pendingBytes_ = 0;
    carryVoice_ = false;
}

// A frame size of 0 is what makes IsOpen false. The buffers keep their memory for the next Init.
void CAudioEncoder::CloseLayout()
{
    samplesPerFrame_ = 0;
    frameBytes_ = 0;
    frameDuration_ = 0;
    pendingBytes_ = 0;
}

int CAudioEncoder::Encode(IDataBuffer* frame)
{
    if (frame == nullptr) return 0;
    if (!IsOpen()) return -1;  // no codec: the PCM is dropped
    const int64_t bytesPerSecond = static_cast<int64_t>(sampleRate_) * channels_ * 2;
    // The frame's time belongs to its first new sample, but the next packet starts with the older
    // buffered bytes, so it is moved back by their length. With 1920 bytes pending in 48 kHz
    // stereo that is 10 ms, or 100000 ticks.
    int64_t pts = frame->pts - static_cast<int64_t>(pendingBytes_) * kTicksPerSecond / bytesPerSecond;
    const int mark = frame->voiceMark;
    const int packetMark = PacketVoiceMark(mark);
    const uint8_t* data = frame->plane[0];
    int left = data != nullptr ? std::max(frame->planeLength[0], 0) : 0;
    int packets = 0;
    bool encoded = false;
    const int capacity = static_cast<int>(pcm_.size());
    if (out_.size() < static_cast<size_t>(OutputCapacity()))
        out_.assign(static_cast<size_t>(OutputCapacity()), 0);

    while (left > 0) {
        // Input larger than the free space is taken in several rounds. Each round makes progress,
        // because the inner loop leaves less than one codec frame behind and the buffer holds more
        // than that.
        int n = std::min(left, capacity - pendingBytes_);
        std::memcpy(pcm_.data() + pendingBytes_, data, static_cast<size_t>(n));
        pendingBytes_ += n;
        data += n;
        left -= n;
        int consumed = 0;
        while (pendingBytes_ - consumed >= frameBytes_) {
            auto* pcm = reinterpret_cast<const int16_t*>(pcm_.data() + consumed);
            int r =
                EncodeFrame(pcm, samplesPerFrame_ * channels_, out_.data(), static_cast<int>(out_.size()));
            consumed += frameBytes_;
            encoded = true;
            // A call that gave no bytes (the codec still filling its delay line) is not a
            // packet: an empty one would reach the container as a zero-length frame with a
            // time of its own. Its frame of time passes all the same.
            if (r > 0)
                packets += DeliverOutput(out_.data(), r, ClampsTime() ? std::max<int64_t>(pts, 0) : pts,
                                         frame, packetMark);
            pts += frameDuration_;
        }
        // The remainder moves to the front in one go after the inner loop; the ranges can overlap,
        // hence memmove.
        if (consumed > 0) {
            pendingBytes_ -= consumed;
            std::memmove(pcm_.data(), pcm_.data() + consumed, static_cast<size_t>(pendingBytes_));
        }
    }
    // Without a packet, the buffered bytes stay voiced if any part was. After a packet, whatever
    // remains came from this frame, so only its own mark counts.
    if (!encoded) {
        carryVoice_ = carryVoice_ || mark == 1;
    } else {
        carryVoice_ = pendingBytes_ > 0 && mark == 1;
    }
    nextPts_ = pts;
    lastVoiceMark_ = packetMark;
    return packets;
}

int CAudioEncoder::Flush()
{
    if (!IsOpen()) return 0;
    if (out_.size() < static_cast<size_t>(OutputCapacity()))
        out_.assign(static_cast<size_t>(OutputCapacity()), 0);
    int64_t pts = nextPts_;
    int packets = 0;
    auto deliver = [&](int r) {
        if (r <= 0) return;
        int n = DeliverOutput(out_.data(), r, ClampsTime() ? std::max<int64_t>(pts, 0) : pts, nullptr,
                              lastVoiceMark_);
        packets += n;
        pts += frameDuration_ * std::max(n, 1);  // a dropped packet still took its frame of time
    };
    // Needs at least one sample for each channel; the count is rounded down to whole sample
    // groups, so channels stay aligned.
    if (pendingBytes_ >= channels_ * 2) {
        int samples = pendingBytes_ / 2 / channels_ * channels_;
        deliver(EncodeFrame(reinterpret_cast<const int16_t*>(pcm_.data()), samples, out_.data(),
                            static_cast<int>(out_.size())));
    }
    pendingBytes_ = 0;
    // Drain: each call hands out what the codec still holds, until it reports the end.
    for (int guard = 0; guard < 64; ++guard) {
        // A return of 0 means no bytes this time and the loop goes on; only a negative value ends
        // it. The limit of 64 calls stops a codec that never reports its end.
        int r = EncodeFrame(nullptr, 0, out_.data(), static_cast<int>(out_.size()));
        if (r < 0) break;
        deliver(r);
    }
    return packets;
}

int CAudioEncoder::DeliverOutput(const uint8_t* data, int size, int64_t pts, IDataBuffer* source,
                                 int voiceMark)
{
    EmitPacket(data, size, pts, source, voiceMark);
    return 1;
}

void CAudioEncoder::SetRcMode(int mode)
{
    if (mode == 0) EmitFormat();
}

int CAudioEncoder::TakePendingBytes()
{
    int n = pendingBytes_;
    pendingBytes_ = 0;
    return n;
}

// The packet borrows the output buffer, which the next codec call overwrites, so a delegate must
// copy any data it wants to keep.
void CAudioEncoder::EmitPacket(const uint8_t* data, int size, int64_t pts, IDataBuffer* source, int voiceMark)
{
    CDataBufferImpl packet;
    // Copied first, so that the packet's own time, mark and data then replace those of the source.
    // The drain has no source frame.
    if (source != nullptr) static_cast<const CDataBufferImpl*>(source)->CopyPropertiesTo(&packet);
    packet.pts = pts;
    packet.voiceMark = voiceMark;
    packet.plane[0] = const_cast<uint8_t*>(data);
    packet.planeLength[0] = size;
    packet.externalMemory = 1;
    dataDelegate(&packet, 0);
    packet.FreeMemory();
}

// The record lives on the stack and is valid only during the delegate call. It takes rate,
// channels and samples per frame from the members, so the layout must be set first.
void CAudioEncoder::EmitFormatRecord(int codec, const uint8_t* config, int configLength, int initialPadding)
{
    AudioFormatRecord record;
    record.Init();
    record.SetAudio(codec, sampleRate_, channels_, samplesPerFrame_, config, configLength, 1);
    record.initialPadding = initialPadding;
    formatDelegate(&record);
}

}  // namespace VAV
