// Engine-level tests of the record path: life cycle, the StartRecord checks, voice messages
// recorded end to end into the three file types, progress, the maximum duration, cancel,
// errors, the thread each event arrives on, and repeated record cycles.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ave/engine/audio_tool_box.h"
#include "ave/engine/audio_tool_box_impl.h"
#include "ave/engine/device/device_callbacks.h"
#include "ave/framework/config_store.h"
#include "qepsim/qepsim.h"
#include "tests/ave/engine/engine_listener.h"
#include "tests/ave/engine/engine_ptr.h"
#include "tests/support/config_key.h"
#include "tests/support/device_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/media.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/speaker_tap.h"
#include "tests/support/thread_probe.h"
#include "tests/support/wav.h"

namespace {

using enginetest::Event;
using enginetest::Listener;
using qeptest::Pcm;

using enginetest::EnginePtr;
using enginetest::Impl;

const VAV::RecordFormat kFormat{1, 48000};

Pcm Voice()
{
    qeptest::Wav wav;
    EXPECT_TRUE(qeptest::ReadWav(qeptest::SourceDir() + "/tests/data/voice_16k.wav", wav));
    EXPECT_EQ(wav.rate, 16000);
    EXPECT_EQ(wav.channels, 1);
    return wav.samples;
}

EnginePtr StartedEngine(Listener* listener)
{
    EnginePtr e(CreateInstance());
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(e->Init(), 0);
    EXPECT_EQ(e->Start(), 0);
    if (listener != nullptr) {
        EXPECT_EQ(e->SetNotify(listener), 0);
    }
    return e;
}

size_t FileCount(const std::string& dir)
{
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        (void)entry;
        ++n;
    }
    return n;
}

// The simulated microphone plays `pcm` (16 kHz mono) and then what `end` says, 10 ms per
// delivery, `pacing` times real time (0: manual, the test steps every delivery).
void SimulateMicrophone(const Pcm& pcm, int end, double pacing)
{
    qepsim_reset();
    qepsim_set_capture_pcm(pcm.data(), static_cast<int>(pcm.size()), 16000, 1);
    qepsim_set_capture_end(end);
    qepsim_set_chunk_ms(QEPSIM_CAPTURER, 10);
    if (pacing > 0) {
        qepsim_set_manual(0);
        qepsim_set_pacing(pacing);
    } else {
        qepsim_set_manual(1);
    }
}

