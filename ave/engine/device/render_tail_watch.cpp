// Tail watch of a message's last queued blocks, on "ADevRenderTail".
#include "ave/engine/device/render_tail_watch.h"

#include "ave/framework/engine_timer.h"

namespace VAV {

namespace {
// How often the speaker's count is read while a watch runs.
constexpr std::chrono::milliseconds kPollInterval{5};
// A speaker that takes nothing for this long, and that the system does not hold, is gone: the
// rest is not waited for. A shorter bound lost the end of messages on a busy machine, whose speaker thread
// can be held up for a few hundred milliseconds between two pulls.
constexpr int64_t kIdleLimitMs = 1000;
}  // namespace

int RenderTailWatch::Start()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_) return 0;
    }
    if (thread_.Running() && !thread_.IsCurrent()) thread_.Join();  // one told to end before
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.Running()) return running_ ? 0 : -1;
    // Under the lock: the new thread reads running_ only once it is set.
    if (StartNamedThread(&thread_, Delegate<>::Bind(this, &RenderTailWatch::Loop), "ADevRenderTail") != 0) {
        return -1;
    }
    running_ = true;
    return 0;
}

void RenderTailWatch::Stop()
{
    bool watched = false;
    {
        // In one step: a watch taken after this could never be reported.
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        watched = watching_;
        watching_ = false;
    }
    wake_.notify_all();
    if (watched) onEnd_();
    if (!thread_.IsCurrent()) thread_.Join();
}

bool RenderTailWatch::Watch(uint64_t played, uint64_t target)
{
    if (played >= target) return false;
    const int64_t now = NowMs();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_ || watching_) return false;
        watching_ = true;
        played_ = played;
        target_ = target;
        lastPullMs_ = now;
    }
    wake_.notify_all();
    return true;
}

void RenderTailWatch::Cut()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!watching_) return;
        watching_ = false;
    }
    wake_.notify_all();
    onEnd_();
}

bool RenderTailWatch::Watching()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return watching_;
}

int64_t RenderTailWatch::NowMs()
{
    return clockProbe_.IsBound() ? clockProbe_() : MonotonicMs();
}

int RenderTailWatch::Loop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_) {
        if (!watching_) {
            wake_.wait(lock);
            continue;
        }
        wake_.wait_for(lock, kPollInterval);
        if (!watching_) continue;
        // The probes take the device's own lock: never under this one.
        lock.unlock();
        const int64_t now = probe_();
        const bool held = heldProbe_();
        const int64_t nowMs = NowMs();
        lock.lock();
        if (!watching_) continue;  // cut meanwhile, and reported by the cut
        if (now >= 0 && static_cast<uint64_t>(now) != played_) {
            played_ = static_cast<uint64_t>(now);
            lastPullMs_ = nowMs;
        }
        // Held by the system: the second without a pull counts from its resume.
        if (held) lastPullMs_ = nowMs;
        if (now >= 0 && played_ < target_ && nowMs - lastPullMs_ < kIdleLimitMs) continue;
        watching_ = false;
        lock.unlock();
        onEnd_();
        lock.lock();
    }
    return 0;
}

}  // namespace VAV
