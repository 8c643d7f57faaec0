// Random request sequences from several threads against an engine that answers like the real
// one (record and play states, refusal codes) and raises its events on a thread of its own.
// However the requests and events interleave, the wrapper must end idle, with no hang, and
// accept the next recording and playback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <random>
#include <thread>

#include "tests/api/api_fixture.h"

namespace qeptest {
namespace {

// Plays a scripted engine against the exported functions and hammers them from four threads.
// Requests check and change the two state fields under one mutex and queue an event in the same
// locked step; a worker thread takes the events in order and raises each with the mutex released,
// so a listener may call back into the engine. An event first moves the state on and stays silent
// if a later request has already changed it. The factory functions publish the live engine through
// an atomic pointer, which the test uses to wait for its queue and read its counters.
class AutoEngine : public VAV::CAudioToolBox {
public:
    AutoEngine()
    {
        // Started in the body, once the members declared after worker_ are initialised too.
        worker_ = std::thread([this] { Run(); });
    }
    ~AutoEngine() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Run() looks at quit_ before the queue, so events still queued are dropped; the join
            // then keeps the thread from touching destroyed members.
            quit_ = true;
        }
        cv_.notify_all();
        worker_.join();
    }

    int32_t Init() override { return 0; }
    int32_t Uninit() override { return 0; }
    int32_t Start() override { return 0; }
    int32_t Stop() override
    {
        // Like the real engine, stopping ends what runs: its events are reported first.
        WaitIdle();
        return 0;
    }
    int32_t StartRecord(const char* path, const VAV::RecordFormat*, uint32_t max, uint32_t) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted ahead of the checks below, so a refused request counts as well.
        ++start_records_;
        if (play_ != 0) return -5;
        if (record_ != 0) return 1;
        if (path == nullptr || path[0] == '\0' || max == 0) return -10;
        record_ = 3;
        PostLocked([this] {
            if (Exchange(&record_, 3, 2)) notify_->OnRecordBegin();
        });
        return 0;
    }
    int32_t StopRecord(bool is_cancel) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (record_ == 1) return 1;
        // A recording still starting (3) cannot be stopped: the caller has to ask again after its
        // begin was raised.
        if (record_ != 2) return -7;
        record_ = 1;
        PostLocked([this, is_cancel] {
            if (Exchange(&record_, 1, 0)) notify_->OnRecordEnd(is_cancel, 700);
        });
        return 0;
    }
    int32_t StartPlay(const char* path, int32_t, uint32_t) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++start_plays_;
        if (record_ != 0) return -6;
        if (play_ != 0) return -5;
        if (path == nullptr || path[0] == '\0') return -10;
        play_ = 3;
        // Of the four values, 0 ends the playback by itself, 1 fails it, and 2 and 3 leave it
        // running until StopPlay. The begin and its follow-up are queued under one lock, so no
        // stop's event can land between them.
        const unsigned fate = rng_() % 4;
        PostLocked([this] {
            if (Exchange(&play_, 3, 2)) notify_->OnPlayBegin(1000);
        });
        if (fate == 0) {
            PostLocked([this] {
                if (Exchange(&play_, 2, 0)) notify_->OnPlayEnd(true);
            });
        } else if (fate == 1) {
            PostLocked([this] {
                if (Exchange(&play_, 2, 0)) notify_->OnPlayError(-3);
            });
        }
        return 0;
    }
    int32_t StopPlay() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (play_ == 1) return 1;
        if (play_ != 2 && play_ != 3) return -8;  // a playback still starting stops too
        // With a start still queued, the state goes 3 to 1, so the queued begin finds no 3 and any
        // queued end or error finds no 2; all stay silent and only the event posted here reports,
        // taking 1 to 0.
        play_ = 1;
        PostLocked([this] {
            if (Exchange(&play_, 1, 0)) notify_->OnPlayEnd(false);
        });
        return 0;
    }
    int32_t EnableNS(int32_t) override { return 0; }
    // Modes 0 to 2 are accepted, 3 and 4 give -10, and 5 gives -1. A negative value arrives as a
    // large unsigned one and gives -1 too.
    int32_t SetNSMode(uint32_t mode) override { return mode > 4 ? -1 : mode > 2 ? -10 : 0; }
    int32_t EnableAGC(int32_t) override { return 0; }
    int32_t SetSpeakerphoneOn(bool) override { return 0; }
    int32_t StartDecode(const char*, const VAV::DecodeFormat*, uint32_t channel) override
    {
        if (channel != 0) return -10;
        std::lock_guard<std::mutex> lock(mutex_);
        // Begin and end are raised in one event, and no state is kept, so decodes never refuse
        // each other.
        PostLocked([this] {
            notify_->OnDecodeBegin(0, 100);
            notify_->OnDecodeEnd(0, true);
        });
        return 0;
    }
    int32_t StopDecode(int32_t) override { return -9; }
    int32_t SetNotify(IStreamNotify* notify) override
    {
        // A null listener is refused and the previous one stays in place.
        if (notify == nullptr) return -10;
        std::lock_guard<std::mutex> lock(mutex_);
        notify_ = notify;
        return 0;
    }
    int32_t LogCaptureState() override { return 0; }
    int32_t LogRenderState() override { return 0; }

    // Until every posted event was raised.
    void WaitIdle()
    {
        // Must not be called from inside an event: busy_ stays true until that event returns, so
        // the wait would never finish. A playback running with nothing queued does not hold it up,
        // which is why Idle() checks the states as well.
        std::unique_lock<std::mutex> lock(mutex_);
        idle_cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
    }
    bool Idle()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.empty() && !busy_ && record_ == 0 && play_ == 0;
    }
    int start_records()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return start_records_;
    }
    int start_plays()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return start_plays_;
    }

