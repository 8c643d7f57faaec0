// Builders, stream states, thread guarantees, granted formats, faults, events and inspection
// of the simulated OHAudio device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ohaudio/native_audio_routing_manager.h"
#include "platform/ohaudio/sim_state.h"
#include "platform/ohaudio/sim_stream.h"
#include "tests/platform/ohaudio/sim_client.h"

using simtest::LastStream;
using simtest::SimClient;

namespace {

// The simulator keeps its state for the whole process, so each test starts from a reset one and
// leaves a reset one behind. Without that, knobs, armed faults and log lines of one test would
// reach the next, and the builder and stream indexes used below would be off.
class OhAudioStreams : public ::testing::Test {
protected:
    void SetUp() override
    {
        qepsim_reset();
        // Set after the reset, so that the reset cannot undo it. At 20 times real time a 10 ms
        // chunk is due about every 0.5 ms, which keeps the tests short while the streams still run
        // on a clock.
        qepsim_set_pacing(20.0);
    }
    void TearDown() override { qepsim_reset(); }
};

// Reads the log in two calls: the first has no buffer and returns the text length, the second
// fills a buffer of that size. A log of 10 characters gets 11 bytes and ends as a string of 10; an
// empty log ends as an empty string. The size comes from the first call, so read the log while no
// other thread is making logged calls.
std::string CallLog()
{
    std::string s(static_cast<size_t>(qepsim_call_log(nullptr, 0)) + 1, '\0');
    qepsim_call_log(&s[0], static_cast<int>(s.size()));
    // Drops the terminating zero, which a std::string would otherwise count as part of its text.
    s.resize(s.size() - 1);
    return s;
}

// Makes the good settings first and the refused ones second, then reads the builder back through
// the inspection calls. A refused value that was stored after all would therefore show. The
// renderer generated at the end must carry the same settings.
TEST_F(OhAudioStreams, BuilderKeepsEverySettingAndRefusesBadOnes)
{
    OH_AudioStreamBuilder* b = nullptr;
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, OH_AudioStreamBuilder_Create(&b, AUDIOSTREAM_TYPE_RENDERER));
    EXPECT_EQ(1, qepsim_live_builders());
    EXPECT_EQ(AUDIOSTREAM_SUCCESS, OH_AudioStreamBuilder_SetSamplingRate(b, 16000));
    EXPECT_EQ(AUDIOSTREAM_SUCCESS, OH_AudioStreamBuilder_SetChannelCount(b, 1));
    EXPECT_EQ(AUDIOSTREAM_SUCCESS, OH_AudioStreamBuilder_SetSampleFormat(b, AUDIOSTREAM_SAMPLE_S16LE));
    EXPECT_EQ(AUDIOSTREAM_SUCCESS, OH_AudioStreamBuilder_SetEncodingType(b, AUDIOSTREAM_ENCODING_TYPE_RAW));
    EXPECT_EQ(AUDIOSTREAM_SUCCESS,
              OH_AudioStreamBuilder_SetRendererInfo(b, AUDIOSTREAM_USAGE_VOICE_COMMUNICATION));
    EXPECT_EQ(AUDIOSTREAM_SUCCESS, OH_AudioStreamBuilder_SetLatencyMode(b, AUDIOSTREAM_LATENCY_MODE_FAST));
    EXPECT_EQ(AUDIOSTREAM_SUCCESS,
              OH_AudioStreamBuilder_SetRendererInterruptMode(b, AUDIOSTREAM_INTERRUPT_MODE_INDEPENDENT));

    // Bad values and settings of the other stream type change nothing.
    const struct {
        // Named in the failure message, because a single EXPECT line checks all the rows.
        const char* what;
        // The calls run while the table is initialised, in row order, so all of them have been
        // made before the loop looks at the first result.
        OH_AudioStream_Result result;
    } refused[] = {
        {"rate 0", OH_AudioStreamBuilder_SetSamplingRate(b, 0)},
        {"rate 1e6", OH_AudioStreamBuilder_SetSamplingRate(b, 1000000)},
        {"channels 0", OH_AudioStreamBuilder_SetChannelCount(b, 0)},
        {"format S32", OH_AudioStreamBuilder_SetSampleFormat(b, AUDIOSTREAM_SAMPLE_S32LE)},
        {"encoding 5", OH_AudioStreamBuilder_SetEncodingType(b, static_cast<OH_AudioStream_EncodingType>(5))},
        {"latency 9", OH_AudioStreamBuilder_SetLatencyMode(b, static_cast<OH_AudioStream_LatencyMode>(9))},
        {"capturer info", OH_AudioStreamBuilder_SetCapturerInfo(b, AUDIOSTREAM_SOURCE_TYPE_MIC)},
        {"capturer callback",
         OH_AudioStreamBuilder_SetCapturerCallback(b, OH_AudioCapturer_Callbacks{}, nullptr)},
        {"null builder", OH_AudioStreamBuilder_SetSamplingRate(nullptr, 16000)},
    };
    for (const auto& r : refused) EXPECT_EQ(AUDIOSTREAM_ERROR_INVALID_PARAM, r.result) << r.what;
    // A renderer builder cannot generate a capturer: the call is refused and the out pointer stays
    // null. The builder remains usable, as the renderer generated from it below shows.
    OH_AudioCapturer* wrong = nullptr;
    EXPECT_EQ(AUDIOSTREAM_ERROR_INVALID_PARAM, OH_AudioStreamBuilder_GenerateCapturer(b, &wrong));
    EXPECT_EQ(nullptr, wrong);

