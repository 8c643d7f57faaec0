// What live code binds to and calls on the dormant parts (the audio dump, the external
// processors and their timestamp tracker, the background voice-changer worker, the recorder's
// side-information sender, the streaming containers the muxer never records into): the frames
// and configuration they exchange, the delegates they bind, the narrow interfaces they are
// driven through, and the factories that make them (dormant/dormant_factory.cpp). Live code
// includes this header and no dormant one, makes a part only when it is switched on, and
// holds it by its interface; in the shipped configuration none is made.
#pragma once

#include <cstdint>
#include <memory>

#include "ave/framework/codec_ids.h"
#include "ave/framework/delegate.h"

namespace VAV {

constexpr int32_t kExternalFramePcm = kCodecPcmS16;
constexpr int32_t kExternalFrameAac = kCodecAac;

// One frame as the callback sees it (input) and fills it (output).
struct ExternalFrame {
    int32_t format = kExternalFramePcm;
    int32_t samples = 0;         // per channel
    int32_t bytesPerSample = 0;  // channels * 2
    int32_t channels = 0;
    int32_t rate = 0;
    int64_t timestampMs = 0;
    uint8_t* payload = nullptr;
    int32_t length = 0;        // capacity on the way in, bytes written on the way out
    int32_t configLength = 0;  // codec configuration at the head of the payload
};

// Nonzero rate, channels or samples per frame fix that value of the target format.
struct ExternalProcessorConfig {
    int32_t spare = 0;
    int32_t rate = 0;
    int32_t channels = 0;
    int32_t samplesPerFrame = 0;
};

// (input, output): 0, or non-zero when the frame could not be processed.
using ExternalProcessDelegate = Delegate<int, ExternalFrame*, ExternalFrame*>;
// (payload in place, bytes, rate, channels) -> 0 on success.
using VoiceChangerProcessDelegate = Delegate<int16_t*, int, int, int>;
// (0, event): 1 background insufficient, 2 foreground insufficient, 3 worker unavailable.
using VoiceChangerEventDelegate = Delegate<int, int>;

class AudioDump;
struct AudioFormatRecord;
class IDataBuffer;
class CExternalProcessor;
class NtpOffsetTracker;
class VoiceChangerExternal;
class CMediaSideInfoSender;

// The audio dump as the chain drives it.
class AudioDumpHook {
public:
    enum Stream { kRawInput = 0, kFarEnd = 1, kOutput = 2, kStreams = 3 };
    virtual ~AudioDumpHook() = default;
    virtual int Start(const char* directory) = 0;
    virtual void Stop() = 0;
    virtual bool Enabled() const = 0;
    virtual void Queue(Stream stream, const int16_t* pcm, int bytes, int rate, int channels) = 0;
    virtual void MarkReset() = 0;
};

// An external processor: asynchronous (Push, results through the result delegate) or
// synchronous (Process into the caller's buffer).
using ExternalResultDelegate = Delegate<const uint8_t*, int, int64_t, const AudioFormatRecord*>;
class ExternalProcessorHook {
public:
    virtual ~ExternalProcessorHook() = default;
    virtual int SetFormat(const AudioFormatRecord& format) = 0;
    virtual int Push(const uint8_t* payload, int bytes, int64_t timestamp) = 0;
    virtual int Process(const uint8_t* payload, int bytes, int64_t timestamp, uint8_t* out, int* outLength,
                        int64_t* outTimestamp, AudioFormatRecord* outFormat) = 0;
};

// The background voice-changer worker as the hand-off stage drives it.
// (payload, bytes, timestamp, rate, channels) of each frame it hands back.
using VoiceChangerOutputDelegate = Delegate<const uint8_t*, int, int64_t, int, int>;
class VoiceChangerWorkerHook {
public:
    virtual ~VoiceChangerWorkerHook() = default;
    // Binds the delegates, starts the thread and activates it; 0 or -1.
    virtual int Engage(VoiceChangerProcessDelegate process, VoiceChangerEventDelegate events,
                       VoiceChangerOutputDelegate output) = 0;
    // Switches it off; it stays active until its held frames are out.
    virtual void Disengage() = 0;
    virtual bool Active() const = 0;
    virtual int OnFrame(uint8_t* payload, int bytes, int rate, int channels, int64_t timestamp) = 0;
    // The worker itself, for its owner's checks.
    virtual VoiceChangerExternal& Worker() = 0;
};

// The side-information sender as the recorder drives it.
using SideInfoOutputDelegate = Delegate<IDataBuffer*>;
class SideInfoHook {
public:
    virtual ~SideInfoHook() = default;
    // Entries are queued.
    virtual bool Pending() const = 0;
    // What every recording sets.
    virtual void SetRecordingFlags() = 0;
    // Packs every queued entry, stamped `timestamp`, into `output`.
    virtual void Pack(int64_t timestamp, SideInfoOutputDelegate output) = 0;
    // The sender itself, for its owner's callers.
    virtual CMediaSideInfoSender& Sender() = 0;
};

struct NtpTrackerDelete {
    void operator()(NtpOffsetTracker* tracker) const;
};
using NtpTrackerPtr = std::unique_ptr<NtpOffsetTracker, NtpTrackerDelete>;

// The factories: each makes its part, or returns null when it cannot be had (the engine goes
// on without it).
std::unique_ptr<AudioDumpHook> MakeAudioDump();
// Named "<module><index>|ntp"; disabled, it maps timestamps onto themselves.
NtpTrackerPtr MakeNtpTracker(const char* module, int index);
// An unbound `result` makes a synchronous processor; `ntp` (may be null) maps the timestamps
// the callback sees.
std::unique_ptr<ExternalProcessorHook> MakeExternalProcessor(ExternalProcessDelegate process,
                                                             const ExternalProcessorConfig& config,
                                                             const char* name, ExternalResultDelegate result,
                                                             NtpOffsetTracker* ntp);
std::unique_ptr<VoiceChangerWorkerHook> MakeVoiceChangerWorker();
std::unique_ptr<SideInfoHook> MakeSideInfoSender();

// What the muxer keeps for the streaming and other containers (FLV, MKV, TS, HLS, OGG) it never
// records into: their parameter ranges and stream settings.
// Fragment length (s) a start request keeps: HLS 2..60, the others 0..10.
int ClampFragmentSeconds(int muxType, int seconds);
// Audio format of a TS stream: 0..2, anything else 0.
int ClampTsAudioFormat(int format);
// Whether the fragment length travels with the start command (MP4 and HLS).
bool CarriesFragmentSeconds(int muxType);
// Time-base denominator of the streaming containers (TS and HLS 90 kHz, OGG 48 kHz); 0 for
// another container.
int StreamContainerTimeBaseDen(int muxType);
// Containers that carry Opus whatever the codec asked for (MKV, OGG).
bool ContainerTakesOpus(int muxType);

}  // namespace VAV