private:
    // The caller holds mutex_, so events are queued in the order the states changed.
    void PostLocked(std::function<void()> event)
    {
        queue_.push_back(std::move(event));
        cv_.notify_all();
    }
    // Takes mutex_ itself, so it may be called from an event but not by code already holding the
    // lock.
    bool Exchange(int32_t* state, int32_t from, int32_t to)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (*state != from) return false;
        *state = to;
        return true;
    }
    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
            if (quit_) return;
            std::function<void()> event = std::move(queue_.front());
            queue_.pop_front();
            // Covers the time when the last event has left the queue but is still running.
            busy_ = true;
            lock.unlock();
            event();
            lock.lock();
            busy_ = false;
            idle_cv_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable idle_cv_;
    std::deque<std::function<void()>> queue_;
    bool busy_ = false;
    bool quit_ = false;
    std::thread worker_;
    IStreamNotify* notify_ = nullptr;
    // This and play_ go 0 idle, 3 starting, 2 running, 1 stopping, then back to 0; both are
    // guarded by mutex_.
    int32_t record_ = 0;
    int32_t play_ = 0;
    int start_records_ = 0;
    int start_plays_ = 0;
    // Drawn from under mutex_ only. The seed fixes the row of fates, but thread timing decides
    // which playback gets which.
    std::mt19937 rng_{12345};
};

std::atomic<AutoEngine*> g_auto{nullptr};

VAV::CAudioToolBox* CreateAuto()
{
    auto* engine = new AutoEngine();
    g_auto.store(engine);
    return engine;
}

void DestroyAuto(VAV::CAudioToolBox* engine)
{
    // Cleared before the delete so that no reader picks up a pointer to a destroyed engine.
    g_auto.store(nullptr);
    delete static_cast<AutoEngine*>(engine);
}

