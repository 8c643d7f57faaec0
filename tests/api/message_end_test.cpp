// Requests around the end of a message, through the C interface over the real engine and the
// simulated device: a stop, a new file or a recording asked for while the message's last
// blocks still wait for the speaker is answered at once, each request with its one terminal
// event, and the next one starts. The test pulls the speaker, each pull made once the engine is
// ahead of it and none after the message's end was found before the moment: every moment is met
// by the first playback, however slow the machine.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ohaudio/native_audiostream_base.h"
#include "tests/api/decoder_frames.h"
#include "tests/api/sim_engine_fixture.h"
#include "tests/support/hold_gate.h"
#include "tests/support/speaker_tap.h"

namespace qeptest {
namespace {

// Moments around a message's end: in its last half second while the channel still decodes;
// with the engine deciding its end, the channel's run just over; once the channel has run out
// and the speaker still holds every queued block, a part of them or only the last one (the
// engine waits for the speaker to play them); after its end was raised.
enum class Moment {
    kLastHalfSecond,
    kEndBeingDecided,
    kChannelRanOut,
    kPartPlayed,
    kLastBlockLeft,
    kAfterTheEnd
};
const char* const kMomentNames[] = {"last half second",        "end being decided", "channel ran out",
                                    "part of the tail played", "last block left",   "after the end"};

// The speaker's output from `first` to `end`, less the runs of silence in it: the test's tone
// crosses zero in a sample or two, so a longer run of zeros is not the message's (a pull that
// found nothing queued, or a tick the read-ahead was late for, would leave one; the test's pacing
// leaves none).
long MessageFrames(const std::vector<int16_t>& left, long first, long end, int rate)
{
    const long longestZeroRun = std::max(rate / 250, 2);  // 4 ms
    long frames = end - first;
    long zeros = 0;
    for (long i = first; i < end; ++i) {
        if (left[static_cast<size_t>(i)] == 0) {
            ++zeros;
            continue;
        }
        if (zeros >= longestZeroRun) frames -= zeros;
        zeros = 0;
    }
    if (zeros >= longestZeroRun) frames -= zeros;
    return frames;
}

// A message in the speaker's output: its first and last samples that are not zero (-1 when none
// is), and its frames from the one to the other (MessageFrames).
struct HeardMessage {
    long first = -1;
    long last = -1;
    long frames = 0;
};

HeardMessage MessageIn(const std::vector<int16_t>& left, int rate)
{
    HeardMessage m;
    for (size_t i = 0; i < left.size(); ++i) {
        if (left[i] == 0) continue;
        if (m.first < 0) m.first = static_cast<long>(i);
        m.last = static_cast<long>(i);
    }
    if (m.first >= 0) m.frames = MessageFrames(left, m.first, m.last + 1, rate);
    return m;
}

// The play channel's blocks on their way to the device, seen on the render loop's thread in the
// tick that hands each on. Once the message has begun, a block of silence is the tick that found
// the stream's end when the file has been read and every packet taken (that tick delivers the
// end, then hands on silence); otherwise it is a gap that a late read-ahead left in the message.
// Wired in between the channel and the device as the engine is made (EngineMadeHook).
class PlayBlockTap {
public:
    void Insert(VAV::CAudioToolBoxImpl& engine)
    {
        channel_ = &engine.PlayChannel();
        device_ = engine.DeviceProxy().GetSink(VAV::CAudioDeviceProxy::kInRender);
        VAV::SinkRecord record = device_;
        record.data = VAV::DataDelegate::Bind(this, &PlayBlockTap::OnData);
        channel_->SetSink(VAV::CDecodeChannel::kOutPcm, record);
    }
    // A new playback: none of its blocks seen yet.
    void Reset()
    {
        std::lock_guard<std::mutex> lock(m_);
        began_ = false;
        endFound_ = false;
        gaps_ = 0;
    }
    bool EndFound()
    {
        std::lock_guard<std::mutex> lock(m_);
        return endFound_;
    }
    int Gaps()
    {
        std::lock_guard<std::mutex> lock(m_);
        return gaps_;
    }

private:
    int OnData(VAV::IDataBuffer* frame, intptr_t arg)
    {
        if (frame != nullptr) {
            const uint8_t* bytes = frame->plane[0];
            const int length = bytes != nullptr ? frame->planeLength[0] : 0;
            const bool silent = std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; });
            std::lock_guard<std::mutex> lock(m_);
            if (!silent) {
                began_ = true;
            } else if (began_ && !endFound_) {
                VAV::CAudioDemuxer& demuxer = channel_->Demuxer();
                if (!demuxer.IsOpen() && demuxer.QueuedCount() == 0) {
                    endFound_ = true;
                } else {
                    ++gaps_;
                }
            }
        }
        return device_.data(frame, arg);
    }

