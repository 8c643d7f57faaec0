/*
 * Moves frames between callers and two intrusive lists by relinking them, without copying their
 * contents. A frame goes from GetFree to Enqueue, then through Dequeue to Recycle; while a caller
 * holds it, it lies on neither list but still counts in totalCount_. When the total limit is
 * reached and nothing is idle, GetFree can pull a waiting frame back out of the ready queue, which
 * is why Peek marks the frame being looked at.
 */
#include "ave/framework/frame_pool.h"

#include <new>

#include "ave/framework/ave_log.h"

namespace VAV {

// Head and tail are sentinels, so linking and unlinking need no null checks, even in an empty
// list. They must never be unlinked themselves.
FramePool::List::List()
{
    head.next = &tail;
    tail.prev = &head;
}

void FramePool::List::PushFront(PoolFrame* f)
{
    f->prev = &head;
    f->next = head.next;
    head.next->prev = f;
    head.next = f;
}

void FramePool::List::PushBack(PoolFrame* f)
{
    f->next = &tail;
    f->prev = tail.prev;
    tail.prev->next = f;
    tail.prev = f;
}

// Works for either list, as only the neighbours are touched; the caller holds that list's lock and
// adjusts its count.
void FramePool::List::Unlink(PoolFrame* f)
{
    f->prev->next = f->next;
    f->next->prev = f->prev;
    f->next = f->prev = nullptr;
}

FramePool::FramePool() = default;

FramePool::~FramePool()
{
    Destroy();
}

// Neither links nor counts the frame; the caller does both.
FramePool::PoolFrame* FramePool::NewFrame()
{
    // The pool owns every frame it makes: handed out, then back on its list until DeleteFrame.
    auto* f = new (std::nothrow) PoolFrame();
    if (f == nullptr) {
        AveLog("[ERROR] obj pool: failed to allocate object [allocated=%d]\n", GetTotalCount());
        return nullptr;
    }
    // A failed reservation leaves the frame without plane-0 memory; it is still usable.
    f->ReserveMemory(frameBytes_);
    return f;
}

void FramePool::DeleteFrame(PoolFrame* f)
{
    f->FreeMemory();
    delete f;  // made by NewFrame: the pool is the frame's owner
}

int FramePool::Configure(int frameBytes, int preallocate, int maxFree, int maxTotal, bool reuseOldest)
{
    maxTotal_ = maxTotal;
    maxFree_ = maxFree;
    reuseOldest_ = reuseOldest;
    takenOverCount_ = 0;
    // Applies only to frames made from now on; existing ones keep the memory they have.
    frameBytes_ = frameBytes < 0 ? 0 : frameBytes;
    preallocate_ = preallocate < 2 ? 1 : preallocate;
    while (totalCount_ < preallocate_) {
        PoolFrame* f = NewFrame();
        if (f == nullptr) {
            break;
        }
        free_.PushFront(f);
        ++freeCount_;
        ++totalCount_;
    }
    return 0;
}

CDataBufferImpl* FramePool::GetFree()
{
    PoolFrame* f = nullptr;
    {
        // This lock is released at the end of the block, before the ready queue's lock is taken
        // below.
        std::lock_guard<std::recursive_mutex> lock(freeMutex_);
        if (!free_.Empty()) {
            f = free_.head.next;
            List::Unlink(f);
            --freeCount_;
        } else if (maxTotal_ < 0 || totalCount_ < maxTotal_) {
            f = NewFrame();
            if (f == nullptr) {
                return nullptr;
            }
            ++totalCount_;
        }
    }
    // Reached with null only when no frame is idle and the limit is met, for example maxTotal_ 3
    // with three frames in existence.
    if (f == nullptr) {
        if (!reuseOldest_) {
            return nullptr;
        }
        std::lock_guard<std::recursive_mutex> lock(readyMutex_);
        // The oldest queued frame the consumer is not looking at.
        for (PoolFrame* q = ready_.head.next; q != &ready_.tail; q = q->next) {
            if (!q->peeked) {
                f = q;
                break;
            }
        }
        if (f == nullptr) {
            return nullptr;
        }
        // The frame only changes hands, so totalCount_ stays as it is.
        List::Unlink(f);
        ++takenOverCount_;
        --queuedCount_;
    }
    f->planeLength[0] = 0;
    f->flags = 0;
    ClearRef(f->attached);
    f->poolStamp = 0;
    f->peeked = false;
    return f;
}

// The frame must come from this pool and lie on neither list: the cast relies on the first, and
// PushBack overwrites its links.
int FramePool::Enqueue(CDataBufferImpl* frame)
{
    if (frame == nullptr) {
        return -1;
    }
    auto* f = static_cast<PoolFrame*>(frame);
    std::lock_guard<std::recursive_mutex> lock(readyMutex_);
    f->peeked = false;
    ready_.PushBack(f);
    ++queuedCount_;
    return 0;
}

CDataBufferImpl* FramePool::Peek()
{
    std::lock_guard<std::recursive_mutex> lock(readyMutex_);
    if (ready_.Empty()) {
        return nullptr;
    }
    PoolFrame* f = ready_.head.next;
    // Set under the lock that GetFree's takeover scan also holds, so the scan either sees the mark
    // or has already removed the frame.
    f->peeked = true;
    return f;
}

CDataBufferImpl* FramePool::Dequeue()
{
    std::lock_guard<std::recursive_mutex> lock(readyMutex_);
    if (ready_.Empty()) {
        return nullptr;
    }
    PoolFrame* f = ready_.head.next;
    List::Unlink(f);
    f->peeked = false;
    --queuedCount_;
    return f;
}

void FramePool::DropHead()
{
    CDataBufferImpl* f = Dequeue();
    if (f != nullptr) {
        Recycle(f);
    }
}

// With maxFree_ 2 and two frames idle, a third is deleted; totalCount_ drops, which lets GetFree
// create one again.
void FramePool::RecycleLocked(PoolFrame* f)
{
    if (maxFree_ < 0 || freeCount_ < maxFree_) {
        free_.PushFront(f);
        ++freeCount_;
    } else {
        DeleteFrame(f);
        --totalCount_;
    }
}

int FramePool::Recycle(CDataBufferImpl* frame)
{
    if (frame == nullptr) {
        return -1;
    }
    std::lock_guard<std::recursive_mutex> lock(freeMutex_);
    RecycleLocked(static_cast<PoolFrame*>(frame));
    return 0;
}

// Locks anew for each frame, so frames enqueued meanwhile are drained too.
int FramePool::RecycleAll()
{
    takenOverCount_ = 0;
    for (;;) {
        CDataBufferImpl* f = Dequeue();
        if (f == nullptr) {
            break;
        }
        Recycle(f);
    }
    return 0;
}

int FramePool::TrimFree(int keep)
{
    int deleted = 0;
    std::lock_guard<std::recursive_mutex> lock(freeMutex_);
    // A negative keep counts as 0. With five idle frames and keep 2, three are deleted.
    while (freeCount_ > (keep < 0 ? 0 : keep) && !free_.Empty()) {
        // The least recently used frames go first: the free list is LIFO.
        PoolFrame* f = free_.tail.prev;
        List::Unlink(f);
        DeleteFrame(f);
        --freeCount_;
        --totalCount_;
        ++deleted;
    }
    return deleted;
}

int FramePool::GetQueuedBytes()
{
    std::lock_guard<std::recursive_mutex> lock(readyMutex_);
    // Summed in 64 bits, then capped: three frames of 1000000000 bytes report 2147483647.
    int64_t bytes = 0;
    for (PoolFrame* f = ready_.head.next; f != &ready_.tail; f = f->next) {
        bytes += f->planeLength[0];
    }
    return bytes > INT32_MAX ? INT32_MAX : static_cast<int>(bytes);
}

// Reaches only frames on the two lists; those a caller still holds stay alive and counted.
void FramePool::FreeAll()
{
    while (!ready_.Empty()) {
        PoolFrame* f = ready_.head.next;
        List::Unlink(f);
        DeleteFrame(f);
        --queuedCount_;
        --totalCount_;
    }
    while (!free_.Empty()) {
        PoolFrame* f = free_.head.next;
        List::Unlink(f);
        DeleteFrame(f);
        --freeCount_;
        --totalCount_;
    }
}

void FramePool::Destroy()
{
    FreeAll();
}

}  // namespace VAV
