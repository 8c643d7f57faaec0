// Warnings that can come with every speaker pull or every captured frame, through the C interface
// over the simulated device running as fast as it can: a speaker that outruns the playback, a
// microphone that outruns the encoder. Each is logged once as it stands, then at most once a
// second (on a clock the test moves) with the count since the line before, and once more with
// the rest when the activity ends: the lines are few, and their counts tell every occurrence.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ave/framework/ave_log.h"
#include "tests/api/sim_engine_fixture.h"
#include "tests/support/sanitizers.h"

namespace qeptest {
namespace {

std::atomic<int64_t> g_lineClockMs{1000000};

int64_t LineClock()
{
    return g_lineClockMs.load();
}

// What the log file says of one repeated line.
struct Told {
    size_t lines = 0;
    uint64_t occurrences = 0;  // 1 for a line as it stands, N for one ending "(N times in M ms)"
    std::vector<std::string> texts;
};

// The lines holding `needle` after the one holding `mark`.
Told TellsOf(const std::string& needle, const std::string& mark)
{
    Told told;
    bool marked = false;
    for (const std::string& line : LogLines()) {
        if (!marked) {
            marked = line.find(mark) != std::string::npos;
            continue;
        }
        const size_t at = line.find(needle);
        if (at == std::string::npos) continue;
        ++told.lines;
        told.texts.push_back(line.substr(at));
        const size_t count = line.rfind(" (");
        unsigned long long n = 0;
        long long ms = 0;
        char unit[8] = {};
        if (count != std::string::npos && count > at &&
            std::sscanf(line.c_str() + count, " (%llu %7s in %lld ms)", &n, unit, &ms) == 3) {
            told.occurrences += n;
        } else {
            told.occurrences += 1;
        }
    }
    return told;
}

// Logs a line of its own through the C interface and waits until it is in the file: every line
// the library logged before it is there too (the logger writes them in turn). Its text.
std::string MarkTheLog()
{
    static uint64_t marks = 0;
    const uint64_t mark = 770000000000ULL + ++marks;
    qep_audio_set_android_context(mark);
    const std::string text = "context: " + std::to_string(mark);
    EXPECT_TRUE(WaitForLogLine(text));
    return text;
}

// Holds the encoder's thread where it hands a packet on to the recorder, while armed: the
// microphone goes on delivering and the encode queue fills behind it, however fast the encoder
// would be. Wired in between the encoder and the recorder as the engine is made
// (EngineMadeHook); it outlives the engine.
class EncoderOutputGate : public HoldGate {
public:
    void Insert(VAV::CAudioToolBoxImpl& engine)
    {
        recorder_ = engine.Recorder().GetSink(VAV::CRecorder::kInAudio);
        VAV::SinkRecord record = recorder_;
        record.data = VAV::DataDelegate::Bind(this, &EncoderOutputGate::OnPacket);
        engine.Enc().SetSink(VAV::CEnc::kOutPackets, record);
    }

private:
    int OnPacket(VAV::IDataBuffer* packet, intptr_t arg)
    {
        Hold();
        return recorder_.data(packet, arg);
    }

    VAV::SinkRecord recorder_;
};

class RepeatedLineTest : public SimEngineApiTest {
protected:
    void SetUp() override
    {
        SetAveLogClockForTest(&LineClock);
        EngineMadeHook() = [this](VAV::CAudioToolBoxImpl& engine) { encoderGate_.Insert(engine); };
        SimEngineApiTest::SetUp();
    }
    void TearDown() override
    {
        encoderGate_.Release();
        SimEngineApiTest::TearDown();
        SetAveLogClockForTest(nullptr);
    }

