// A named thread that runs member calls from a fixed ring of 16 slots, coordinated by two
// counting semaphores. Used where one long-running command owns the thread (capture, render
// and encoder loops) and by the periodic timer.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <mutex>

#include "ave/framework/delegate.h"
#include "ave/framework/named_thread.h"

namespace VAV {

constexpr int kCommandRingSlots = 16;

class CommandRingThread {
public:
    CommandRingThread();
    ~CommandRingThread();
    CommandRingThread(const CommandRingThread&) = delete;
    CommandRingThread& operator=(const CommandRingThread&) = delete;

    // Stops a running ring, then starts it under `name`; 0, or -1 when no thread could be made.
    int Start(const char* name);
    // Queues a command (blocking while all slots are in use): 0, or -1 when the ring is not
    // running, or when a command of this ring posts while every slot is taken (it would wait
    // for itself); then `done` is posted at once so that a waiting caller never hangs.
    int Post(Delegate<> command, sem_t* done = nullptr, int* result = nullptr);
    // Waits until every queued command has run, then ends the thread: 0; -1 when called from
    // a command on this ring (it would wait for itself).
    int Stop();
    // Stops and frees. From a command of this ring (the owner is deleted by its own command)
    // queued commands are dropped (their semaphores posted) and the thread is detached; it ends
    // after the current command without touching this object again.
    void Destroy();

    bool IsRunning() const { return running_.load(std::memory_order_acquire); }
    bool IsCurrentThread() const { return thread_.IsCurrent(); }
    const std::string& Name() const { return thread_.Name(); }

    int RunLoop();

private:
    struct Slot {
        Delegate<> command;
        sem_t* done = nullptr;
        int* result = nullptr;
    };

    NamedThread thread_;
    sem_t freeSlots_;
    sem_t work_;
    Slot slots_[kCommandRingSlots];
    int writeIndex_ = 0;
    int readIndex_ = 0;
    std::atomic<bool> quit_{false};
    std::atomic<bool> running_{false};
    std::recursive_mutex writer_;
    std::mutex startStop_;  // one start or stop at a time
    bool destroyed_ = false;
};

// Posts `command` and waits for it to run: its result, or -1 when the ring is not running (or
// the caller is the ring's own thread, which would wait for itself).
// With a command that does nothing, returns once every command queued before it has ended.
int RunOnRing(CommandRingThread* ring, Delegate<> command);

template <typename T, typename C>
int RunOnRing(CommandRingThread* ring, T* object, int (C::*member)())
{
    return RunOnRing(ring, Delegate<>::Bind(object, member));
}

}  // namespace VAV
