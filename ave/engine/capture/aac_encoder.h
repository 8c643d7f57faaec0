// AAC encoder over fdk-aac: AAC-LC (object type 2) or HE-AAC (5), raw access units.
#pragma once

#include <fdk-aac/aacenc_lib.h>

#include "ave/engine/capture/audio_encoder.h"

namespace VAV {

// Adds to the base the codec handle, the object type and the count of packets to drop; buffering
// and timestamps stay in the base.
class CAACEncoder : public CAudioEncoder {
public:
    explicit CAACEncoder(int audioObjectType);
    ~CAACEncoder() override;

    void Init(int sampleRate, int channels, int bitrate) override;
    void SetRcMode(int mode) override;
    void SetBandwidth(int hz) override;
    int BandwidthForBitrate(int bitrate) override;
    void SetBitrate(int bitrate) override;
    int GetCodecId() override { return aot_ == 5 ? kAudioCodecHeAac : kAudioCodecAacLc; }
    void EmitFormat() override;

    // The class keeps ownership: the handle is closed by the next Init or the destructor, so
    // callers must not hold on to it.
    HANDLE_AACENCODER Handle() const { return handle_; }

protected:
    int EncodeFrame(const int16_t* pcm, int samples, uint8_t* out, int capacity) override;
    // AAC allows at most 6144 bits, or 768 bytes, per channel and frame, so six channels need 4608
    // bytes.
    int OutputCapacity() const override { return 8192; }
    bool ClampsTime() const override { return true; }
    // A packet counts as voiced if the current frame is, or if voiced PCM was still buffered from
    // earlier ones.
    int PacketVoiceMark(int frameMark) const override { return (carryVoice_ || frameMark == 1) ? 1 : 0; }
    int DeliverOutput(const uint8_t* data, int size, int64_t pts, IDataBuffer* source,
                      int voiceMark) override;

private:
    void CloseHandle();

    int aot_;
    // Null until Init has passed every set-up step.
    HANDLE_AACENCODER handle_ = nullptr;
    int leadingDrops_ = 0;  // packets still to drop at the start of the stream
};

}  // namespace VAV
