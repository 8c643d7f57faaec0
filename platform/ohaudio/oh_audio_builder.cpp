// OH_AudioStreamBuilder_* over the simulated device.
#include "ohaudio/native_audiostreambuilder.h"

#include <memory>
#include <new>

#include "platform/ohaudio/sim_handles.h"

using ohsim::Sim;

namespace {

// Collects stream settings in a builder and turns them into renderer or capturer handles on the
// simulated device. Create fixes the builder's type, the setters go through Set, which checks a
// value, stores it and mirrors it into the builder's record, and both generate calls share
// Generate and GenerateOrThrow. Generating reads the settings as they stand at that moment, so the
// setters have to come before it. The Sim singleton supplies ids, injected faults, granted formats
// and the call log to these steps.
bool ValidRate(int32_t rate)
{
    // Both ends are included: 8000 and 192000 pass, 7999 and 192001 do not.
    return rate >= 8000 && rate <= 192000;
}

// Applies a setting to the builder and its inspection record.
template <typename F>
OH_AudioStream_Result Set(OH_AudioStreamBuilder* builder, bool valid, F apply)
{
    // Nothing is touched on a rejected value, so the previous setting stays in force. The caller
    // works out valid before this null check runs, so that expression must cope with a null
    // builder itself.
    if (!builder || !valid) return AUDIOSTREAM_ERROR_INVALID_PARAM;
    apply(builder->settings);
    builder->record->Update([&](qepsim_stream_info& info) {
        // InfoFrom rebuilds the whole info from the settings, so the state is saved first and put
        // back after; otherwise each setter call would overwrite it.
        int state = info.state;
        info = ohsim::InfoFrom(builder->id, builder->settings);
        info.state = state;
    });
    return AUDIOSTREAM_SUCCESS;
}

// Accepts null because the setters evaluate it as an argument, before Set has checked the builder.
bool IsRenderer(const OH_AudioStreamBuilder* b)
{
    return b && b->settings.type == AUDIOSTREAM_TYPE_RENDERER;
}
bool IsCapturer(const OH_AudioStreamBuilder* b)
{
    return b && b->settings.type == AUDIOSTREAM_TYPE_CAPTURER;
}

// Builds record, stream and handle in that order and hands the handle out as the last step that
// matters. Expects Generate's checks to have passed: builder and out are not null and type matches
// the builder, since type also indexes the granted arrays. Allocation failures leave as
// std::bad_alloc for Generate to catch.
template <typename Handle>
OH_AudioStream_Result GenerateOrThrow(OH_AudioStreamBuilder* builder, Handle** out, int type)
{
    Sim& sim = Sim::Get();
    int error = 0;
    // An injected fault ends the call before an id is taken, which is why the log entry carries id
    // 0. *out is left unwritten.
    if (sim.TakeFault(QEPSIM_OP_GENERATE, type, &error)) {
        sim.Log("generate", type, 0, error);
        return static_cast<OH_AudioStream_Result>(error);
    }
    int ignored = 0;
    // Here just the presence of the fault counts. Its error value is dropped and the flag is
    // handed to the stream's constructor.
    const bool leaveNew = sim.TakeFault(QEPSIM_OP_GENERATE_NEW, type, &ignored);
    const auto config = sim.config();
    const ohsim::StreamSettings& s = builder->settings;
    // A positive value in the config overrides the request. With 44100 requested, a granted rate
    // of 48000 yields 48000, while a granted rate of 0 keeps 44100. Channels follow the same rule.
    const int rate = config->grantedRate[type] > 0 ? config->grantedRate[type] : s.rate;
    const int channels = config->grantedChannels[type] > 0 ? config->grantedChannels[type] : s.channels;
    // The stream gets an id of its own, so its log entries can be told from those of its builder.
    const int id = sim.NextId();

    auto record = std::make_shared<ohsim::Record>();
    record->Update([&](qepsim_stream_info& info) {
        // The whole info is assigned first and the granted values after it, because the reverse
        // order would lose them.
        info = ohsim::InfoFrom(id, s);
        info.granted_rate = rate;
        info.granted_channels = channels;
    });
    // Receives the granted rate and channels beside the requested settings, as the two can differ.
    auto stream = std::make_shared<ohsim::Stream>(id, s, rate, channels, leaveNew, record);
    // The handle shares ownership of the stream. The unique_ptr frees the handle on a failed
    // launch or an exception below.
    auto handle = std::make_unique<Handle>(Handle{stream});
    // The stream has to know its handle before Launch. It is given a plain pointer here, so handle
    // and stream do not own each other.
    stream->SetHandle(handle.get());
    // On failure the local owners drop the handle and their shares of the stream on return, and
    // *out stays as the caller left it.
    if (!stream->Launch()) {
        sim.Log("generate", type, id, AUDIOSTREAM_ERROR_SYSTEM);
        return AUDIOSTREAM_ERROR_SYSTEM;
    }
    // Registration comes before release() so that the handle still has an owner if adding the
    // stream throws.
    sim.AddStream(record, stream);  // on failure the stream's thread ends with it
    *out = handle.release();        // the caller's until its Release
    sim.Log("generate", type, id, AUDIOSTREAM_SUCCESS);
    return AUDIOSTREAM_SUCCESS;
}

// Nothing is thrown through the C interface: a stream there is no memory for is an error.
template <typename Handle>
OH_AudioStream_Result Generate(OH_AudioStreamBuilder* builder, Handle** out, int type)
{
    // The type check stops a capturer builder from producing a renderer and the reverse, so the
    // callbacks stored in the settings fit the handle.
    if (!builder || !out || builder->settings.type != type) return AUDIOSTREAM_ERROR_INVALID_PARAM;
    try {
        return GenerateOrThrow(builder, out, type);
    } catch (const std::bad_alloc&) {
        // Logged with id 0 because the id taken inside GenerateOrThrow is out of reach here.
        Sim::Get().Log("generate", type, 0, AUDIOSTREAM_ERROR_SYSTEM);
        return AUDIOSTREAM_ERROR_SYSTEM;
    }
}

}  // namespace

