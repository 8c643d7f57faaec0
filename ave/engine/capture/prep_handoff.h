// The hand-off stage of the capture chain: where the captured and processed frames go on from
// the chain. Ahead of the chain: the raw-capture delegate and the audio dump. After it: the
// in-ear loopback, the background voice-changer worker, the capture-side and encoder-side
// external processors, the pre-send delegate, and the output sink towards the encoder with its
// format cache, microphone mute and output voice gate. With skip effects the frame kept before
// the effects goes to the encoder instead of the processed one. All run on the capture thread;
// the binders run before capture starts. Nothing binds or switches them on in the shipped
// configuration, so the chain ends in the output sink. The dormant parts among them (the dump,
// the processors and their timestamp tracker, the worker) are made through dormant_hooks.h
// only when switched on, and driven through its interfaces.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ave/dsp/speech/voice_activity_detector.h"
#include "ave/engine/capture/dormant_hooks.h"
#include "ave/engine/capture/prep_settings.h"
#include "ave/engine/capture/settings_generation.h"
#include "ave/framework/data_buffer.h"
#include "ave/framework/delegate.h"
#include "ave/framework/pcm/pcm_resampler.h"
#include "ave/framework/sink_record.h"

namespace VAV {

class CAudioLoopback;

class PrepHandoff {
public:
    static constexpr int kWorkBytes = 3840;
    static constexpr int kMaxFrameSamples = 1920;  // all channels of one frame

    // The unprocessed capture (payload, bytes, rate, channels).
    using RawCaptureDelegate = Delegate<const uint8_t*, int, int, int>;
    // (payload, bytes, rate, channels) of each outgoing frame.
    using PreSendDelegate = Delegate<uint8_t*, int, int, int>;

    // One processed frame as the chain hands it over; its samples are in the chain's frame.
    struct Frame {
        int rate = 0;
        int channels = 0;         // after the effects, which may make a mono frame stereo
        int samples = 0;          // per channel
        int cleanChannels = 0;    // of the frame kept before the effects
        int samplesPerFrame = 0;  // of the capture format
        bool skipEffects = false;
        const PrepSettings* settings = nullptr;  // what the frame ran with
    };

    // `processed`: the chain's frame, taken after the effects; its properties stamp the frames
    // the worker hands back. `settings`: the module's, read as a copy by the frames the worker
    // and the capture-side processor hand back on their threads.
    PrepHandoff(CDataBufferImpl& processed, SettingsGeneration<PrepSettings>& settings);
    ~PrepHandoff();
    PrepHandoff(const PrepHandoff&) = delete;
    PrepHandoff& operator=(const PrepHandoff&) = delete;

    // The buffer of the frame kept before the effects; 0, or non-zero when it cannot be had.
    int ReserveMemory();
    // Module set-up: reads "audio_loopback_after_prep", makes the capture-side processor when
    // one is bound, and forgets the output format sent.
    void Init();
    void Uninit();

    // The output sink: processed frames, and what the chain passes through untouched.
    void SetSink(const SinkRecord& record) { out_ = record; }
    SinkRecord& Sink() { return out_; }

    // Ahead of the chain: the captured frame to the raw-capture delegate and the dump.
    void TapRaw(const IDataBuffer* frame, int rate, int channels);
    // The audio dump: made by the first start (or reach for it), then kept to the end.
    AudioDumpHook& Dump();
    int StartDump(const char* directory);
    void StopDump();
    bool Dumping() const;
    // The dump while it runs, else null.
    AudioDumpHook* RunningDump() const
    {
        AudioDumpHook* dump = dumpView_.load(std::memory_order_acquire);
        return dump != nullptr && dump->Enabled() ? dump : nullptr;
    }
    void MarkDumpReset();
    void DumpFarEnd(const int16_t* pcm, int bytes, int rate, int channels);

    // Copies the (planar) frame before the effects, interleaved, with the chain frame's
    // properties.
    void KeepCleanFrame(const int16_t* work, int n, int c);
    // The frame after the effects: loopback, clean frame, worker, external processor or output.
    int Run(const Frame& frame);

    // Results of the capture-side processor and of the worker, back into the output stage.
    int OnExternalFrame(const uint8_t* payload, int bytes, int64_t timestamp,
                        const AudioFormatRecord* format);
    int OnWorkerFrame(const uint8_t* payload, int bytes, int64_t timestamp, int rate, int channels);

