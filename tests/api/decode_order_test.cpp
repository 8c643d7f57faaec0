// The order a caller sees on each decode channel, through the C interface over the real engine
// and the simulated device: a decode's started event, its frames and its one terminal event keep
// together, also when the channel is reused right after a stop and when an uninit meets frames
// still waiting for their started event.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/api/decoder_frames.h"
#include "tests/api/sim_engine_fixture.h"
#include "tests/support/decode_compare.h"
#include "tests/support/media.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"

namespace qeptest {
namespace {

class DecodeOrderTest : public FramesApiTest {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir();
        // Long enough that a decode stopped after a few blocks is still running; and a short
        // message to follow it.
        Pcm sweeps;
        for (int i = 0; i < 4; ++i) sweeps = Concat(sweeps, Sweep(44100, 1.0, 150, 3000, -16));
        EncodeWithFfmpeg(
            {{sweeps, 44100, 1, "-c:a aac -b:a 64k", File("long4s.m4a")},
             {Sweep(22050, 0.4, 3000, 150, -16), 22050, 1, "-c:a libmp3lame -q:a 4", File("next.mp3")}});
        nextReference_ = new DecodedAudio(DecodeWithFfmpeg(File("next.mp3"), 16000, 1));
    }
    static void TearDownTestSuite()
    {
        delete nextReference_;
        nextReference_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    static std::string File(const std::string& name) { return dir_->File(name); }

    static TempDir* dir_;
    static DecodedAudio* nextReference_;  // FFmpeg's decode of next.mp3, 16 kHz mono
};

TempDir* DecodeOrderTest::dir_ = nullptr;
DecodedAudio* DecodeOrderTest::nextReference_ = nullptr;

// One channel's decodes as the caller sees them: each from its started event (when it has one)
// to its terminal event, with its frames; and whatever broke that order.
struct DecodeRun {
    bool started = false;
    int frames = 0;
    std::string terminal;  // empty: none yet
    size_t pcmFrom = 0;    // its frames' samples in Frames::Of(channel)
    size_t pcmTo = 0;
};
struct ChannelRuns {
    std::vector<DecodeRun> runs;
    std::vector<std::string> faults;
};

bool IsDecodeTerminal(const std::string& name)
{
    return name == "decoderEnded" || name == "decoderStopped" || name == "decoderFailed";
}

ChannelRuns RunsOf(const std::vector<ApiEvent>& events, int32_t channel)
{
    ChannelRuns out;
    bool open = false;  // the last run has started and not ended
    size_t samples = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        const ApiEvent& e = events[i];
        if (e.name.compare(0, 7, "decoder") != 0 || e.args.empty() || e.args[0] != channel) continue;
        const std::string at = " (event " + std::to_string(i) + ")";
        if (e.name == "decoderStarted") {
            if (open) out.faults.push_back("started before the last decode's terminal event" + at);
            out.runs.push_back({});
            out.runs.back().started = true;
            out.runs.back().pcmFrom = out.runs.back().pcmTo = samples;
            open = true;
        } else if (e.name == "decoderFrame") {
            samples += static_cast<size_t>(e.args[1]) / 2;
            if (!open) {
                out.faults.push_back("a frame outside its decode's started..terminal" + at);
                continue;
            }
            ++out.runs.back().frames;
            out.runs.back().pcmTo = samples;
        } else if (IsDecodeTerminal(e.name)) {
            if (!open) {
                out.runs.push_back({});
                out.runs.back().pcmFrom = out.runs.back().pcmTo = samples;
            }
            out.runs.back().terminal = e.name;
            open = false;
        }
    }
    if (open) out.faults.push_back("no terminal event for the last decode");
    return out;
}

size_t DecodeTerminals(const std::vector<ApiEvent>& events, int32_t channel)
{
    size_t n = 0;
    for (const ApiEvent& e : events)
        n += IsDecodeTerminal(e.name) && !e.args.empty() && e.args[0] == channel ? 1 : 0;
    return n;
}

// A decode stopped on a channel and another file started on it at once, on several channels
// together, the stop coming at various points of the first decode (before its start, in its
// started event, after a few frames, in a frame's callback) and the next file asked for at once,
// from the first decode's terminal event, then stopped or dropped by an uninit. On each channel
// the first decode's events end with its terminal event before the next decode's started event,
// and no frame comes outside its decode's started..terminal; the next file decodes whole, lined
// up with FFmpeg's decode.
TEST_F(DecodeOrderTest, AChannelReusedAfterAStopKeepsEachDecodesEventsTogether)
{
    enum class StopFrom { kCaller, kStartedEvent, kFrameCallback, kNone };
    enum class Then { kStart, kStartFromTerminal, kStartAndStop, kStartAndUninit };
    struct Case {
        const char* name;
        StopFrom stopFrom;
        int frames;  // the stop comes after this many frames (+ the channel's index)
        Then then;
        const char* first;  // the first decode's file, decoded in 20 ms blocks (next.mp3: 100 ms)
    };
    const Case cases[] = {
        {"stopped at once, next at once", StopFrom::kCaller, 0, Then::kStart, "long4s.m4a"},
        {"stopped in its started event, next at once", StopFrom::kStartedEvent, 0, Then::kStart,
         "long4s.m4a"},
        {"stopped after frames, next at once", StopFrom::kCaller, 1, Then::kStart, "long4s.m4a"},
        {"stopped in a frame's callback, next at once", StopFrom::kFrameCallback, 1, Then::kStart,
         "long4s.m4a"},
        {"stopped after frames, next from its stopped event", StopFrom::kCaller, 2, Then::kStartFromTerminal,
         "long4s.m4a"},
        {"decoded to its end, next from its ended event", StopFrom::kNone, 0, Then::kStartFromTerminal,
         "next.mp3"},
        {"stopped after frames, next started and stopped", StopFrom::kCaller, 1, Then::kStartAndStop,
         "long4s.m4a"},
        {"stopped in a frame's callback, next started and stopped", StopFrom::kFrameCallback, 2,
         Then::kStartAndStop, "long4s.m4a"},
        {"stopped after frames, next started, then uninit", StopFrom::kCaller, 1, Then::kStartAndUninit,
         "long4s.m4a"},
    };
    constexpr int kChannels = 3;
    constexpr int kRounds = 3;
    const DecodeChannels channels(kChannels);
    const std::string next = File("next.mp3");
    const DecodedAudio& reference = *nextReference_;
    ASSERT_TRUE(reference.ok);
    int faults = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            ApiEvents::Get().Clear();
            Frames::Get().Clear();
            // Per channel: the first decode's frames, and whether the next request was made.
            std::atomic<int> framesSeen[kChannels] = {};
            std::atomic<bool> acted[kChannels] = {};
            const auto stopAndThen = [&](int ch) {
                if (acted[ch].exchange(true)) return;
                if (c.stopFrom != StopFrom::kNone) qep_audio_stop_decode(ch);
                if (c.then == Then::kStartFromTerminal) return;
                qep_audio_start_decode(next.c_str(), 100, ch);
                if (c.then == Then::kStartAndStop) qep_audio_stop_decode(ch);
            };
            std::atomic<bool> nextAsked[kChannels] = {};
            ApiEvents::Get().SetHook([&](const ApiEvent& e) {
                if (e.name.compare(0, 7, "decoder") != 0 || e.args.empty()) return;
                const int ch = e.args[0];
                if (ch < 0 || ch >= kChannels) return;
                if (e.name == "decoderStarted" && c.stopFrom == StopFrom::kStartedEvent) stopAndThen(ch);
                if (e.name == "decoderFrame" && c.stopFrom == StopFrom::kFrameCallback &&
                    ++framesSeen[ch] == c.frames + ch) {
                    stopAndThen(ch);
                }
                if (IsDecodeTerminal(e.name) && c.then == Then::kStartFromTerminal &&
                    !nextAsked[ch].exchange(true)) {
                    qep_audio_start_decode(next.c_str(), 100, ch);
                }
            });
            for (int ch = 0; ch < kChannels; ++ch) {
                qep_audio_start_decode(File(c.first).c_str(), File(c.first) == next ? 100 : 20, ch);
                if (c.stopFrom == StopFrom::kCaller && c.frames == 0) stopAndThen(ch);
            }
            if (c.stopFrom == StopFrom::kCaller) {
                for (int ch = 0; ch < kChannels; ++ch) {
                    const size_t want = static_cast<size_t>(c.frames + ch);
                    ASSERT_TRUE(ApiEvents::Get().WaitUntil([&](const std::vector<ApiEvent>& events) {
                        size_t frames = 0;
                        for (const ApiEvent& e : events)
                            frames += e.name == "decoderFrame" && e.args[0] == ch ? 1 : 0;
                        return frames >= want || DecodeTerminals(events, ch) > 0;
                    }));
                    stopAndThen(ch);
                }
            }
            if (c.then == Then::kStartAndUninit) {
                ASSERT_TRUE(ApiEvents::Get().WaitUntil([&](const std::vector<ApiEvent>&) {
                    for (int ch = 0; ch < kChannels; ++ch)
                        if (!acted[ch].load()) return false;
                    return true;
                }));
                qep_audio_uninit();
            }
            const bool done = ApiEvents::Get().WaitUntil([&](const std::vector<ApiEvent>& events) {
                for (int ch = 0; ch < kChannels; ++ch)
                    if (DecodeTerminals(events, ch) < 2) return false;
                return true;
            });
            Barrier();
            ApiEvents::Get().SetHook(nullptr);
            if (c.then == Then::kStartAndUninit) {
                qep_audio_init(nullptr);
                Barrier();
            }
            ASSERT_TRUE(done) << "not every decode ended";
            const std::vector<ApiEvent> events = ApiEvents::Get().All();
            for (const ApiEvent& e : events) EXPECT_NE(e.name, "error") << e.message;
            for (int ch = 0; ch < kChannels; ++ch) {
                SCOPED_TRACE("channel " + std::to_string(ch));
                const ChannelRuns r = RunsOf(events, ch);
                for (const std::string& fault : r.faults) ADD_FAILURE() << fault;
                faults += static_cast<int>(r.faults.size());
                ASSERT_EQ(r.runs.size(), 2u);
                const DecodeRun& first = r.runs[0];
                const DecodeRun& second = r.runs[1];
                if (c.stopFrom == StopFrom::kNone) {
                    EXPECT_EQ(first.terminal, "decoderEnded");
                } else {
                    // A stop that meets the end of the file finds the decode ended.
                    EXPECT_TRUE(first.terminal == "decoderStopped" || first.terminal == "decoderEnded")
                        << first.terminal;
                }
                if ((c.then == Then::kStartAndStop || c.then == Then::kStartAndUninit) &&
                    second.terminal != "decoderEnded") {
                    // Dropped while it waited, or stopped once started. It may also have started
                    // and decoded to its end before the stop or the uninit reached it (the
                    // caller held up on a busy machine).
                    EXPECT_EQ(second.terminal, "decoderStopped");
                    continue;
                }
                EXPECT_EQ(second.terminal, "decoderEnded");
                EXPECT_TRUE(second.started);
                const Pcm all = Frames::Get().Of(ch);
                ASSERT_LE(second.pcmTo, all.size());
                const Pcm pcm(all.begin() + static_cast<long>(second.pcmFrom),
                              all.begin() + static_cast<long>(second.pcmTo));
                const DecodeComparison cmp = CompareDecodes(reference, pcm);
                EXPECT_NEAR(cmp.lagMs, 0.0, 1.0) << cmp.Describe();
                EXPECT_NEAR(cmp.lengthDiffMs, 0.0, 1.0) << cmp.Describe();
                EXPECT_NEAR(cmp.levelDiffDb, 0.0, 0.5) << cmp.Describe();
                EXPECT_NEAR(cmp.headDiffDb, 0.0, 1.0) << cmp.Describe();
            }
        }
    }
    std::printf("%d events out of turn in %d rounds\n", faults,
                kRounds * static_cast<int>(sizeof(cases) / sizeof(cases[0])));
}

