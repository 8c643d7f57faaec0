// Soak of the C interface over the real engine and the simulated device, keeping nothing per
// cycle (ctest label "soak"; `build/tests/api_soak [cycles]`, 5000 by default):
// mixed cycles of recordings (completed, cancelled, completed before they began, a microphone
// that does not start, a file already at the path), playbacks (to their end, stopped while
// starting, replaced while starting, interrupted by a recording) and decodes. Every cycle must
// end with the events it should; at the end, once the engine's threads have settled, the heap in
// use must be as it was after the warm-up, and the threads and descriptors back where they began.
// The resident set is shown, not judged: it holds the allocator's per-thread arenas, which keep
// pages for threads that come and go, whatever the library holds.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/audio_context.h"
#include "ave/engine/audio_tool_box_impl.h"
#include "qepsim/qepsim.h"
#include "tests/api/api_events.h"
#include "tests/api/fake_engine.h"
#include "tests/api/soak/soak_engine.h"
#include "tests/support/thread_probe.h"
#include "tests/support/wav.h"
#include "tests/support/sanitizers.h"

QEP_TEST_DEFINE_PASSWORD_LOOKUP()

namespace {

using qeptest::ApiEvents;

long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

#if defined(QEPTEST_ASAN)
// From the sanitizer's runtime (its header is not installed with the compiler here).
extern "C" size_t __sanitizer_get_current_allocated_bytes();

// The sanitizer's allocator serves the heap and keeps freed blocks in quarantine, so the
// resident set says nothing here: its count of the bytes in use is shown, the memory is judged
// in the plain build, and here the leak checker looks at the exit.
constexpr bool kMemoryMeasured = false;
long HeapInUseKiB()
{
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
}
long HeapHeldKiB()
{
    return -1;
}
void GiveBackFreePages() {}
#else
constexpr bool kMemoryMeasured = true;
long HeapInUseKiB()
{
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}
// What the allocator has taken from the system, in use or not: its arenas and mapped blocks.
long HeapHeldKiB()
{
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.arena + info.hblkhd) / 1024);
}
// The allocator keeps freed pages for the next allocation, in as many arenas as threads have
// come and gone: given back first, the resident set shows what is in use.
void GiveBackFreePages()
{
    (void)malloc_trim(0);
}
#endif

// What a measure waits for: every log line written and freed by the logger's worker (a busy
// moment leaves thousands queued), and the allocator's free pages given back, so the memory
// figures judge what the library keeps and not what is in flight at that moment.
void Settle()
{
    const std::shared_ptr<LoggerSettings> settings = GetLogger();
    const std::shared_ptr<vlogger::AsyncLogger> logger = settings ? settings->Logger() : nullptr;
    while (logger && logger->unfinished() != 0) std::this_thread::yield();
    GiveBackFreePages();
}

// Threads of the process but the device's trace timers: each device starts each of its two at
// most once, when a direction stalls, and keeps its thread until the device goes.
const char kTraceTimer[] = "CTimerTrace";

int ThreadsButTraceTimers()
{
    return qeptest::ProcessThreadCount() - qeptest::ThreadCountNamed(kTraceTimer);
}

void PrintList(const char* title, const std::vector<std::string>& items)
{
    std::printf("%s:", title);
    for (const std::string& item : items) std::printf(" %s", item.c_str());
    std::printf("\n");
}

void Barrier()
{
    (void)qep_audio_is_playing();
}

bool Wait(const char* name, size_t count = 1)
{
    return ApiEvents::Get().WaitFor(name, count);
}

size_t Count(const char* name)
{
    return ApiEvents::Get().Named(name).size();
}

// Waits until the events named in `names` number `count` together.
bool WaitTotal(std::initializer_list<const char*> names, size_t count)
{
    return ApiEvents::Get().WaitUntil([&](const std::vector<qeptest::ApiEvent>& events) {
        size_t n = 0;
        for (const qeptest::ApiEvent& e : events) {
            for (const char* name : names) n += e.name == name ? 1 : 0;
        }
        return n >= count;
    });
}

enum Kind {
    kComplete,
    kCancel,
    kCompleteBeforeBegin,
    kMicrophoneFails,
    kReplaceExisting,
    kPlayToEnd,
    kStopWhileStarting,
    kReplaceWhileStarting,
    kRecordInterruptsPlay,
    kDecode,
    kKinds
};
const char* const kNames[kKinds] = {"complete",         "cancel",      "complete early", "microphone fails",
                                    "replace existing", "play to end", "stop starting",  "replace starting",
                                    "record over play", "decode"};

