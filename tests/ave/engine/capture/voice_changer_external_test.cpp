// Voice-changer worker: ordered delivery, work-queue admission, pass-through, input-queue
// reset and performance events. A fake processor stands in for the voice changer.
#include "ave/engine/capture/dormant/voice_changer_external.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

using namespace qeptest;
using VAV::VoiceChangerExternal;

namespace {

struct Fake {
    std::vector<int64_t> delivered;
    std::vector<int16_t> firstSamples;
    std::vector<int> events;
    int processed = 0;

    int Process(int16_t* pcm, int bytes, int /*rate*/, int /*channels*/)
    {
        for (int i = 0; i < bytes / 2; ++i) pcm[i] = static_cast<int16_t>(-pcm[i]);
        ++processed;
        return 0;
    }
    int Event(int /*zero*/, int event)
    {
        events.push_back(event);
        return 0;
    }
    int Output(const uint8_t* payload, int /*bytes*/, int64_t timestamp, int /*rate*/, int /*channels*/)
    {
        delivered.push_back(timestamp);
        // The payload is read as 16-bit samples during the callback and only the first value is
        // kept. That is enough because the helpers fill a frame with one constant.
        firstSamples.push_back(reinterpret_cast<const int16_t*>(payload)[0]);
        return 0;
    }
};

// The delegates hold the plain address of the Fake, so it has to outlive the worker. The tests
// therefore declare the Fake first, and the worker is destroyed before it.
void BindAll(VoiceChangerExternal& w, Fake& f)
{
    w.SetProcessDelegate(VoiceChangerExternal::ProcessDelegate::Bind(&f, &Fake::Process));
    w.SetEventDelegate(VoiceChangerExternal::EventDelegate::Bind(&f, &Fake::Event));
    w.SetOutputDelegate(VoiceChangerExternal::OutputDelegate::Bind(&f, &Fake::Output));
}

// Sends one 10 ms frame: 160 mono samples at 16 kHz, which is 320 bytes. The default value is
// positive, so raw frames stay distinguishable from processed ones.
void FeedWorker(VoiceChangerExternal& w, int64_t timestamp, int16_t value = 100)
{
    std::vector<int16_t> pcm(160, value);
    w.OnFrame(reinterpret_cast<uint8_t*>(pcm.data()), 320, 16000, 1, timestamp);
}

// Plays the processor's part in tests started with Start(false): takes a frame from the worker,
// fills in samples, length, format and timestamp, and hands it back. A failed ASSERT leaves only
// this helper, not the calling test.
void ReturnProcessed(VoiceChangerExternal& w, int64_t timestamp, int16_t value)
{
    VAV::CDataBufferImpl* frame = w.NewProcessed();
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(frame->ReserveMemory(320), 0);
    int16_t* p = reinterpret_cast<int16_t*>(frame->plane[0]);
    for (int i = 0; i < 160; ++i) p[i] = value;
    frame->planeLength[0] = 320;
    frame->format.sampleRate = 16000;
    frame->format.channels = 1;
    frame->pts = timestamp;
    w.ReturnProcessed(frame);
}

}  // namespace

// Frame 3 comes back first, so 1 and 2 arrive too late and are discarded, while 5 is still newer
// and goes out. The negative first samples prove that these were the processed copies and not the
// raw frames.
TEST(VoiceChangerExternal, DeliveredTimestampsStrictlyIncrease)
{
    Fake f;
    VoiceChangerExternal w;
    BindAll(w, f);
    w.SetEnabled(true);
    w.SetSkipCheck(true);
    ASSERT_EQ(w.Start(false), 0);
    ReturnProcessed(w, 3, -3);
    FeedWorker(w, 4);
    ReturnProcessed(w, 1, -1);
    FeedWorker(w, 6);
    ReturnProcessed(w, 2, -2);
    ReturnProcessed(w, 5, -5);
    FeedWorker(w, 7);
    EXPECT_EQ(f.delivered, (std::vector<int64_t>{3, 5}));
    EXPECT_EQ(f.firstSamples, (std::vector<int16_t>{-3, -5}));
    // Switching off hands over the held unprocessed frames that are newer.
    w.SetEnabled(false);
    // Raw frames 4, 6 and 7 are still held. 4 is older than the last delivered 5 and is skipped,
    // then 6 and 7 go out ahead of the current 8.
    FeedWorker(w, 8);
    EXPECT_EQ(f.delivered, (std::vector<int64_t>{3, 5, 6, 7, 8}));
    for (size_t i = 1; i < f.delivered.size(); ++i) EXPECT_GT(f.delivered[i], f.delivered[i - 1]);
    EXPECT_FALSE(w.Active());
}

