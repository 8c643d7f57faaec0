// OH_AudioRenderer_* and OH_AudioCapturer_* over the simulated device.
#include "ohaudio/native_audiocapturer.h"
#include "ohaudio/native_audiorenderer.h"
#include <memory>

#include "platform/ohaudio/sim_handles.h"

using ohsim::Sim;

namespace {

// Carries the C calls on a generated handle over to the stream it holds. Renderer and capturer
// entry points share the same templates, with the handle type deduced from the argument. Control
// calls go to the stream and are logged with their result, while getters read the stream, its
// settings or its record without logging. Release ends the handle's life once it succeeds, so it
// must be the last call made on that handle.
template <typename Handle>
OH_AudioStream_Result Logged(const char* op, Handle* h, OH_AudioStream_Result result)
{
    // Reads type and id through the handle, so it needs a live, non-null handle and has to run
    // before Release deletes it.
    Sim::Get().Log(op, h->stream->type(), h->stream->id(), result);
    return result;
}

// The null check has to come before Logged, which dereferences the handle. A call on null
// therefore leaves no log entry.
template <typename Handle>
OH_AudioStream_Result Start(Handle* h)
{
    if (!h) return AUDIOSTREAM_ERROR_INVALID_PARAM;
    return Logged("start", h, h->stream->Start());
}

// The stream decides whether pausing is allowed in its present state; its answer is logged and
// returned unchanged.
template <typename Handle>
OH_AudioStream_Result Pause(Handle* h)
{
    if (!h) return AUDIOSTREAM_ERROR_INVALID_PARAM;
    return Logged("pause", h, h->stream->Pause());
}

template <typename Handle>
OH_AudioStream_Result Stop(Handle* h)
{
    if (!h) return AUDIOSTREAM_ERROR_INVALID_PARAM;
    return Logged("stop", h, h->stream->Stop());
}

// Shuts the stream down, takes it off the live list and deletes the handle, in that order. On an
// error return the handle is not deleted and still belongs to the caller, who can try again.
template <typename Handle>
OH_AudioStream_Result Release(Handle* h)
{
    if (!h) return AUDIOSTREAM_ERROR_INVALID_PARAM;
    Sim& sim = Sim::Get();
    int error = 0;
    // An injected fault returns before Shutdown, so the stream goes on as it was.
    if (sim.TakeFault(QEPSIM_OP_RELEASE, h->stream->type(), &error))
        return Logged("release", h, static_cast<OH_AudioStream_Result>(error));
    OH_AudioStream_Result result = h->stream->Shutdown();
    // Logged here for success and failure alike, while the handle still exists.
    Logged("release", h, result);
    if (result != AUDIOSTREAM_SUCCESS) return result;
    // Needs the stream pointer held by the handle, so it comes before the handle is destroyed.
    sim.RemoveLive(h->stream.get());
    // Deletes the handle on return and with it the handle's share of the stream. Other shared
    // owners, if there are some, keep the stream object itself alive.
    std::unique_ptr<Handle> owned(h);  // made by the builder's generate
    return AUDIOSTREAM_SUCCESS;
}

// Reports the state at the moment of the call; the cast turns the stream's value into the public
// enum.
template <typename Handle>
OH_AudioStream_Result GetState(Handle* h, OH_AudioStream_State* state)
{
    if (!h || !state) return AUDIOSTREAM_ERROR_INVALID_PARAM;
    *state = static_cast<OH_AudioStream_State>(h->stream->State());
    return AUDIOSTREAM_SUCCESS;
}

// Common body of the simple getters: read picks the value from the stream and the result is cast
// to the type of the out parameter. On a null argument *out is not written.
template <typename Handle, typename T, typename F>
OH_AudioStream_Result Get(Handle* h, T* out, F read)
{
    if (!h || !out) return AUDIOSTREAM_ERROR_INVALID_PARAM;
    *out = static_cast<T>(read(*h->stream));
    return AUDIOSTREAM_SUCCESS;
}

}  // namespace

