// Hands heap-backed frames from one producer thread to one consumer thread: the producer takes
// a free frame, fills it and enqueues it; the consumer dequeues, processes and recycles it.
// Frames are recycled (free list LIFO, ready queue FIFO), so the steady state allocates
// nothing. The two lists have their own locks and no operation holds both.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ave/framework/data_buffer.h"

namespace VAV {

class FramePool {
public:
    FramePool();  // no frame exists until Configure or the first GetFree
    ~FramePool();
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // Limits: negative maxFree/maxTotal mean unlimited. With reuseOldest, an exhausted pool
    // takes over the oldest queued frame. Creates frames until `preallocate` (at least 1)
    // exist. Call before the pool is shared. Returns 0.
    int Configure(int frameBytes, int preallocate, int maxFree, int maxTotal, bool reuseOldest);

    // A frame for the producer (plane-0 length, flags, attachment cleared), or null.
    CDataBufferImpl* GetFree();
    int Enqueue(CDataBufferImpl* frame);  // 0, or -1 for null
    // Head of the ready queue, left in the queue; it is not taken over until it leaves the
    // queue (Dequeue, DropHead, RecycleAll).
    CDataBufferImpl* Peek();
    CDataBufferImpl* Dequeue();
    void DropHead();
    int Recycle(CDataBufferImpl* frame);  // 0, or -1 for null
    int RecycleAll();
    // Deletes idle frames until at most `keep` are left: a pool grows to the deepest queue it
    // has seen, and a stall must not cost that memory for the rest of the process. Returns
    // the number deleted.
    int TrimFree(int keep);
    int GetQueuedCount() const { return queuedCount_.load(std::memory_order_relaxed); }
    int GetQueuedBytes();
    // FreeAll and Destroy take no lock: no other thread may use the pool meanwhile.
    void FreeAll();
    void Destroy();

    int GetTotalCount() const { return totalCount_.load(std::memory_order_relaxed); }
    int GetFreeCount() const { return freeCount_.load(std::memory_order_relaxed); }
    int GetTakenOverCount() const { return takenOverCount_.load(std::memory_order_relaxed); }

private:
    struct PoolFrame : CDataBufferImpl {
        PoolFrame* next = nullptr;
        PoolFrame* prev = nullptr;
        bool peeked = false;
    };
    struct List {
        PoolFrame head;
        PoolFrame tail;
        List();
        bool Empty() const { return head.next == &tail; }
        void PushFront(PoolFrame* f);
        void PushBack(PoolFrame* f);
        static void Unlink(PoolFrame* f);
    };

    PoolFrame* NewFrame();
    static void DeleteFrame(PoolFrame* f);
    void RecycleLocked(PoolFrame* f);  // free-list lock held

    List free_;
    List ready_;
    std::recursive_mutex freeMutex_;
    std::recursive_mutex readyMutex_;
    int maxTotal_ = -1;
    int maxFree_ = -1;
    int frameBytes_ = 0;
    int preallocate_ = 1;
    bool reuseOldest_ = true;
    std::atomic<int> totalCount_{0};
    std::atomic<int> takenOverCount_{0};
    std::atomic<int> queuedCount_{0};
    std::atomic<int> freeCount_{0};
};

}  // namespace VAV