    // The reset in SetUp emptied the list, so this test's builder is the single entry and has
    // index 0.
    ASSERT_EQ(1, qepsim_builder_count());
    qepsim_stream_info info = {};
    ASSERT_EQ(0, qepsim_get_builder(0, &info));
    EXPECT_EQ(QEPSIM_RENDERER, info.type);
    // Still 16000, although 0 and 1000000 were tried afterwards. In the same way the channel count
    // is not the refused 0 and the format not the refused S32LE.
    EXPECT_EQ(16000, info.requested_rate);
    EXPECT_EQ(1, info.requested_channels);
    EXPECT_EQ(AUDIOSTREAM_SAMPLE_S16LE, info.sample_format);
    EXPECT_EQ(AUDIOSTREAM_USAGE_VOICE_COMMUNICATION, info.usage);
    EXPECT_EQ(AUDIOSTREAM_LATENCY_MODE_FAST, info.latency_mode);
    EXPECT_EQ(AUDIOSTREAM_INTERRUPT_MODE_INDEPENDENT, info.interrupt_mode);

    OH_AudioRenderer* r = nullptr;
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, OH_AudioStreamBuilder_GenerateRenderer(b, &r));
    ASSERT_NE(nullptr, r);
    // Starts with a value other than the expected one, so a getter that reports success without
    // writing anything is caught.
    OH_AudioStream_State state = AUDIOSTREAM_STATE_INVALID;
    EXPECT_EQ(AUDIOSTREAM_SUCCESS, OH_AudioRenderer_GetCurrentState(r, &state));
    EXPECT_EQ(AUDIOSTREAM_STATE_PREPARED, state);
    // UNKNOWN and NORMAL differ from what the builder was given, so the checks below prove that
    // both getters wrote their result.
    OH_AudioStream_Usage usage = AUDIOSTREAM_USAGE_UNKNOWN;
    OH_AudioStream_LatencyMode latency = AUDIOSTREAM_LATENCY_MODE_NORMAL;
    EXPECT_EQ(AUDIOSTREAM_SUCCESS, OH_AudioRenderer_GetRendererInfo(r, &usage));
    EXPECT_EQ(AUDIOSTREAM_SUCCESS, OH_AudioRenderer_GetLatencyMode(r, &latency));
    EXPECT_EQ(AUDIOSTREAM_USAGE_VOICE_COMMUNICATION, usage);
    EXPECT_EQ(AUDIOSTREAM_LATENCY_MODE_FAST, latency);
    EXPECT_EQ(1, qepsim_live_streams(QEPSIM_RENDERER));

    // The builder goes first on purpose: the renderer outlives it and can still be released
    // afterwards.
    EXPECT_EQ(AUDIOSTREAM_SUCCESS, OH_AudioStreamBuilder_Destroy(b));
    EXPECT_EQ(0, qepsim_live_builders());
    EXPECT_EQ(AUDIOSTREAM_SUCCESS, OH_AudioRenderer_Release(r));
    // Type 0 counts the live streams of both types.
    EXPECT_EQ(0, qepsim_live_streams(0));
    // A released stream stays in the inspection list until a reset, so its last state can still be
    // read here although its handle is gone.
    EXPECT_EQ(AUDIOSTREAM_STATE_RELEASED, LastStream(QEPSIM_RENDERER).state);
}

// Checks the source type twice for each source, in the simulator's record and through the platform
// getter, then tries renderer calls on a capturer builder.
TEST_F(OhAudioStreams, CapturerBuilderKeepsSource)
{
    const int sources[] = {AUDIOSTREAM_SOURCE_TYPE_MIC, AUDIOSTREAM_SOURCE_TYPE_VOICE_COMMUNICATION};
    for (int source : sources) {
        // Built anew in each pass, so LastStream reads the stream of this source and not that of
        // the pass before.
        SimClient c(QEPSIM_CAPTURER);
        // The third argument is the source type for a capturer; for a renderer the same argument
        // carries the usage.
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Build(16000, 1, source));
        EXPECT_EQ(source, LastStream(QEPSIM_CAPTURER).source_type);
        OH_AudioStream_SourceType readBack = AUDIOSTREAM_SOURCE_TYPE_INVALID;
        EXPECT_EQ(AUDIOSTREAM_SUCCESS, OH_AudioCapturer_GetCapturerInfo(c.capturer(), &readBack));
        EXPECT_EQ(source, readBack);
    }
    // Renderer-only settings are refused on a capturer builder.
    OH_AudioStreamBuilder* b = nullptr;
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, OH_AudioStreamBuilder_Create(&b, AUDIOSTREAM_TYPE_CAPTURER));
    EXPECT_EQ(AUDIOSTREAM_ERROR_INVALID_PARAM,
              OH_AudioStreamBuilder_SetRendererInfo(b, AUDIOSTREAM_USAGE_MUSIC));
    EXPECT_EQ(AUDIOSTREAM_ERROR_INVALID_PARAM,
              OH_AudioStreamBuilder_SetRendererInterruptMode(b, AUDIOSTREAM_INTERRUPT_MODE_SHARE));
    // The mirror image of the renderer case: a capturer builder refuses to generate a renderer.
    OH_AudioRenderer* wrong = nullptr;
    EXPECT_EQ(AUDIOSTREAM_ERROR_INVALID_PARAM, OH_AudioStreamBuilder_GenerateRenderer(b, &wrong));
    OH_AudioStreamBuilder_Destroy(b);
    EXPECT_EQ(AUDIOSTREAM_ERROR_INVALID_PARAM,
              OH_AudioStreamBuilder_Create(nullptr, AUDIOSTREAM_TYPE_CAPTURER));
    // Type 3 is neither renderer nor capturer. The handle in b was destroyed above, and b serves
    // here just as an address for the result.
    EXPECT_EQ(AUDIOSTREAM_ERROR_INVALID_PARAM,
              OH_AudioStreamBuilder_Create(&b, static_cast<OH_AudioStream_Type>(3)));
}

