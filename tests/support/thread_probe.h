// Helpers for thread tests: the calling thread's name as the system shows it, the number of
// threads in the process, and a gate that holds a worker until the test opens it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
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
// Waits up to 5 s for `count` (the process's threads unless given) to come down to `expected`
// or below (a joined thread can stay listed in /proc for a moment after the join returns; a
// thread that was already ending when `expected` was counted may be gone too); the last count
// seen.
int ProcessThreadCountSettlingTo(int expected, const std::function<int()>& count = ProcessThreadCount);
// The names (comm) of every thread of the process.
std::vector<std::string> ProcessThreadNames();
// Threads of the process named `name` (as the system shows it, cut to 15 bytes). Tests count
// the threads the code under test made by their names: a sanitizer adds threads of its own.
int ThreadCountNamed(const std::string& name);
// Waits up to 5 s for that count to reach `expected`; the last count seen.
int ThreadCountNamedSettlingTo(const std::string& name, int expected);
// Waits (hang guard: 20 s) until a thread named `name` is there: a thread names itself once it
// runs, which may be after the call that started it has returned.
bool WaitThreadNamed(const std::string& name);

class Gate {
public:
    // Called by the held thread: reports that it arrived and waits until Open.
    void Enter();
    // Waits until a thread has entered (or the timeout in ms ran out); true when one has.
    bool WaitEntered(int timeoutMs = 10000);
    void Open();

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
};

}  // namespace qeptest