// Manual pacing: makes the running capturer deliver `n` chunks (waiting for it to run first).
void DeliverChunks(int n)
{
    int made = 0;
    for (int guard = 0; guard < 200000 && made < n; ++guard) {
        const int k = qepsim_step(QEPSIM_CAPTURER, 1);
        if (k == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        made += k;
    }
    ASSERT_EQ(made, n);
}

// Seconds the newest capturer delivered.
double CapturedSeconds()
{
    qepsim_stream_info info{};
    if (qepsim_last_stream(QEPSIM_CAPTURER, &info) != 0 || info.granted_rate <= 0) return 0;
    return static_cast<double>(info.bytes) / 2.0 / info.granted_channels / info.granted_rate;
}

// Waits until the encode module took every frame it was given.
void DrainEncoder(VAV::CAudioToolBoxImpl& e)
{
    for (int i = 0; i < 20000 && e.Enc().IsActive() && e.Enc().QueuedFrames() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class EngineSim : public ::testing::Test {
protected:
    void SetUp() override { SimulateMicrophone(Voice(), QEPSIM_END_LOOP, 10.0); }
    void TearDown() override { qepsim_reset(); }
};

TEST_F(EngineSim, LifeCycleResultCodesModuleListAndGraph)
{
    qeptest::LogCapture log;
    EnginePtr e(CreateInstance());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(VAV::ConfigStore::Instance().GetString("audio_profile", ""), "medium");
    EXPECT_TRUE(log.Contains("[INFO] engine -- create\n"));
    EXPECT_TRUE(log.Contains("CreateInstance (b05cd47f56)"));
    const std::vector<qeptest::LogLine> connects = log.Matching("[INFO] engine -- connect module ");
    std::vector<std::string> edges;
    for (const auto& l : connects) edges.push_back(l.text.substr(l.text.find('[', 10)));
    EXPECT_EQ(edges, (std::vector<std::string>{"[ADevProxy:1] => [prep:1]\n", "[ADevProxy:0] => [prep:0]\n",
                                               "[prep:2] => [enc:0]\n", "[enc:0] => [CRecorder:0]\n",
                                               "[decoder_channel:0] => [ADevProxy:0]\n"}));

    std::vector<std::string> names;
    for (VAV::CModuleBase* m : Impl(e).Modules()) names.push_back(m->GetName());
    EXPECT_EQ(names, (std::vector<std::string>{"ADevProxy", "CapClock", "enc", "prep", "CRecorder",
                                               "decoder_channel"}));

    EXPECT_EQ(e->Start(), VAV::kEngineNotInitialised);
    EXPECT_EQ(e->Stop(), VAV::kEngineNotStarted);
    EXPECT_EQ(e->Uninit(), VAV::kEngineNotInitialised);
    EXPECT_EQ(e->Init(), VAV::kEngineOk);
    EXPECT_EQ(e->Init(), VAV::kEngineAlready);
    EXPECT_EQ(e->Stop(), VAV::kEngineNotStarted);
    log.Clear();
    EXPECT_EQ(e->Start(), VAV::kEngineOk);
    EXPECT_EQ(log.Count("[INFO] engine -- initializing module [enc]"), 1u);
    EXPECT_EQ(log.Count("[INFO] engine -- starting module [CRecorder]"), 1u);
    EXPECT_EQ(e->Start(), VAV::kEngineAlready);
    EXPECT_EQ(e->Uninit(), VAV::kEngineStillStarted);
    EXPECT_EQ(e->Stop(), VAV::kEngineOk);
    EXPECT_TRUE(log.Contains("[INFO] engine -- uninit module [CRecorder]"));
    log.Clear();
    EXPECT_EQ(e->Start(), VAV::kEngineOk);  // again after a stop: every module initialised anew
    EXPECT_EQ(log.Count("[INFO] engine -- initializing module [enc]"), 1u);
    EXPECT_EQ(e->Stop(), VAV::kEngineOk);
    EXPECT_EQ(e->Uninit(), VAV::kEngineOk);
    EXPECT_EQ(e->Uninit(), VAV::kEngineNotInitialised);
    EXPECT_EQ(e->SetNotify(nullptr), VAV::kEngineBadArgument);
}

// The device proxy's capture-level query is the pre-processing module's: the loudest peak since
// the last query, x 0.00305, cleared by the query.
TEST_F(EngineSim, CaptureLevelQueryAnswersFromPreProcessing)
{
    EnginePtr e = StartedEngine(nullptr);
    EXPECT_EQ(e->EnableNS(0), 0);  // the click is not taken for noise
    const VAV::CaptureLevelDelegate& query = Impl(e).DeviceProxy().CaptureLevelCallback();
    ASSERT_TRUE(query.IsBound());
    EXPECT_EQ(0.0f, query());
    Pcm frame(160, 0);
    frame[40] = 10000;
    VAV::CDataBufferImpl buffer;
    buffer.plane[0] = reinterpret_cast<uint8_t*>(frame.data());
    buffer.planeLength[0] = 320;
    buffer.externalMemory = 1;
    Impl(e).Prep().GetSink(0).data(&buffer, 0);
    // The click as the chain leaves it (high-pass filtered), of the order of 10000.
    const float level = query();
    EXPECT_GT(level, 5000 * 0.00305f);
    EXPECT_LT(level, 20000 * 0.00305f);
    EXPECT_EQ(0.0f, query());
    EXPECT_EQ(e->Stop(), 0);
}

// With "audio_loopback_after_prep" the in-ear monitor plays the voice as pre-processing leaves it:
// the module feeds the device's loopback and the device mixes it into what it plays (the
// platform device then leaves the loopback alone, so the voice is heard once). Switched off
// during the recording, the speaker falls silent.
TEST_F(EngineSim, InEarMonitorAfterPreProcessingPlaysTheProcessedVoice)
{
    qeptest::ConfigKey after("audio_loopback_after_prep", "true", "false");
    const Pcm voice = Voice();
    SimulateMicrophone(voice, QEPSIM_END_LOOP, 0);
    qepsim_set_chunk_ms(QEPSIM_RENDERER, 10);
    qeptest::SpeakerTap speaker;
    speaker.Install();
    {
        Listener listener;
        EnginePtr e = StartedEngine(&listener);
        e->EnableNS(0);  // the chain leaves the voice as it is, but for the high-pass
        e->EnableAGC(0);
        EXPECT_EQ(e->SetSpeakerphoneOn(false), 0);  // the receiver: the monitor may run
        VAV::CAudioDeviceProxy& proxy = Impl(e).DeviceProxy();
        proxy.EnableLoopback(true);
        qeptest::TempDir dir;
        ASSERT_EQ(e->StartRecord(dir.File("monitor.m4a").c_str(), &kFormat, 60000, 500), 0);
        devtest::SyncProxy(proxy);
        auto steps = [&](int n) {
            for (int i = 0; i < n; ++i) {
                ASSERT_EQ(qepsim_step(QEPSIM_CAPTURER, 1), 1);
                ASSERT_EQ(qepsim_step(QEPSIM_RENDERER, 1), 1);
            }
        };
        steps(300);
        ASSERT_EQ(speaker.rate, 16000);
        // Steps 100..300: the speaker against the microphone of the same steps.
        const Pcm played = speaker.Take(100 * 160, 300 * 160);

        proxy.EnableLoopback(false);
        devtest::SyncProxy(proxy);
        steps(20);
        const Pcm afterOff = speaker.Take(300 * 160, 320 * 160);
        // The steps only queue the voice for the encoder: on a busy machine its first packet,
        // and with it the recording's begin, can still be on the way.
        ASSERT_TRUE(listener.WaitFor("begin"));
        EXPECT_EQ(e->StopRecord(true), 0);
        EXPECT_EQ(e->Stop(), 0);

        // Measured once the recording is over: a slow analysis between steps (under emulation)
        // would leave the microphone silent long enough for the capture stall check.
        const Pcm spoken(voice.begin() + 100 * 160, voice.begin() + 300 * 160);
        const long lag = qeptest::CrossCorrelationLag(spoken, played, 1600);
        EXPECT_GE(lag, 0);
        EXPECT_LE(lag, 160) << "heard within one 10 ms step";
        EXPECT_NEAR(qeptest::RmsDbfs(spoken) - 12.0, qeptest::RmsDbfs(played), 1.5)
            << "once, at the monitor's volume";
        EXPECT_EQ(0, qeptest::PeakAbs(afterOff)) << "silent once off";
    }
    qeptest::SpeakerTap::Remove();
}

TEST_F(EngineSim, MaxChannelsFromConfiguration)
{
    struct Row {
        const char* value;  // null: key absent
        unsigned channels;
    };
    const Row rows[] = {{"1", 1}, {"0", 0}, {"12", 12}, {"13", 12}, {"-1", 12}, {"3", 3}};
    for (const Row& r : rows) {
        qeptest::LogCapture log;
        VAV::ConfigStore::Instance().SetConfig((std::string("max_channels=") + r.value).c_str());
        EnginePtr e(CreateInstance());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(Impl(e).MaxChannels(), r.channels) << r.value;
        EXPECT_TRUE(
            log.Contains("[INFO] engine -- create max channels:" + std::to_string(r.channels) + "\n"));
        ASSERT_EQ(e->Init(), 0);
        ASSERT_EQ(e->Start(), 0);
        const VAV::DecodeFormat fmt{20, 1, 16000};
        EXPECT_EQ(e->StartDecode("/nonexistent.mp3", &fmt, r.channels), VAV::kEngineBadArgument) << r.value;
        EXPECT_EQ(e->StopDecode(static_cast<int32_t>(r.channels)), VAV::kEngineBadArgument);
        EXPECT_EQ(e->StopDecode(-1), VAV::kEngineBadArgument);
        e->Stop();
    }
    VAV::ConfigStore::Instance().SetConfig("max_channels=1");
}

TEST_F(EngineSim, CreateDestroyLeavesNoThreadOrDescriptor)
{
    const int threads = qeptest::ProcessThreadCount();
    const int fds = qeptest::OpenFdCount();
    for (int i = 0; i < 20; ++i) {
        EnginePtr e(CreateInstance());
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->Init(), 0);
        ASSERT_EQ(e->Start(), 0);
        ASSERT_EQ(e->Stop(), 0);
        ASSERT_EQ(e->Uninit(), 0);
    }
    EXPECT_LE(qeptest::ProcessThreadCountSettlingTo(threads), threads);
    EXPECT_EQ(qeptest::OpenFdCount(), fds);
    DestroyInstance(nullptr);  // only logs
}

TEST_F(EngineSim, StartRecordArgumentTable)
{
    // The microphone holds its voice until the starting state was checked: a paced one could
    // bring the first packet to the muxer before the test looks.
    SimulateMicrophone(Voice(), QEPSIM_END_LOOP, 0);
    qeptest::TempDir dir;
    Listener listener;
    EnginePtr idle(CreateInstance());
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(idle->StartRecord(dir.File("a.m4a").c_str(), &kFormat, 1000, 500), VAV::kEngineNotInitialised);
    ASSERT_EQ(idle->Init(), 0);
    EXPECT_EQ(idle->StartRecord(dir.File("a.m4a").c_str(), &kFormat, 1000, 500), VAV::kEngineNotStarted);

    EnginePtr e = StartedEngine(&listener);
    const VAV::RecordFormat three{3, 48000};
    const VAV::RecordFormat zero{0, 48000};
    struct Row {
        std::string path;
        const VAV::RecordFormat* format;
        uint32_t max;
        int32_t result;
    };
    const std::vector<Row> rows = {
        {dir.File("a.wav"), &kFormat, 1000, VAV::kEngineNotStarted},  // unknown extension: -3
        {dir.File("a.MP3"), &kFormat, 1000, VAV::kEngineNotStarted},  // case-sensitive
        {dir.File("a.m4a.txt"), &kFormat, 1000, VAV::kEngineNotStarted},
        {dir.File("a"), &kFormat, 1000, VAV::kEngineBadArgument},           // no '.'
        {dir.path() + "/dir.d/", &kFormat, 1000, VAV::kEngineBadArgument},  // no file name
        {dir.File("a.m4a"), &three, 1000, VAV::kEngineBadArgument},
        {dir.File("a.m4a"), &zero, 1000, VAV::kEngineBadArgument},
        {dir.File("a.m4a"), nullptr, 1000, VAV::kEngineBadArgument},
        {dir.File("a.m4a"), &kFormat, 0, VAV::kEngineBadArgument},
        {dir.path() + "/x.mp3\\noext", &kFormat, 1000, VAV::kEngineBadArgument},  // cut at the back-slash
    };
    for (const Row& r : rows) {
        EXPECT_EQ(e->StartRecord(r.path.c_str(), r.format, r.max, 500), r.result) << r.path;
        EXPECT_EQ(Impl(e).RecordState(), VAV::kRecordIdle) << r.path;
    }
    EXPECT_EQ(e->StartRecord(nullptr, &kFormat, 1000, 500), VAV::kEngineBadArgument);
    EXPECT_EQ(e->StopRecord(false), VAV::kEngineNotRecording);

    // Accepted: starting until the first packet reaches the muxer; a second start is busy and a
    // stop is refused while it has not begun.
    EXPECT_EQ(e->StartRecord(dir.File("b.m4a").c_str(), &kFormat, 60000, 500), VAV::kEngineOk);
    EXPECT_EQ(Impl(e).RecordState(), VAV::kRecordStarting);
    EXPECT_EQ(e->StartRecord(dir.File("c.m4a").c_str(), &kFormat, 60000, 500), VAV::kEngineAlready);
    EXPECT_EQ(e->StopRecord(false), VAV::kEngineNotRecording);
    EXPECT_EQ(e->StartPlay(dir.File("b.m4a").c_str(), 0, 500), VAV::kEngineRecording);
    EXPECT_EQ(Impl(e).RecordState(), VAV::kRecordStarting);
    qepsim_set_pacing(10.0);
    ASSERT_TRUE(listener.WaitFor("begin"));
    EXPECT_EQ(Impl(e).RecordState(), VAV::kRecordRecording);
    EXPECT_EQ(e->StopRecord(false), VAV::kEngineOk);
    EXPECT_EQ(Impl(e).RecordState(), VAV::kRecordIdle);
    ASSERT_TRUE(listener.WaitRecordOver());
    EXPECT_EQ(listener.Count("end"), 1u);
    EXPECT_EQ(e->StopRecord(false), VAV::kEngineNotRecording);
}

TEST_F(EngineSim, ProcessingSwitchesAndStateTable)
{
    Listener listener;
    EnginePtr e = StartedEngine(&listener);
    struct Row {
        const char* call;
        int32_t result;
        int32_t expected;
    };
    const Row rows[] = {
        {"SetNSMode(0)", e->SetNSMode(0), 0},
        {"SetNSMode(2)", e->SetNSMode(2), 0},
        {"SetNSMode(3)", e->SetNSMode(3), -10},
        {"SetNSMode(4)", e->SetNSMode(4), -10},
        {"SetNSMode(5)", e->SetNSMode(5), -1},
        {"SetNSMode(-1)", e->SetNSMode(0xffffffffu), -1},
        {"EnableNS(-1)", e->EnableNS(-1), 0},
        {"EnableNS(1)", e->EnableNS(1), 0},
        {"EnableAGC(-1)", e->EnableAGC(-1), 0},
        {"SetSpeakerphoneOn", e->SetSpeakerphoneOn(true), 0},
        {"StopPlay idle", e->StopPlay(), -8},
        {"StopDecode idle", e->StopDecode(0), -9},
        {"StartPlay null", e->StartPlay(nullptr, 0, 500), -10},
        {"StartPlay empty", e->StartPlay("", 0, 500), -10},
        {"LogCaptureState", e->LogCaptureState(), 0},
        {"LogRenderState", e->LogRenderState(), 0},
    };
    for (const Row& r : rows) EXPECT_EQ(r.result, r.expected) << r.call;
    EXPECT_EQ(Impl(e).AgcRequest(), -1);
    e->EnableAGC(0);
    EXPECT_EQ(Impl(e).AgcRequest(), 0);
}

// A voice message in each file type: the file holds the voice at the level it was fed, as long
// as the audio captured, without a lost head or tail; begin, progress every 500 ms and the end
// with its total arrive on the threads the interface names.
TEST_F(EngineSim, VoiceMessageInEachFileType)
{
    const Pcm voice = Voice();
    const int chunks = static_cast<int>((voice.size() + 159) / 160);
    for (const char* ext : {".m4a", ".aac", ".mp3"}) {
        SCOPED_TRACE(ext);
        SimulateMicrophone(voice, QEPSIM_END_SILENCE, 0);
        qeptest::TempDir dir;
        Listener listener;
        EnginePtr e = StartedEngine(&listener);
        // The chain as plain as it gets, so the file's level is the voice's own.
        e->EnableNS(0);
        e->EnableAGC(0);
        const std::string path = dir.File(std::string("voice") + ext);
        ASSERT_EQ(e->StartRecord(path.c_str(), &kFormat, 60000, 500), 0);
        // In batches the encoder keeps up with (its queue holds 256 frames).
        for (int done = 0; done < chunks; done += 50) {
            DeliverChunks(std::min(50, chunks - done));
            DrainEncoder(Impl(e));
        }
        const double captured = CapturedSeconds();
        ASSERT_TRUE(listener.WaitFor("begin"));
        ASSERT_EQ(e->StopRecord(false), 0);
        // The end was reported before StopRecord returned, on the stopping thread.
        const std::vector<Event> ends = listener.Named("end");
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].a, 0);
        EXPECT_EQ(ends[0].thread, qeptest::CurrentThreadComm());
        EXPECT_EQ(listener.Count("error"), 0u);

        const std::vector<Event> events = listener.Events();
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.front().name, "begin");
        EXPECT_EQ(events.front().thread, "muxer_thread");
        EXPECT_EQ(events.back().name, "end");
        const std::vector<Event> progress = listener.Named("progress");
        ASSERT_GE(progress.size(), 17u);  // 9 s in steps of 500 ms
        EXPECT_LT(progress[0].a, 100);
        for (size_t i = 1; i < progress.size(); ++i) {
            EXPECT_GE(progress[i].a - progress[i - 1].a, 500);
            EXPECT_LT(progress[i].a - progress[i - 1].a, 560);
            EXPECT_EQ(progress[i].thread, "muxer_thread");
        }
        EXPECT_GE(ends[0].b, progress.back().a);

        const double fedSeconds = captured;
        EXPECT_NEAR(captured, double(voice.size()) / 16000.0, 0.011);
        const qeptest::DecodedAudio decoded = qeptest::DecodeFile(path);
        ASSERT_TRUE(decoded.ok);
        EXPECT_NEAR(decoded.Seconds(), fedSeconds, 0.05);
        // The total is the audio that plays (for MP3 without the priming players skip).
        EXPECT_NEAR(ends[0].b / 1000.0, decoded.Seconds(), 0.002);
        const Pcm mono = qeptest::Channel(decoded.samples, decoded.channels, 0);
        EXPECT_NEAR(qeptest::RmsDbfs(mono), qeptest::RmsDbfs(voice), 1.0);
        // No lost head or tail: speech starts and ends where it does in the fed voice.
        const long firstIn = qeptest::FirstLoudSample(voice, 16000, -45);
        const long lastIn = qeptest::LastLoudSample(voice, 16000, -45);
        const long firstOut = qeptest::FirstLoudSample(mono, decoded.rate, -45);
        const long lastOut = qeptest::LastLoudSample(mono, decoded.rate, -45);
        EXPECT_NEAR(double(firstOut) / decoded.rate, double(firstIn) / 16000, 0.05);
        EXPECT_NEAR(double(lastOut) / decoded.rate, double(lastIn) / 16000, 0.05);
        EXPECT_EQ(Impl(e).RecordState(), VAV::kRecordIdle);
    }
}

