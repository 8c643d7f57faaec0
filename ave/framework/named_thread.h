// A platform thread that carries a readable name and runs a bound member function.
#pragma once

#include <pthread.h>

#include <string>

#include "ave/framework/delegate.h"

namespace VAV {

constexpr const char* kDefaultThreadName = "no_name_thread";
constexpr size_t kMaxThreadNameBytes = 15;  // the platform limit, terminator excluded

class NamedThread;
using ThreadBody = Delegate<>;
using ThreadEntry = int (*)(NamedThread* thread);

class NamedThread {
public:
    NamedThread() = default;
    ~NamedThread() { Join(); }
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;

    // Waits for the thread to end and clears the handle; 0, or -1 when there is no thread or
    // the caller is the thread itself.
    int Join();
    // From the thread itself, when its owner is going away under it: the thread ends on its own
    // and nobody joins it. 0, or -1 when called from another thread.
    int DetachSelf();
    bool Running() const { return hasHandle_; }
    // True on the thread this record started.
    bool IsCurrent() const;
    const std::string& Name() const { return name_; }

private:
    friend int StartNamedThread(NamedThread* thread, ThreadBody body, const char* name);
    friend void* NamedThreadEntry(void* record);
    friend int InvokeThreadBody(NamedThread* thread);

    ThreadBody body_;
    pthread_t handle_{};
    bool hasHandle_ = false;
    ThreadEntry entry_ = nullptr;  // InvokeThreadBody once started
    std::string name_ = kDefaultThreadName;
};

// Stores the body and name and starts the thread; 0, or -1 when no thread could be made (or
// the record still has a thread).
int StartNamedThread(NamedThread* thread, ThreadBody body, const char* name);
// Start routine: names the thread from inside (cut to the platform limit), then runs the entry.
void* NamedThreadEntry(void* record);
// Calls the body; 0 when the record or its body is missing.
int InvokeThreadBody(NamedThread* thread);

}  // namespace VAV
