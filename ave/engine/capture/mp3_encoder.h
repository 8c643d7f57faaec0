// MP3 encoder over LAME: constant bitrate, no ID3 tag, no Xing/Info frame, bit reservoir off.
#pragma once

#include "ave/engine/capture/audio_encoder.h"

struct lame_global_struct;

namespace VAV {

class CMp3Encoder : public CAudioEncoder {
public:
    CMp3Encoder() = default;
    ~CMp3Encoder() override;

    void Init(int sampleRate, int channels, int bitrate) override;
    void SetBitrate(int bitrate) override;
    int GetCodecId() override { return kAudioCodecMp3; }
    void EmitFormat() override;

protected:
    int EncodeFrame(const int16_t* pcm, int samples, uint8_t* out, int capacity) override;
    int OutputCapacity() const override { return 9120; }
    // LAME hands out whole frames, several at once when flushing: one packet per frame.
    int DeliverOutput(const uint8_t* data, int size, int64_t pts, IDataBuffer* source,
                      int voiceMark) override;

private:
    void CloseLame();

    lame_global_struct* lame_ = nullptr;
    bool drained_ = false;
    int endPadding_ = -1;  // decoded samples after the audio, known once flushed
    int initialPadding_ = 0;
};

// Length in bytes of the MPEG audio Layer III frame whose header starts at p; 0 if none.
int Mp3FrameLength(const uint8_t* p, int available);

}  // namespace VAV