    VAV::CDecodeChannel* channel_ = nullptr;
    VAV::SinkRecord device_;
    std::mutex m_;
    bool began_ = false;
    bool endFound_ = false;
    int gaps_ = 0;
};

class MessageEndTest : public FramesApiTest {
protected:
    void SetUp() override
    {
        EngineMadeHook() = [this](VAV::CAudioToolBoxImpl& engine) { blocks_.Insert(engine); };
        FramesApiTest::SetUp();
        static int n = 0;
        dir_ = TestHome() + "/message_end_" + std::to_string(++n);
        // A test home used before may hold it already.
        ASSERT_TRUE(mkdir(dir_.c_str(), 0700) == 0 || errno == EEXIST) << dir_;
        Impl().beforePlayRunEnd = VAV::Delegate<>::Bind(&hold_, &HoldGate::Hold);
        // The device's clock moves only when a test moves it: the second without a pull after
        // which the engine gives up on a speaker never passes, however long the test holds the
        // speaker. An answer that waited for the speaker would never come, on any machine.
        Device()->SetClock(&HeldClock);
    }
    void TearDown() override
    {
        tap_ = nullptr;
        hold_.Release();
        FramesApiTest::TearDown();
    }

    static std::atomic<int64_t>& HeldClockMs()
    {
        static std::atomic<int64_t> ms{1000000};
        return ms;
    }
    static int64_t HeldClock() { return HeldClockMs().load(); }

    static bool PlayerEndIn(const std::vector<ApiEvent>& events)
    {
        for (const ApiEvent& e : events)
            if (e.name == "playerEnded" || e.name == "playerStopped" || e.name == "playerInterrupted" ||
                e.name == "playerFailed")
                return true;
        return false;
    }
    static bool PlaybackOver() { return PlayerEndSince(0); }

    // More pulls than a message of `totalMs` takes to play out: a playback that has not come to
    // the moment after them is stuck.
    static int PullBound(int totalMs) { return totalMs / 10 + 100; }

    // How long `message` sounds played to its end, in the speaker's frames (MessageIn); 0 when
    // it did not play. The speaker is pulled 10 ms at a time with the engine ahead of it
    // (PlayOutWithEngineAhead): the message reaches it without a gap, and one playback measures it.
    long SoundedFrames(const std::string& message)
    {
        SpeakerTap speaker;
        speaker.Install();
        ApiEvents::Get().Clear();
        blocks_.Reset();
        qepsim_set_chunk_ms(QEPSIM_RENDERER, 10);
        qepsim_set_manual(1);
        qep_audio_start_play(message.c_str(), 0);
        if (ApiEvents::Get().WaitFor("playerStarted"))
            PlayOutWithEngineAhead(Impl(), 0, PullBound(ApiEvents::Get().Named("playerStarted")[0].args[0]));
        const bool played = !ApiEvents::Get().Named("playerEnded").empty();
        qepsim_set_manual(0);
        Barrier();
        SpeakerTap::Remove();
        std::string events;
        for (const ApiEvent& e : ApiEvents::Get().All()) {
            events += " " + e.name;
            for (int32_t a : e.args) events += "/" + std::to_string(a);
        }
        // What the speaker had heard, and whether the engine still waited for it.
        events += " | heard " +
                  std::to_string(MessageIn(speaker.Take(0, speaker.Size()), speaker.Rate()).frames) + " of " +
                  std::to_string(speaker.Size()) + " frames, tail watched " +
                  std::to_string(Impl().DeviceProxy().RenderTailWatched());
        ApiEvents::Get().Clear();
        EXPECT_TRUE(played) << "the message did not play to its end (events:" << events << ")";
        EXPECT_EQ(blocks_.Gaps(), 0) << "the read-ahead left a gap in the message";
        if (!played) return 0;
        const HeardMessage heard = MessageIn(speaker.Take(0, speaker.Size()), speaker.Rate());
        EXPECT_EQ(heard.frames, heard.last - heard.first + 1) << "a gap in the message";
        return heard.frames;
    }

