/*
 * Answers questions about the process's threads and descriptors from /proc and builds bounded
 * waits on those answers. A /proc reading is a snapshot that may be stale at once, so the waiting
 * functions sample it repeatedly against a steady-clock deadline. BlockingCall's thread publishes
 * its kernel id, runs the call, then sets a flag; Blocked combines that id and flag with the
 * thread's state. Gate stands apart: it waits on a condition variable instead of polling.
 */
#include "tests/support/thread_probe.h"

#include <dirent.h>
#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <fstream>

namespace qeptest {

std::string CurrentThreadComm()
{
    std::ifstream in("/proc/thread-self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

std::string ThreadComm(int tid)
{
    // For a thread that has ended the file does not open, getline leaves the string alone and the
    // result is empty.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

namespace {

// Entries of a /proc directory, "." and ".." left out; -1 when it cannot be read.
int CountEntries(const char* path)
{
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        return -1;
    }
    int n = 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(dir);
    return n;
}

}  // namespace

int OpenFdCount()
{
    return CountEntries("/proc/self/fd");
}

std::vector<std::string> OpenFdTargets()
{
    std::vector<std::string> targets;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return targets;
    }
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        char target[PATH_MAX];
        // readlink writes no terminating zero, so the length it returns bounds the string. A link
        // that cannot be read still adds "?", which keeps one entry per descriptor.
        const ssize_t n =
            readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof(target) - 1);
        targets.push_back(n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?"));
    }
    closedir(dir);
    return targets;
}

int ProcessThreadCount()
{
    return CountEntries("/proc/self/task");
}

// Counts at least once and sleeps only while the count is above `expected`: with 3 expected,
// readings of 5, 4, 3 cost two sleeps. At the deadline it returns the too-high count, so the
// caller must compare the result.
int ProcessThreadCountSettlingTo(int expected, const std::function<int()>& count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int n = count();
    while (n > expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        n = count();
    }
    return n;
}

std::vector<std::string> ProcessThreadNames()
{
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return names;
    }
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        // A thread may end between the directory listing and this read; it is then left out.
        if (std::getline(in, name)) {
            names.push_back(name);
        }
    }
    closedir(dir);
    return names;
}

int ThreadCountNamed(const std::string& name)
{
    // The kernel stores no more than 15 bytes, so an uncut longer name would match nothing:
    // "audio-capture-worker" is looked up as "audio-capture-w".
    const std::string cut = name.substr(0, 15);
    int n = 0;
    for (const std::string& t : ProcessThreadNames()) {
        if (t == cut) {
            ++n;
        }
    }
    return n;
}

int ThreadCountNamedSettlingTo(const std::string& name, int expected)
{
    // This wait ends at or below `expected`, so it suits threads that go away; WaitThreadNamed is
    // the one for threads that appear.
    return ProcessThreadCountSettlingTo(expected, [&name] { return ThreadCountNamed(name); });
}

int CurrentThreadId()
{
    return static_cast<int>(gettid());
}

bool ThreadAsleep(int tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) {
        return false;
    }
    // "tid (comm) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
    const size_t close = stat.rfind(')');
    // The state is two places after the parenthesis: in "12 (a) b) S 1" the last ')' is at index 8
    // and 'S' at 10.
    if (close == std::string::npos || close + 2 >= stat.size()) {
        return false;
    }
    const char state = stat[close + 2];
    return state == 'S' || state == 'D';
}

bool PollUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // `done` is asked before the clock, so a condition that holds is reported even when the
    // deadline has passed.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool WaitThreadNamed(const std::string& name)
{
    return PollUntil([&name] { return ThreadCountNamed(name) > 0; });
}

long VoluntarySwitches()
{
    // The kernel's count, asked for in a call that never waits: reading it from /proc opens a
    // file, which may block, and would count its own wait.
    struct rusage usage {};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) {
        return -1;
    }
    return usage.ru_nvcsw;
}

bool WaitAsleepUnless(int tid, const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return false;
        }
        if (ThreadAsleep(tid)) {
            // The call may have returned between the first check and the state reading, and the
            // sleep seen would then lie outside it. Asking again rules that out.
            return !done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

BlockingCall::BlockingCall(std::function<void()> call)
{
    thread_ = std::thread([this, call = std::move(call)] {
        // Stored before the call starts, so a nonzero id tells Blocked which thread to watch.
        tid_ = CurrentThreadId();
        call();
        returned_ = true;
    });
}

BlockingCall::~BlockingCall()
{
    if (!Join()) {
        std::fprintf(stderr, "a blocking call has not returned within 60 s\n");
        // The thread still uses this object's members, and destroying a joinable std::thread would
        // terminate anyway. _Exit runs no destructors or exit handlers that could wait for the
        // stuck thread.
        std::_Exit(1);
    }
}

bool BlockingCall::Blocked()
{
    if (!PollUntil([this] { return tid_.load() != 0; })) {
        return false;
    }
    return WaitAsleepUnless(tid_.load(), [this] { return returned_.load(); });
}

bool BlockingCall::Join()
{
    if (!thread_.joinable()) {
        return true;
    }
    // std::thread::join has no timeout, so it is called only once the flag shows that the call is
    // over.
    if (!PollUntil([this] { return returned_.load(); })) {
        return false;
    }
    thread_.join();
    return true;
}

void Gate::Enter()
{
    std::unique_lock<std::mutex> lock(m_);
    // Both flags stay set once set: an Enter after Open passes straight through, and a WaitEntered
    // after Enter returns at once. The wait below releases the mutex, which lets the other two
    // methods in.
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
}

bool Gate::WaitEntered(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return entered_; });
}

void Gate::Open()
{
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
}

}  // namespace qeptest
