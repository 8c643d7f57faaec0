// OHAudio device: stream building with three attempts, 10 ms re-framing of both directions.
#include "ave/engine/device/oh_audio_dev.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "ave/engine/device/audio_loopback.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/config_store.h"
#include "base/no_destructor.h"

namespace VAV {

// Runs one OHAudio renderer and one capturer, re-cutting their buffers into 10 ms blocks of 16-bit
// samples for the delegates. Usage and source are set before a stream is initialised; start, stop
// and uninit follow. Platform callbacks reach the device through a heap-held link whose mutex is
// held while they run, so clearing its owner both waits for a running callback and shuts out later
// ones. Streams the platform would not release move, with their links, to a process-wide list that
// later inits and destructors work through.
struct COHAudioDev::StreamLink {
    std::mutex mutex;              // held while a callback runs inside the device
    COHAudioDev* owner = nullptr;  // null once the device let go of the stream
};

namespace {

constexpr int kGenerateAttempts = 3;
// What a callback that ran out of memory reports as its stream's error.
constexpr int kOutOfMemoryError = AUDIOSTREAM_ERROR_SYSTEM;
// The two directions are also the first argument of the event and error delegates, so their
// receivers depend on these values.
constexpr int kDirectionCapture = 0;
constexpr int kDirectionRender = 1;

using StreamLink = COHAudioDev::StreamLink;

// Runs `call` on the device behind a callback's user data, unless it let go of the stream.
// Returns whether it ran.
template <typename Call>
bool WithOwner(void* user, Call call)
{
    if (user == nullptr) {
        return false;
    }
    auto* link = static_cast<StreamLink*>(user);
    std::lock_guard<std::mutex> lock(link->mutex);
    if (link->owner == nullptr) {
        return false;
    }
    // Runs with the link locked, and the mutex is not recursive: `call`, and the delegates it
    // reaches, must not cut this same stream loose on this thread.
    call(link->owner);
    return true;
}

// Streams the platform refused to release, cut loose from their devices. Every later init and
// every device's end tries to release them again; a link goes once its stream is released.
struct LooseStream {
    // One of the two handles is set and the other null; the release picks its function by which
    // one it finds.
    OH_AudioRenderer* renderer;
    OH_AudioCapturer* capturer;
    // The platform still holds the link's raw address. Owning it by pointer keeps that address the
    // same when the vector grows or closes a gap.
    std::unique_ptr<StreamLink> link;
};

std::mutex& LooseMutex()
{
    static NoDestructor<std::mutex> mutex;  // outlives the devices that exit may destroy
    return *mutex;
}

std::vector<LooseStream>& LooseStreams()
{
    static NoDestructor<std::vector<LooseStream>> streams;
    return *streams;
}

// Stops callbacks through `link` from reaching its device; waits for one that is running.
void CutLoose(StreamLink* link)
{
    std::lock_guard<std::mutex> lock(link->mutex);
    link->owner = nullptr;
}

void KeepLoose(OH_AudioRenderer* renderer, OH_AudioCapturer* capturer, std::unique_ptr<StreamLink> link)
{
    // Cut loose before the list is locked, so waiting for a running callback does not hold up
    // other devices using the list.
    CutLoose(link.get());
    std::lock_guard<std::mutex> lock(LooseMutex());
    LooseStreams().push_back(LooseStream{renderer, capturer, std::move(link)});
}

// Tries to release every loose stream; returns how many of the kind asked for remain.
int ReleaseLooseStreams(bool renderers)
{
    std::lock_guard<std::mutex> lock(LooseMutex());
    std::vector<LooseStream>& streams = LooseStreams();
    int remaining = 0;
    // `i` moves on only past a stream that stays: an erase slides the next entry into the same
    // place. The log reads `s` before the erase, which leaves that reference invalid.
    for (size_t i = 0; i < streams.size();) {
        const LooseStream& s = streams[i];
        const int err = s.renderer != nullptr ? OH_AudioRenderer_Release(s.renderer)
                                              : OH_AudioCapturer_Release(s.capturer);
        if (err == 0) {
            AveLog("[INFO] device -- oh_audio: released a %s the platform had kept",
                   s.renderer != nullptr ? "renderer" : "capturer");
            // Released: no callback comes any more, and the link goes with the entry.
            streams.erase(streams.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        // Both kinds are tried, one is counted. With one renderer and one capturer refused again,
        // asking for renderers adds 1 and then 0, so the answer is 1.
        remaining += (s.renderer != nullptr) == renderers ? 1 : 0;
        ++i;
    }
    return remaining;
}

// Fills the platform's buffer from the device, or with silence when the device has let go of the
// stream. After running out of memory `served` is still true, since the call did run; the handler
// has then written the silence itself.
int32_t RenderWrite(OH_AudioRenderer* /*r*/, void* user, void* buffer, int32_t length)
{
    const bool served = WithOwner(user, [&](COHAudioDev* dev) {
        try {
            dev->OnRenderRequest(static_cast<uint8_t*>(buffer), length);
        } catch (const std::bad_alloc&) {
            // Nothing may be thrown into the platform: the speaker fails and its playback ends.
            if (buffer != nullptr && length > 0) std::memset(buffer, 0, static_cast<size_t>(length));
            dev->OnPlatformError(kDirectionRender, kOutOfMemoryError);
        }
    });
    if (!served && buffer != nullptr && length > 0) {
        std::memset(buffer, 0, static_cast<size_t>(length));
    }
    return 0;
}

int32_t RenderStreamEvent(OH_AudioRenderer* /*r*/, void* user, OH_AudioStream_Event event)
{
    // Stream events are just logged. The device is not touched, so the link need not be locked.
    if (user != nullptr) {
        AveLog("[INFO] device -- oh_audio %s stream event, event:%d", "render", static_cast<int>(event));
    }
    return 0;
}

int32_t RenderInterrupt(OH_AudioRenderer* /*r*/, void* user, OH_AudioInterrupt_ForceType type,
                        OH_AudioInterrupt_Hint hint)
{
    WithOwner(user, [&](COHAudioDev* dev) {
        dev->OnInterrupt(kDirectionRender, static_cast<int>(type), static_cast<int>(hint));
    });
    return 0;
}

int32_t RenderError(OH_AudioRenderer* /*r*/, void* user, OH_AudioStream_Result error)
{
    WithOwner(user,
              [&](COHAudioDev* dev) { dev->OnPlatformError(kDirectionRender, static_cast<int>(error)); });
    return 0;
}

int32_t CaptureRead(OH_AudioCapturer* /*c*/, void* user, void* buffer, int32_t length)
{
    WithOwner(user, [&](COHAudioDev* dev) {
        try {
            dev->OnCaptureData(static_cast<const uint8_t*>(buffer), length);
        } catch (const std::bad_alloc&) {
            // Nothing may be thrown into the platform: the microphone fails and its recording ends.
            dev->OnPlatformError(kDirectionCapture, kOutOfMemoryError);
        }
    });
    return 0;
}

int32_t CaptureStreamEvent(OH_AudioCapturer* /*c*/, void* user, OH_AudioStream_Event event)
{
    if (user != nullptr) {
        AveLog("[INFO] device -- oh_audio %s stream event, event:%d", "capture", static_cast<int>(event));
    }
    return 0;
}

int32_t CaptureInterrupt(OH_AudioCapturer* /*c*/, void* user, OH_AudioInterrupt_ForceType type,
                         OH_AudioInterrupt_Hint hint)
{
    WithOwner(user, [&](COHAudioDev* dev) {
        dev->OnInterrupt(kDirectionCapture, static_cast<int>(type), static_cast<int>(hint));
    });
    return 0;
}

int32_t CaptureError(OH_AudioCapturer* /*c*/, void* user, OH_AudioStream_Result error)
{
    WithOwner(user,
              [&](COHAudioDev* dev) { dev->OnPlatformError(kDirectionCapture, static_cast<int>(error)); });
    return 0;
}

}  // namespace

COHAudioDev::COHAudioDev(RenderPullDelegate pull, CaptureDelegate capture, NativeEventDelegate event,
                         NativeErrorDelegate error, CAudioLoopback* loopback, bool loopbackAfterPrep,
                         RenderHandedOnDelegate handedOn)
    : pull_(pull),
      handedOn_(handedOn),
      capture_(capture),
      event_(event),
      error_(error),
      loopback_(loopback),
      loopbackAfterPrep_(loopbackAfterPrep)
{}

COHAudioDev::~COHAudioDev()
{
    // Both streams are stopped before either is released. A release the platform refuses here puts
    // the stream on the loose list, so the device can go while the platform still holds its link.
    StopCapture();
    StopRender();
    UninitCapture();
    UninitRender();
    // Streams refused before, by this device or an earlier one, get another chance.
    ReleaseLooseStreams(true);
}

const char* COHAudioDev::StateName(int state)
{
    static const char* const kNames[] = {"INVALID", "NEW",      "PREPARED", "RUNNING",
                                         "STOPPED", "RELEASED", "PAUSED"};
    if (state < -1 || state > 5) {
        return "unkown";
    }
    // The names start at state -1, hence the shift by one: -1 gives entry 0, INVALID, and 2 gives
    // entry 3, RUNNING.
    return kNames[state + 1];
}

// Asks the platform for the state, giving -1 without a renderer. `renderState_` is the device's
// own record, which the callbacks read, and the two can differ for a while, as during a start.
int COHAudioDev::CurrentRenderState()
{
    OH_AudioStream_State s = static_cast<OH_AudioStream_State>(-1);
    if (renderer_ != nullptr) {
        OH_AudioRenderer_GetCurrentState(renderer_, &s);
    }
    return static_cast<int>(s);
}

int COHAudioDev::CurrentCaptureState()
{
    OH_AudioStream_State s = static_cast<OH_AudioStream_State>(-1);
    if (capturer_ != nullptr) {
        OH_AudioCapturer_GetCurrentState(capturer_, &s);
    }
    return static_cast<int>(s);
}

// Keeps only a live builder: one that failed was destroyed already and is never kept.
void COHAudioDev::KeepBuilder(OH_AudioStreamBuilder** slot, OH_AudioStreamBuilder* builder)
{
    if (*slot != nullptr && *slot != builder) {
        OH_AudioStreamBuilder_Destroy(*slot);
    }
    *slot = builder;
}

// Builds a renderer in up to three attempts, replacing one that exists. The result is 0 even when
// none could be made; the failure then shows as -1 from StartRender.
int COHAudioDev::InitRender(int channels, int sampleRate)
{
    if (renderer_ != nullptr) {
        StopRender();
        UninitRender();
    }
    if (ReleaseLooseStreams(true) > 0) {
        return 0;  // the platform still holds an old renderer: no second one
    }
    renderRate_ = sampleRate;
    renderChannels_ = channels;
    // Bytes in 10 ms of 16-bit samples: 48000 Hz stereo gives 480 * 2 * 2 = 1920. The division
    // comes first, so a rate that is no multiple of 100 is rounded down.
    renderFrameBytes_ = renderRate_ / 100 * renderChannels_ * 2;
    // Drops what the previous stream left in the buffer, which may have had another format.
    renderLength_ = 0;
    AveLog("[INFO] device -- oh_audio: init render. sr:%d, ch:%d, usage:%d, latency:%d", sampleRate, channels,
           renderUsage_, latencyMode_);
    OH_AudioStreamBuilder* kept = nullptr;
    for (int attempt = 0; attempt < kGenerateAttempts; ++attempt) {
        const bool shared = ConfigStore::Instance().GetBool("audio_interrupt_shared", true);
        OH_AudioStreamBuilder* builder = nullptr;
        int err = OH_AudioStreamBuilder_Create(&builder, static_cast<OH_AudioStream_Type>(1));
        if (err == 0 && builder != nullptr) {
            OH_AudioStreamBuilder_SetSamplingRate(builder, renderRate_);
            OH_AudioStreamBuilder_SetChannelCount(builder, renderChannels_);
            OH_AudioStreamBuilder_SetSampleFormat(builder, static_cast<OH_AudioStream_SampleFormat>(1));
            OH_AudioStreamBuilder_SetEncodingType(builder, static_cast<OH_AudioStream_EncodingType>(0));
            OH_AudioStreamBuilder_SetRendererInfo(builder, static_cast<OH_AudioStream_Usage>(renderUsage_));
            OH_AudioStreamBuilder_SetLatencyMode(builder,
                                                 static_cast<OH_AudioStream_LatencyMode>(latencyMode_));
            OH_AudioStreamBuilder_SetRendererInterruptMode(
                builder, static_cast<OH_AudioInterrupt_Mode>(shared ? 0 : 1));
            OH_AudioRenderer_Callbacks cb = {};
            cb.OH_AudioRenderer_OnWriteData = &RenderWrite;
            cb.OH_AudioRenderer_OnStreamEvent = &RenderStreamEvent;
            cb.OH_AudioRenderer_OnInterruptEvent = &RenderInterrupt;
            cb.OH_AudioRenderer_OnError = &RenderError;
            // Each attempt gets a fresh link, with its owner set before the builder learns the
            // address, so a callback finds the device from the first moment.
            renderLink_ = std::make_unique<StreamLink>();
            renderLink_->owner = this;
            OH_AudioStreamBuilder_SetRendererCallback(builder, cb, renderLink_.get());
            err = OH_AudioStreamBuilder_GenerateRenderer(builder, &renderer_);
        }
        // Success needs both a zero code and a handle. Otherwise the attempt's builder is
        // destroyed here and the next attempt starts at once with a new one.
        if (err != 0 || renderer_ == nullptr) {
            if (builder != nullptr) {
                OH_AudioStreamBuilder_Destroy(builder);
            }
            renderer_ = nullptr;
            renderLink_.reset();  // no stream was made: nothing calls through it
            AveLog("[ERROR] device -- oh_audio: failed to generate renderer with %d. remain trying times：%d",
                   err, kGenerateAttempts - 1 - attempt);
            continue;
        }
        kept = builder;
        const int state = CurrentRenderState();
        AveLog("[INFO] device -- oh_audio: succeed to generate renderer. current state %s", StateName(state));
        // A stream in another state is kept too, but with the format asked for and without being
        // marked prepared.
        if (state == kStatePrepared) {
            renderState_ = kStatePrepared;
            int32_t rate = 0;
            int32_t ch = 0;
            // The platform may grant another format than the one asked for. If 16000 Hz mono comes
            // back as 48000 Hz stereo, the block grows from 320 to 1920 bytes, so the size is
            // worked out again below. A failed or zero answer leaves the requested value.
            if (OH_AudioRenderer_GetSamplingRate(renderer_, &rate) == 0 && rate > 0) {
                renderRate_ = rate;
            }
            if (OH_AudioRenderer_GetChannelCount(renderer_, &ch) == 0 && ch > 0) {
                renderChannels_ = ch;
            }
            renderFrameBytes_ = renderRate_ / 100 * renderChannels_ * 2;
        }
        break;
    }
    KeepBuilder(&renderBuilder_, kept);
    return 0;
}

// Can be called without a renderer: it then just marks the state released and destroys a builder
// still kept. Call StopRender first, as InitRender and the destructor do, since nothing here stops
// the stream.
int COHAudioDev::UninitRender()
{
    AveLog("[INFO] device -- oh_audio: uninit renderer. current state %s", StateName(CurrentRenderState()));
    if (renderer_ != nullptr) {
        const int err = OH_AudioRenderer_Release(renderer_);
        if (err != 0) {
            // The platform keeps the stream and may go on calling: it is cut loose from this
            // device now and released later (at the latest by the destructor of a device).
            AveLog("[ERROR] device -- oh_audio: failed to uninit renderer. err:%d", err);
            KeepLoose(renderer_, nullptr, std::move(renderLink_));
        }
        renderer_ = nullptr;
        renderLink_.reset();  // released, or cut loose: no callback reaches this device any more
    }
    renderState_ = kStateReleased;
    KeepBuilder(&renderBuilder_, nullptr);
    return 0;
}

int COHAudioDev::StartRender()
{
    if (renderer_ == nullptr) {
        // No renderer could be generated: a start without one is a failure, so that the device
        // reports the speaker instead of waiting for pulls that never come.
        return -1;
    }
    const int state = CurrentRenderState();
    AveLog("[INFO] device -- oh_audio: start renderer. current state %s", StateName(state));
    if (state == kStateRunning) {
        renderState_ = kStateRunning;
        return 0;
    }
    OH_AudioRenderer_SetVolume(renderer_, 1.0f);
    // The state first: the platform may ask for data as soon as the start returns.
    renderState_ = kStateRunning;
    const int err = OH_AudioRenderer_Start(renderer_);
    if (err != 0) {
        // Back to the state the platform reported before the attempt, so OnRenderRequest answers
        // with silence instead of pulling.
        renderState_ = state;
        AveLog("[ERROR] device -- oh_audio: failed to start renderer. err:%d", err);
        return -1;
    }
    float volume = 0.0f;
    OH_AudioRenderer_GetVolume(renderer_, &volume);
    AveLog("[INFO] device -- oh_audio: render volume:%.2f", static_cast<double>(volume));
    return 0;
}

int COHAudioDev::StopRender()
{
    if (renderer_ == nullptr) {
        return 0;
    }
    const int state = CurrentRenderState();
    AveLog("[INFO] device -- oh_audio: stop renderer. current state %s", StateName(state));
    // Any other state is stopped, a prepared or paused one included, whereas StopCapture acts on a
    // running stream alone.
    if (state == kStateStopped || state == kStateReleased) {
        return 0;
    }
    const int err = OH_AudioRenderer_Stop(renderer_);
    if (err != 0) {
        AveLog("[ERROR] device -- oh_audio: failed to stop playout. err:%d", err);
    }
    // Set even when the platform refused to stop: OnRenderRequest then writes silence and stops
    // pulling, and OnInterrupt passes nothing on.
    renderState_ = kStateStopped;
    return 0;
}

// Stream type 2 selects usage 2 with latency mode 0, any other type usage 1 with latency mode 1.
// InitRender reads both while building, so a change takes effect with the next renderer.
// SetDefaultOutputDevice also looks at the usage.
int COHAudioDev::SetRenderUsage(int streamType)
{
    if (streamType == 2) {
        renderUsage_ = 2;
        latencyMode_ = 0;
    } else {
        renderUsage_ = 1;
        latencyMode_ = 1;
    }
    return 0;
}

int COHAudioDev::SetCaptureSource(int source)
{
    // Source 7 passes through and every other value becomes 0. The next InitCapture uses it; a
    // capturer already built keeps its source.
    captureSource_ = source == 7 ? 7 : 0;
    return 0;
}

// Builds a capturer the way InitRender builds a renderer, but reports the outcome: 0 when
// prepared, -2 when one was made in another state, -1 while an old capturer is still held by the
// platform, otherwise the last attempt's error. After -2 the capturer is still held, until
// UninitCapture, another InitCapture or the destructor releases it.
int COHAudioDev::InitCapture(int channels, int sampleRate)
{
    if (capturer_ != nullptr) {
        StopCapture();
        UninitCapture();
    }
    if (ReleaseLooseStreams(false) > 0) {
        return -1;  // the platform still holds an old capturer: no second one
    }
    captureRate_ = sampleRate;
    captureChannels_ = channels;
    captureFrameBytes_ = captureRate_ / 100 * captureChannels_ * 2;
    captureLength_ = 0;
    AveLog("[INFO] device -- oh_audio: init capture. sr:%d, ch:%d, source type:%d", sampleRate, channels,
           captureSource_);
    int result = -1;
    OH_AudioStreamBuilder* kept = nullptr;
    for (int attempt = 0; attempt < kGenerateAttempts; ++attempt) {
        OH_AudioStreamBuilder* builder = nullptr;
        int err = OH_AudioStreamBuilder_Create(&builder, static_cast<OH_AudioStream_Type>(2));
        if (err == 0 && builder != nullptr) {
            OH_AudioStreamBuilder_SetSamplingRate(builder, captureRate_);
            OH_AudioStreamBuilder_SetChannelCount(builder, captureChannels_);
            OH_AudioStreamBuilder_SetSampleFormat(builder, static_cast<OH_AudioStream_SampleFormat>(1));
            OH_AudioStreamBuilder_SetEncodingType(builder, static_cast<OH_AudioStream_EncodingType>(0));
            OH_AudioStreamBuilder_SetCapturerInfo(builder,
                                                  static_cast<OH_AudioStream_SourceType>(captureSource_));
            OH_AudioCapturer_Callbacks cb = {};
            cb.OH_AudioCapturer_OnReadData = &CaptureRead;
            cb.OH_AudioCapturer_OnStreamEvent = &CaptureStreamEvent;
            cb.OH_AudioCapturer_OnInterruptEvent = &CaptureInterrupt;
            cb.OH_AudioCapturer_OnError = &CaptureError;
            captureLink_ = std::make_unique<StreamLink>();
            captureLink_->owner = this;
            OH_AudioStreamBuilder_SetCapturerCallback(builder, cb, captureLink_.get());
            err = OH_AudioStreamBuilder_GenerateCapturer(builder, &capturer_);
        }
        if (err != 0 || capturer_ == nullptr) {
            if (builder != nullptr) {
                OH_AudioStreamBuilder_Destroy(builder);
            }
            capturer_ = nullptr;
            captureLink_.reset();  // no stream was made: nothing calls through it
            AveLog("[ERROR] device -- oh_audio: failed to generate recorder with %d. remain trying times:%d",
                   err, kGenerateAttempts - 1 - attempt);
            // Holds the latest failure while attempts remain. A zero code without a capturer would
            // read as success, so it becomes -1.
            result = err != 0 ? err : -1;
            continue;
        }
        kept = builder;
        const int state = CurrentCaptureState();
        AveLog("[INFO] device -- oh_audio: succeed to generate recorder. current state %s", StateName(state));
        result = -2;
        if (state == kStatePrepared) {
            captureState_ = kStatePrepared;
            int32_t rate = 0;
            int32_t ch = 0;
            if (OH_AudioCapturer_GetSamplingRate(capturer_, &rate) == 0 && rate > 0) {
                captureRate_ = rate;
            }
            if (OH_AudioCapturer_GetChannelCount(capturer_, &ch) == 0 && ch > 0) {
                captureChannels_ = ch;
            }
            // Recomputed from the granted format, because OnCaptureData cuts its blocks by this
            // size.
            captureFrameBytes_ = captureRate_ / 100 * captureChannels_ * 2;
            result = 0;
        }
        break;
    }
    KeepBuilder(&captureBuilder_, kept);
    return result;
}

int COHAudioDev::UninitCapture()
{
    AveLog("[INFO] device -- oh_audio: uninit capture. current state %s", StateName(CurrentCaptureState()));
    if (capturer_ != nullptr) {
        if (OH_AudioCapturer_Release(capturer_) != 0) {
            AveLog("[ERROR] device -- oh_audio: failed to uninit capturer");
            // The link moves to the loose list with its stream, so the reset below finds an empty
            // pointer and destroys nothing.
            KeepLoose(nullptr, capturer_, std::move(captureLink_));  // cut loose, released later
        }
        capturer_ = nullptr;
        captureLink_.reset();
    }
    captureState_ = kStateReleased;
    KeepBuilder(&captureBuilder_, nullptr);
    return 0;
}

int COHAudioDev::StartCapture()
{
    if (capturer_ == nullptr) {
        return -1;
    }
    const int state = CurrentCaptureState();
    AveLog("[INFO] device -- oh_audio: start capture. current state %s", StateName(state));
    if (state != kStateRunning) {
        // Marked running before the start, so that an interrupt arriving while the platform is
        // still starting is passed on by OnInterrupt. A failed start puts the earlier state back.
        captureState_ = kStateRunning;
        const int err = OH_AudioCapturer_Start(capturer_);
        if (err != 0) {
            captureState_ = state;
            AveLog("[ERROR] device -- oh_audio: failed to start capturer, err:%d", err);
            return -1;
        }
    }
    // Also reached when the platform was running already, which brings the device's own record
    // into line.
    captureState_ = kStateRunning;
    return 0;
}

int COHAudioDev::StopCapture()
{
    if (capturer_ == nullptr) {
        return 0;
    }
    const int state = CurrentCaptureState();
    AveLog("[INFO] device -- oh_audio: stop capture. current state %s", StateName(state));
    if (state == kStateRunning) {
        const int err = OH_AudioCapturer_Stop(capturer_);
        if (err != 0) {
            AveLog("[ERROR] device -- oh_audio: failed to stop capturer, err:%d", err);
        }
        captureState_ = kStateStopped;
    }
    return 0;
}

int COHAudioDev::SetDefaultOutputDevice(bool speaker)
{
    // Nothing is done, and 0 returned, without a renderer, with a non-zero output lock or with a
    // usage other than 2. The choice is not stored, so one made before InitRender has to be made
    // again afterwards.
    if (renderer_ == nullptr || outputDeviceLock_ != 0 || renderUsage_ != 2) {
        return 0;
    }
    const int type = speaker ? 2 : 1;
    const int err =
        OH_AudioRenderer_SetDefaultOutputDevice(renderer_, static_cast<OH_AudioDevice_Type>(type));
    if (err != 0) {
        AveLog("[ERROR] device -- oh_audio: failed to set output device to %d. %d", type, err);
        return -1;
    }
    return 0;
}

void COHAudioDev::OnCaptureData(const uint8_t* data, int length)
{
    // A block size above zero also means the channel count is not zero, which the division below
    // relies on.
    if (data == nullptr || length <= 0 || captureFrameBytes_ <= 0) {
        return;
    }
    // The in-ear monitor hears the microphone as delivered, before any processing.
    if (!loopbackAfterPrep_ && loopback_ != nullptr && loopback_->Enabled()) {
        // The length is passed as samples per channel: 1920 bytes of stereo are 1920 / 2 / 2 =
        // 480.
        loopback_->PushFrame(reinterpret_cast<const int16_t*>(data), length / captureChannels_ / 2,
                             captureRate_, captureChannels_, false);
    }
    const size_t needed = static_cast<size_t>(captureLength_) + static_cast<size_t>(length);
    if (captureBuffer_.size() < needed) {
        captureBuffer_.resize(needed);  // keeps its largest size
    }
    // The buffer's address is taken after the resize, which may have moved it. New data goes
    // behind the bytes left over from the last call.
    std::memcpy(captureBuffer_.data() + captureLength_, data, static_cast<size_t>(length));
    captureLength_ += length;
    int offset = 0;
    // Hands on whole blocks and keeps the rest. With 1920-byte blocks, a delivery of 2048 bytes
    // gives one block and leaves 128; the next 2048 make 2176, giving one block and leaving 256.
    while (captureLength_ - offset >= captureFrameBytes_) {
        // The pointer leads into the shared buffer, whose contents move below, so it is good for
        // the length of this call.
        capture_(captureBuffer_.data() + offset, captureFrameBytes_);
        offset += captureFrameBytes_;
    }
    if (offset > 0) {
        captureLength_ -= offset;
        // The rest may overlap its new place at the front, which memmove allows and memcpy does
        // not.
        std::memmove(captureBuffer_.data(), captureBuffer_.data() + offset,
                     static_cast<size_t>(captureLength_));
    }
}

void COHAudioDev::OnRenderRequest(uint8_t* buffer, int length)
{
    if (buffer == nullptr || length <= 0) {
        return;
    }
    // A stream not marked running gets silence, and the delegate is not asked for audio that would
    // not be played.
    if (renderState_ != kStateRunning || renderFrameBytes_ <= 0) {
        std::memset(buffer, 0, static_cast<size_t>(length));
        return;
    }
    // Room for one block beyond the request: the last pull starts below `length` and so ends less
    // than a block past it. Growing the buffer before the loop keeps `block` valid throughout.
    const size_t room = static_cast<size_t>(length) + static_cast<size_t>(renderFrameBytes_);
    if (renderBuffer_.size() < static_cast<size_t>(renderLength_) + room) {
        renderBuffer_.resize(static_cast<size_t>(renderLength_) + room);
    }
    // Pulls whole blocks until the request is covered. For 2048 bytes with 1920-byte blocks and
    // nothing left over, two pulls give 3840, of which 1792 stay; the next request of 2048 then
    // needs one pull.
    while (renderLength_ < length) {
        int bytes = renderFrameBytes_;
        uint8_t* block = renderBuffer_.data() + renderLength_;
        // `bytes` goes in as the room in the block and comes back as the amount written. A
        // negative answer counts as nothing written.
        pull_(block, &bytes);
        if (bytes < renderFrameBytes_) {
            // A short or missing block plays as silence, never as stale bytes.
            std::memset(block + std::max(bytes, 0), 0,
                        static_cast<size_t>(renderFrameBytes_ - std::max(bytes, 0)));
        }
        if (!loopbackAfterPrep_ && loopback_ != nullptr && loopback_->Enabled()) {
            // Comes after the padding, which would otherwise wipe out anything the monitor puts
            // into a short block.
            loopback_->Pop(reinterpret_cast<int16_t*>(block), renderFrameBytes_ / renderChannels_ / 2,
                           renderRate_, renderChannels_);
        }
        renderLength_ += renderFrameBytes_;
    }
    std::memcpy(buffer, renderBuffer_.data(), static_cast<size_t>(length));
    renderLength_ -= length;
    std::memmove(renderBuffer_.data(), renderBuffer_.data() + length, static_cast<size_t>(renderLength_));
    // Reports the bytes pulled but not yet given to the platform, 1792 in the example above. This
    // delegate may be left unbound.
    if (handedOn_.IsBound()) handedOn_(renderLength_);
}

void COHAudioDev::OnInterrupt(int direction, int forceType, int hint)
{
    const bool render = direction == kDirectionRender;
    AveLog("[INFO] device -- oh_audio %s interrupt event, force type:%d, hint:%d",
           render ? "render" : "capture", forceType, hint);
    // Uses the device's own record, not the platform's state, so interrupts of a stream that this
    // device has stopped are logged and dropped.
    const int state = render ? renderState_ : captureState_;
    if (state == kStateRunning) {
        // The force type is turned into a flag: 0 becomes 1 and any other value becomes 0. The
        // hint goes through unchanged.
        event_(direction, forceType == 0 ? 1 : 0, hint);
    }
}

void COHAudioDev::OnPlatformError(int direction, int error)
{
    AveLog("[INFO] device -- oh_audio %s error callback, error code:%d",
           direction == kDirectionRender ? "render" : "capture", error);
    // Passed on in whatever state the stream is, unlike an interrupt. It runs inside the callback
    // with the link locked, both for platform errors and for the out-of-memory case.
    error_(direction, error);
}

}  // namespace VAV