// Admission has hysteresis. A frame that finds more than 400 queued is refused and sets a drain
// target of 100, and refusal then lasts until the depth is below 100. The rows share one worker
// and depend on their order: 150 is refused only because 401 came before it.
TEST(VoiceChangerExternal, WorkQueueAdmissionByDepth)
{
    Fake f;
    VoiceChangerExternal w;
    BindAll(w, f);
    w.SetEnabled(true);
    w.SetSkipCheck(true);
    ASSERT_EQ(w.Start(false), 0);
    int64_t ts = 1;
    for (int i = 0; i < 400; ++i) FeedWorker(w, ts++);
    struct Row {
        int depthBefore;  // frames taken out first until the depth is this
        bool queued;
        int drainAfter;
    };
    const Row rows[] = {
        {400, true, -1},   {401, false, 100}, {401, false, 100},
        {150, false, 100}, {100, false, 100}, {99, true, -1},
    };
    for (const Row& r : rows) {
        while (w.WorkDepth() > r.depthBefore) w.RecycleWork(w.TakeWork());
        // The loop above can only lower the depth, so this catches a row whose starting depth is
        // higher than what the earlier rows left behind.
        ASSERT_EQ(w.WorkDepth(), r.depthBefore);
        FeedWorker(w, ts++);
        EXPECT_EQ(w.WorkDepth(), r.depthBefore + (r.queued ? 1 : 0)) << r.depthBefore;
        EXPECT_EQ(w.DrainTarget(), r.drainAfter) << r.depthBefore;
    }
    // With direct allowed every frame is queued, whatever the depth.
    w.SetDirectAllowed(true);
    while (w.WorkDepth() < 450) FeedWorker(w, ts++);
    FeedWorker(w, ts++);
    EXPECT_EQ(w.WorkDepth(), 451);
    EXPECT_EQ(w.DrainTarget(), -1);
}

// Leaving the processed path with a backlog is spread over several calls. At most 20 held frames
// go out per incoming frame, and the current frame queues behind the rest so that order is kept.
TEST(VoiceChangerExternal, PassThroughDeliversAtMost20HeldFrames)
{
    Fake f;
    VoiceChangerExternal w;
    BindAll(w, f);
    w.SetEnabled(true);
    w.SetSkipCheck(true);
    ASSERT_EQ(w.Start(false), 0);
    for (int64_t ts = 1; ts <= 25; ++ts) FeedWorker(w, ts);
    EXPECT_EQ(w.UnprocessedDepth(), 25);
    EXPECT_TRUE(f.delivered.empty());
    w.SetEnabled(false);
    FeedWorker(w, 26);
    ASSERT_EQ(f.delivered.size(), 20u);
    EXPECT_EQ(f.delivered.back(), 20);
    EXPECT_EQ(w.UnprocessedDepth(), 6);  // 21..25 and the current frame behind them
    FeedWorker(w, 27);
    // The six held frames go out, then the current one at once.
    EXPECT_EQ(f.delivered.size(), 27u);
    EXPECT_EQ(f.delivered.back(), 27);
    EXPECT_EQ(w.UnprocessedDepth(), 0);
}

TEST(VoiceChangerExternal, InputQueueResetAt301)
{
    LogCapture log;
    Fake f;
    VoiceChangerExternal w;
    BindAll(w, f);
    w.SetEnabled(true);
    w.SetSkipCheck(true);
    w.SetDirectAllowed(true);
    ASSERT_EQ(w.Start(false), 0);
    for (int64_t ts = 1; ts <= 300; ++ts) FeedWorker(w, ts);
    EXPECT_EQ(w.UnprocessedDepth(), 300);
    EXPECT_EQ(log.Count("Reset the input queue"), 0u);
    FeedWorker(w, 301);
    EXPECT_EQ(w.UnprocessedDepth(), 301);
    // The size is checked before the new frame is added: 301 exceeds the limit of 300, the queue
    // is emptied, and frame 302 is then the only one in it.
    FeedWorker(w, 302);
    EXPECT_EQ(log.Count("[Info] VoiceChangerExternal -- Reset the input queue. size:[301]\n"), 1u);
    EXPECT_EQ(w.UnprocessedDepth(), 1);
}

