// The encode module: between capture pre-processing and the recorder. Its input pin takes the
// processed 10 ms PCM frames on the capture thread, tracks the level for mute detection and,
// while the encode stream is active, queues a copy for its thread "audio_encode", which
// resamples to the encoder's format and encodes. Output pin 0 carries the encoder's format
// record and packets to the recorder.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ave/engine/capture/audio_encoder.h"
#include "ave/engine/device/audio_loopback.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/command_ring_thread.h"
#include "ave/framework/frame_pool.h"
#include "ave/framework/module_base.h"
#include "ave/framework/relaxed_atomic.h"
#include "ave/framework/pcm/pcm_resampler.h"

namespace VAV {

class CEnc : public CModuleBase {
public:
    // (0, codec id, code, 0, channel index): no encoder could be made or started.
    using EncodeFailedDelegate = Delegate<int, int, int, int, int>;

    static constexpr int kMaxQueuedFrames = 256;
    static constexpr int kIdleFramesKept = 32;

    // Ports: processed PCM in; encoded packets out, and a copy of the PCM it encodes.
    static constexpr int kInPcm = 0;
    static constexpr int kOutPackets = 0;
    static constexpr int kOutPcmCopy = 1;

    CEnc();
    ~CEnc() override;

    SinkRecord GetSink(int inputPort) override;
    int SetSink(int outputPort, SinkRecord record) override;
    int StopModule() override;

    int SetCodecId(int codecId, int channels);
    // Off drains the queued frames and flushes the encoder before the thread ends, so the
    // tail of a recording reaches the recorder before this returns.
    int ActiveStream(bool on);

    // Input pin.
    int OnBuffer(IDataBuffer* frame, intptr_t arg);
    int OnFormat(AudioFormatRecord* format);
    int OnEvent(EventRecord* event, intptr_t arg);

    void SetChannelIndex(int index) { channelIndex_ = index; }
    // The encoder's own loopback (off in the shipped configuration, where nothing feeds it):
    // while on, what is pushed into it is mixed into the PCM about to be encoded, at the
    // encoder's format. Switching resets it.
    void EnableLoopback(bool on);
    CAudioLoopback& Loopback() { return loopback_; }
    EncodeFailedDelegate encodeFailedDelegate;

    // State for tests and statistics.
    bool IsActive() const { return active_.load(); }
    bool IsMuted() const { return muted_.load(); }
    bool IsPseudoStereo() const { return pseudoStereo_; }
    int Bitrate() const { return bitrate_; }
    int EncoderSampleRate() const { return encoderRate_; }
    int RcMode() const { return currentRcMode_; }
    int QueuedFrames() { return pool_.GetQueuedCount(); }
    // Captured frames a full queue dropped, since the module was made.
    uint64_t DroppedFrames() const { return droppedFrames_.load(); }

private:
    int EncodeLoop();
    void ProcessFrame(CDataBufferImpl* frame);
    void EncodeFrame(CDataBufferImpl* frame);
    void EncoderOutOfMemory();
    void FrameLostForMemory();
    void CreateEncoder();
    void ReportFailure(int code);
    int CheckEncoder();
    void DetectPseudoStereo(const int16_t* samples, int bytes);
    void UpdateMute(const IDataBuffer* frame);
    void Queue(IDataBuffer* frame);

    int OnEncodedPacket(IDataBuffer* packet, intptr_t arg);
    int OnEncoderFormat(AudioFormatRecord* format);
    int OnEncoderEvent(EventRecord* event, intptr_t arg);

    SinkRecord out0_;
    SinkRecord out1_;
    std::unique_ptr<CAudioEncoder> encoder_;  // made and dropped on the encode thread
    std::atomic<int> channelIndex_{0};
    std::atomic<int> codecId_{0};
    std::atomic<int> generation_{1};
    int builtGeneration_ = 0;
    int failedGeneration_ = 0;
    bool missingLogged_ = false;
    std::atomic<bool> frameLost_{false};  // a frame or packet was lost for want of memory
    // Last format record seen on the input pin.
    std::atomic<int> inCodec_{kCodecPcmS16};
    std::atomic<int> inRate_{48000};
    std::atomic<int> inChannels_{1};
    std::atomic<int> inSamplesPerFrame_{0};
    int encoderRate_ = 44100;
    std::atomic<int> encoderChannels_{1};
    int bitrate_ = 48000;
    int rcSetting_ = 0;
    int currentRcMode_ = 0;
    bool pseudoStereoHandling_ = false;
    bool configPending_ = true;
    std::atomic<bool> active_{false};
    // Mute detection (capture thread).
    std::atomic<float> level_{0.0f};
    // The capture thread's, which may be the platform's or the dummy capture's in turn.
    Relaxed<float> accumulator_{0.0f};
    Relaxed<int> levelFrames_{0};
    std::atomic<bool> muted_{false};
    // Pseudo-stereo detection (encode thread).
    int stereoCounter_ = 0;
    int pseudoCounter_ = 0;
    bool pseudoStereo_ = false;
    bool compact_ = false;
    int bandwidth_ = 0;
    std::atomic<int> lastTakenOver_{0};  // the pool's count at the last frame queued
    std::atomic<uint64_t> droppedFrames_{0};
    // A full queue drops a frame for every frame captured: a line once a second, with the count.
    AveRepeatedLine queueFullLine_;

    CAudioLoopback loopback_{100, 0, 100, false};
    FramePool pool_;
    PcmResampler resampler_{};
    int16_t resampled_[1920] = {};  // 10 ms of 48 kHz stereo
    sem_t dataSem_;
    CommandRingThread thread_;
    std::recursive_mutex mutex_;
};

}  // namespace VAV