// Walks each stream type through PREPARED, RUNNING, PAUSED, STOPPED, RUNNING, STOPPED and
// RELEASED, with calls in between that the current state forbids. The call log is compared after
// both walks, so it also fixes the order in which the client makes its platform calls.
TEST_F(OhAudioStreams, StateMachineOfBothStreamTypes)
{
    for (int type : {QEPSIM_RENDERER, QEPSIM_CAPTURER}) {
        SCOPED_TRACE(type);
        SimClient c(type);
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Build(48000, 1));
        EXPECT_EQ(AUDIOSTREAM_STATE_PREPARED, c.State());
        // Stop and Pause need a stream that has been started. Being refused does not change the
        // state, so the Start that follows still succeeds.
        EXPECT_EQ(AUDIOSTREAM_ERROR_ILLEGAL_STATE, c.Stop());
        EXPECT_EQ(AUDIOSTREAM_ERROR_ILLEGAL_STATE, c.Pause());
        EXPECT_EQ(AUDIOSTREAM_SUCCESS, c.Start());
        EXPECT_EQ(AUDIOSTREAM_STATE_RUNNING, c.State());
        // A second Start on a running stream is an error and not a silent success.
        EXPECT_EQ(AUDIOSTREAM_ERROR_ILLEGAL_STATE, c.Start());
        EXPECT_EQ(AUDIOSTREAM_SUCCESS, c.Pause());
        EXPECT_EQ(AUDIOSTREAM_STATE_PAUSED, c.State());
        EXPECT_EQ(AUDIOSTREAM_SUCCESS, c.Stop());  // stop from PAUSED
        EXPECT_EQ(AUDIOSTREAM_STATE_STOPPED, c.State());
        // A stopped stream can be started again without being built again.
        EXPECT_EQ(AUDIOSTREAM_SUCCESS, c.Start());
        EXPECT_EQ(AUDIOSTREAM_SUCCESS, c.Stop());  // stop from RUNNING
        EXPECT_EQ(AUDIOSTREAM_SUCCESS, c.Release());
        EXPECT_EQ(AUDIOSTREAM_STATE_RELEASED, LastStream(type).state);
        EXPECT_EQ(0, c.Violations());
    }
    const std::string log = CallLog();
    // Builders and streams share one numbering: builder #1 and renderer #2 in the first pass, so
    // the capturer of the second pass is #4. The number after the arrow is the result, 2 for the
    // refused Stop and Pause. The builder is destroyed before the stream is first used, and the
    // state query made in between leaves no line.
    EXPECT_NE(std::string::npos,
              log.find("create renderer #1 -> 0\ngenerate renderer #2 -> 0\ndestroy renderer #1 -> 0\n"
                       "stop renderer #2 -> 2\npause renderer #2 -> 2\nstart renderer #2 -> 0\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find("release capturer #4 -> 0")) << log;
    EXPECT_EQ(0, qepsim_live_streams(0));
    EXPECT_EQ(0, qepsim_live_builders());

    // Null handles are refused.
    OH_AudioStream_State s;
    // Just addresses for the getters; the calls are refused because of the null handle and the
    // values are not read.
    int32_t v;
    EXPECT_EQ(AUDIOSTREAM_ERROR_INVALID_PARAM, OH_AudioRenderer_Start(nullptr));
    EXPECT_EQ(AUDIOSTREAM_ERROR_INVALID_PARAM, OH_AudioCapturer_Stop(nullptr));
    EXPECT_EQ(AUDIOSTREAM_ERROR_INVALID_PARAM, OH_AudioCapturer_Release(nullptr));
    EXPECT_EQ(AUDIOSTREAM_ERROR_INVALID_PARAM, OH_AudioRenderer_GetCurrentState(nullptr, &s));
    EXPECT_EQ(AUDIOSTREAM_ERROR_INVALID_PARAM, OH_AudioCapturer_GetSamplingRate(nullptr, &v));
}

// Each cycle starts the stream, waits until data has moved, ends it, and then checks that the
// callback count stands still. The pacing of 0 replaces the fixture's 20, so that callbacks follow
// each other closely and one that overlaps Start or Stop is more likely to be met.
TEST_F(OhAudioStreams, CallbacksOnOwnThreadOnlyBetweenStartAndStop)
{
    // Many fast start/stop cycles: no callback may run during Start or after Stop returns.
    qepsim_set_pacing(0.0);
    for (int type : {QEPSIM_RENDERER, QEPSIM_CAPTURER}) {
        SCOPED_TRACE(type);
        SimClient c(type);
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Build(48000, 2));
        for (int cycle = 0; cycle < 30; ++cycle) {
            ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Start());
            // Asks for one byte more than the total so far, so each cycle has had a callback of
            // its own before it is ended. Without this wait a cycle could pass without testing
            // anything. The ten seconds just bound a hang.
            ASSERT_TRUE(c.WaitBytes(c.Total() + 1, std::chrono::seconds(10)));
            // Odd cycles stop and even ones pause: cycle 0 pauses, cycle 1 stops. The next Start
            // therefore comes from PAUSED and from STOPPED in turn.
            if (cycle % 2)
                ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Stop());
            else
                ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Pause());
            // Taken after Stop or Pause has returned, so a callback that is still under way or
            // comes later shows as a higher count after the sleep.
            const int64_t calls = c.Calls();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_EQ(calls, c.Calls());
        }
        EXPECT_EQ(0, c.Violations());
        EXPECT_FALSE(c.OnCallerThread());
        // Released while running: the callbacks end with it.
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Start());
        // Makes sure that callbacks are really running when Release comes, as this is the path
        // without a Stop before it.
        ASSERT_TRUE(c.WaitBytes(c.Total() + 1, std::chrono::seconds(10)));
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Release());
        EXPECT_EQ(0, c.Violations());
    }
}