// The steps run on one worker, so each expected state depends on the rows before it. Going back to
// state 0 raises no event, and state 2 outlasts both an empty queue and a later background
// overload.
TEST(VoiceChangerExternal, PerformanceEventsOncePerTransition)
{
    LogCapture log;
    Fake f;
    VoiceChangerExternal w;
    BindAll(w, f);
    struct Step {
        bool background;
        int depth;
        int load;
        int state;
    };
    const Step steps[] = {
        {false, 50, 0, 0},     // fine
        {true, 101, 0, 1},     // background overload: event 1
        {true, 150, 0, 1},     // no repeat
        {false, 50, 0, 0},     // back in foreground
        {true, 120, 0, 1},     // a new transition into 1: event 1 again
        {false, 101, 144, 0},  // load at 0.9 x budget is not above it
        {false, 201, 0, 2},    // foreground overload: event 2
        {false, 0, 0, 2},      // stays
        {true, 300, 0, 2},     // stays, no event
    };
    for (const Step& s : steps) {
        w.SetInBackground(s.background);
        w.SetReportedLoad(s.load);
        EXPECT_FALSE(w.CheckPerformance(s.depth));
        EXPECT_EQ(w.EventState(), s.state) << s.depth;
    }
    EXPECT_EQ(f.events, (std::vector<int>{1, 1, 2}));
    EXPECT_EQ(log.Count("--background performance insufficient. [0, 101]\n"), 1u);
    // Log lines and events are counted apart: depth 300 is logged although state 2 suppresses its
    // event, while 150 repeats neither.
    EXPECT_EQ(log.Count("--background performance insufficient."), 3u);  // 101, 120, 300
    EXPECT_EQ(log.Count("[Info] VoiceChangerExternal --forground performance insufficient. [0, 201]\n"), 1u);
    // Worker unavailable (thread not running): event 3, once.
    w.SetEnabled(true);
    // Start was not called, so enabling alone leaves no worker to use. Both frames are delivered
    // raw, and the second finds state 3 already set and raises nothing.
    FeedWorker(w, 1);
    FeedWorker(w, 2);
    EXPECT_EQ(f.events, (std::vector<int>{1, 1, 2, 3}));
    EXPECT_EQ(w.EventState(), 3);
    EXPECT_EQ(log.Count("[Info] VoiceChangerExternal -- Notify Event:3.\n"), 1u);
    EXPECT_EQ(f.delivered, (std::vector<int64_t>{1, 2}));  // passed through
}

// A load of 145 is just above the 144 that the previous test accepts at the same depth of 101.
// With direct allowed, CheckPerformance also returns true, where the overloads above returned
// false.
TEST(VoiceChangerExternal, LoadRuleAndDirectSwitch)
{
    Fake f;
    VoiceChangerExternal w;
    BindAll(w, f);
    w.SetDirectAllowed(true);
    w.SetReportedLoad(145);
    EXPECT_TRUE(w.CheckPerformance(101));
    EXPECT_TRUE(w.ForegroundInsufficient());
    EXPECT_EQ(f.events, (std::vector<int>{2}));
}

TEST(VoiceChangerExternal, BuiltInProcessorRunsOnTheWorkerThread)
{
    LogCapture log;
    Fake f;
    {
        // The inner scope destroys the worker before the log is checked, since the thread's exit
        // line is expected only once the worker has gone.
        VoiceChangerExternal w;
        BindAll(w, f);
        w.SetEnabled(true);
        w.SetSkipCheck(true);
        ASSERT_EQ(w.Start(true), 0);
        FeedWorker(w, 1, 100);
        // Hang guard only: wait for the worker thread to return the frame.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (w.ProcessedDepth() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        // The processed frame waits in its queue until another frame comes in, so a second feed is
        // needed before frame 1 can be expected at the output.
        FeedWorker(w, 2, 100);
        ASSERT_FALSE(f.delivered.empty());
        EXPECT_EQ(f.delivered[0], 1);
        EXPECT_EQ(f.firstSamples[0], -100);
    }
    EXPECT_EQ(log.Count("[Info] VoiceChangerExternal -- Thread exit!.\n"), 1u);
}