extern "C" {

OH_AudioStream_Result OH_AudioStreamBuilder_Create(OH_AudioStreamBuilder** builder, OH_AudioStream_Type type)
{
    // The type is checked before the fault lookup, so a bad argument is reported as such even when
    // a fault is set up.
    if (!builder || (type != AUDIOSTREAM_TYPE_RENDERER && type != AUDIOSTREAM_TYPE_CAPTURER))
        return AUDIOSTREAM_ERROR_INVALID_PARAM;
    Sim& sim = Sim::Get();
    int error = 0;
    if (sim.TakeFault(QEPSIM_OP_CREATE, type, &error)) {
        sim.Log("create", type, 0, error);
        return static_cast<OH_AudioStream_Result>(error);
    }
    // Declared outside the try block so the finished builder survives it, while a partly built one
    // is still freed on the error return.
    std::unique_ptr<OH_AudioStreamBuilderStruct> owned;
    try {
        owned = std::make_unique<OH_AudioStreamBuilderStruct>();
        owned->record = std::make_shared<ohsim::Record>();
        owned->id = sim.NextId();
        // The type must be set before InfoFrom reads the settings, or the record would not show
        // it.
        owned->settings.type = type;
        OH_AudioStreamBuilderStruct* b = owned.get();
        b->record->Update([&](qepsim_stream_info& info) { info = ohsim::InfoFrom(b->id, b->settings); });
        // The record is shared with the simulator, not moved to it, so the builder can go on
        // updating it.
        sim.AddBuilder(b->record);
    } catch (const std::bad_alloc&) {
        // Nothing is thrown through the C interface: a builder there is no memory for is an error.
        sim.Log("create", type, 0, AUDIOSTREAM_ERROR_SYSTEM);
        return AUDIOSTREAM_ERROR_SYSTEM;
    }
    // Kept because release() empties owned and the log line still needs the id.
    OH_AudioStreamBuilderStruct* b = owned.get();
    *builder = owned.release();  // the caller's until OH_AudioStreamBuilder_Destroy
    sim.Log("create", type, b->id, AUDIOSTREAM_SUCCESS);
    return AUDIOSTREAM_SUCCESS;
}

OH_AudioStream_Result OH_AudioStreamBuilder_Destroy(OH_AudioStreamBuilder* builder)
{
    if (!builder) return AUDIOSTREAM_ERROR_INVALID_PARAM;
    Sim& sim = Sim::Get();
    // The record is held by shared_ptr and can outlive the builder, so it is marked released while
    // the builder can still reach it.
    builder->record->Update([](qepsim_stream_info& info) { info.state = AUDIOSTREAM_STATE_RELEASED; });
    sim.BuilderDestroyed();
    sim.Log("destroy", builder->settings.type, builder->id, AUDIOSTREAM_SUCCESS);
    // Takes ownership back and deletes the builder on return. It comes last because the log line
    // above reads the builder's type and id.
    std::unique_ptr<OH_AudioStreamBuilderStruct> owned(builder);
    return AUDIOSTREAM_SUCCESS;
}

OH_AudioStream_Result OH_AudioStreamBuilder_SetSamplingRate(OH_AudioStreamBuilder* builder, int32_t rate)
{
    // Capturing by reference is fine here and in the other setters, since Set runs the lambda
    // before it returns.
    return Set(builder, ValidRate(rate), [&](ohsim::StreamSettings& s) { s.rate = rate; });
}

OH_AudioStream_Result OH_AudioStreamBuilder_SetChannelCount(OH_AudioStreamBuilder* builder,
                                                            int32_t channelCount)
{
    // Accepts 1 to 16 channels inclusive; 0 and 17 are rejected.
    return Set(builder, channelCount >= 1 && channelCount <= 16,
               [&](ohsim::StreamSettings& s) { s.channels = channelCount; });
}

OH_AudioStream_Result OH_AudioStreamBuilder_SetSampleFormat(OH_AudioStreamBuilder* builder,
                                                            OH_AudioStream_SampleFormat format)
{
    // S16LE is the one format accepted; another value returns an error and leaves the stored
    // format alone.
    return Set(builder, format == AUDIOSTREAM_SAMPLE_S16LE,
               [&](ohsim::StreamSettings& s) { s.sampleFormat = format; });
}

OH_AudioStream_Result OH_AudioStreamBuilder_SetEncodingType(OH_AudioStreamBuilder* builder,
                                                            OH_AudioStream_EncodingType encodingType)
{
    return Set(builder, encodingType == AUDIOSTREAM_ENCODING_TYPE_RAW,
               [&](ohsim::StreamSettings& s) { s.encodingType = encodingType; });
}

OH_AudioStream_Result OH_AudioStreamBuilder_SetLatencyMode(OH_AudioStreamBuilder* builder,
                                                           OH_AudioStream_LatencyMode latencyMode)
{
    return Set(builder,
               latencyMode == AUDIOSTREAM_LATENCY_MODE_NORMAL || latencyMode == AUDIOSTREAM_LATENCY_MODE_FAST,
               [&](ohsim::StreamSettings& s) { s.latencyMode = latencyMode; });
}

OH_AudioStream_Result OH_AudioStreamBuilder_SetRendererInfo(OH_AudioStreamBuilder* builder,
                                                            OH_AudioStream_Usage usage)
{
    // IsRenderer comes first, so a null or capturer builder fails before the range test. The upper
    // bound 32 is itself accepted.
    return Set(builder, IsRenderer(builder) && usage >= AUDIOSTREAM_USAGE_UNKNOWN && usage <= 32,
               [&](ohsim::StreamSettings& s) { s.usage = usage; });
}

OH_AudioStream_Result OH_AudioStreamBuilder_SetRendererInterruptMode(OH_AudioStreamBuilder* builder,
                                                                     OH_AudioInterrupt_Mode mode)
{
    return Set(builder,
               IsRenderer(builder) && (mode == AUDIOSTREAM_INTERRUPT_MODE_SHARE ||
                                       mode == AUDIOSTREAM_INTERRUPT_MODE_INDEPENDENT),
               [&](ohsim::StreamSettings& s) { s.interruptMode = mode; });
}

OH_AudioStream_Result OH_AudioStreamBuilder_SetRendererCallback(OH_AudioStreamBuilder* builder,
                                                                OH_AudioRenderer_Callbacks callbacks,
                                                                void* userData)
{
    // Callbacks and user data are replaced together in one update, so a second call leaves nothing
    // of the first. hasCallbacks records that a set was supplied.
    return Set(builder, IsRenderer(builder), [&](ohsim::StreamSettings& s) {
        s.rendererCallbacks = callbacks;
        s.userData = userData;
        s.hasCallbacks = true;
    });
}

OH_AudioStream_Result OH_AudioStreamBuilder_GenerateRenderer(OH_AudioStreamBuilder* builder,
                                                             OH_AudioRenderer** audioRenderer)
{
    // The handle type is deduced from the out pointer, while the constant is what gets compared
    // with the builder's own type.
    return Generate(builder, audioRenderer, AUDIOSTREAM_TYPE_RENDERER);
}

OH_AudioStream_Result OH_AudioStreamBuilder_SetCapturerInfo(OH_AudioStreamBuilder* builder,
                                                            OH_AudioStream_SourceType sourceType)
{
    return Set(builder, IsCapturer(builder) && sourceType >= AUDIOSTREAM_SOURCE_TYPE_MIC && sourceType <= 32,
               [&](ohsim::StreamSettings& s) { s.sourceType = sourceType; });
}

OH_AudioStream_Result OH_AudioStreamBuilder_SetCapturerCallback(OH_AudioStreamBuilder* builder,
                                                                OH_AudioCapturer_Callbacks callbacks,
                                                                void* userData)
{
    // Uses the same userData field as the renderer setter. The two cannot collide because a
    // builder has one type and the other setter rejects it.
    return Set(builder, IsCapturer(builder), [&](ohsim::StreamSettings& s) {
        s.capturerCallbacks = callbacks;
        s.userData = userData;
        s.hasCallbacks = true;
    });
}

OH_AudioStream_Result OH_AudioStreamBuilder_GenerateCapturer(OH_AudioStreamBuilder* builder,
                                                             OH_AudioCapturer** audioCapturer)
{
    return Generate(builder, audioCapturer, AUDIOSTREAM_TYPE_CAPTURER);
}

}  // extern "C"