// Neither init nor uninit is among the requests, so the random phase itself never asks for the
// engine to be replaced.
void RandomRequest(std::mt19937& rng)
{
    switch (rng() % 12) {
        // The limit runs from -1000 to 398999, so a few requests carry zero or a negative one.
        case 0: qep_audio_start_record("/tmp/stress.m4a", static_cast<int32_t>(rng() % 400000) - 1000); break;
        case 1: qep_audio_complete_record(); break;
        case 2: qep_audio_cancel_record(); break;
        case 3:
            // About one path in five is empty. The two draws sit in separate arguments, whose
            // evaluation order the language leaves open, so a seed's sequence can differ between
            // compilers.
            qep_audio_start_play(rng() % 5 == 0 ? "" : "/tmp/stress.m4a", static_cast<int32_t>(rng() % 3));
            break;
        case 4: qep_audio_stop_play(); break;
        case 5: (void)qep_audio_is_recording(); break;
        case 6: (void)qep_audio_is_playing(); break;
        case 7: qep_audio_set_route_type(static_cast<int32_t>(rng() % 3)); break;
        case 8: qep_audio_start_decode("/tmp/stress.m4a", 20, static_cast<int32_t>(rng() % 2)); break;
        case 9: qep_audio_stop_decode(0); break;
        case 10: qep_audio_set_ans_param(static_cast<int32_t>(rng() % 6)); break;
        default: qep_audio_start_record("/tmp/stress.aac", 2000); break;
    }
}

TEST(ApiStressTest, RandomSequencesFromSeveralThreadsEndIdle)
{
    SetEngineFactoryForTest(EngineFactory{&CreateAuto, &DestroyAuto});
    RegisterAllCallbacks();
    // An engine left from before would make the init keep it; ending it first gets one from the
    // factory just set.
    qep_audio_uninit();
    qep_audio_init(nullptr);
    Barrier();
    ASSERT_NE(g_auto.load(), nullptr);

    constexpr int kThreads = 4;
    constexpr int kSequencesPerThread = 250;  // 1000 sequences in all
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Seeds 1000 to 1003 give each thread its own repeatable requests; only the
            // interleaving varies.
            std::mt19937 rng(1000u + static_cast<unsigned>(t));
            for (int s = 0; s < kSequencesPerThread; ++s) {
                const int length = 1 + static_cast<int>(rng() % 8);
                for (int i = 0; i < length; ++i) RandomRequest(rng);
            }
        });
    }
    for (auto& th : threads) th.join();

    // Wind down: end whatever runs until both sides are idle (bounded rounds, no sleeps).
    AutoEngine* engine = g_auto.load();
    bool idle = false;
    // One round may not be enough: a recording in state 3 refuses the cancel, WaitIdle() lets its
    // begin run, and the next round can cancel it in state 2. The first Barrier() lets the
    // requests reach the engine before its queue is waited on, the second lets the wrapper handle
    // the events raised.
    for (int round = 0; round < 50 && !idle; ++round) {
        qep_audio_cancel_record();
        qep_audio_stop_play();
        Barrier();
        engine->WaitIdle();
        Barrier();
        idle = engine->Idle() && !qep_audio_is_recording() && !qep_audio_is_playing();
    }
    ASSERT_TRUE(idle);

    // Nothing is stuck: a recording and then a playback start and report as usual.
    ApiEvents::Get().Clear();
    const int records = engine->start_records();
    qep_audio_start_record("/tmp/after.m4a", 1000);
    Barrier();
    // Shows that the request got through the wrapper; the event awaited next shows that the engine
    // accepted it.
    EXPECT_EQ(engine->start_records(), records + 1);
    // Completing earlier could meet state 3, which the engine refuses to stop.
    ASSERT_TRUE(ApiEvents::Get().WaitFor("recorderStarted"));
    qep_audio_complete_record();
    ASSERT_TRUE(ApiEvents::Get().WaitFor("recorderCompleted"));
    const int plays = engine->start_plays();
    qep_audio_start_play("/tmp/after.m4a", 0);
    Barrier();
    EXPECT_EQ(engine->start_plays(), plays + 1);
    // The fate is drawn here too, so a playback that fails straight after its begin is also
    // accepted.
    ASSERT_TRUE(ApiEvents::Get().WaitFor("playerStarted") || ApiEvents::Get().WaitFor("playerFailed"));

    // The engine pointer is not to be used from here on, since the uninit leads to DestroyAuto().
    qep_audio_uninit();
    Barrier();
    EXPECT_FALSE(qep_audio_is_playing());
    // Puts the scripted fake back for tests that run later in the same process.
    InstallFakeEngineFactory();
}

}  // namespace
}  // namespace qeptest