// One cycle; true when it ended with exactly the events it should.
bool RunCycle(Kind kind, int i, const std::string& dir, const std::string& message)
{
    static const char* const kExts[] = {".m4a", ".aac", ".mp3"};
    const std::string path = dir + "/s" + std::to_string(i % 4) + kExts[i % 3];
    ApiEvents::Get().Clear();
    switch (kind) {
        case kComplete:
            qep_audio_start_record(path.c_str(), 60000);
            if (!Wait("recorderProgress", 2)) return false;
            qep_audio_complete_record();
            return Wait("recorderCompleted") && Count("recorderFailed") == 0;
        case kCancel:
            qep_audio_start_record(path.c_str(), 60000);
            if (!Wait("recorderStarted")) return false;
            qep_audio_cancel_record();
            return Wait("recorderCancelled") && Count("recorderFailed") == 0;
        case kCompleteBeforeBegin: {
            // The microphone delivers nothing until the completion has run: on a busy machine
            // the paced capture could otherwise begin the recording before it.
            qepsim_set_manual(1);
            qep_audio_start_record(path.c_str(), 60000);
            qep_audio_complete_record();
            Barrier();
            qepsim_set_manual(0);
            return Wait("recorderCancelled") && Count("recorderStarted") == 0;
        }
        case kMicrophoneFails:
            qepsim_fail_next(QEPSIM_OP_START, QEPSIM_CAPTURER, 1, 0);
            qep_audio_start_record(path.c_str(), 60000);
            return Wait("recorderFailed") && Count("recorderCompleted") == 0;
        case kReplaceExisting:
            qep_audio_start_record(path.c_str(), 200);  // ends itself at its maximum
            return Wait("recorderCompleted");
        case kPlayToEnd:
            qep_audio_start_play(message.c_str(), 0);
            return Wait("playerEnded") && Count("playerFailed") == 0;
        // The message lasts a few milliseconds at this pacing: a request that comes after it
        // ended by itself meets an idle player, and the end is then the playback's one terminal
        // event. Either way no error is raised.
        case kStopWhileStarting:
            qep_audio_start_play(message.c_str(), 0);
            qep_audio_stop_play();
            if (!WaitTotal({"playerStopped", "playerEnded"}, 1)) return false;
            Barrier();
            return Count("playerStopped") + Count("playerEnded") == 1 && Count("error") == 0;
        case kReplaceWhileStarting:
            qep_audio_start_play(message.c_str(), 0);
            qep_audio_start_play(message.c_str(), 0);
            if (!WaitTotal({"playerStopped", "playerEnded"}, 2)) return false;
            Barrier();
            return Count("playerStopped") + Count("playerEnded") == 2 &&
                   ApiEvents::Get().Names().back() == "playerEnded" && Count("error") == 0;
        case kRecordInterruptsPlay:
            qep_audio_start_play(message.c_str(), 0);
            qep_audio_start_record(path.c_str(), 60000);
            if (!Wait("recorderStarted")) return false;
            qep_audio_complete_record();
            return Wait("recorderCompleted") && Count("playerInterrupted") + Count("playerEnded") == 1 &&
                   Count("error") == 0;
        case kDecode:
            qep_audio_start_decode(message.c_str(), 500, 0);  // long blocks: decoded fast
            return Wait("decoderEnded") && Count("decoderFailed") == 0;
        default: return false;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int warmup = cycles < 400 ? cycles / 2 : 200;  // the allocator and the logger settle
    qeptest::TempDir dir;
    const int threads0 = qeptest::ProcessThreadCount();
    const int fds0 = qeptest::OpenFdCount();
    const std::vector<std::string> fdTargets0 = qeptest::OpenFdTargets();

    qeptest::SetUpSoakEngine(50.0);
    qep_audio_init(nullptr);
    Barrier();

    // The message played and decoded: a short recording of the tone.
    const std::string message = dir.File("message.m4a");
    ApiEvents::Get().Clear();
    qep_audio_start_record(message.c_str(), 300);
    if (!Wait("recorderCompleted")) {
        std::printf("the message could not be recorded\n");
        return 1;
    }

    int threadsIdle = 0;
    std::vector<std::string> namesIdle;
    int fdsIdle = 0;
    int done[kKinds] = {}, ok[kKinds] = {};
    double seconds[kKinds] = {};
    int errors = 0;
    long rss0 = 0, heap0 = 0, held0 = 0;
    for (int i = 0; i < cycles; ++i) {
        if (i == warmup) {
            // Idle after the warm-up: the device's trace timers (each started once) run by now.
            Settle();
            rss0 = ResidentKiB();
            heap0 = HeapInUseKiB();
            held0 = HeapHeldKiB();
            threadsIdle = ThreadsButTraceTimers();
            namesIdle = qeptest::ProcessThreadNames();
            fdsIdle = qeptest::OpenFdCount();
        }
        const Kind kind = static_cast<Kind>((i * 7) % kKinds);
        ++done[kind];
        const auto begin = std::chrono::steady_clock::now();
        const bool good = RunCycle(kind, i, dir.path(), message);
        seconds[kind] += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (good) {
            ++ok[kind];
        } else if (done[kind] - ok[kind] <= 3) {
            std::printf("cycle %d (%s) did not end as expected:", i, kNames[kind]);
            for (const auto& e : ApiEvents::Get().All()) {
                std::printf(" %s", e.name.c_str());
                for (int32_t a : e.args) std::printf(",%d", a);
                if (!e.message.empty()) std::printf("[%s]", e.message.c_str());
            }
            std::printf("\n");
        }
        Barrier();
        errors += static_cast<int>(Count("error"));
        if ((i + 1) % 1000 == 0) {
            Settle();
            std::printf("%d cycles: resident %ld KiB, heap in use %ld KiB\n", i + 1, ResidentKiB(),
                        HeapInUseKiB());
            std::fflush(stdout);
        }
    }
    // Measured once the threads a last cycle was ending are gone, as the first measure was
    // taken idle: what such a thread still holds is not kept by the library.
    const int threadsIdle1 = qeptest::ProcessThreadCountSettlingTo(threadsIdle, ThreadsButTraceTimers);
    const int traceTimers = qeptest::ThreadCountNamed(kTraceTimer);
    Settle();
    const long rss1 = ResidentKiB();
    const long heap1 = HeapInUseKiB();
    const long held1 = HeapHeldKiB();
    if (threadsIdle1 != threadsIdle) {
        PrintList("threads before", namesIdle);
        PrintList("threads after", qeptest::ProcessThreadNames());
    }
    const int fdsIdle1 = qeptest::OpenFdCount();
    qep_audio_uninit();
    Barrier();

    int failures = errors;
    for (int k = 0; k < kKinds; ++k) {
        std::printf("%-17s %6d cycles, %6d as expected, %5.0f ms each\n", kNames[k], done[k], ok[k],
                    done[k] > 0 ? seconds[k] * 1000.0 / done[k] : 0.0);
        failures += done[k] - ok[k];
    }
    // The library's own threads end with the engine, but "qep_audio_mt" and the logger's worker
    // stay until the process exits.
    const int threads1 = qeptest::ProcessThreadCountSettlingTo(threads0 + 2);
    const int fds1 = qeptest::OpenFdCount();
    // Kept as those threads are: the log file and the main thread's wake-up descriptor.
    if (fds1 > fds0 + 2) {
        PrintList("descriptors before", fdTargets0);
        PrintList("descriptors after", qeptest::OpenFdTargets());
    }
    const long rssGrowth = rss1 - rss0;
    const long heapGrowth = heap1 - heap0;
    std::printf("error events: %d\n", errors);
    std::printf("heap in use %ld -> %ld KiB (%+ld) over %d cycles after %d\n", heap0, heap1, heapGrowth,
                cycles - warmup, warmup);
    std::printf("not judged: resident %ld -> %ld KiB (%+ld), taken by the allocator %ld -> %ld KiB (%+ld)\n",
                rss0, rss1, rssGrowth, held0, held1, held1 - held0);
    std::printf("idle engine: threads %d -> %d (and %d trace timers), descriptors %d -> %d\n", threadsIdle,
                threadsIdle1, traceTimers, fdsIdle, fdsIdle1);
    std::printf(
        "after uninit: threads %d -> %d, descriptors %d -> %d (+2 kept: qep_audio_mt and its "
        "wake-up, the logger and its file)\n",
        threads0, threads1, fds0, fds1);
    // Flat: both measures are taken settled (threads ended, log written), so 1 MiB is left for
    // what an idle engine holds at one moment or another (the pools' idle buffers, a decoder the
    // last cycle opened), then less than 0.1 KiB per cycle (2 MiB at most). The resident set is
    // not judged: the allocator's per-thread arenas keep pages for threads that came and went
    // (on a busy machine, more threads overlap and more arenas are made), and trimming gives
    // back only part of them.
    const long bound = 1024 + ((cycles - warmup) / 10 < 2048 ? (cycles - warmup) / 10 : 2048);
    const bool flat = !kMemoryMeasured || heapGrowth <= bound;
    const bool settled = threadsIdle1 == threadsIdle && traceTimers <= 2 && fdsIdle1 <= fdsIdle &&
                         threads1 <= threads0 + 2 && fds1 <= fds0 + 2;
    return failures == 0 && flat && settled ? 0 : 1;
}