// Sets what the device grants for one stream type, builds a stream that asks for something else,
// and compares three views: the platform getters, the simulator's record, and the size of the
// first chunk of data.
TEST_F(OhAudioStreams, GrantedFormatKnobsReadBack)
{
    const struct {
        // A knob of 0 leaves that value as asked, and the last two fields are the expected grant.
        // Asking for 44100 Hz and 2 channels with knobs 0 and 1 gives 44100 Hz and 1 channel.
        int type, askRate, askChannels, knobRate, knobChannels, rate, channels;
    } cases[] = {
        {QEPSIM_CAPTURER, 16000, 1, 0, 0, 16000, 1},  // default: what was asked
        {QEPSIM_CAPTURER, 16000, 1, 48000, 1, 48000, 1},
        {QEPSIM_CAPTURER, 16000, 1, 44100, 0, 44100, 1},  // rate only
        {QEPSIM_CAPTURER, 48000, 1, 32000, 2, 32000, 2},
        {QEPSIM_RENDERER, 16000, 1, 48000, 2, 48000, 2},
        {QEPSIM_RENDERER, 44100, 2, 0, 1, 44100, 1},  // channels only
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.type) + " " + std::to_string(k.knobRate) + "/" +
                     std::to_string(k.knobChannels));
        // Has to come before Build, because the granted format can already be read from the stream
        // when Build returns.
        ASSERT_EQ(0, qepsim_set_granted_format(k.type, k.knobRate, k.knobChannels));
        SimClient c(k.type);
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Build(k.askRate, k.askChannels));
        EXPECT_EQ(k.rate, c.Rate());
        EXPECT_EQ(k.channels, c.Channels());
        const qepsim_stream_info info = LastStream(k.type);
        // The request is kept beside the grant, so a test can tell what the client asked for from
        // what it got.
        EXPECT_EQ(k.askRate, info.requested_rate);
        EXPECT_EQ(k.askChannels, info.requested_channels);
        EXPECT_EQ(k.rate, info.granted_rate);
        EXPECT_EQ(k.channels, info.granted_channels);
        // Data arrives in the granted format: a 10 ms chunk.
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Start());
        // One byte is enough to wait for, since a callback brings a whole chunk and its size is
        // recorded.
        ASSERT_TRUE(c.WaitBytes(1, std::chrono::seconds(10)));
        c.Stop();
        // 10 ms is a hundredth of the rate in frames, times the channels, times 2 bytes a sample.
        // 48000 Hz mono gives 480 * 1 * 2 = 960 bytes, and 32000 Hz stereo gives 320 * 2 * 2 =
        // 1280.
        EXPECT_EQ(k.rate / 100 * k.channels * 2, c.Sizes().at(0));
        // Back to granting what is asked, since the next row may set the knob of the other type
        // and would leave this one standing.
        ASSERT_EQ(0, qepsim_set_granted_format(k.type, 0, 0));
    }
    // Type 5 is no stream type, and a negative rate is refused as well; 0 is the value that means
    // "as asked".
    EXPECT_EQ(-1, qepsim_set_granted_format(5, 48000, 1));
    EXPECT_EQ(-1, qepsim_set_granted_format(QEPSIM_CAPTURER, -1, 1));
}

