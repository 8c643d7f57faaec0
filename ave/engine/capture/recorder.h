// The last module of the capture graph: receives the encode module's packets, format records
// and events, and writes them through its muxer. The engine starts and stops recordings here
// and learns of their begin and end through the begin-mux and end-mux delegates.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ave/engine/capture/dormant_hooks.h"
#include "ave/engine/capture/muxer.h"
#include "ave/framework/module_base.h"
#include "ave/framework/null_module.h"

namespace VAV {

class CRecorder : public CModuleBase {
public:
    using BeginMuxDelegate = Delegate<const char*>;     // (path)
    using EndMuxDelegate = Delegate<const char*, int>;  // (path, 0 or the muxer's error reason)

    CRecorder();
    ~CRecorder() override;

    int SetContext(EngineContext* context) override;
    // Ports: encoded audio in; the video input stays unbound (no video source exists).
    static constexpr int kInAudio = 0;
    static constexpr int kInVideo = 1;

    SinkRecord GetSink(int inputPort) override;
    int SetSink(int outputPort, SinkRecord record) override;
    int InitModule() override;
    int UninitModule() override;

    int StartRecord(const char* path, uint8_t muxStream, uint8_t muxType, int32_t fragmentSeconds,
                    int32_t tsAudioFormat, uint32_t outType, int32_t declaredBitrate);
    // Returns once the file is closed and the muxer thread joined (the end-mux delegate ran)
    // and the file settled as `disposition` says: 0, or the errno of a keep or removal that
    // failed. From the recorder's own begin, progress or end callback it closes the file there
    // and the thread is joined by the next start or stop.
    int StopRecord(FileDisposition disposition = FileDisposition::kAuto);
    int OnMuxerEvent(int muxerIndex, int event);
    // Deletes the file the last recording created, and nothing else (a recording whose open
    // failed created none), found by its identity. 0, or -1 when there was none or it could
    // not be removed.
    int DeleteRecordedFile();

    // Audio input (port 0).
    int OnAudioPacket(IDataBuffer* packet, intptr_t arg);
    int OnAudioFormat(AudioFormatRecord* format);
    int OnAudioEvent(EventRecord* event, intptr_t arg);

    void SetRecorderIndex(int index) { recorderIndex_ = index; }
    CMuxer& Muxer() { return muxer_; }
    // The side-information sender: made by the first reach for it, with the flags the last
    // recording set; until then packets pass without it.
    CMediaSideInfoSender& SideInfoSender();
    bool AudioMuted() const { return audioMuted_.load(std::memory_order_relaxed); }

    BeginMuxDelegate beginMuxDelegate;
    EndMuxDelegate endMuxDelegate;

private:
    int OnSideInfoFrame(IDataBuffer* frame);

    std::string path_;
    std::mutex pathMutex_;
    int32_t recorderIndex_ = 0;
    EngineContext* context_ = nullptr;
    CMuxer muxer_;
    NullModule null_;
    SinkRecord videoOutput_;
    std::atomic<bool> recording_{false};
    std::atomic<bool> audioMuted_{false};
    std::atomic<bool> dropMutedAudio_{false};
    std::recursive_mutex sideInfoMutex_;
    std::unique_ptr<SideInfoHook> sender_;            // made under sideInfoMutex_, kept to the end
    std::atomic<SideInfoHook*> senderView_{nullptr};  // what the per-packet test reads
    bool recordingFlagsSet_ = false;
    int32_t sideInfoCount_ = 0;
    bool noVideoFrameYet_ = true;
    int64_t lastVideoFrameMs_ = 0;
    int64_t lastSideInfoTs_ = 0;
    bool audioOnlySideInfo_ = false;
};

}  // namespace VAV