    // Plays `message` with the speaker paced by the test (manual pacing, the engine ahead of each
    // pull: PullWithEngineAhead) up to `moment`; false, with the failure added, when it was not
    // reached. The channel's end is seen in the tick that found it: no pull follows before the
    // moment (after the end, only the pulls that take the message's last blocks), so the
    // speaker's queue still holds the message's last blocks, the cushion less the pull that woke
    // that tick, however long the engine takes to decide the end. At kEndBeingDecided the engine
    // is held there until hold_ is released.
    bool PlayTo(const std::string& message, Moment moment)
    {
        qepsim_set_manual(1);
        if (moment == Moment::kEndBeingDecided) hold_.Arm();
        blocks_.Reset();
        qep_audio_start_play(message.c_str(), 0);
        if (!ApiEvents::Get().WaitFor("playerStarted")) {
            ADD_FAILURE() << "the playback did not start";
            return false;
        }
        const int total = ApiEvents::Get().Named("playerStarted")[0].args[0];
        const int bound = PullBound(total);
        VAV::CAudioDeviceProxy& proxy = Impl().DeviceProxy();
        // Pulls into the message's last half second (its last progress).
        const auto lastProgressCame = [&] {
            for (const ApiEvent& e : ApiEvents::Get().Named("playerProgress"))
                if (e.args[0] >= total - 600) return true;
            return false;
        };
        // Each progress the pull's ticks reported has reached the test (Barrier) before the next
        // pull, so that the last half second is not pulled past while its report is on its way.
        int pulls = 0;
        while (!lastProgressCame()) {
            if (++pulls > bound || !PullWithEngineAhead(Impl()) || PlaybackOver() || blocks_.EndFound()) {
                ADD_FAILURE() << "the message's last half second was not reached";
                return false;
            }
            Barrier();
        }
        if (moment == Moment::kLastHalfSecond) return true;
        // Then until the tick that found the channel's end.
        while (!blocks_.EndFound()) {
            if (++pulls > bound || !PullWithEngineAhead(Impl()) || PlaybackOver()) {
                ADD_FAILURE() << "the channel's end was not found";
                return false;
            }
        }
        EXPECT_EQ(blocks_.Gaps(), 0) << "the read-ahead left a gap in the message";
        // The engine decides the end, or waits for the speaker to play what it holds.
        const bool reached = WaitUntil(
            [&] { return moment == Moment::kEndBeingDecided ? hold_.Holding() : proxy.RenderTailWatched(); });
        if (!reached) {
            ADD_FAILURE() << "the moment was not reached";
            return false;
        }
        if (moment == Moment::kEndBeingDecided) return true;
        const int queued = Device()->QueuedRenderBlocks();
        if (moment == Moment::kAfterTheEnd) {
            // The speaker takes every block queued for it, the message's last ones among them,
            // and the engine ends the playback.
            for (int i = 0; i < queued; ++i) qepsim_step(QEPSIM_RENDERER, 1);
            if (!ApiEvents::Get().WaitUntil(&PlayerEndIn)) {
                ADD_FAILURE() << "the playback did not end";
                return false;
            }
            return true;
        }
        // The message's blocks among them, counted from the speaker's output where the test taps
        // it: the render loop queued blocks of silence after it.
        int left = queued;
        if (tap_ != nullptr && sounded_ > 0) {
            const std::vector<int16_t> out = tap_->Take(0, tap_->Size());
            const int rate = tap_->Rate();
            const HeardMessage heard = MessageIn(out, rate);
            const long block = std::max(rate / 100, 1);
            if (heard.first >= 0) {
                const long rest =
                    sounded_ - MessageFrames(out, heard.first, static_cast<long>(out.size()), rate);
                left =
                    static_cast<int>(std::min<long>(std::max<long>((rest + block - 1) / block, 1), queued));
            }
        }
        const int tailPulls = moment == Moment::kPartPlayed      ? std::min(2, left - 1)
                              : moment == Moment::kLastBlockLeft ? left - 1
                                                                 : 0;
        for (int i = 0; i < tailPulls; ++i) qepsim_step(QEPSIM_RENDERER, 1);
        tailLeft_ = left - tailPulls;
        if (!proxy.RenderTailWatched()) {
            ADD_FAILURE() << "the message's end was not met";
            return false;
        }
        return true;
    }