// Arms two failures for one operation and one stream type, then tries three times: the first two
// tries fail and the third succeeds. Each failure must also leave the stream in the state it had
// before the call.
TEST_F(OhAudioStreams, FailTheNextNCalls)
{
    const struct {
        int op, type;
    } cases[] = {
        {QEPSIM_OP_CREATE, QEPSIM_RENDERER},   {QEPSIM_OP_CREATE, QEPSIM_CAPTURER},
        {QEPSIM_OP_GENERATE, QEPSIM_RENDERER}, {QEPSIM_OP_GENERATE, QEPSIM_CAPTURER},
        {QEPSIM_OP_START, QEPSIM_RENDERER},    {QEPSIM_OP_START, QEPSIM_CAPTURER},
        {QEPSIM_OP_STOP, QEPSIM_RENDERER},     {QEPSIM_OP_STOP, QEPSIM_CAPTURER},
        {QEPSIM_OP_RELEASE, QEPSIM_RENDERER},  {QEPSIM_OP_RELEASE, QEPSIM_CAPTURER},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.op) + "/" + std::to_string(k.type));
        // The last argument is the result the failing call returns, with 0 standing for
        // AUDIOSTREAM_ERROR_SYSTEM. Start is given 2 to show that a chosen result is passed
        // through.
        ASSERT_EQ(0, qepsim_fail_next(k.op, k.type, 2, k.op == QEPSIM_OP_START ? 2 : 0));
        const int want = k.op == QEPSIM_OP_START ? 2 : AUDIOSTREAM_ERROR_SYSTEM;
        // The other stream type is not affected.
        SimClient other(k.type == QEPSIM_RENDERER ? QEPSIM_CAPTURER : QEPSIM_RENDERER);
        // Runs before the attempts and goes through the operations itself. If faults were not kept
        // apart by type, this stream would fail here or use up the faults meant for the other one.
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, other.Build(16000, 1));
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, other.Start());
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, other.Stop());
        for (int attempt = 0; attempt < 3; ++attempt) {
            const bool fails = attempt < 2;
            // A new client for each attempt. It releases its stream when it goes out of scope,
            // even if that stream is still running, which is why no live stream is left at the end
            // of the row.
            SimClient c(k.type);
            int r = c.Build(16000, 1);
            // These two operations happen inside Build, so the fault shows in its result and there
            // is no stream to go on with.
            if (k.op == QEPSIM_OP_CREATE || k.op == QEPSIM_OP_GENERATE) {
                EXPECT_EQ(fails ? want : 0, r);
                EXPECT_EQ(!fails, c.HasStream());
                continue;
            }
            ASSERT_EQ(AUDIOSTREAM_SUCCESS, r);
            if (k.op == QEPSIM_OP_START) {
                EXPECT_EQ(fails ? want : 0, c.Start());
                // A failed Start leaves the stream PREPARED, so it is not half started.
                EXPECT_EQ(fails ? AUDIOSTREAM_STATE_PREPARED : AUDIOSTREAM_STATE_RUNNING, c.State());
                continue;
            }
            // Stop and Release are tested on a running stream, so a failure that ended the stream
            // anyway would show in its state.
            ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Start());
            if (k.op == QEPSIM_OP_STOP) {
                EXPECT_EQ(fails ? want : 0, c.Stop());
                EXPECT_EQ(fails ? AUDIOSTREAM_STATE_RUNNING : AUDIOSTREAM_STATE_STOPPED, c.State());
                continue;
            }
            // A failed release leaves the stream alive and running; the next one succeeds.
            EXPECT_EQ(want, c.Release());
            EXPECT_EQ(want, c.Release());
            EXPECT_TRUE(c.HasStream());
            EXPECT_EQ(AUDIOSTREAM_STATE_RUNNING, c.State());
            // Counted by type, because the other client's stream is still alive at this point.
            EXPECT_EQ(1, qepsim_live_streams(k.type));
            EXPECT_EQ(AUDIOSTREAM_SUCCESS, c.Release());
            // Both faults were used up on this one stream and its third Release succeeded, so
            // further attempts have nothing left to show.
            break;
        }
        EXPECT_EQ(AUDIOSTREAM_SUCCESS, other.Release());
        EXPECT_EQ(0, qepsim_live_streams(0));
        EXPECT_EQ(0, qepsim_live_builders());
    }
}

// Generate can report success and still hand out a stream that never became PREPARED. Such a
// stream cannot be started but can be released, so a client has to look at the state and not just
// at the result of Generate.
TEST_F(OhAudioStreams, GenerateCanLeaveTheStreamNew)
{
    ASSERT_EQ(0, qepsim_fail_next(QEPSIM_OP_GENERATE_NEW, QEPSIM_CAPTURER, 1, 0));
    SimClient c(QEPSIM_CAPTURER);
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Build(16000, 1));
    EXPECT_EQ(AUDIOSTREAM_STATE_NEW, c.State());
    EXPECT_EQ(AUDIOSTREAM_ERROR_ILLEGAL_STATE, c.Start());
    EXPECT_EQ(AUDIOSTREAM_SUCCESS, c.Release());
    // The fault was armed for one call, so the second client gets a normal stream.
    SimClient d(QEPSIM_CAPTURER);
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, d.Build(16000, 1));
    EXPECT_EQ(AUDIOSTREAM_STATE_PREPARED, d.State());
}

