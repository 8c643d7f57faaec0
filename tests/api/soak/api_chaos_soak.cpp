// Random calls through the C interface while the simulated device fails around them (not a
// CTest entry: `build/tests/api_chaos_soak [seconds] [seed]`, 600 s by default; run it under the
// sanitizer builds too).
//
// One driver thread makes requests at random: recordings of the three formats with maxima from
// a few milliseconds to seconds, completed, cancelled or left to their maximum; playbacks
// stopped, replaced or interrupted by a recording; decodes on two channels, stopped (and the
// channel reused at once) or run to their end; now and then an uninit and init. It starts a
// recording, a playback or a decode only when the last one of its kind (of its channel) has
// ended, so each such request must get exactly one terminal event. A second thread injects
// speaker and microphone errors, system interruptions and failures of the next device call,
// changes the route and asks the two queries, every fraction of a millisecond.
//
// Checked for every request: started before progress before the terminal event, exactly one
// terminal event, nothing after it, the next started only after it; every decoder frame within
// its decode's started..terminal on its channel; no request waits for its end longer than the
// hang guard; and every call that expects an event is answered within a second: a start by its
// started or terminal event (or error 2), a stop, complete or cancel of a running request by
// that request's terminal event. At the end it prints the calls made, the faults injected, the
// requests and their terminal events, the slowest answer, and exits non-zero on any mismatch,
// hang or late answer.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>
#include <random>
#include <string>
#include <thread>

#include "api/audio_context.h"
#include "api/qep_audio.h"
#include "ave/engine/audio_tool_box_impl.h"
#include "qepsim/qepsim.h"
#include "tests/api/api_events.h"
#include "tests/api/fake_engine.h"
#include "tests/support/wav.h"

QEP_TEST_DEFINE_PASSWORD_LOOKUP()

namespace {

VAV::CAudioToolBox* CreateReal()
{
    return ::CreateInstance();
}

void DestroyReal(VAV::CAudioToolBox* engine)
{
    ::DestroyInstance(engine);
}

// Each decode channel is an activity of its own.
constexpr int kDecodeChannels = 2;
enum Activity { kRecorder, kPlayer, kDecoder, kActivities = kDecoder + kDecodeChannels };
const char* const kActivityNames[kActivities] = {"recorder", "player", "decoder 0", "decoder 1"};

Activity DecoderOf(int32_t channel)
{
    return static_cast<Activity>(kDecoder + (channel >= 0 && channel < kDecodeChannels ? channel : 0));
}

using Clock = std::chrono::steady_clock;
// The longest a call may wait for its first answering event.
constexpr auto kAnswerLimit = std::chrono::seconds(1);

// The life of one activity's requests, fed by its callbacks: what was asked, what ended, and
// every event that came out of turn.
struct Track {
    long requests = 0;
    long terminals = 0;
    long refusedBeforeInit = 0;             // answered by error 2 instead
    std::deque<long> open;                  // the numbers of the requests not yet answered, oldest first
    std::deque<Clock::time_point> askedAt;  // when each open request was made
    bool frontAnswered = false;             // the oldest open request had its first event
    std::vector<Clock::time_point> stops;   // stops of the oldest open request, not yet answered
    bool started = false;                   // the current request raised its started event
    long violations = 0;
    long framesOutside = 0;  // decoder frames outside their decode's started..terminal
};

class Ledger {
public:
    void Request(Activity a, int count = 1)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (Open(tracks_[a]) <= 0) tracks_[a].started = false;
        tracks_[a].requests += count;
        const Clock::time_point now = Clock::now();
        for (int i = 0; i < count; ++i) {
            tracks_[a].open.push_back(++serial_);
            tracks_[a].askedAt.push_back(now);
        }
    }
    // A stop, complete or cancel, answered by the terminal event of the request it ends; none is
    // expected when nothing runs (it ended by itself before). False then.
    bool Stop(Activity a)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Track& t = tracks_[a];
        if (Open(t) <= 0 || t.open.empty()) return false;
        t.stops.push_back(Clock::now());
        return true;
    }
    struct Answers {
        long count = 0;
        long late = 0;
        Clock::duration longest{};
        std::string longestWhat;
    };
    Answers AnswerFigures()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return answers_;
    }
    void Started(Activity a)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Track& t = tracks_[a];
        if (Open(t) == 0) Violation(a, "started with no request open");
        if (t.started) Violation(a, "started before the last request's terminal event");
        t.started = true;
        AnswerFront(a, "started");
    }
    // A decoder frame: only between its decode's started and terminal events on its channel.
    void Frame(Activity a)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Track& t = tracks_[a];
        if (t.started) return;
        if (++t.framesOutside <= 5) Print(a, "a frame outside its decode's started..terminal");
    }
    void Progress(Activity a)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Track& t = tracks_[a];
        if (Open(t) == 0) Violation(a, "progress with no request open");
        if (!t.started) Violation(a, "progress before started");
    }
    // `needsStart`: this terminal event only follows a started one (completed, ended).
    void Terminal(Activity a, const char* what, bool needsStart)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Track& t = tracks_[a];
            if (Open(t) == 0) {
                Violation(a, std::string(what) + " with no request open");
            } else if (needsStart && !t.started) {
                Violation(a, std::string(what) + " without started");
            }
            ++t.terminals;
            AnswerFront(a, what);
            for (const Clock::time_point asked : t.stops) Answer(a, asked, std::string("stop: ") + what);
            t.stops.clear();
            PopFront(t);
            t.started = false;
        }
        cv_.notify_all();
    }
    void RefusedBeforeInit(Activity a)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++tracks_[a].refusedBeforeInit;
            AnswerFront(a, "error 2");
            PopFront(tracks_[a]);
        }
        cv_.notify_all();
    }
    // Error 2 names the request but not the channel: the refusals come in the order of the
    // requests, so it answers the oldest decode request still open.
    void DecoderRefusedBeforeInit()
    {
        Activity oldest = kDecoder;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            long first = -1;
            for (int a = kDecoder; a < kActivities; ++a) {
                const Track& t = tracks_[a];
                if (!t.open.empty() && (first < 0 || t.open.front() < first)) {
                    first = t.open.front();
                    oldest = static_cast<Activity>(a);
                }
            }
        }
        RefusedBeforeInit(oldest);
    }
    void Note(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        recent_.push_back(line);
        if (recent_.size() > 40) recent_.pop_front();
    }
    // Waits until every request of `a` has ended; false after the hang guard.
    bool WaitAllEnded(Activity a, std::chrono::seconds guard)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, guard, [&] { return Open(tracks_[a]) <= 0; });
    }
    bool Idle(Activity a)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return Open(tracks_[a]) <= 0;
    }
    Track Get(Activity a)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return tracks_[a];
    }
    void PrintRecent()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& line : recent_) std::printf("    %s\n", line.c_str());
    }