TEST_F(EngineSim, MaximumDurationEndsTheRecordingByItself)
{
    // 1.4 s of voice, then the microphone stalls: only the maximum can end the recording, and
    // however late its stop lands on a busy machine, the file holds at most the maximum.
    const Pcm& voice = Voice();
    SimulateMicrophone(Pcm(voice.begin(), voice.begin() + 22400), QEPSIM_END_STALL, 10.0);
    qeptest::TempDir dir;
    Listener listener;
    EnginePtr e = StartedEngine(&listener);
    const std::string path = dir.File("max.m4a");
    ASSERT_EQ(e->StartRecord(path.c_str(), &kFormat, 1000, 500), 0);
    ASSERT_TRUE(listener.WaitRecordOver());
    const std::vector<Event> ends = listener.Named("end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].a, 0);
    EXPECT_LE(ends[0].b, 1000);
    EXPECT_GT(ends[0].b, 1000 - 24);  // short of it by less than one codec frame
    EXPECT_EQ(ends[0].thread, "main_work_threa");
    const std::vector<Event> progress = listener.Named("progress");
    ASSERT_GE(progress.size(), 2u);
    EXPECT_LT(progress[0].a, 100);
    EXPECT_EQ(listener.Events().back().name, "end");  // nothing after the end
    const qeptest::DecodedAudio decoded = qeptest::DecodeFile(path);
    ASSERT_TRUE(decoded.ok);
    EXPECT_NEAR(decoded.Seconds(), ends[0].b / 1000.0, 0.05);
    EXPECT_EQ(Impl(e).RecordState(), VAV::kRecordIdle);

    // A new recording may start from the end event at once (the old muxer thread is gone).
    SimulateMicrophone(voice, QEPSIM_END_LOOP, 10.0);
    listener.Clear();
    ASSERT_EQ(e->StartRecord(path.c_str(), &kFormat, 1000, 500), 0);
    ASSERT_TRUE(listener.WaitRecordOver());
    EXPECT_EQ(listener.Count("end"), 1u);
    EXPECT_TRUE(qeptest::DecodeFile(path).ok);
}

TEST_F(EngineSim, CancelDeletesExactlyTheFileItCreated)
{
    qeptest::TempDir dir;
    Listener listener;
    EnginePtr e = StartedEngine(&listener);
    const std::string keep = dir.File("keep.m4a");
    ASSERT_TRUE(qeptest::WriteWav(keep, qeptest::Sine(16000, 0.1, 440, -20), 16000, 1));
    const std::string path = dir.File("cancel.m4a");
    ASSERT_EQ(e->StartRecord(path.c_str(), &kFormat, 60000, 500), 0);
    ASSERT_TRUE(listener.WaitFor("begin"));
    ASSERT_TRUE(listener.WaitFor("progress", 2));
    ASSERT_EQ(e->StopRecord(true), 0);
    const std::vector<Event> ends = listener.Named("end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].a, 1);
    EXPECT_EQ(ends[0].b, 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::exists(keep));
    EXPECT_EQ(FileCount(dir.path()), 1u);

    // The same path again records a valid file.
    listener.Clear();
    ASSERT_EQ(e->StartRecord(path.c_str(), &kFormat, 60000, 500), 0);
    ASSERT_TRUE(listener.WaitFor("progress", 2));
    ASSERT_EQ(e->StopRecord(false), 0);
    EXPECT_TRUE(qeptest::DecodeFile(path).ok);
}

// Failures end the recording once with an error on "main_work_thread"; afterwards the engine
// is idle and records again.
TEST_F(EngineSim, FailuresEndOnceWithTheMappedError)
{
    qeptest::TempDir dir;
    struct Row {
        std::string path;
        int32_t error;
    };
    const std::vector<Row> rows = {
        {dir.path() + "/missing/dir/a.m4a", VAV::kEventErrorOpenFile},
        {dir.path() + "/" + std::string(1100, 'p') + ".m4a", VAV::kEventErrorPathTooLong},
    };
    Listener listener;
    EnginePtr e = StartedEngine(&listener);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.error);
        listener.Clear();
        ASSERT_EQ(e->StartRecord(r.path.c_str(), &kFormat, 60000, 500), 0);
        ASSERT_TRUE(listener.WaitRecordOver());
        const std::vector<Event> errors = listener.Named("error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].a, r.error);
        EXPECT_EQ(errors[0].thread, "main_work_threa");
        EXPECT_EQ(listener.Count("end"), 0u);
        EXPECT_EQ(Impl(e).RecordState(), VAV::kRecordIdle);
    }
    // Idle again: a good recording follows.
    listener.Clear();
    const std::string good = dir.File("good.mp3");
    ASSERT_EQ(e->StartRecord(good.c_str(), &kFormat, 60000, 500), 0);
    ASSERT_TRUE(listener.WaitFor("progress", 2));
    ASSERT_EQ(e->StopRecord(false), 0);
    EXPECT_EQ(listener.Count("end"), 1u);
    EXPECT_TRUE(qeptest::DecodeFile(good).ok);
}

// A recording that captured nothing never ends as a success with an empty file: a device
// failure before the first packet ends it with the error, and the empty file is removed.
TEST_F(EngineSim, NothingCapturedEndsWithFailureAndNoFile)
{
    // A microphone that delivers nothing, so no packet can reach the file first on a busy machine.
    const Pcm none;
    SimulateMicrophone(none, QEPSIM_END_STALL, 1.0);
    qeptest::TempDir dir;
    Listener listener;
    EnginePtr e = StartedEngine(&listener);
    const std::string path = dir.File("empty.m4a");
    ASSERT_EQ(e->StartRecord(path.c_str(), &kFormat, 60000, 500), 0);
    EXPECT_EQ(e->StopRecord(false), VAV::kEngineNotRecording);  // nothing began yet
    // What the device reports when the microphone delivered nothing for 4 s.
    Impl(e).OnDeviceError("microphone", -4, 0);
    ASSERT_TRUE(listener.WaitRecordOver());
    const std::vector<Event> errors = listener.Named("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].a, VAV::kEventErrorMicrophoneStall);
    EXPECT_EQ(listener.Count("end"), 0u);
    EXPECT_EQ(listener.Count("begin"), 0u);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(Impl(e).RecordState(), VAV::kRecordIdle);
}

// A cancel takes a recording that has not begun (a complete of it is refused): it ends
// cancelled without a begin, and leaves nothing in its directory.
TEST_F(EngineSim, ACancelTakesARecordingThatHasNotBegun)
{
    const Pcm none;
    SimulateMicrophone(none, QEPSIM_END_STALL, 0.0);  // manual: nothing is delivered
    qeptest::TempDir dir;
    Listener listener;
    EnginePtr e = StartedEngine(&listener);
    ASSERT_EQ(e->StartRecord(dir.File("unborn.m4a").c_str(), &kFormat, 60000, 500), 0);
    EXPECT_EQ(e->StopRecord(false), VAV::kEngineNotRecording);
    EXPECT_EQ(Impl(e).RecordState(), VAV::kRecordStarting);
    EXPECT_EQ(e->StopRecord(true), VAV::kEngineOk);
    ASSERT_TRUE(listener.WaitRecordOver());
    EXPECT_EQ(Impl(e).RecordState(), VAV::kRecordIdle);
    const std::vector<Event> ends = listener.Named("end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].a, 1);  // cancelled
    EXPECT_EQ(listener.Count("begin"), 0u);
    EXPECT_EQ(listener.Count("error"), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_EQ(e->StopRecord(true), VAV::kEngineNotRecording);
}

// A notice about a recording that has not begun (the system paused it, its microphone failed)
// and the recording is cancelled before the engine's task thread takes the notice: that thread
// then waits for the record lock, held by the cancel while it reports the end, and the next
// recording starts in between. The notice belongs to the recording that ended: the next one is
// not told of it, and goes on.
TEST_F(EngineSim, ALateNoticeOfOneRecordingLeavesTheNextAlone)
{
    struct Notice {
        const char* name;
        void (*raise)(VAV::CAudioToolBoxImpl&);
    };
    const Notice notices[] = {
        {"system pause",
         [](VAV::CAudioToolBoxImpl& e) {
             e.OnDeviceEvent(VAV::kDeviceNoticeSystemPause, VAV::kDeviceNoticeMicrophone);
         }},
        {"microphone failure", [](VAV::CAudioToolBoxImpl& e) { e.OnDeviceError("microphone", 0, 0); }},
    };
    for (const Notice& notice : notices) {
        SCOPED_TRACE(notice.name);
        SimulateMicrophone(Voice(), QEPSIM_END_LOOP, 0.0);  // manual: nothing begins unless stepped
        qeptest::TempDir dir;
        struct EndHook : Listener {
            std::function<void()> atEnd;
            int32_t OnRecordEnd(bool isCancel, uint32_t total) override
            {
                Listener::OnRecordEnd(isCancel, total);
                if (atEnd) std::exchange(atEnd, nullptr)();
                return 0;
            }
        } listener;
        // Holds the engine's task thread, and tells when it has let go.
        struct Holder {
            qeptest::Gate gate;
            std::atomic<int> tid{0};
            std::atomic<bool> left{false};
            int Hold()
            {
                tid = qeptest::CurrentThreadId();
                gate.Enter();
                left = true;
                return 0;
            }
        } holder;
        EnginePtr e = StartedEngine(&listener);
        const std::string next = dir.File("next.m4a");
        ASSERT_EQ(e->StartRecord(dir.File("first.m4a").c_str(), &kFormat, 60000, 500), 0);
        ASSERT_EQ(Impl(e).TaskThread().PostTask(VAV::Delegate<>::Bind(&holder, &Holder::Hold)), 0);
        ASSERT_TRUE(holder.gate.WaitEntered());
        notice.raise(Impl(e));
        listener.atEnd = [&] {
            holder.gate.Open();
            ASSERT_TRUE(
                qeptest::PollUntil([&] { return holder.left.load() && qeptest::ThreadAsleep(holder.tid); }));
            ASSERT_EQ(e->StartRecord(next.c_str(), &kFormat, 60000, 500), 0);
        };
        ASSERT_EQ(e->StopRecord(true), VAV::kEngineOk);
        holder.gate.Open();  // also when the end did not come
        ASSERT_EQ(listener.Count("end"), 1u);
        EXPECT_FALSE(listener.atEnd);
        // The task thread has taken the notice once this runs on it.
        Holder after;
        ASSERT_EQ(Impl(e).TaskThread().PostTask(VAV::Delegate<>::Bind(&after, &Holder::Hold)), 0);
        ASSERT_TRUE(after.gate.WaitEntered());
        after.gate.Open();
        ASSERT_EQ(Impl(e).RecordState(), VAV::kRecordStarting);
        DeliverChunks(100);
        ASSERT_TRUE(listener.WaitFor("begin"));
        ASSERT_EQ(e->StopRecord(false), VAV::kEngineOk);
        ASSERT_TRUE(listener.WaitRecordOver(2));
        EXPECT_EQ(listener.Count("paused"), 0u);
        EXPECT_EQ(listener.Count("error"), 0u);
        const std::vector<Event> ends = listener.Named("end");
        ASSERT_EQ(ends.size(), 2u);
        EXPECT_EQ(ends[0].a, 1);  // the first cancelled
        EXPECT_EQ(ends[1].a, 0);  // the next completed
        EXPECT_GT(qeptest::DecodeFile(next).Seconds(), 0.5);
    }
}

// The simulated microphone starts and never delivers: the device reports the stall during the
// recording and the engine ends it with the failure, leaving no file behind.
TEST_F(EngineSim, SilentMicrophoneEndsWithStallErrorAndNoFile)
{
    const Pcm none;
    SimulateMicrophone(none, QEPSIM_END_STALL, 1.0);
    qeptest::TempDir dir;
    Listener listener;
    EnginePtr e = StartedEngine(&listener);
    const std::string path = dir.File("silent.m4a");
    ASSERT_EQ(e->StartRecord(path.c_str(), &kFormat, 60000, 500), 0);
    ASSERT_TRUE(listener.WaitRecordOver(1, 20000));
    const std::vector<Event> errors = listener.Named("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].a, VAV::kEventErrorMicrophoneStall);
    EXPECT_EQ(errors[0].thread, "main_work_threa");
    EXPECT_EQ(listener.Count("begin"), 0u);
    EXPECT_EQ(listener.Count("end"), 0u);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(FileCount(dir.path()), 0u);
}

// A device error during a recording ends it as an error and keeps the file written so far.
TEST_F(EngineSim, DeviceErrorKeepsTheFile)
{
    struct Row {
        const char* name;
        int code;
        int32_t error;
    };
    const Row rows[] = {
        {"microphone", -5, -14}, {"microphone", -4, -13}, {"microphone", -3, -12},
        {"microphone", 0, -11},  {"speaker", 7, -18},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.code));
        qeptest::TempDir dir;
        Listener listener;
        EnginePtr e = StartedEngine(&listener);
        const std::string path = dir.File("dev.m4a");
        ASSERT_EQ(e->StartRecord(path.c_str(), &kFormat, 60000, 500), 0);
        ASSERT_TRUE(listener.WaitFor("progress", 3));
        Impl(e).OnDeviceError(r.name, r.code, 0);
        ASSERT_TRUE(listener.WaitRecordOver());
        const std::vector<Event> errors = listener.Named("error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].a, r.error);
        EXPECT_EQ(listener.Count("end"), 0u);
        const qeptest::DecodedAudio decoded = qeptest::DecodeFile(path);
        ASSERT_TRUE(decoded.ok);
        EXPECT_GE(decoded.Seconds(), 1.0);
    }
    // Other device names, and errors while idle, are only logged.
    Listener listener;
    EnginePtr e = StartedEngine(&listener);
    Impl(e).OnDeviceError("camera", -1, 0);
    Impl(e).OnDeviceError("microphone", -1, 0);
    e->Stop();
    EXPECT_EQ(listener.Events().size(), 0u);
}

// An encoder failure reported on every frame ends the recording once, also before it began.
TEST_F(EngineSim, EncoderFailureEndsOnce)
{
    qeptest::TempDir dir;
    Listener listener;
    EnginePtr e = StartedEngine(&listener);
    const std::string path = dir.File("enc.m4a");
    ASSERT_EQ(e->StartRecord(path.c_str(), &kFormat, 60000, 500), 0);
    for (int i = 0; i < 50; ++i) Impl(e).OnEncodeFailed(0, 1, -1, 0, 0);
    ASSERT_TRUE(listener.WaitRecordOver());
    EXPECT_EQ(listener.Named("error").size(), 1u);
    EXPECT_EQ(listener.Named("error")[0].a, VAV::kEventErrorEncoder);
    // The stop may run before the muxer began (nothing is kept) or, on a busy machine, after the
    // first real packets were written: a recording that ends in an error keeps what plays.
    if (std::filesystem::exists(path)) {
        EXPECT_TRUE(qeptest::DecodeFile(path).ok);
    }
    EXPECT_EQ(Impl(e).RecordState(), VAV::kRecordIdle);
    EXPECT_EQ(e->StartRecord(path.c_str(), &kFormat, 60000, 500), 0);
}

// Many short recordings in a row, completed and cancelled: every completed file is valid,
// nothing is left behind, the engine never sticks.
TEST_F(EngineSim, RepeatedRecordAndCancelCycles)
{
    const int completes = 1000;
    const int cancels = 200;
    SimulateMicrophone(Voice(), QEPSIM_END_LOOP, 50.0);
    qeptest::TempDir dir;
    const int threads = qeptest::ProcessThreadCount();
    const int fds = qeptest::OpenFdCount();
    Listener listener;
    EnginePtr e = StartedEngine(&listener);
    const char* exts[] = {".m4a", ".aac", ".mp3"};
    int bad = 0;
    for (int i = 0; i < completes + cancels; ++i) {
        const bool cancel = i % 6 == 5;
        const std::string path = dir.File("c" + std::to_string(i % 3) + exts[i % 3]);
        struct stat before {};
        const bool existed = stat(path.c_str(), &before) == 0;
        listener.Clear();
        ASSERT_EQ(e->StartRecord(path.c_str(), &kFormat, 60000, 500), 0) << i;
        ASSERT_TRUE(listener.WaitFor("begin")) << i;
        ASSERT_EQ(e->StopRecord(cancel), 0) << i;
        ASSERT_EQ(Impl(e).RecordState(), VAV::kRecordIdle) << i;
        ASSERT_EQ(listener.Count("end"), 1u) << i;
        if (cancel) {
            // The cancelled recording left nothing: what was at the path before is untouched.
            struct stat after {};
            ASSERT_EQ(stat(path.c_str(), &after) == 0, existed) << i;
            if (existed) {
                ASSERT_TRUE(after.st_ino == before.st_ino && after.st_size == before.st_size) << i;
            }
        } else if (i % 50 == 0) {
            bad += qeptest::DecodeFile(path).ok ? 0 : 1;
        } else {
            struct stat st {};
            bad += (stat(path.c_str(), &st) == 0 && st.st_size > 0) ? 0 : 1;
        }
    }
    EXPECT_EQ(bad, 0);
    e.reset();
    EXPECT_LE(qeptest::ProcessThreadCountSettlingTo(threads), threads);
    EXPECT_EQ(qeptest::OpenFdCount(), fds);
}

}  // namespace