// Checks that a refused or failed setter keeps the value set before it, for the volume and for the
// output device, and that the device choice depends on the stream's usage.
TEST_F(OhAudioStreams, VolumeAndDefaultOutputDevice)
{
    SimClient voice(QEPSIM_RENDERER);
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, voice.Build(16000, 1, AUDIOSTREAM_USAGE_VOICE_COMMUNICATION));
    float v = 0.f;
    EXPECT_EQ(AUDIOSTREAM_SUCCESS, OH_AudioRenderer_GetVolume(voice.renderer(), &v));
    EXPECT_FLOAT_EQ(1.0f, v);
    EXPECT_EQ(AUDIOSTREAM_SUCCESS, OH_AudioRenderer_SetVolume(voice.renderer(), 0.25f));
    // Above 1.0 is out of range; the 0.25 set before must survive, which the getter and the
    // simulator's record both confirm.
    EXPECT_EQ(AUDIOSTREAM_ERROR_INVALID_PARAM, OH_AudioRenderer_SetVolume(voice.renderer(), 1.5f));
    EXPECT_EQ(AUDIOSTREAM_SUCCESS, OH_AudioRenderer_GetVolume(voice.renderer(), &v));
    EXPECT_FLOAT_EQ(0.25f, v);
    EXPECT_FLOAT_EQ(0.25f, LastStream(QEPSIM_RENDERER).volume);

    // -1 means that no default output device has been chosen for the stream yet.
    EXPECT_EQ(-1, LastStream(QEPSIM_RENDERER).output_device);
    EXPECT_EQ(AUDIOSTREAM_SUCCESS,
              OH_AudioRenderer_SetDefaultOutputDevice(voice.renderer(), AUDIO_DEVICE_TYPE_EARPIECE));
    EXPECT_EQ(AUDIO_DEVICE_TYPE_EARPIECE, LastStream(QEPSIM_RENDERER).output_device);
    // One armed failure: the change to the speaker is reported as failed and the earpiece stays.
    // The same call made again then succeeds.
    ASSERT_EQ(0, qepsim_fail_next(QEPSIM_OP_SET_OUTPUT_DEVICE, QEPSIM_RENDERER, 1, 0));
    EXPECT_EQ(AUDIOSTREAM_ERROR_SYSTEM,
              OH_AudioRenderer_SetDefaultOutputDevice(voice.renderer(), AUDIO_DEVICE_TYPE_SPEAKER));
    EXPECT_EQ(AUDIO_DEVICE_TYPE_EARPIECE, LastStream(QEPSIM_RENDERER).output_device);
    EXPECT_EQ(AUDIOSTREAM_SUCCESS,
              OH_AudioRenderer_SetDefaultOutputDevice(voice.renderer(), AUDIO_DEVICE_TYPE_SPEAKER));
    EXPECT_EQ(AUDIO_DEVICE_TYPE_SPEAKER, LastStream(QEPSIM_RENDERER).output_device);
    EXPECT_EQ(AUDIOSTREAM_ERROR_INVALID_PARAM, OH_AudioRenderer_SetDefaultOutputDevice(
                                                   voice.renderer(), static_cast<OH_AudioDevice_Type>(99)));

    SimClient music(QEPSIM_RENDERER);
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, music.Build(16000, 1, AUDIOSTREAM_USAGE_MUSIC));
    // The voice communication stream above accepted the same call; with music usage it is refused
    // as an illegal state.
    EXPECT_EQ(AUDIOSTREAM_ERROR_ILLEGAL_STATE,
              OH_AudioRenderer_SetDefaultOutputDevice(music.renderer(), AUDIO_DEVICE_TYPE_SPEAKER));
    // Renderer #2 is the voice stream, as its builder took #1. The 3 is AUDIOSTREAM_ERROR_SYSTEM,
    // so this line is the failure armed above: failed calls are logged too.
    EXPECT_NE(std::string::npos, CallLog().find("set_output_device renderer #2 -> 3"));
}

