/*
 * Keeps the newest records in a fixed ring until take hands some over and empties it; one slot
 * stays free, so equal head_ and tail_ mean empty.
 */
#include "vlogger/src/message_ring.h"

namespace vlogger {

MessageRing::MessageRing(size_t capacity) : slots_(capacity + 1) {}

void MessageRing::push(const LogMsg& msg)
{
    // Allocated and copied before the lock, so other threads wait only for the slot change.
    auto q = std::make_unique<QueuedMsg>();
    q->set_record(msg);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    slots_[tail_] = std::move(q);
    tail_ = (tail_ + 1) % slots_.size();
    if (tail_ == head_) {
        slots_[head_].reset();
        head_ = (head_ + 1) % slots_.size();
        ++overrun_;
    }
}

size_t MessageRing::size() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return tail_ >= head_ ? tail_ - head_ : tail_ + slots_.size() - head_;
}

uint64_t MessageRing::overrun_count() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return overrun_;
}

std::vector<std::unique_ptr<QueuedMsg>> MessageRing::take(uint64_t count)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // size() locks mutex_ again, which works because it is recursive.
    const size_t n = size();
    const size_t wanted = (count == 0 || count > n) ? n : static_cast<size_t>(count);
    std::vector<std::unique_ptr<QueuedMsg>> out;
    out.reserve(wanted);
    // With 5 records and 2 wanted, i runs over 3 and 4, the newest two.
    for (size_t i = n - wanted; i < n; ++i) out.push_back(std::move(slots_[(head_ + i) % slots_.size()]));
    for (auto& s : slots_) s.reset();
    head_ = tail_ = 0;
    overrun_ = 0;
    return out;
}

}  // namespace vlogger
