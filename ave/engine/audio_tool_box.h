// The audio engine as the public interface drives it: life cycle, record, play and decode
// commands, processing switches, and the listener that receives the engine's events.
#pragma once

#include <cstdint>

namespace VAV {

// Channels (1 or 2) and the declared bitrate written into the container.
struct RecordFormat {
    uint32_t channels;
    uint32_t bitrate;
};

// Length in ms of each delivered PCM block, channels and sample rate of the delivered PCM.
struct DecodeFormat {
    int32_t period_ms;
    int32_t channels;
    int32_t sample_rate;
};

class CAudioToolBox {
public:
    // Results are ignored by the engine.
    class IStreamNotify {
    public:
        virtual int32_t OnRecordBegin() = 0;
        virtual int32_t OnRecordEnd(bool is_cancel, uint32_t total_duration) = 0;
        virtual int32_t OnRecordError(int32_t error) = 0;
        virtual int32_t OnRecordProgress(uint32_t current_duration) = 0;
        virtual int32_t OnPlayBegin(int32_t total_duration) = 0;
        virtual int32_t OnPlayEnd(bool is_auto_end) = 0;
        virtual int32_t OnPlayError(int32_t error) = 0;
        virtual int32_t OnPlayProgress(int32_t current_duration) = 0;
        virtual int32_t OnDecodeBegin(int32_t channel, int32_t total_duration) = 0;
        virtual int32_t OnDecodeEnd(int32_t channel, bool is_auto_end) = 0;
        virtual int32_t OnDecodeError(int32_t channel, int32_t error) = 0;
        virtual int32_t OnDecodeFrame(int32_t channel, uint32_t position, const int16_t* data,
                                      int32_t length) = 0;

    protected:
        ~IStreamNotify() = default;
    };

    virtual int32_t Init() = 0;
    virtual int32_t Uninit() = 0;
    virtual int32_t Start() = 0;
    virtual int32_t Stop() = 0;
    virtual int32_t StartRecord(const char* path, const RecordFormat& format, uint32_t max_duration_ms,
                                uint32_t interval_ms) = 0;
    virtual int32_t StopRecord(bool is_cancel) = 0;
    virtual int32_t StartPlay(const char* path, int32_t begin_ms, uint32_t interval_ms) = 0;
    virtual int32_t StopPlay() = 0;
    virtual int32_t EnableNS(int32_t on) = 0;
    virtual int32_t SetNSMode(uint32_t mode) = 0;
    virtual int32_t EnableAGC(int32_t on) = 0;
    virtual int32_t SetSpeakerphoneOn(bool on) = 0;
    virtual int32_t StartDecode(const char* path, const DecodeFormat& format, uint32_t channel) = 0;
    virtual int32_t StopDecode(int32_t channel) = 0;
    virtual int32_t SetNotify(IStreamNotify* notify) = 0;
    virtual int32_t LogCaptureState() = 0;
    virtual int32_t LogRenderState() = 0;

protected:
    virtual ~CAudioToolBox() = default;
};

// Null when memory runs out.
CAudioToolBox* CreateInstance();
void DestroyInstance(CAudioToolBox* engine);

}  // namespace VAV