// Sends interrupts, a stream event and an error to a running stream and compares what the client
// recorded with the order they were sent in. Each inject call returns the number of streams it
// reached, and a forced change of state is in effect by the time it returns.
TEST_F(OhAudioStreams, InjectedEventsArriveOnTheStreamThread)
{
    for (int type : {QEPSIM_RENDERER, QEPSIM_CAPTURER}) {
        SCOPED_TRACE(type);
        SimClient c(type);
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Build(16000, 1));
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Start());
        // A shared interrupt is a hint to the client: the platform does not touch the stream, so
        // it keeps running.
        EXPECT_EQ(
            1, qepsim_inject_interrupt(type, AUDIOSTREAM_INTERRUPT_SHARE, AUDIOSTREAM_INTERRUPT_HINT_DUCK));
        EXPECT_EQ(AUDIOSTREAM_STATE_RUNNING, c.State());
        // A forced pause is applied by the platform before the client hears of it.
        EXPECT_EQ(
            1, qepsim_inject_interrupt(type, AUDIOSTREAM_INTERRUPT_FORCE, AUDIOSTREAM_INTERRUPT_HINT_PAUSE));
        EXPECT_EQ(AUDIOSTREAM_STATE_PAUSED, c.State());
        const int64_t calls = c.Calls();
        // 50 ms at 20 times real time is a second of audio, about 100 chunks of 10 ms, so a stream
        // that was still running would raise the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(calls, c.Calls());
        EXPECT_EQ(
            1, qepsim_inject_interrupt(type, AUDIOSTREAM_INTERRUPT_FORCE, AUDIOSTREAM_INTERRUPT_HINT_RESUME));
        EXPECT_EQ(AUDIOSTREAM_STATE_RUNNING, c.State());
        // The state alone does not prove that sound flows again, so this waits for new data after
        // the forced resume.
        EXPECT_TRUE(c.WaitBytes(c.Total() + 1, std::chrono::seconds(10)));
        EXPECT_EQ(1, qepsim_inject_stream_event(type, AUDIOSTREAM_EVENT_ROUTING_CHANGED));
        EXPECT_EQ(1, qepsim_inject_error(type, AUDIOSTREAM_ERROR_SYSTEM));
        EXPECT_EQ(
            1, qepsim_inject_interrupt(type, AUDIOSTREAM_INTERRUPT_FORCE, AUDIOSTREAM_INTERRUPT_HINT_STOP));
        EXPECT_EQ(AUDIOSTREAM_STATE_STOPPED, c.State());
        // Events still reach a stopped stream.
        EXPECT_EQ(
            1, qepsim_inject_interrupt(type, AUDIOSTREAM_INTERRUPT_FORCE, AUDIOSTREAM_INTERRUPT_HINT_PAUSE));

        // The first number is the kind: 0 an interrupt with its force type and hint, 1 a stream
        // event, 2 an error, the last two with 0 as their second value. The last column is the
        // state the client saw inside the callback. In the last row a forced pause leaves a
        // stopped stream STOPPED.
        const std::vector<simtest::Event> want = {
            {0, AUDIOSTREAM_INTERRUPT_SHARE, AUDIOSTREAM_INTERRUPT_HINT_DUCK, AUDIOSTREAM_STATE_RUNNING},
            {0, AUDIOSTREAM_INTERRUPT_FORCE, AUDIOSTREAM_INTERRUPT_HINT_PAUSE, AUDIOSTREAM_STATE_PAUSED},
            {0, AUDIOSTREAM_INTERRUPT_FORCE, AUDIOSTREAM_INTERRUPT_HINT_RESUME, AUDIOSTREAM_STATE_RUNNING},
            {1, AUDIOSTREAM_EVENT_ROUTING_CHANGED, 0, AUDIOSTREAM_STATE_RUNNING},
            {2, AUDIOSTREAM_ERROR_SYSTEM, 0, AUDIOSTREAM_STATE_RUNNING},
            {0, AUDIOSTREAM_INTERRUPT_FORCE, AUDIOSTREAM_INTERRUPT_HINT_STOP, AUDIOSTREAM_STATE_STOPPED},
            {0, AUDIOSTREAM_INTERRUPT_FORCE, AUDIOSTREAM_INTERRUPT_HINT_PAUSE, AUDIOSTREAM_STATE_STOPPED},
        };
        const auto got = c.Events();
        // Has to stop the test on a mismatch, because the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(want.size(), got.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(want[i].kind, got[i].kind) << i;
            EXPECT_EQ(want[i].a, got[i].a) << i;
            EXPECT_EQ(want[i].b, got[i].b) << i;
            EXPECT_EQ(want[i].stateSeen, got[i].stateSeen) << i;
        }
        EXPECT_FALSE(c.OnCallerThread());
        EXPECT_EQ(0, c.Violations());
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Release());
        // A released stream is no longer reached, so the count is 0.
        EXPECT_EQ(
            0, qepsim_inject_interrupt(type, AUDIOSTREAM_INTERRUPT_FORCE, AUDIOSTREAM_INTERRUPT_HINT_PAUSE));
    }
}

// A reset drops the records of released streams, the builders, the log and the armed faults, but a
// stream that is still alive stays usable through its handle.
TEST_F(OhAudioStreams, ResetForgetsReleasedStreamsButKeepsLiveOnes)
{
    SimClient live(QEPSIM_CAPTURER);
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, live.Build(16000, 1));
    {
        // Goes out of scope at the end of this block, which releases the stream. The count of 2
        // below shows that its record is still there until the reset.
        SimClient gone(QEPSIM_RENDERER);
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, gone.Build(16000, 1));
    }
    EXPECT_EQ(2, qepsim_stream_count());
    // Five failures are armed and none is used, so the Start after the reset would fail if they
    // had been kept.
    ASSERT_EQ(0, qepsim_fail_next(QEPSIM_OP_START, QEPSIM_CAPTURER, 5, 0));
    qepsim_reset();
    EXPECT_EQ(1, qepsim_stream_count());
    EXPECT_EQ(0, qepsim_builder_count());
    EXPECT_EQ(0, qepsim_call_log(nullptr, 0));
    EXPECT_EQ(AUDIOSTREAM_SUCCESS, live.Start());  // faults were forgotten too
    qepsim_stream_info info = {};
    // The surviving stream is found at index 0, and the index after the last one is refused with
    // -1.
    EXPECT_EQ(0, qepsim_get_stream(0, &info));
    EXPECT_EQ(QEPSIM_CAPTURER, info.type);
    EXPECT_EQ(-1, qepsim_get_stream(1, &info));
}