private:
    static long Open(const Track& t) { return t.requests - t.terminals - t.refusedBeforeInit; }
    static void PopFront(Track& t)
    {
        if (t.open.empty()) return;
        t.open.pop_front();
        t.askedAt.pop_front();
        t.frontAnswered = false;
    }
    // The first event of the oldest open request answers it.
    void AnswerFront(Activity a, const std::string& what)
    {
        Track& t = tracks_[a];
        if (t.askedAt.empty() || t.frontAnswered) return;
        t.frontAnswered = true;
        Answer(a, t.askedAt.front(), what);
    }
    void Answer(Activity a, Clock::time_point asked, const std::string& what)
    {
        const Clock::duration took = Clock::now() - asked;
        ++answers_.count;
        if (took > answers_.longest) {
            answers_.longest = took;
            answers_.longestWhat = std::string(kActivityNames[a]) + " " + what;
        }
        if (took > kAnswerLimit && ++answers_.late <= 5) {
            std::printf("%s: answered (%s) after %.0f ms; events before it:\n", kActivityNames[a],
                        what.c_str(), std::chrono::duration<double, std::milli>(took).count());
            for (const std::string& line : recent_) std::printf("    %s\n", line.c_str());
        } else if (took > kAnswerLimit) {
            ++answers_.late;
        }
    }
    void Violation(Activity a, const std::string& what)
    {
        ++tracks_[a].violations;
        Print(a, what);
    }
    void Print(Activity a, const std::string& what)
    {
        if (++printed_ <= 20) {
            std::printf("%s: %s; events before it:\n", kActivityNames[a], what.c_str());
            for (const std::string& line : recent_) std::printf("    %s\n", line.c_str());
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    Track tracks_[kActivities];
    std::deque<std::string> recent_;
    int printed_ = 0;
    long serial_ = 0;
    Answers answers_;
};

Ledger& L()
{
    static Ledger* ledger = new Ledger();
    return *ledger;
}

std::atomic<long> g_errors[16];
std::atomic<long> g_decodedBytes{0};

void OnError(int32_t code, const char* message)
{
    L().Note("error " + std::to_string(code) + " " + message);
    if (code >= 0 && code < 16) ++g_errors[code];
    if (code == 2) {
        const std::string m = message;
        if (m.rfind("StartRecord,", 0) == 0) L().RefusedBeforeInit(kRecorder);
        if (m.rfind("StartPlay,", 0) == 0) L().RefusedBeforeInit(kPlayer);
        if (m.rfind("StartDecoder,", 0) == 0) L().DecoderRefusedBeforeInit();
    }
}
void OnRecStarted()
{
    L().Note("recorder started");
    L().Started(kRecorder);
}
void OnRecProgress(int32_t ms)
{
    L().Note("recorder progress " + std::to_string(ms));
    L().Progress(kRecorder);
}
void OnRecCompleted(int32_t ms)
{
    L().Note("recorder completed " + std::to_string(ms));
    L().Terminal(kRecorder, "completed", true);
}
void OnRecCancelled()
{
    L().Note("recorder cancelled");
    L().Terminal(kRecorder, "cancelled", false);
}
void OnRecFailed(int32_t code)
{
    L().Note("recorder failed " + std::to_string(code));
    // 32: completed before it began; "cancelled" follows as its terminal event.
    if (code != 32) L().Terminal(kRecorder, "failed", false);
}
void OnPlayStarted(int32_t ms)
{
    L().Note("player started " + std::to_string(ms));
    L().Started(kPlayer);
}
void OnPlayProgress(int32_t ms)
{
    L().Note("player progress " + std::to_string(ms));
    L().Progress(kPlayer);
}
void OnPlayEnded()
{
    L().Note("player ended");
    L().Terminal(kPlayer, "ended", true);
}
void OnPlayStopped()
{
    L().Note("player stopped");
    L().Terminal(kPlayer, "stopped", false);
}
void OnPlayInterrupted()
{
    L().Note("player interrupted");
    L().Terminal(kPlayer, "interrupted", false);
}
void OnPlayFailed(int32_t code)
{
    L().Note("player failed " + std::to_string(code));
    L().Terminal(kPlayer, "failed", false);
}
void OnDecStarted(int32_t channel, int32_t ms)
{
    L().Note("decoder started " + std::to_string(channel) + " " + std::to_string(ms));
    L().Started(DecoderOf(channel));
}
void OnDecEnded(int32_t channel)
{
    L().Note("decoder ended " + std::to_string(channel));
    L().Terminal(DecoderOf(channel), "ended", true);
}
void OnDecStopped(int32_t channel)
{
    L().Note("decoder stopped " + std::to_string(channel));
    L().Terminal(DecoderOf(channel), "stopped", false);
}
void OnDecFailed(int32_t channel, int32_t code)
{
    L().Note("decoder failed " + std::to_string(channel) + " " + std::to_string(code));
    L().Terminal(DecoderOf(channel), "failed", false);
}
void OnDecFrame(int32_t channel, const uint8_t*, uint32_t length, qep_audio_format)
{
    g_decodedBytes += length;
    L().Frame(DecoderOf(channel));
}

void RegisterCallbacks()
{
    qep_audio_register_on_error_event(&OnError);
    qep_audio_register_on_recorder_started_event(&OnRecStarted);
    qep_audio_register_on_recorder_progress_event(&OnRecProgress);
    qep_audio_register_on_recorder_completed_event(&OnRecCompleted);
    qep_audio_register_on_recorder_cancelled_event(&OnRecCancelled);
    qep_audio_register_on_recorder_failed_event(&OnRecFailed);
    qep_audio_register_on_player_started_event(&OnPlayStarted);
    qep_audio_register_on_player_progress_event(&OnPlayProgress);
    qep_audio_register_on_player_ended_event(&OnPlayEnded);
    qep_audio_register_on_player_stopped_event(&OnPlayStopped);
    qep_audio_register_on_player_interrupted_event(&OnPlayInterrupted);
    qep_audio_register_on_player_failed_event(&OnPlayFailed);
    qep_audio_register_on_decoder_started_event(&OnDecStarted);
    qep_audio_register_on_decoder_ended_event(&OnDecEnded);
    qep_audio_register_on_decoder_stopped_event(&OnDecStopped);
    qep_audio_register_on_decoder_failed_event(&OnDecFailed);
    qep_audio_register_on_decoder_frame_event(&OnDecFrame);
}

// What the fault thread did, by kind.
enum Fault { kRenderError, kCaptureError, kInterrupt, kFailNext, kRouteChange, kQuery, kFaults };
const char* const kFaultNames[kFaults] = {"speaker error",    "microphone error", "interruption",
                                          "failed next call", "route change",     "query"};
std::atomic<long> g_faults[kFaults];

// Calls the driver made, by function.
enum Call {
    kStartRecord,
    kCompleteRecord,
    kCancelRecord,
    kStartPlay,
    kStopPlay,
    kStartDecode,
    kStopDecode,
    kInitCycle,
    kCalls
};
const char* const kCallNames[kCalls] = {"start_record", "complete_record", "cancel_record", "start_play",
                                        "stop_play",    "start_decode",    "stop_decode",   "uninit+init"};
long g_calls[kCalls];

void FaultThread(std::atomic<bool>& stop, uint32_t seed)
{
    std::mt19937 rng(seed);
    while (!stop.load()) {
        const int what = static_cast<int>(rng() % 100);
        if (what < 25) {
            qepsim_inject_error(QEPSIM_RENDERER, 1);
            ++g_faults[kRenderError];
        } else if (what < 45) {
            qepsim_inject_error(QEPSIM_CAPTURER, 1);
            ++g_faults[kCaptureError];
        } else if (what < 55) {
            const int type = rng() % 2 == 0 ? QEPSIM_RENDERER : QEPSIM_CAPTURER;
            const int force = static_cast<int>(rng() % 2);
            const int hint = 1 + static_cast<int>(rng() % 5);
            qepsim_inject_interrupt(type, force, hint);
            ++g_faults[kInterrupt];
        } else if (what < 60) {
            const int op = 1 + static_cast<int>(rng() % 7);
            const int type = rng() % 2 == 0 ? QEPSIM_RENDERER : QEPSIM_CAPTURER;
            qepsim_fail_next(op, type, 1, 0);
            ++g_faults[kFailNext];
        } else if (what < 80) {
            qep_audio_set_route_type(static_cast<int32_t>(rng() % 2));
            ++g_faults[kRouteChange];
        } else {
            (void)(rng() % 2 == 0 ? qep_audio_is_playing() : qep_audio_is_recording());
            ++g_faults[kQuery];
        }
        // 0.1 to 3 ms between faults.
        std::this_thread::sleep_for(std::chrono::microseconds(100 + rng() % 2900));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
    const uint32_t seed = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 1u;
    const auto guard = std::chrono::seconds(60);
    qeptest::TempDir dir;

    SetEngineFactoryForTest(EngineFactory{&CreateReal, &DestroyReal});
    RegisterCallbacks();
    qepsim_reset();
    qepsim_set_chunk_ms(QEPSIM_CAPTURER, 10);
    qepsim_capture_signal_clear(0);
    qepsim_capture_add_sine(440.0, -20.0);
    qepsim_set_pacing(4.0);
    qep_audio_set_advanced_config("max_channels", std::to_string(kDecodeChannels).c_str());
    qep_audio_init(nullptr);

    // A message to play and decode, recorded before the faults begin.
    const std::string message = dir.File("message.m4a");
    L().Request(kRecorder);
    qep_audio_start_record(message.c_str(), 1500);
    if (!L().WaitAllEnded(kRecorder, guard) || access(message.c_str(), R_OK) != 0) {
        std::printf("the message could not be recorded\n");
        return 1;
    }

    std::atomic<bool> stop{false};
    std::thread faults(FaultThread, std::ref(stop), seed * 7919u + 1u);
    std::mt19937 rng(seed);
    const char* const exts[] = {".m4a", ".aac", ".mp3"};
    const int32_t maxima[] = {5, 10, 20, 40, 200, 1000, 3000};
    bool hung = false;
    long rounds = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    auto pause = [&rng](unsigned maxMs) {
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % (maxMs * 1000 + 1)));
    };
    while (std::chrono::steady_clock::now() < end && !hung) {
        ++rounds;
        const int what = static_cast<int>(rng() % 100);
        const int32_t channel = static_cast<int32_t>(rng() % kDecodeChannels);
        if (what < 35 && L().Idle(kRecorder)) {
            const std::string path = dir.File("r" + std::to_string(rng() % 4) + exts[rng() % 3]);
            L().Request(kRecorder);
            qep_audio_start_record(path.c_str(), maxima[rng() % 7]);
            ++g_calls[kStartRecord];
            pause(60);
            const int then = static_cast<int>(rng() % 3);
            if (then != 2) L().Stop(kRecorder);
            if (then == 0) {
                qep_audio_complete_record();
                ++g_calls[kCompleteRecord];
            } else if (then == 1) {
                qep_audio_cancel_record();
                ++g_calls[kCancelRecord];
            }
        } else if (what < 70 && L().Idle(kPlayer)) {
            const int count = rng() % 4 == 0 ? 2 : 1;  // a second one replaces the first
            for (int i = 0; i < count; ++i) {
                L().Request(kPlayer);
                qep_audio_start_play(message.c_str(), static_cast<int32_t>(rng() % 2));
                ++g_calls[kStartPlay];
            }
            pause(100);
            // A stop drops a file still waiting behind the first without an event of its own,
            // so only a single playback is stopped: each request then has its one answer.
            if (count == 1 && rng() % 2 == 0) {
                L().Stop(kPlayer);
                qep_audio_stop_play();
                ++g_calls[kStopPlay];
            }
        } else if (what < 90 && L().Idle(DecoderOf(channel))) {
            L().Request(DecoderOf(channel));
            qep_audio_start_decode(message.c_str(), 20 + static_cast<int32_t>(rng() % 200), channel);
            ++g_calls[kStartDecode];
            pause(50);
            if (rng() % 2 == 0) {
                L().Stop(DecoderOf(channel));
                qep_audio_stop_decode(channel);
                ++g_calls[kStopDecode];
                // The channel reused at once: the next file follows the stopped one's end.
                if (rng() % 2 == 0) {
                    L().Request(DecoderOf(channel));
                    qep_audio_start_decode(message.c_str(), 20 + static_cast<int32_t>(rng() % 200), channel);
                    ++g_calls[kStartDecode];
                }
            }
        } else if (what < 92) {
            qep_audio_uninit();
            qep_audio_init(nullptr);
            ++g_calls[kInitCycle];
        } else {
            pause(20);
        }
        // Now and then everything must come to its end, whatever was injected meanwhile.
        if (rounds % 8 == 0) {
            for (int a = 0; a < kActivities; ++a) {
                if (!L().WaitAllEnded(static_cast<Activity>(a), guard)) {
                    std::printf("HANG: a %s request got no terminal event within %lld s; last events:\n",
                                kActivityNames[a], static_cast<long long>(guard.count()));
                    L().PrintRecent();
                    hung = true;
                    break;
                }
            }
        }
    }
    stop = true;
    faults.join();
    for (int a = 0; a < kActivities && !hung; ++a) {
        if (!L().WaitAllEnded(static_cast<Activity>(a), guard)) {
            std::printf("HANG at the end: %s\n", kActivityNames[a]);
            L().PrintRecent();
            hung = true;
        }
    }
    if (hung) {
        std::fflush(stdout);
        _exit(2);  // the engine may hold threads that never return
    }
    // The queries must answer and uninit must return.
    (void)qep_audio_is_playing();
    qep_audio_uninit();
    (void)qep_audio_is_recording();

    long calls = 0, injected = 0;
    std::printf("%ld rounds in %d s, seed %u\n", rounds, seconds, seed);
    std::printf("calls:");
    for (int c = 0; c < kCalls; ++c) {
        std::printf(" %s %ld,", kCallNames[c], g_calls[c]);
        calls += g_calls[c];
    }
    std::printf(" (%ld)\nfaults:", calls);
    for (int f = 0; f < kFaults; ++f) {
        std::printf(" %s %ld,", kFaultNames[f], g_faults[f].load());
        injected += g_faults[f].load();
    }
    std::printf(" (%ld)\nerror events:", injected);
    for (int code = 0; code < 16; ++code) {
        if (g_errors[code] != 0) std::printf(" %d: %ld", code, g_errors[code].load());
    }
    std::printf("\ndecoded %ld bytes\n", g_decodedBytes.load());
    bool good = true;
    for (int a = 0; a < kActivities; ++a) {
        const Track t = L().Get(static_cast<Activity>(a));
        const bool match = t.requests == t.terminals + t.refusedBeforeInit;
        std::printf("%-9s requests %6ld, terminal events %6ld, refused before init %ld, out of turn %ld%s\n",
                    kActivityNames[a], t.requests, t.terminals, t.refusedBeforeInit, t.violations,
                    match ? "" : "  MISMATCH");
        if (a >= kDecoder) {
            std::printf("%-9s frames outside their decode's started..terminal %ld\n", kActivityNames[a],
                        t.framesOutside);
        }
        good = good && match && t.violations == 0 && t.framesOutside == 0;
    }
    const Ledger::Answers answers = L().AnswerFigures();
    std::printf(
        "answers %ld, longest %.1f ms (%s), over %lld ms %ld\n", answers.count,
        std::chrono::duration<double, std::milli>(answers.longest).count(), answers.longestWhat.c_str(),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerLimit).count()),
        answers.late);
    good = good && answers.late == 0;
    std::printf("%s\n", good ? "every request answered once, in order, within a second" : "FAILED");
    return good ? 0 : 1;
}