extern "C" {

OH_AudioStream_Result OH_AudioRenderer_Start(OH_AudioRenderer* renderer)
{
    return Start(renderer);
}
OH_AudioStream_Result OH_AudioRenderer_Pause(OH_AudioRenderer* renderer)
{
    return Pause(renderer);
}
OH_AudioStream_Result OH_AudioRenderer_Stop(OH_AudioRenderer* renderer)
{
    return Stop(renderer);
}
OH_AudioStream_Result OH_AudioRenderer_Release(OH_AudioRenderer* renderer)
{
    return Release(renderer);
}

OH_AudioStream_Result OH_AudioRenderer_GetCurrentState(OH_AudioRenderer* renderer,
                                                       OH_AudioStream_State* state)
{
    return GetState(renderer, state);
}

OH_AudioStream_Result OH_AudioRenderer_GetSamplingRate(OH_AudioRenderer* renderer, int32_t* rate)
{
    // Asks the stream for its rate and not for settings().rate. The builder passes the two
    // separately because the granted rate can differ from the requested one, for instance 48000
    // for a request of 44100.
    return Get(renderer, rate, [](const ohsim::Stream& s) { return s.rate(); });
}

OH_AudioStream_Result OH_AudioRenderer_GetChannelCount(OH_AudioRenderer* renderer, int32_t* channelCount)
{
    // Reads the stream's channel count for the same reason as the rate: the settings hold the
    // requested number.
    return Get(renderer, channelCount, [](const ohsim::Stream& s) { return s.channels(); });
}

OH_AudioStream_Result OH_AudioRenderer_GetSampleFormat(OH_AudioRenderer* renderer,
                                                       OH_AudioStream_SampleFormat* sampleFormat)
{
    // Taken from the settings, since the builder grants a rate and a channel count but no separate
    // format.
    return Get(renderer, sampleFormat, [](const ohsim::Stream& s) { return s.settings().sampleFormat; });
}

OH_AudioStream_Result OH_AudioRenderer_GetLatencyMode(OH_AudioRenderer* renderer,
                                                      OH_AudioStream_LatencyMode* latencyMode)
{
    return Get(renderer, latencyMode, [](const ohsim::Stream& s) { return s.settings().latencyMode; });
}

OH_AudioStream_Result OH_AudioRenderer_GetRendererInfo(OH_AudioRenderer* renderer,
                                                       OH_AudioStream_Usage* usage)
{
    return Get(renderer, usage, [](const ohsim::Stream& s) { return s.settings().usage; });
}

OH_AudioStream_Result OH_AudioRenderer_SetVolume(OH_AudioRenderer* renderer, float volume)
{
    // The range test is negated as a whole so that NaN is rejected too: both comparisons are false
    // for NaN, which makes the negation true. 0.0 and 1.0 are accepted.
    if (!renderer || !(volume >= 0.0f && volume <= 1.0f)) return AUDIOSTREAM_ERROR_INVALID_PARAM;
    // The volume lives in the stream's record, where GetVolume reads it back.
    renderer->stream->record()->Update([&](qepsim_stream_info& info) { info.volume = volume; });
    return AUDIOSTREAM_SUCCESS;
}

OH_AudioStream_Result OH_AudioRenderer_GetVolume(OH_AudioRenderer* renderer, float* volume)
{
    return Get(renderer, volume, [](const ohsim::Stream& s) { return s.record()->Get().volume; });
}

// Checks run in a fixed order: injected fault, device type, then usage. An unsupported device on a
// stream with the wrong usage thus gives INVALID_PARAM, not ILLEGAL_STATE. Apart from a null
// renderer, each outcome reaches the log line at the end.
OH_AudioStream_Result OH_AudioRenderer_SetDefaultOutputDevice(OH_AudioRenderer* renderer,
                                                              OH_AudioDevice_Type deviceType)
{
    if (!renderer) return AUDIOSTREAM_ERROR_INVALID_PARAM;
    OH_AudioStream_Result result = AUDIOSTREAM_SUCCESS;
    int error = 0;
    if (Sim::Get().TakeFault(QEPSIM_OP_SET_OUTPUT_DEVICE, AUDIOSTREAM_TYPE_RENDERER, &error)) {
        result = static_cast<OH_AudioStream_Result>(error);
    } else if (deviceType != AUDIO_DEVICE_TYPE_DEFAULT && deviceType != AUDIO_DEVICE_TYPE_EARPIECE &&
               deviceType != AUDIO_DEVICE_TYPE_SPEAKER) {
        result = AUDIOSTREAM_ERROR_INVALID_PARAM;
    } else if (renderer->stream->settings().usage != AUDIOSTREAM_USAGE_VOICE_COMMUNICATION) {
        result = AUDIOSTREAM_ERROR_ILLEGAL_STATE;
    } else {
        // Runs when the earlier checks pass, so a refused call keeps the device recorded before.
        renderer->stream->record()->Update(
            [&](qepsim_stream_info& info) { info.output_device = deviceType; });
    }
    return Logged("set_output_device", renderer, result);
}

OH_AudioStream_Result OH_AudioCapturer_Start(OH_AudioCapturer* capturer)
{
    // The capturer calls run the same templates as the renderer ones, so null handling and logging
    // match. The log tells them apart by the stream's type.
    return Start(capturer);
}
OH_AudioStream_Result OH_AudioCapturer_Pause(OH_AudioCapturer* capturer)
{
    return Pause(capturer);
}
OH_AudioStream_Result OH_AudioCapturer_Stop(OH_AudioCapturer* capturer)
{
    return Stop(capturer);
}
OH_AudioStream_Result OH_AudioCapturer_Release(OH_AudioCapturer* capturer)
{
    // After success the capturer pointer is dangling, just as with a renderer.
    return Release(capturer);
}

OH_AudioStream_Result OH_AudioCapturer_GetCurrentState(OH_AudioCapturer* capturer,
                                                       OH_AudioStream_State* state)
{
    return GetState(capturer, state);
}

OH_AudioStream_Result OH_AudioCapturer_GetSamplingRate(OH_AudioCapturer* capturer, int32_t* rate)
{
    return Get(capturer, rate, [](const ohsim::Stream& s) { return s.rate(); });
}

OH_AudioStream_Result OH_AudioCapturer_GetChannelCount(OH_AudioCapturer* capturer, int32_t* channelCount)
{
    return Get(capturer, channelCount, [](const ohsim::Stream& s) { return s.channels(); });
}

OH_AudioStream_Result OH_AudioCapturer_GetSampleFormat(OH_AudioCapturer* capturer,
                                                       OH_AudioStream_SampleFormat* sampleFormat)
{
    return Get(capturer, sampleFormat, [](const ohsim::Stream& s) { return s.settings().sampleFormat; });
}

OH_AudioStream_Result OH_AudioCapturer_GetCapturerInfo(OH_AudioCapturer* capturer,
                                                       OH_AudioStream_SourceType* sourceType)
{
    // Returns the source type held in the settings, which the builder's SetCapturerInfo can change
    // before generating.
    return Get(capturer, sourceType, [](const ohsim::Stream& s) { return s.settings().sourceType; });
}

}  // extern "C"