// Reads the device lists through the platform's routing calls, first with the default devices,
// then with none, then with two inputs set by the test, and last with an armed failure.
TEST_F(OhAudioStreams, RoutingManagerListsConfiguredDevices)
{
    OH_AudioRoutingManager* m = nullptr;
    ASSERT_EQ(AUDIOCOMMON_RESULT_SUCCESS, OH_AudioManager_GetAudioRoutingManager(&m));
    ASSERT_NE(nullptr, m);

    // Returns one list of rates for each device, in the order listed. The list is empty both when
    // there are no devices and when the call fails, so callers must look at the result to tell the
    // two apart.
    auto rates = [&](bool input, OH_AudioCommon_Result* result) {
        OH_AudioDeviceDescriptorArray* a = nullptr;
        *result = input ? OH_AudioRoutingManager_GetPreferredInputDevice(m, AUDIOSTREAM_SOURCE_TYPE_MIC, &a)
                        : OH_AudioRoutingManager_GetPreferredOutputDevice(m, AUDIOSTREAM_USAGE_MUSIC, &a);
        std::vector<std::vector<uint32_t>> out;
        // After a failure there is no array to walk or to give back.
        if (*result != AUDIOCOMMON_RESULT_SUCCESS) return out;
        for (uint32_t i = 0; i < a->size; ++i) {
            uint32_t* r = nullptr;
            uint32_t n = 0;
            EXPECT_EQ(AUDIOCOMMON_RESULT_SUCCESS,
                      OH_AudioDeviceDescriptor_GetDeviceSampleRates(a->descriptors[i], &r, &n));
            // Copies the rates out, since they are read through a pointer obtained from the array
            // that is released below.
            out.emplace_back(r, r + n);
        }
        EXPECT_EQ(AUDIOCOMMON_RESULT_SUCCESS, OH_AudioRoutingManager_ReleaseDevices(m, a));
        return out;
    };
    OH_AudioCommon_Result result;
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((std::vector<std::vector<uint32_t>>{{48000}}), rates(false, &result));
    EXPECT_EQ((std::vector<std::vector<uint32_t>>{{48000, 16000}}), rates(true, &result));

    qepsim_routing_clear();
    EXPECT_TRUE(rates(true, &result).empty());
    // Having no devices is a success with an empty list, not an error.
    EXPECT_EQ(AUDIOCOMMON_RESULT_SUCCESS, result);
    // Deliberately neither ascending nor made of the default rates: the check below shows that the
    // order of rates and the order of devices are kept as given.
    const uint32_t mic[] = {44100, 32000, 8000};
    const uint32_t headset[] = {16000};
    ASSERT_EQ(0, qepsim_routing_add_device(1, AUDIO_DEVICE_TYPE_MIC, mic, 3));
    ASSERT_EQ(0, qepsim_routing_add_device(1, AUDIO_DEVICE_TYPE_WIRED_HEADSET, headset, 1));
    EXPECT_EQ((std::vector<std::vector<uint32_t>>{{44100, 32000, 8000}, {16000}}), rates(true, &result));

    // Routing belongs to no stream type, so the type is 0. The one failure gives an empty list
    // again, this time with an error as its result.
    ASSERT_EQ(0, qepsim_fail_next(QEPSIM_OP_ROUTING, 0, 1, 0));
    EXPECT_TRUE(rates(true, &result).empty());
    EXPECT_EQ(AUDIOCOMMON_RESULT_ERROR_SYSTEM, result);
    EXPECT_EQ(AUDIOCOMMON_RESULT_ERROR_INVALID_PARAM, OH_AudioManager_GetAudioRoutingManager(nullptr));
}

// A release racing the simulator's clean-up at exit (which ends every live stream) joins the
// stream's thread once: neither waits for a thread the other already joined.
TEST_F(OhAudioStreams, AReleaseRacingTheExitCleanUpReturns)
{
    // The rounds run on a thread of their own, so that the main thread can watch the clock. If the
    // two sides waited for each other in the main thread, the test would hang and never report it.
    std::atomic<bool> done{false};
    std::thread races([&] {
        // Which side comes first is left to the scheduler, so many rounds are needed to meet the
        // different interleavings.
        for (int i = 0; i < 300; ++i) {
            SimClient client(QEPSIM_RENDERER);
            if (client.Build(16000, 1) != AUDIOSTREAM_SUCCESS || client.Start() != AUDIOSTREAM_SUCCESS)
                continue;
            // What the simulator does at exit: end every live stream.
            std::thread cleanUp([] {
                for (const auto& stream : ohsim::Sim::Get().LiveStreams(0)) stream->Shutdown();
            });
            client.Release();
            // Joined before the client goes out of scope and before the next round, so a clean-up
            // cannot reach the stream of a later round.
            cleanUp.join();
        }
        done.store(true);
    });
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // hang guard
    while (!done.load()) {
        if (std::chrono::steady_clock::now() > guard) {
            std::fprintf(stderr, "a release and the exit clean-up wait for each other\n");
            // Ends the process at once. Returning would destroy a thread that was not joined,
            // which terminates the program, joining it would hang as well, and a normal exit would
            // run the exit handlers.
            std::_Exit(1);
        }
        std::this_thread::yield();
    }
    races.join();
    // Whichever side ended the stream, it must be gone from the live ones.
    EXPECT_EQ(qepsim_live_streams(QEPSIM_RENDERER), 0);
}

}  // namespace