    EncoderOutputGate encoderGate_;
};

// Steps the simulated speaker until the device has found the render queue empty `n` times since
// `from`; false when the playback ended first. The pulls come in bursts that outrun the render
// loop: pulled one at a time, a speaker that a cushion left by earlier playbacks keeps ahead may
// never find the queue empty. The step returns after the pulls, so what they logged is logged.
bool StepUntilEmptyPulls(VAV::CDeviceImpl* device, uint64_t from, uint64_t n)
{
    for (int steps = 0; steps < 100000; ++steps) {
        if (device->RenderEmptyPulls() - from >= n) return true;
        if (!ApiEvents::Get().Named("playerEnded").empty()) return false;
        // The speaker may not run yet when the player has started: its start is on its way.
        if (qepsim_step(QEPSIM_RENDERER, 20) == 0 &&
            !WaitUntil([] { return LastStream(QEPSIM_RENDERER).state == 2; }))
            return false;
    }
    return false;
}

// A speaker pulled faster than the playback feeds it finds nothing to play again and again (the
// simulator running as fast as it can pulls ten times as often as there are blocks). That is
// told once as it stands ("rnd queue empty[N]" at the first empty pull), once when a second has gone
// by (on the clock the test moves), and once more with the rest at the speaker's stop: three
// lines where every empty pull made one (thousands for this file), whose counts add up to every
// empty pull the device saw.
TEST_F(RepeatedLineTest, ASpeakerThatFindsNothingToPlayIsToldOnceASecondWithTheCount)
{
    ToneSource();
    const std::string path = TestHome() + "/repeated_render.m4a";
    RecordMessage(path, 3000);
    const std::string needle = "device -- rnd queue empty";
    // The recording's speaker has stopped and told its own.
    ASSERT_TRUE(WaitUntil([] { return LastStream(QEPSIM_RENDERER).state == 4; }));
    VAV::CDeviceImpl* device = Device();
    const uint64_t from = device->RenderEmptyPulls();
    const std::string mark = MarkTheLog();
    qepsim_set_manual(1);  // the speaker moves only when the test steps it
    qep_audio_start_play(path.c_str(), 0);
    ASSERT_TRUE(WaitEvent("playerStarted"));
    ASSERT_TRUE(StepUntilEmptyPulls(device, from, 1));
    g_lineClockMs += 1000;
    // The rest of the file as fast as the simulator goes, which is far faster than the playback
    // can feed it.
    qepsim_set_pacing(0.0);
    qepsim_set_manual(0);
    ASSERT_TRUE(WaitEvent("playerEnded"));
    // Released, the speaker is pulled no more: the device's count is final.
    ASSERT_TRUE(WaitUntil([] { return LastStream(QEPSIM_RENDERER).state == 4; }));
    const uint64_t empty = device->RenderEmptyPulls() - from;
    ASSERT_TRUE(WaitUntil([&] { return TellsOf(needle, mark).occurrences >= empty; }));
    const Told told = TellsOf(needle, mark);
    std::string said;
    for (const std::string& t : told.texts) said += "\n" + t;
    EXPECT_EQ(told.occurrences, empty) << said;
    ASSERT_GE(told.lines, 2u) << said;
    EXPECT_LE(told.lines, 3u) << empty << " empty pulls:" << said;
    // As it stands: the cushion the pull asks for next, and no count.
    EXPECT_EQ(told.texts[0].rfind("device -- rnd queue empty[", 0), 0u) << said;
    EXPECT_EQ(told.texts[0].find(" times in "), std::string::npos) << said;
    EXPECT_NE(told.texts[1].find(" in 1000 ms)"), std::string::npos) << said;
    // The rest, at the stop, on a clock that has not moved since.
    if (told.lines == 3) {
        EXPECT_NE(told.texts[2].find(" in 0 ms)"), std::string::npos) << said;
    }
}

// A microphone that delivers faster than the encoder takes it (the encoder held where it hands
// on its first packet, the simulator as fast as it goes) fills the encode queue, and every frame
// captured then drops the oldest waiting one: the file still gets its full length, from the
// frames after it, so what it lacks is captured audio that the message skips. The line says
// that, once as it stands and once with the rest when the recording stops (the clock stands
// still here), and the counts add up to every frame dropped.
TEST_F(RepeatedLineTest, AFullEncodeQueueSaysWhatTheRecordingSkipsAndHowOften)
{
    ToneSource();
    const std::string path = TestHome() + "/repeated_encode.m4a";
    const std::string needle = "aenc -- encode queue full";
    qepsim_set_pacing(0.0);
    const uint64_t from = Impl().Enc().DroppedFrames();
    const std::string mark = MarkTheLog();
    ApiEvents::Get().Clear();
    {
        EncoderOutputGate::Guard release{encoderGate_};
        encoderGate_.Arm();
        qep_audio_start_record(path.c_str(), 5000);
        ASSERT_TRUE(encoderGate_.WaitHolding(kHangGuard)) << "no packet reached the recorder";
        // Behind the held encoder the queue fills, then drops.
        ASSERT_TRUE(WaitUntil([&] { return Impl().Enc().DroppedFrames() - from >= 2; }));
    }
    ASSERT_TRUE(WaitEvent("recorderCompleted"));
    const int fileMs = ApiEvents::Get().Named("recorderCompleted")[0].args[0];
    EXPECT_GE(fileMs, 4900);
    const uint64_t dropped = Impl().Enc().DroppedFrames() - from;
    const qepsim_stream_info mic = LastStream(QEPSIM_CAPTURER);
    const int64_t capturedMs = mic.bytes * 1000 / (int64_t{mic.granted_rate} * mic.granted_channels * 2);
    // Audio the file lacks: never more than was captured beyond what the file holds.
    EXPECT_LE(static_cast<int64_t>(dropped) * 10, capturedMs - fileMs);

    ASSERT_TRUE(WaitUntil([&] { return TellsOf(needle, mark).occurrences >= dropped; }));
    const Told told = TellsOf(needle, mark);
    EXPECT_EQ(told.occurrences, dropped);
    ASSERT_EQ(told.lines, 2u);
    const std::string said =
        "aenc -- encode queue full, oldest frame dropped: the recording skips 10 ms of captured audio. "
        "channel "
        "index:0";
    EXPECT_EQ(told.texts[0], said);
    EXPECT_EQ(told.texts[1], said + " (" + std::to_string(dropped - 1) + " times in 0 ms)");
}

}  // namespace
}  // namespace qeptest