// The requests made together on "qep_audio_mt" (with the first decode's start, in its started
// event, or in its terminal event), so that nothing comes between them: a file asked for after a
// stop waits for the stopped decode's end; another one asked for meanwhile is refused at once; a
// stop or an uninit drops the waiting file, which then ends as stopped after the old decode. A
// start refused before the running decode's started event is answered after it, or after that
// decode's end when it fails without one: the channel never reads as failed and then started.
TEST_F(DecodeOrderTest, WhileAFileWaitsForItsChannelAnotherStartIsRefusedAndAStopDropsIt)
{
    enum Step { kStop, kStart, kUninit };
    struct Case {
        const char* name;
        const char* first;             // the first decode's file
        std::vector<Step> withFirst;   // right after the first decode's start
        std::vector<Step> inStarted;   // in the first decode's started event
        std::vector<Step> inTerminal;  // in the first decode's terminal event
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"stop, start, start",
         "long4s.m4a",
         {},
         {kStop, kStart, kStart},
         {},
         {"decoderStarted", "decoderFailed 12", "decoderStopped", "decoderStarted", "frames",
          "decoderEnded"}},
        {"stop, start, stop",
         "long4s.m4a",
         {},
         {kStop, kStart, kStop},
         {},
         {"decoderStarted", "decoderStopped", "decoderStopped"}},
        {"stop, start; start in the stopped event",
         "long4s.m4a",
         {},
         {kStop, kStart},
         {kStart},
         {"decoderStarted", "decoderStopped", "decoderFailed 12", "decoderStarted", "frames",
          "decoderEnded"}},
        {"stop, start; stop in the stopped event",
         "long4s.m4a",
         {},
         {kStop, kStart},
         {kStop},
         {"decoderStarted", "decoderStopped", "decoderStopped"}},
        {"stop, start, uninit",
         "long4s.m4a",
         {},
         {kStop, kStart, kUninit},
         {},
         {"decoderStarted", "decoderStopped", "decoderStopped"}},
        {"stop; start in the stopped event",
         "long4s.m4a",
         {},
         {kStop},
         {kStart},
         {"decoderStarted", "decoderStopped", "decoderStarted", "frames", "decoderEnded"}},
        {"start, start before the started event; stop",
         "long4s.m4a",
         {kStart, kStart},
         {kStop},
         {},
         {"decoderStarted", "decoderFailed 12", "decoderFailed 12", "decoderStopped"}},
        {"start before the started event; stop, start",
         "long4s.m4a",
         {kStart},
         {kStop, kStart},
         {},
         {"decoderStarted", "decoderFailed 12", "decoderStopped", "decoderStarted", "frames",
          "decoderEnded"}},
        {"start, start before a failure without a started event",
         "missing.m4a",
         {kStart, kStart},
         {},
         {},
         {"decoderFailed 3", "decoderFailed 12", "decoderFailed 12"}},
        {"start before a failure without a started event; start in the failed event",
         "missing.m4a",
         {kStart},
         {},
         {kStart},
         {"decoderFailed 3", "decoderFailed 12", "decoderStarted", "frames", "decoderEnded"}},
    };
    const std::string next = File("next.mp3");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApiEvents::Get().Clear();
        const auto run = [&next](const std::vector<Step>& steps) {
            for (Step step : steps) {
                if (step == kStop) qep_audio_stop_decode(0);
                if (step == kStart) qep_audio_start_decode(next.c_str(), 100, 0);
                // Queued behind the callback, and so before the stopped decode's end.
                if (step == kUninit) qep_audio_uninit();
            }
        };
        std::atomic<bool> firstMade{false};
        std::atomic<bool> startedSeen{false};
        std::atomic<bool> terminalSeen{false};
        ApiEvents::Get().SetHook([&](const ApiEvent& e) {
            // On "qep_audio_mt": the first start and what comes with it run before any event of
            // that decode.
            if (e.name == "error" && !firstMade.exchange(true)) {
                qep_audio_start_decode(File(c.first).c_str(), 20, 0);
                run(c.withFirst);
            }
            if (e.name == "decoderStarted" && !startedSeen.exchange(true)) run(c.inStarted);
            if (IsDecodeTerminal(e.name) && !terminalSeen.exchange(true)) run(c.inTerminal);
        });
        qep_audio_set_ans_param(9);  // refused: an error callback on "qep_audio_mt"
        const size_t terminals =
            static_cast<size_t>(std::count_if(c.want.begin(), c.want.end(), [](const std::string& n) {
                return IsDecodeTerminal(n.substr(0, n.find(' ')));
            }));
        const bool done = ApiEvents::Get().WaitUntil(
            [&](const std::vector<ApiEvent>& events) { return DecodeTerminals(events, 0) >= terminals; });
        Barrier();
        ApiEvents::Get().SetHook(nullptr);
        if (std::count(c.inStarted.begin(), c.inStarted.end(), kUninit) > 0) {
            qep_audio_init(nullptr);
            Barrier();
        }
        ASSERT_TRUE(done);
        std::vector<std::string> names;
        for (const ApiEvent& e : ApiEvents::Get().All()) {
            if (e.name == "error") continue;
            std::string name = e.name == "decoderFrame" ? "frames" : e.name;
            if (name == "decoderFailed") name += " " + std::to_string(e.args[1]);
            if (names.empty() || name != "frames" || names.back() != "frames") names.push_back(name);
        }
        EXPECT_EQ(names, c.want);
    }
}