    std::string dir_;
    // Holds "main_work_thread" where the play channel's run has ended and the engine is about to
    // decide the playback's end, while armed: a request then lands in that window.
    HoldGate hold_;
    PlayBlockTap blocks_;        // wired in as the engine is made; outlives it
    int tailLeft_ = 0;           // blocks of the message queued for the speaker at a moment in the tail
    SpeakerTap* tap_ = nullptr;  // the speaker's output, where the test taps it
    long sounded_ = 0;           // the message's frames played to its end (SoundedFrames)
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

// A message is played with the speaker paced by the test up to each moment around its end
// (Moment), and a request is made there; at "end being decided" the engine is held where the
// channel's run has ended until the request has been answered. The answer must not wait for the
// speaker, which the test no longer pulls and which the engine never gives up on here (the
// device's clock stands still): an answer that waited for it would never come. A decode runs on
// another channel beside each playback, its blocks between the request and the answer printed.
// The playback ends with exactly one terminal event (ended when the speaker had taken the
// message's last sample, counted from its output; otherwise stopped or, for a recording,
// interrupted), the next file or recording starts and ends once, and is_playing answers as the
// events say.
TEST_F(MessageEndTest, AStopANewFileOrARecordingAroundAMessagesEndIsAnsweredAtOnce)
{
    ToneSource();
    const std::string message = dir_ + "/message.m4a";
    RecordMessage(message, 1200);
    const std::string clock = dir_ + "/clock.m4a";  // decoded beside each playback
    RecordMessage(clock, 10000);
    const long sounded = SoundedFrames(message);
    ASSERT_GT(sounded, 0) << "nothing of the message was heard";

    enum class Ask { kStop, kNextFile, kRecording };
    const char* const kAskNames[] = {"stop", "next file", "recording"};

    std::map<std::string, int> outcomes;
    std::vector<std::string> latencies;
    for (Moment moment : {Moment::kLastHalfSecond, Moment::kEndBeingDecided, Moment::kChannelRanOut,
                          Moment::kPartPlayed, Moment::kLastBlockLeft, Moment::kAfterTheEnd}) {
        for (Ask ask : {Ask::kStop, Ask::kNextFile, Ask::kRecording}) {
            const std::string name =
                std::string(kMomentNames[static_cast<int>(moment)]) + ", " + kAskNames[static_cast<int>(ask)];
            SCOPED_TRACE(name);
            SpeakerTap speaker;
            tap_ = &speaker;
            sounded_ = sounded;
            speaker.Install();
            ApiEvents::Get().Clear();
            Frames::Get().Clear();
            speaker.Clear();
            qep_audio_start_decode(clock.c_str(), 10, 0);
            ASSERT_TRUE(WaitEvent("decoderFrame"));
            ASSERT_TRUE(PlayTo(message, moment));
            const bool playing = moment != Moment::kAfterTheEnd;
            EXPECT_EQ(qep_audio_is_playing(), playing);

            // Whether the speaker, held since, has taken the message's last sample.
            const bool heardAll =
                MessageIn(speaker.Take(0, speaker.Size()), speaker.Rate()).frames >= sounded;
            const std::string next = dir_ + "/next.m4a";
            const std::string recording = dir_ + "/recording.m4a";
            const size_t asked = ApiEvents::Get().All().size();
            const auto askedAt = std::chrono::steady_clock::now();
            switch (ask) {
                case Ask::kStop: qep_audio_stop_play(); break;
                case Ask::kNextFile: qep_audio_start_play(message.c_str(), 0); break;
                case Ask::kRecording: qep_audio_start_record(recording.c_str(), 60000); break;
            }
            if (moment == Moment::kEndBeingDecided) {
                // The request has been made (and answered) while the engine decides the end.
                Barrier();
                hold_.Release();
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
                char figure[160];
                std::snprintf(figure, sizeof(figure), "%s: %s after %.1f ms (%zu clock blocks)", name.c_str(),
                              events[end].name.c_str(), ms, frames);
                latencies.push_back(figure);
                // Ended when the speaker had taken the message's last sample, whether or not the
                // engine had decided the end; stopped (interrupted) otherwise.
                const std::string expected = heardAll                 ? "playerEnded"
                                             : ask == Ask::kRecording ? "playerInterrupted"
                                                                      : "playerStopped";
                EXPECT_EQ(events[end].name, expected);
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
}

// A message was heard to its end once the speaker has taken its last sample: a stop, the next
// file or a recording asked for then is answered with player ended, also before the engine has
// taken the speaker's report of it (the engine's task thread is held by the test from before
// the last pull to after the request, so the report waits behind it), whatever the speaker's
// pull size: the pull that takes the last sample is made to end with it, the blocks of silence
// after the message left for the next (the engine decides the end once the render loop has queued
// the first of them). A pull that ends one block short of it leaves the message
// unheard to its end: a stop then gives player stopped. What the speaker takes is counted from
// its output, against the message as it sounds when played to its end. Each request then runs
// and ends once.
TEST_F(MessageEndTest, ARequestAfterTheSpeakerTookTheLastSampleIsAnsweredAsTheEnd)
{
    ToneSource();
    const std::string message = dir_ + "/message.m4a";
    RecordMessage(message, 1200);
    const long sounded = SoundedFrames(message);
    ASSERT_GT(sounded, 0) << "nothing of the message was heard";
    enum class Ask { kStop, kNextFile, kRecording };
    struct Case {
        int pullMs;
        Ask ask;
        bool lastSampleTaken;
        const char* end;
    };
    std::vector<Case> cases;
    for (int pullMs : {10, 20, 40}) {
        cases.push_back({pullMs, Ask::kStop, true, "playerEnded"});
        cases.push_back({pullMs, Ask::kNextFile, true, "playerEnded"});
        cases.push_back({pullMs, Ask::kRecording, true, "playerEnded"});
        cases.push_back({pullMs, Ask::kStop, false, "playerStopped"});
    }
    const char* const kAskNames[] = {"stop", "next file", "recording"};
    std::vector<std::string> outcomes;
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.pullMs) + " ms pulls, " +
                                 kAskNames[static_cast<int>(c.ask)] +
                                 (c.lastSampleTaken ? " after the last sample" : " one block short of it");
        SCOPED_TRACE(name);
        // Up to the last pull the speaker asks for 10 ms, a block, at a time: its output is counted
        // in whole blocks.
        qepsim_set_chunk_ms(QEPSIM_RENDERER, 10);
        SpeakerTap speaker;
        speaker.Install();
        ApiEvents::Get().Clear();
        speaker.Clear();
        ASSERT_TRUE(PlayTo(message, Moment::kEndBeingDecided));
        // The engine takes the channel's end only once the render tick that found it has
        // queued the silence after the message: a tick holds the engine context's lock
        // throughout, which a lookup of a service waits for.
        (void)Impl().Context().FindService("");
        hold_.Release();
        // No pull since the tick that found the end: the engine waits for the speaker to take
        // the message's last blocks, all of them queued.
        ASSERT_TRUE(WaitUntil([&] { return Impl().DeviceProxy().RenderTailWatched(); }));
        const std::vector<int16_t> left = speaker.Take(0, speaker.Size());
        const int rate = speaker.Rate();
        const HeardMessage heard = MessageIn(left, rate);
        const long block = rate / 100;
        ASSERT_GT(block, 0);
        ASSERT_GE(heard.first, 0) << "the speaker has heard nothing of the message";
        // The message's last sample in the speaker's output, and the end of the block that holds
        // it: all that is left of the message is queued, and the speaker takes it without a gap.
        const long size = static_cast<long>(left.size());
        const long last = size + sounded - MessageFrames(left, heard.first, size, rate) - 1;
        const long blockEnd = (last / block + 1) * block;
        // Pulled a block at a time up to where one pull of the size asked for ends with the last
        // sample, or one block short of it: the queue holds that much of the message (the
        // cushion less one block; no pull took any of it since the end was found).
        const long lastPull = c.pullMs / 10 * block + (c.lastSampleTaken ? 0 : block);
        ASSERT_GE(blockEnd - size, lastPull) << Device()->QueuedRenderBlocks() << " blocks queued";
        while (blockEnd - static_cast<long>(speaker.Size()) > lastPull) {
            ASSERT_EQ(qepsim_step(QEPSIM_RENDERER, 1), 1);
        }
        ASSERT_TRUE(Impl().DeviceProxy().RenderTailWatched());
        {
            // The engine's task thread held: the speaker's report of the end waits behind it.
            HoldGate::Guard release{hold_};
            hold_.Arm();
            ASSERT_EQ(Impl().TaskThread().PostTask(VAV::Delegate<>::Bind(&hold_, &HoldGate::Hold)), 0);
            ASSERT_TRUE(WaitUntil([&] { return hold_.Holding(); }));
            qepsim_set_chunk_ms(QEPSIM_RENDERER, c.pullMs);
            ASSERT_EQ(qepsim_step(QEPSIM_RENDERER, 1), 1);
            qepsim_set_chunk_ms(QEPSIM_RENDERER, 10);
            const long heard = static_cast<long>(speaker.Size());
            ASSERT_EQ(heard, c.lastSampleTaken ? blockEnd : blockEnd - block);
            ASSERT_EQ(heard > last, c.lastSampleTaken);
            if (c.lastSampleTaken) {
                // All of the message, and nothing of it after its last sample.
                const HeardMessage all = MessageIn(speaker.Take(0, static_cast<size_t>(heard)), rate);
                EXPECT_LT(std::abs(all.frames - sounded), block);
                EXPECT_EQ(all.last / block, last / block);
            }
            switch (c.ask) {
                case Ask::kStop: qep_audio_stop_play(); break;
                case Ask::kNextFile: qep_audio_start_play(message.c_str(), 0); break;
                case Ask::kRecording: qep_audio_start_record((dir_ + "/recording.m4a").c_str(), 60000); break;
            }
            Barrier();  // the request has been made while the report waits
        }
        ASSERT_TRUE(ApiEvents::Get().WaitUntil([](const std::vector<ApiEvent>& all) {
            for (const ApiEvent& e : all)
                if (IsPlayerEnd(e.name)) return true;
            return false;
        }));
        std::vector<ApiEvent> events = ApiEvents::Get().All();
        size_t end = 0;
        while (end < events.size() && !IsPlayerEnd(events[end].name)) ++end;
        EXPECT_EQ(events[end].name, c.end);
        outcomes.push_back(name + ": " + events[end].name);
        qepsim_set_manual(0);
        qepsim_set_pacing(8.0);
        if (c.ask == Ask::kNextFile) {
            ASSERT_TRUE(WaitEvent("playerStarted", 2));
            qep_audio_stop_play();
        } else if (c.ask == Ask::kRecording) {
            ASSERT_TRUE(WaitEvent("recorderStarted"));
            qep_audio_cancel_record();
            ASSERT_TRUE(WaitEvent("recorderCancelled"));
        }
        const size_t files = c.ask == Ask::kNextFile ? 2 : 1;
        ASSERT_TRUE(ApiEvents::Get().WaitUntil([&](const std::vector<ApiEvent>& all) {
            size_t ends = 0;
            for (const ApiEvent& e : all) ends += IsPlayerEnd(e.name) ? 1 : 0;
            return ends >= files;
        }));
        Barrier();
        SpeakerTap::Remove();
        EXPECT_FALSE(qep_audio_is_playing());
        EXPECT_FALSE(qep_audio_is_recording());
        events = ApiEvents::Get().All();
        std::string seen;
        for (const ApiEvent& e : events)
            if (e.name != "playerProgress" && e.name != "recorderProgress") seen += " " + e.name;
        EXPECT_EQ(PlayerOrderFault(events, files), "") << seen;
        EXPECT_TRUE(ApiEvents::Get().Named("error").empty()) << seen;
    }
    for (const std::string& o : outcomes) std::printf("%s\n", o.c_str());
}

// The system pauses the speaker at moments around a message's end and resumes it after a
// while (ten seconds of the device's clock, far more than the second the engine waits for an
// idle speaker): the message waits, as it waits anywhere else, and the blocks still queued for
// the speaker are heard after the resume, to the message's end. A stop while the system holds
// it ends it at once.
TEST_F(MessageEndTest, ASystemPauseAroundAMessagesEndHoldsItsLastBlocksUntilTheResume)
{
    ToneSource();
    const std::string message = dir_ + "/message.m4a";
    RecordMessage(message, 1200);
    const long sounded = SoundedFrames(message);
    ASSERT_GT(sounded, 0) << "nothing of the message was heard";
    const auto endIn = [](const std::vector<ApiEvent>& events) {
        for (const ApiEvent& e : events)
            if (IsPlayerEnd(e.name)) return e.name;
        return std::string();
    };
    const auto playerEnd = [&] { return endIn(ApiEvents::Get().All()); };
    const auto ended = [&](const std::vector<ApiEvent>& all) { return !endIn(all).empty(); };
    enum class Ask { kResume, kStop };
    for (Moment moment : {Moment::kLastHalfSecond, Moment::kChannelRanOut, Moment::kPartPlayed}) {
        for (Ask ask : {Ask::kResume, Ask::kStop}) {
            const std::string name = std::string(kMomentNames[static_cast<int>(moment)]) +
                                     (ask == Ask::kResume ? ", resumed" : ", stopped while paused");
            SCOPED_TRACE(name);
            SpeakerTap speaker;
            tap_ = &speaker;
            sounded_ = sounded;
            speaker.Install();
            ApiEvents::Get().Clear();
            speaker.Clear();
            ASSERT_TRUE(PlayTo(message, moment));
            ASSERT_EQ(qepsim_inject_interrupt(QEPSIM_RENDERER, 0, 2), 1) << "no speaker to pause";
            ASSERT_TRUE(WaitUntil([&] { return Device()->WorkingStatus() == VAV::kWorkingPausedBySystem; }))
                << "working status " << Device()->WorkingStatus();
            // An end the engine had decided before the pause took hold would come through first:
            // a few turns of the device's own loop, then the queued events. None may: the speaker
            // holds the message's last blocks, and was not pulled since the moment.
            ASSERT_TRUE(WaitUntil([&] { return Device()->DummyRenderRunning(); }));
            const uint32_t at = Device()->RenderLoopCount();
            ASSERT_TRUE(WaitUntil([&] { return Device()->RenderLoopCount() - at >= 10; }));
            Barrier();
            ASSERT_EQ(playerEnd(), "") << "before the pause took hold";
            const bool tail = moment != Moment::kLastHalfSecond;
            // Ten seconds of the device's clock while the system holds the speaker, and more than
            // a second of the device's own loop, the engine's wait for the speaker looking on.
            HeldClockMs() += 10000;
            ASSERT_TRUE(WaitUntil([&] { return Device()->DummyRenderRunning(); }));
            const uint32_t loops = Device()->RenderLoopCount();
            ASSERT_TRUE(WaitUntil([&] { return Device()->RenderLoopCount() - loops >= 150; }));
            EXPECT_EQ(playerEnd(), "") << "while the system held the speaker";
            if (tail) {
                EXPECT_TRUE(Impl().DeviceProxy().RenderTailWatched());
            }
            EXPECT_TRUE(qep_audio_is_playing());

            const size_t heardBefore = speaker.Size();
            if (ask == Ask::kStop) {
                qep_audio_stop_play();
                ASSERT_TRUE(ApiEvents::Get().WaitUntil(ended));
                qepsim_inject_interrupt(QEPSIM_RENDERER, 0, 1);
            } else {
                // The speaker pulls by itself from its resume on: a resumed speaker not pulling
                // would leave the device's own loop to take the blocks.
                qepsim_set_manual(0);
                qepsim_set_pacing(8.0);
                qepsim_inject_interrupt(QEPSIM_RENDERER, 0, 1);
                ASSERT_TRUE(ApiEvents::Get().WaitUntil(ended));
            }
            qepsim_set_manual(0);
            Barrier();
            SpeakerTap::Remove();
            const std::vector<ApiEvent> events = ApiEvents::Get().All();
            std::string seen;
            for (const ApiEvent& e : events)
                if (e.name != "playerProgress") seen += " " + e.name;
            EXPECT_EQ(PlayerOrderFault(events, 1), "") << seen;
            EXPECT_EQ(playerEnd(), ask == Ask::kStop ? "playerStopped" : "playerEnded") << seen;
            EXPECT_FALSE(qep_audio_is_playing());
            if (ask == Ask::kStop || !tail) continue;
            // The message's blocks the speaker held at the pause were heard after the resume: none
            // of the message was lost, and its last sample came after the resume.
            const int rate = std::max(speaker.Rate(), 1);
            const HeardMessage heard = MessageIn(speaker.Take(0, speaker.Size()), rate);
            std::printf(
                "%s: %d blocks queued at the pause, %ld ms of the message heard after the resume (of %ld "
                "ms)\n",
                name.c_str(), tailLeft_,
                (heard.last + 1 - std::min(heard.last + 1, static_cast<long>(heardBefore))) * 1000 / rate,
                sounded * 1000 / rate);
            EXPECT_GT(heard.frames, sounded - std::max(rate / 100, 1));  // no block lost
            EXPECT_GE(heard.last, static_cast<long>(heardBefore));
        }
    }
}
}  // namespace
}  // namespace qeptest
