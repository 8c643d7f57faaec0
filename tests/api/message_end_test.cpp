// Requests around the end of a message, through the C interface over the real engine and the
// simulated device: a stop, a new file or a recording asked for while the message's last
// blocks still wait for the speaker is answered at once, each request with its one terminal
// event, and the next one starts.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/api/decoder_frames.h"
#include "tests/api/sim_engine_fixture.h"

namespace qeptest {
namespace {

class MessageEndTest : public FramesApiTest {
protected:
    void SetUp() override
    {
        FramesApiTest::SetUp();
        static int n = 0;
        dir_ = TestHome() + "/message_end_" + std::to_string(++n);
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    }
    std::string dir_;
};

// Index of the first event named `name` at or after `from`; the size of `events` when none.
size_t FindFrom(const std::vector<ApiEvent>& events, size_t from, const std::string& name)
{
    for (size_t i = from; i < events.size(); ++i)
        if (events[i].name == name) return i;
    return events.size();
}

size_t FramesBetween(const std::vector<ApiEvent>& events, size_t from, size_t to)
{
    size_t n = 0;
    for (size_t i = from; i < to && i < events.size(); ++i) n += events[i].name == "decoderFrame" ? 1 : 0;
    return n;
}

bool IsPlayerEnd(const std::string& name)
{
    return name == "playerEnded" || name == "playerStopped" || name == "playerInterrupted" ||
           name == "playerFailed";
}

// A message is played with the speaker paced by the test (manual pacing: one pull per step) up
// to a moment around its end, and a request is made there: in its last half second while the
// channel still decodes; once the channel has run out and the speaker still holds every queued
// block, a part of them or only the last one (the engine waits for the speaker to play them);
// and after its end was raised. The answer must not wait for the speaker, which the test no
// longer pulls: it is timed against a decode on another channel, whose blocks come in real time
// (10 ms each) and which a wait for an idle speaker (a second) would let run about 100 blocks
// on. The playback ends with exactly one terminal event (stopped or, for a recording,
// interrupted; ended when the request came after its end), the next file or recording starts
// and ends once, and is_playing answers as the events say.
TEST_F(MessageEndTest, AStopANewFileOrARecordingAroundAMessagesEndIsAnsweredAtOnce)
{
    ToneSource();
    const std::string message = dir_ + "/message.m4a";
    RecordMessage(message, 1200);
    const std::string clock = dir_ + "/clock.m4a";  // decoded in real time beside each playback
    RecordMessage(clock, 10000);

    enum class Moment { kLastHalfSecond, kChannelRanOut, kPartPlayed, kLastBlockLeft, kAfterTheEnd };
    enum class Ask { kStop, kNextFile, kRecording };
    const char* const kMomentNames[] = {"last half second", "channel ran out", "part of the tail played",
                                        "last block left", "after the end"};
    const char* const kAskNames[] = {"stop", "next file", "recording"};
    // A wait for an idle speaker lets the clock run about 100 blocks; an answer at once, a few.
    constexpr size_t kPromptFrames = 50;

    std::map<std::string, int> outcomes;
    std::vector<std::string> latencies;
    int overshot = 0;
    for (Moment moment : {Moment::kLastHalfSecond, Moment::kChannelRanOut, Moment::kPartPlayed,
                          Moment::kLastBlockLeft, Moment::kAfterTheEnd}) {
        for (Ask ask : {Ask::kStop, Ask::kNextFile, Ask::kRecording}) {
            const std::string name =
                std::string(kMomentNames[static_cast<int>(moment)]) + ", " + kAskNames[static_cast<int>(ask)];
            SCOPED_TRACE(name);
            bool met = false;
            for (int attempt = 0; attempt < 3 && !met; ++attempt) {
                ApiEvents::Get().Clear();
                Frames::Get().Clear();
                qep_audio_start_decode(clock.c_str(), 10, 0);
                ASSERT_TRUE(WaitEvent("decoderFrame"));
                qepsim_set_manual(1);
                qep_audio_start_play(message.c_str(), 0);
                // The speaker runs only as the test steps it.
                const auto started = [] { return !ApiEvents::Get().Named("playerStarted").empty(); };
                const auto startGuard = std::chrono::steady_clock::now() + kHangGuard;
                while (!started() && std::chrono::steady_clock::now() < startGuard) {
                    qepsim_step(QEPSIM_RENDERER, 1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                ASSERT_TRUE(started());
                const int total = ApiEvents::Get().Named("playerStarted")[0].args[0];
                VAV::CAudioDeviceProxy& proxy = Impl().DeviceProxy();
                const auto ended = [] { return !ApiEvents::Get().Named("playerEnded").empty(); };
                // One pull, then a moment for the render loop to refill what it took (a loaded machine
                // lags behind the pulls): the channel runs out with the speaker's queue still full, so
                // the end of the message waits for the speaker. That moment only paces the test.
                const auto pull = [&] {
                    qepsim_step(QEPSIM_RENDERER, 1);
                    const auto soft = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
                    while (std::chrono::steady_clock::now() < soft && Device()->QueuedRenderBlocks() < 8 &&
                           !proxy.RenderTailWatched() && !ended()) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                };
                const auto hangGuard = std::chrono::steady_clock::now() + kHangGuard;
                // Pulls into the message's last half second (its last progress).
                const auto lastProgressCame = [&] {
                    for (const ApiEvent& e : ApiEvents::Get().Named("playerProgress"))
                        if (e.args[0] >= total - 600) return true;
                    return false;
                };
                while (!lastProgressCame() && std::chrono::steady_clock::now() < hangGuard) pull();
                ASSERT_TRUE(lastProgressCame());
                if (moment != Moment::kLastHalfSecond) {
                    // Then until the channel has run out and the engine waits for the speaker to play
                    // what it holds (or, after the end, until that end came).
                    const auto reached = [&] {
                        return moment == Moment::kAfterTheEnd ? ended() : proxy.RenderTailWatched();
                    };
                    while (!reached() && !ended() && std::chrono::steady_clock::now() < hangGuard) pull();
                    if (!reached() && ended()) {
                        // Went past the end before it was seen (a machine far behind the pulls):
                        // this playback ended by itself, and the case is played again.
                        qepsim_set_manual(0);
                        qep_audio_stop_decode(0);
                        ASSERT_TRUE(ApiEvents::Get().WaitUntil([](const std::vector<ApiEvent>& all) {
                            return FindFrom(all, 0, "decoderStopped") < all.size() ||
                                   FindFrom(all, 0, "decoderEnded") < all.size();
                        }));
                        Barrier();
                        ++overshot;
                        continue;
                    }
                    ASSERT_TRUE(reached());
                    const int queued = Device()->QueuedRenderBlocks();
                    const int pulls = moment == Moment::kPartPlayed      ? std::min(2, queued - 1)
                                      : moment == Moment::kLastBlockLeft ? queued - 1
                                                                         : 0;
                    for (int i = 0; i < pulls; ++i) qepsim_step(QEPSIM_RENDERER, 1);
                    if (moment != Moment::kAfterTheEnd) {
                        ASSERT_TRUE(proxy.RenderTailWatched()) << "the message's end was not met";
                    }
                }
                met = true;
            }
            ASSERT_TRUE(met) << "the moment was passed three times";
            const bool playing = moment != Moment::kAfterTheEnd;
            EXPECT_EQ(qep_audio_is_playing(), playing);

            const std::string next = dir_ + "/next.m4a";
            const std::string recording = dir_ + "/recording.m4a";
            const size_t asked = ApiEvents::Get().All().size();
            const auto askedAt = std::chrono::steady_clock::now();
            switch (ask) {
                case Ask::kStop: qep_audio_stop_play(); break;
                case Ask::kNextFile: qep_audio_start_play(message.c_str(), 0); break;
                case Ask::kRecording: qep_audio_start_record(recording.c_str(), 60000); break;
            }
            std::vector<ApiEvent> events;
            if (playing) {
                // The playback's end, with the speaker still not pulled.
                ASSERT_TRUE(ApiEvents::Get().WaitUntil([&](const std::vector<ApiEvent>& all) {
                    for (size_t i = asked; i < all.size(); ++i)
                        if (IsPlayerEnd(all[i].name)) return true;
                    return false;
                }));
                const double ms =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - askedAt)
                        .count();
                events = ApiEvents::Get().All();
                size_t end = asked;
                while (end < events.size() && !IsPlayerEnd(events[end].name)) ++end;
                const size_t frames = FramesBetween(events, asked, end);
                EXPECT_LT(frames, kPromptFrames) << "the answer waited for the speaker";
                char figure[160];
                std::snprintf(figure, sizeof(figure), "%s: %s after %.1f ms (%zu clock blocks)", name.c_str(),
                              events[end].name.c_str(), ms, frames);
                latencies.push_back(figure);
                // Ended only when the speaker was given up on first, a second without a pull.
                const std::string expected = ask == Ask::kRecording ? "playerInterrupted" : "playerStopped";
                EXPECT_TRUE(events[end].name == expected || events[end].name == "playerEnded")
                    << events[end].name;
                if (ask == Ask::kStop) {
                    EXPECT_FALSE(qep_audio_is_playing());
                }
            }
            qepsim_set_manual(0);
            qepsim_set_pacing(8.0);
            // The next request runs and ends once.
            if (ask == Ask::kNextFile) {
                ASSERT_TRUE(ApiEvents::Get().WaitUntil([&](const std::vector<ApiEvent>& all) {
                    return FindFrom(all, asked, "playerStarted") < all.size();
                }));
                EXPECT_TRUE(qep_audio_is_playing());
                qep_audio_stop_play();
            } else if (ask == Ask::kRecording) {
                ASSERT_TRUE(WaitEvent("recorderStarted"));
                EXPECT_TRUE(qep_audio_is_recording());
                EXPECT_FALSE(qep_audio_is_playing());
                qep_audio_cancel_record();
                ASSERT_TRUE(WaitEvent("recorderCancelled"));
            }
            const size_t files = ask == Ask::kNextFile ? 2 : 1;
            ASSERT_TRUE(ApiEvents::Get().WaitUntil([&](const std::vector<ApiEvent>& all) {
                size_t ends = 0;
                for (const ApiEvent& e : all) ends += IsPlayerEnd(e.name) ? 1 : 0;
                return ends >= files;
            }));
            qep_audio_stop_decode(0);
            ASSERT_TRUE(ApiEvents::Get().WaitUntil([](const std::vector<ApiEvent>& all) {
                return FindFrom(all, 0, "decoderStopped") < all.size() ||
                       FindFrom(all, 0, "decoderEnded") < all.size();
            }));
            Barrier();
            EXPECT_FALSE(qep_audio_is_playing());
            EXPECT_FALSE(qep_audio_is_recording());
            events = ApiEvents::Get().All();
            std::string seen;
            for (const ApiEvent& e : events)
                if (e.name != "playerProgress" && e.name != "decoderFrame" && e.name != "recorderProgress")
                    seen += " " + e.name;
            EXPECT_EQ(PlayerOrderFault(events, files), "") << seen;
            size_t recorderEnds = 0, decoderEnds = 0, errors = 0;
            for (const ApiEvent& e : events) {
                recorderEnds += e.name == "recorderCompleted" || e.name == "recorderCancelled" ||
                                e.name == "recorderFailed";
                decoderEnds +=
                    e.name == "decoderEnded" || e.name == "decoderStopped" || e.name == "decoderFailed";
                errors += e.name == "error";
            }
            EXPECT_EQ(recorderEnds, ask == Ask::kRecording ? 1u : 0u) << seen;
            EXPECT_EQ(ApiEvents::Get().Named("recorderStarted").size(), recorderEnds) << seen;
            EXPECT_EQ(decoderEnds, 1u) << seen;
            EXPECT_EQ(errors, 0u) << seen;
            ++outcomes[name + ":" + seen];
        }
    }
    for (const auto& o : outcomes) std::printf("%dx %s\n", o.second, o.first.c_str());
    for (const auto& l : latencies) std::printf("%s\n", l.c_str());
    if (overshot > 0) std::printf("%d playbacks went past the moment and were played again\n", overshot);
}

}  // namespace
}  // namespace qeptest
