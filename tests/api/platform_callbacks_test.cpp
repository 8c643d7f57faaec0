// Platform callbacks that meet the device's own work, through the C interface over the real
// engine and the simulated device: stream errors and interruptions that arrive while route
// changes rebuild the streams they come from. No request may ever hang, and the library works
// afterwards.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/api/sim_engine_fixture.h"

namespace qeptest {
namespace {

using PlatformCallbackTest = SimEngineApiTest;

// How long a run of rounds may take before it counts as hung: far beyond what a loaded
// machine needs, only there so that a hang fails instead of blocking the program.
constexpr auto kRoundsGuard = std::chrono::seconds(120);

// Runs `count` rounds on a thread of its own while `inject` runs on another. `round` is given its
// number and calls its second argument after each request it makes; `inject` returns how many streams it reached, and when
// it reached none it waits for the rounds to make another request. False when the rounds did
// not finish within the guard (the library hung); the threads are then left behind.
bool RunWhileInjecting(int count, std::function<void(int, const std::function<void()>&)> round,
                       std::function<int()> inject, int* done)
{
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        int requests = 0;
        bool finished = false;
        std::atomic<bool> stop{false};
        std::atomic<int> rounds{0};
    };
    auto shared = std::make_shared<Shared>();
    auto requested = [shared] {
        {
            std::lock_guard<std::mutex> lock(shared->m);
            ++shared->requests;
        }
        shared->cv.notify_all();
    };
    std::thread injector([shared, inject] {
        int seen = -1;
        while (!shared->stop.load()) {
            if (inject() > 0) continue;
            std::unique_lock<std::mutex> lock(shared->m);
            shared->cv.wait(lock, [&] { return shared->stop.load() || shared->requests != seen; });
            seen = shared->requests;
        }
    });
    std::thread runner([shared, count, round, requested] {
        for (int i = 0; i < count; ++i) {
            round(i, requested);
            shared->rounds.store(i + 1);
        }
        {
            std::lock_guard<std::mutex> lock(shared->m);
            shared->finished = true;
        }
        shared->cv.notify_all();
    });
    bool finished = false;
    {
        std::unique_lock<std::mutex> lock(shared->m);
        finished = shared->cv.wait_for(lock, kRoundsGuard, [&] { return shared->finished; });
    }
    *done = shared->rounds.load();
    {
        std::lock_guard<std::mutex> lock(shared->m);
        shared->stop.store(true);
    }
    shared->cv.notify_all();
    if (!finished) {
        runner.detach();
        injector.detach();
        return false;
    }
    runner.join();
    injector.join();
    return true;
}

struct CycleCase {
    const char* name;
    bool record;  // the activity: a recording, or a playback
    int stream;   // whose callbacks come
    int rounds;   // a microphone's restart costs more than a speaker's
    // One injection (its number given); the number of streams it reached.
    int (*inject)(int stream, int n);
};

int InjectError(int stream, int /*n*/)
{
    return qepsim_inject_error(stream, 1);
}

// The system pauses the stream and resumes it, in turn.
int InjectPauseResume(int stream, int n)
{
    return qepsim_inject_interrupt(stream, 0, n % 2 == 0 ? 2 : 1);
}

// Each round: the activity starts again when it is over, the route changes 20 times (each change
// rebuilds the streams), and a query waits for all of it; the last round ends with uninit.
// Meanwhile the platform calls back from the streams the route changes release. Every request
// returns, and after the next init the activity runs to its end.
TEST_F(PlatformCallbackTest, RouteChangesWhileStreamsCallBackNeverHang)
{
    const CycleCase cases[] = {
        {"speaker errors during a playback", false, QEPSIM_RENDERER, 200, &InjectError},
        {"microphone errors during a recording", true, QEPSIM_CAPTURER, 100, &InjectError},
        {"speaker interruptions during a playback", false, QEPSIM_RENDERER, 200, &InjectPauseResume},
        {"microphone interruptions during a recording", true, QEPSIM_CAPTURER, 100, &InjectPauseResume},
    };
    ToneSource();
    const std::string message = TestHome() + "/callback_cycles.m4a";
    RecordMessage(message, 2000);
    const std::string recording = TestHome() + "/callback_cycles_rec.m4a";
    for (const CycleCase& c : cases) {
        SCOPED_TRACE(c.name);
        qepsim_set_pacing(8.0);
        ApiEvents::Get().Clear();
        const auto begin = std::chrono::steady_clock::now();
        int rounds = 0;
        const bool record = c.record;
        const int last = c.rounds - 1;
        const std::function<void(int, const std::function<void()>&)> round =
            [&](int n, const std::function<void()>& requested) {
                if (record ? !qep_audio_is_recording() : !qep_audio_is_playing()) {
                    if (record) {
                        qep_audio_start_record(recording.c_str(), 60000);
                    } else {
                        qep_audio_start_play(message.c_str(), 0);
                    }
                    requested();
                }
                for (int i = 0; i < 20; ++i) {
                    qep_audio_set_route_type(i % 2);
                    requested();
                }
                (void)qep_audio_is_playing();
                if (n == last) qep_audio_uninit();  // while the callbacks still come
            };
        auto injections = std::make_shared<std::atomic<int>>(0);
        const int stream = c.stream;
        const auto inject = c.inject;
        const bool finished = RunWhileInjecting(
            c.rounds, round, [=] { return inject(stream, injections->fetch_add(1)); }, &rounds);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        std::printf("%s: %d rounds, %d injections in %.1f s\n", c.name, rounds, injections->load(), seconds);
        if (!finished) wedged_ = true;
        ASSERT_TRUE(finished) << "hung after " << rounds << " rounds";

        // The library starts again, and the activity works: it starts and runs to its end (the
        // end of one stopped by the uninit may still be on its way).
        qep_audio_init(nullptr);
        Barrier();
        ApiEvents::Get().Clear();
        if (record) {
            qep_audio_start_record(recording.c_str(), 1000);
        } else {
            qep_audio_start_play(message.c_str(), 0);
        }
        const std::string started = record ? "recorderStarted" : "playerStarted";
        const std::string ended = record ? "recorderCompleted" : "playerEnded";
        const bool ran = ApiEvents::Get().WaitUntil([&](const std::vector<ApiEvent>& events) {
            bool begun = false;
            for (const ApiEvent& e : events) {
                if (e.name == started) begun = true;
                if (begun && e.name == ended) return true;
            }
            return false;
        });
        if (!ran) wedged_ = true;
        ASSERT_TRUE(ran);
    }
}

}  // namespace
}  // namespace qeptest