    // Binders and switches; see CPrep.
    void SetRawCaptureDelegate(RawCaptureDelegate d, int wantedRate, int wantedChannels);
    void SetCaptureExternal(ExternalProcessDelegate process, const ExternalProcessorConfig& config);
    bool HasCaptureExternal() const { return prepExternal_ != nullptr; }
    // Made by the first reach for it, or by the capture-side processor.
    NtpOffsetTracker& NtpTracker();
    void SetEncoderExternal(ExternalProcessDelegate process, const ExternalProcessorConfig& config);
    bool EncoderExternalActive() const { return encExternalActive_; }
    void SetLoopback(CAudioLoopback* loopback) { loopback_.store(loopback, std::memory_order_release); }
    void SetPreSendDelegate(PreSendDelegate d);
    // Made by the first enable (or reach for it), then kept to the end.
    VoiceChangerExternal& VoiceChangerWorker();
    int EnableVoiceChangerWorker(VoiceChangerProcessDelegate process, VoiceChangerEventDelegate events);
    void DisableVoiceChangerWorker();

private:
    void DeliverRawCapture(const IDataBuffer* frame, int rate, int channels);
    // afterEffects: the clean frame sent with skip effects (not fed to the loopback).
    int SendOutput(IDataBuffer* frame, int rate, int channels, int n, bool afterEffects,
                   const PrepSettings& s);
    int DeliverFormat(IDataBuffer* frame, int code, int rate, int channels, int samples,
                      const uint8_t* config, int configLength);
    void MuteFrame(IDataBuffer* frame, bool mute);
    void FeedLoopback(IDataBuffer* frame, int rate, int channels);
    // The encoder-side processor on the frame copy: may replace payload and format.
    void EncoderExternal(IDataBuffer* copy, int* rate, int* channels, int* n, bool requested);
    void DestroyEncoderExternal();
    // The worker, made on first use; null when it cannot be had.
    VoiceChangerWorkerHook* MakeWorker();

    CDataBufferImpl& processed_;
    SettingsGeneration<PrepSettings>& settings_;
    SinkRecord out_;
    FrameFormatBlock sentFormat_;  // the last format sent on the output sink

    CDataBufferImpl cleanFrame_;  // the frame before effects, sent with skip effects
    VoiceActivityDetector vadA_;

    // The dormant parts below are made only when switched on. The dump and the worker, read by
    // the capture thread through their views, are made under partsMutex_ and kept to the end.
    std::mutex partsMutex_;
    std::unique_ptr<AudioDumpHook> dump_;
    std::atomic<AudioDumpHook*> dumpView_{nullptr};
    RawCaptureDelegate rawCapture_;
    int32_t rawWantedRate_ = 0;
    int32_t rawWantedChannels_ = 0;
    PcmResampler rawResampler_{};

    bool loopbackAfterPrep_ = false;
    bool feedLoopback_ = false;
    std::atomic<CAudioLoopback*> loopback_{nullptr};
    ExternalProcessDelegate prepExternalDelegate_;
    ExternalProcessorConfig prepExternalConfig_;
    std::unique_ptr<ExternalProcessorHook> prepExternal_;
    NtpTrackerPtr ntp_;  // disabled: maps timestamps onto themselves
    int32_t prepExternalRate_ = 0;
    int32_t prepExternalChannels_ = 0;
    std::unique_ptr<VoiceChangerWorkerHook> worker_;
    std::atomic<VoiceChangerWorkerHook*> workerView_{nullptr};
    bool encExternalActive_ = false;
    std::unique_ptr<ExternalProcessorHook> encExternal_;
    int32_t encExternalRate_ = 0;
    int32_t encExternalChannels_ = 0;
    ExternalProcessDelegate encExternalDelegate_;
    ExternalProcessorConfig encExternalConfig_;
    std::atomic<bool> encExternalReady_{false};
    alignas(16) uint8_t encExternalBuffer_[kWorkBytes] = {};
    alignas(16) uint8_t handBackBuffer_[kWorkBytes] = {};  // frames the worker or the processor hand back
    std::recursive_mutex preSendMutex_;
    PreSendDelegate preSend_;
};

}  // namespace VAV
