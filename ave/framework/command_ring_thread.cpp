#include "ave/framework/command_ring_thread.h"

#include <cerrno>

#include "ave/framework/ave_log.h"

namespace VAV {

namespace {

// Set on the ring's thread when a command destroyed the ring it runs on.
thread_local bool tAbandoned = false;

void WaitRetrying(sem_t* sem)
{
    while (sem_wait(sem) != 0 && errno == EINTR) {}
}

}  // namespace

CommandRingThread::CommandRingThread()
{
    sem_init(&freeSlots_, 0, kCommandRingSlots);
    sem_init(&work_, 0, 0);
}

CommandRingThread::~CommandRingThread()
{
    Destroy();
}

int CommandRingThread::Start(const char* name)
{
    Stop();
    std::lock_guard<std::mutex> guard(startStop_);
    quit_ = false;
    running_ = true;
    if (StartNamedThread(&thread_, Delegate<>::Bind(this, &CommandRingThread::RunLoop), name) != 0) {
        quit_ = true;
        running_ = false;
        return -1;
    }
    return 0;
}

int CommandRingThread::Post(Delegate<> command, sem_t* done, int* result)
{
    if (IsRunning()) {
        if (thread_.IsCurrent()) {
            if (sem_trywait(&freeSlots_) != 0) {
                AveLog("[ERROR] %s -- ring full, a command cannot post to its own ring.\n", Name().c_str());
                if (done != nullptr) {
                    sem_post(done);
                }
                return -1;
            }
        } else {
            WaitRetrying(&freeSlots_);
        }
        std::unique_lock<std::recursive_mutex> lock(writer_);
        // Stop may have run while we waited for the slot: never leave a command behind.
        if (IsRunning()) {
            Slot& slot = slots_[writeIndex_];
            slot.command = command;
            slot.done = done;
            slot.result = result;
            writeIndex_ = (writeIndex_ + 1) % kCommandRingSlots;
            lock.unlock();
            sem_post(&work_);
            return 0;
        }
        lock.unlock();
        sem_post(&freeSlots_);
    }
    if (done != nullptr) {
        sem_post(done);
    }
    return -1;
}

int CommandRingThread::Stop()
{
    if (thread_.IsCurrent()) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(startStop_);
    if (!IsRunning()) {
        return 0;
    }
    // Owning every slot means every queued command has finished.
    for (int i = 0; i < kCommandRingSlots; ++i) {
        WaitRetrying(&freeSlots_);
    }
    quit_ = true;
    sem_post(&work_);
    thread_.Join();
    {
        std::lock_guard<std::recursive_mutex> lock(writer_);
        running_ = false;
    }
    for (int i = 0; i < kCommandRingSlots; ++i) {
        sem_post(&freeSlots_);
    }
    return 0;
}

void CommandRingThread::Destroy()
{
    if (destroyed_) {
        return;
    }
    if (thread_.IsCurrent()) {
        // The current command is the slot at the read index; the rest will never run.
        {
            std::lock_guard<std::recursive_mutex> lock(writer_);
            running_ = false;
        }
        for (int k = 1; sem_trywait(&work_) == 0; ++k) {
            const Slot& slot = slots_[(readIndex_ + k) % kCommandRingSlots];
            if (slot.done != nullptr) {
                sem_post(slot.done);
            }
        }
        tAbandoned = true;  // we are the ring's thread: its loop reads this after the command
        thread_.DetachSelf();
    }
    Stop();
    thread_.Join();
    sem_destroy(&freeSlots_);
    sem_destroy(&work_);
    destroyed_ = true;
}

int CommandRingThread::RunLoop()
{
    for (;;) {
        WaitRetrying(&work_);
        if (quit_) {
            return 0;
        }
        Slot slot = slots_[readIndex_];
        tAbandoned = false;
        if (slot.command.IsBound()) {
            const int r = slot.command.Invoke();
            if (slot.result != nullptr) {
                *slot.result = r;
            }
        }
        // Posted for a skipped command too, so that a synchronous poster never hangs.
        if (slot.done != nullptr) {
            sem_post(slot.done);
        }
        if (tAbandoned) {
            return 0;  // the command destroyed this ring: touch nothing of it
        }
        readIndex_ = (readIndex_ + 1) % kCommandRingSlots;
        sem_post(&freeSlots_);
    }
}

int RunOnRing(CommandRingThread* ring, Delegate<> command)
{
    if (ring == nullptr || ring->IsCurrentThread()) {
        return -1;
    }
    sem_t done;
    sem_init(&done, 0, 0);
    int result = -1;
    const int posted = ring->Post(command, &done, &result);
    WaitRetrying(&done);
    sem_destroy(&done);
    return posted == 0 ? result : -1;
}

}  // namespace VAV