// An uninit that comes while a decode thread holds its first frames for the started event
// ("qep_audio_mt" busy in a callback), with a recording whose stop holds the shut-down up: the
// frames still wait for the started event or are dropped, none goes before it.
TEST_F(DecodeOrderTest, AnUninitWhileFramesWaitForTheStartedEventLetsNoneGoFirst)
{
    ToneSource();
    const std::string waiting = "decoder frames of channel 0 wait for the decoder started event";
    const std::string path = File("long4s.m4a");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        qep_audio_start_record(File("held.m4a").c_str(), 60000);
        ASSERT_TRUE(WaitEvent("recorderStarted"));
        ApiEvents::Get().Clear();
        Frames::Get().Clear();
        const size_t waitedBefore = CountLogLines(waiting);
        std::atomic<bool> held{false};
        ApiEvents::Get().SetHook([&](const ApiEvent& e) {
            if (e.name != "error" || held.exchange(true)) return;
            // The decode runs at once; the uninit is queued behind this callback, before the
            // started event the decode thread then queues.
            qep_audio_start_decode(path.c_str(), 20, 0);
            qep_audio_uninit();
            Frames::Get().WaitForFrameOr([&] { return CountLogLines(waiting) > waitedBefore; });
        });
        qep_audio_set_ans_param(9);  // refused: an error callback on "qep_audio_mt"
        ASSERT_TRUE(WaitEvent("decoderStopped"));
        ASSERT_TRUE(WaitEvent("recorderCompleted"));
        Barrier();
        ApiEvents::Get().SetHook(nullptr);
        const ChannelRuns r = RunsOf(ApiEvents::Get().All(), 0);
        for (const std::string& fault : r.faults) ADD_FAILURE() << fault;
        ASSERT_EQ(r.runs.size(), 1u);
        EXPECT_EQ(r.runs[0].terminal, "decoderStopped");
        qep_audio_init(nullptr);
        Barrier();
    }
}

}  // namespace
}  // namespace qeptest
