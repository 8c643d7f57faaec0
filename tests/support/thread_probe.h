// Helpers for thread tests: the calling thread's name as the system shows it, the number of
// threads in the process, whether a thread is blocked, and a gate that holds a worker until the
// test opens it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qeptest {

// Contents of /proc/thread-self/comm without the newline.
std::string CurrentThreadComm();
// The same for thread `tid` of this process (/proc/self/task/<tid>/comm).
std::string ThreadComm(int tid);
// Entries of /proc/self/task.
int ProcessThreadCount();
// Entries of /proc/self/fd: the process's open descriptors (one of them the listing's own).
int OpenFdCount();
// What each open descriptor refers to (the targets of /proc/self/fd).
std::vector<std::string> OpenFdTargets();
// Waits (hang guard: 30 s) for `count` (the process's threads unless given) to come down to `expected`
// or below (a joined thread can stay listed in /proc for a moment after the join returns; a
// thread that was already ending when `expected` was counted may be gone too); the last count
// seen.
int ProcessThreadCountSettlingTo(int expected, const std::function<int()>& count = ProcessThreadCount);
// The names (comm) of every thread of the process.
std::vector<std::string> ProcessThreadNames();
// Threads of the process named `name` (as the system shows it, cut to 15 bytes). Tests count
// the threads the code under test made by their names: a sanitizer adds threads of its own.
int ThreadCountNamed(const std::string& name);
// Waits (hang guard: 30 s) for that count to reach `expected`; the last count seen.
int ThreadCountNamedSettlingTo(const std::string& name, int expected);
// Waits (hang guard: 60 s) until a thread named `name` is there: a thread names itself once it
// runs, which may be after the call that started it has returned.
bool WaitThreadNamed(const std::string& name);

// The calling thread's id as the system knows it (gettid), for ThreadAsleep on another thread.
int CurrentThreadId();
// Thread `tid` of this process is blocked in the kernel (state S or D in /proc): waiting for
// something, not running nor merely waiting for a core. False once it has ended.
bool ThreadAsleep(int tid);
// Waits until thread `tid` is blocked or `done` holds (hang guard: 60 s); true when the thread
// was seen blocked while `done` did not hold yet. A test that must show a call blocks checks
// `done` (the call returned) right after: the answer depends on what the thread does, not on
// how long the test waited.
bool WaitAsleepUnless(int tid, const std::function<bool()>& done);

// Polls `done` (every millisecond) until it holds; false once the hang guard (60 s) ran out.
bool PollUntil(const std::function<bool()>& done);

// How often the calling thread has blocked so far (voluntary context switches): a call that
// leaves it unchanged never waited, however long a busy machine kept the thread off its core
// (those switches are not voluntary).
long VoluntarySwitches();

// Runs `fn` on a thread of its own and returns what it returned. When it has not returned
// within the hang guard (60 s) the program ends with a failure instead of hanging: for calls
// whose fault would be to block, so that no wall-clock bound is needed to catch it.
template <typename Fn>
auto Guarded(Fn fn) -> decltype(fn())
{
    auto future = std::async(std::launch::async, fn);
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "a guarded call has not returned within 60 s\n");
        std::_Exit(1);
    }
    return future.get();
}

// Runs `call` on a thread of its own, for tests that show a call blocks until something else
// happens. Blocked() waits until the thread sleeps inside the call or the call returns, so it
// answers from what the thread does, not from how long the test waited.
class BlockingCall {
public:
    explicit BlockingCall(std::function<void()> call);
    ~BlockingCall();  // joins the thread (Join's hang guard first)
    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;
    // True when the call was seen blocked before it returned (hang guard: 60 s).
    bool Blocked();
    bool Returned() const { return returned_.load(); }
    // Waits until the call has returned; false after the hang guard (60 s).
    bool Join();

private:
    std::atomic<int> tid_{0};
    std::atomic<bool> returned_{false};
    std::thread thread_;
};

class Gate {
public:
    // Called by the held thread: reports that it arrived and waits until Open.
    void Enter();
    // Waits until a thread has entered (the timeout in ms is a hang guard); true when one has.
    bool WaitEntered(int timeoutMs = 60000);
    void Open();

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
};

}  // namespace qeptest
