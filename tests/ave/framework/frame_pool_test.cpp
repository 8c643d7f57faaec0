/*
 * Checks how frames move through FramePool: GetFree hands one out, Enqueue puts it at the tail of
 * the queue, Peek and Dequeue work at the head, and Recycle makes it idle again. A frame is
 * therefore idle, queued or out with a user, and the total count covers all three. The tests hand
 * back the frames they take before the pool is destroyed. The last two run a producer and a
 * consumer thread against one pool.
 */
#include "ave/framework/frame_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using VAV::CDataBufferImpl;
using VAV::FramePool;

namespace {

// Takes a frame, fills it in and enqueues it. The frame belongs to the queue by then, so the
// returned pointer mainly serves to recognise it later. ASSERT cannot be used in a function that
// returns a value, hence EXPECT and an early return.
CDataBufferImpl* QueueFrame(FramePool& pool, int bytes, int64_t pts)
{
    CDataBufferImpl* f = pool.GetFree();
    EXPECT_NE(f, nullptr);
    if (f == nullptr) {
        return nullptr;
    }
    EXPECT_EQ(f->ReserveMemory(bytes), 0);
    f->planeLength[0] = bytes;
    f->pts = pts;
    f->flags = VAV::kFrameFlagsCapturePcm;
    EXPECT_EQ(pool.Enqueue(f), 0);
    return f;
}

// Lets the other side run; a short sleep keeps sanitizer builds from spinning.
void Pause()
{
    std::this_thread::sleep_for(std::chrono::microseconds(20));
}

}  // namespace

TEST(FramePool, UnlimitedPoolCreatesFramesOnDemand)
{
    FramePool pool;
    EXPECT_EQ(pool.GetTotalCount(), 0);
    std::vector<CDataBufferImpl*> taken;
    for (int i = 0; i < 5; ++i) {
        taken.push_back(pool.GetFree());
        ASSERT_NE(taken.back(), nullptr);
        EXPECT_EQ(taken.back()->voiceMark, VAV::kVoiceMarkVoice);
    }
    EXPECT_EQ(pool.GetTotalCount(), 5);
    for (auto* f : taken) {
        EXPECT_EQ(pool.Recycle(f), 0);
    }
    EXPECT_EQ(pool.GetFreeCount(), 5);
}

TEST(FramePool, ConfigureCreatesThePreallocatedFrames)
{
    struct Case {
        // Zero or less means no memory yet: capacity 0 and a null plane until a user reserves
        // some.
        int frameBytes;
        // Zero still creates one frame, as the third case shows.
        int preallocate;
        int expectTotal;
        int expectCapacity;
    } cases[] = {
        {640, 1, 1, 640},  // the audio device's pool
        {0, 1, 1, 0},      // the encoder's pool
        {-10, 0, 1, 0},
        {320, 4, 4, 320},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frameBytes);
        FramePool pool;
        // The last three arguments are the most idle frames to keep and the most frames in all,
        // with -1 for no limit, and whether a full pool may take over its oldest queued frame.
        EXPECT_EQ(pool.Configure(c.frameBytes, c.preallocate, -1, -1, true), 0);
        EXPECT_EQ(pool.GetTotalCount(), c.expectTotal);
        EXPECT_EQ(pool.GetFreeCount(), c.expectTotal);
        CDataBufferImpl* f = pool.GetFree();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->capacity, c.expectCapacity);
        EXPECT_EQ(f->plane[0] == nullptr, c.expectCapacity == 0);
        pool.Recycle(f);
    }
}

TEST(FramePool, ExhaustedPoolTakesOverTheOldestOrRefuses)
{
    struct Case {
        const char* name;
        bool reuseOldest;
        bool expectFrame;
    } cases[] = {{"reuse oldest", true, true}, {"no reuse", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FramePool pool;
        // At most two frames, and both get queued below, so the next GetFree finds no idle frame
        // and may not create one.
        pool.Configure(64, 1, -1, 2, c.reuseOldest);
        CDataBufferImpl* first = QueueFrame(pool, 40, 100000);
        QueueFrame(pool, 50, 200000);
        ASSERT_EQ(pool.GetQueuedCount(), 2);
        CDataBufferImpl* f = pool.GetFree();
        if (c.expectFrame) {
            ASSERT_EQ(f, first);
            EXPECT_EQ(f->planeLength[0], 0);
            EXPECT_EQ(f->flags, 0u);
            EXPECT_EQ(f->pts, 100000);   // timestamps are left for the user
            EXPECT_EQ(f->capacity, 64);  // so is the memory
            EXPECT_EQ(pool.GetQueuedCount(), 1);
            EXPECT_EQ(pool.GetTakenOverCount(), 1);
            pool.Recycle(f);
        } else {
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(pool.GetQueuedCount(), 2);
        }
        EXPECT_EQ(pool.GetTotalCount(), 2);
        // Makes the queued frames idle and zeroes the taken-over count. With reuse one frame was
        // handed back above and one is still queued; without it both are queued. Either way two
        // end up idle.
        pool.RecycleAll();
        EXPECT_EQ(pool.GetTakenOverCount(), 0);
        EXPECT_EQ(pool.GetQueuedCount(), 0);
        EXPECT_EQ(pool.GetFreeCount(), 2);
    }
}

TEST(FramePool, PeekedFrameIsNeverTakenOver)
{
    FramePool pool;
    pool.Configure(32, 1, -1, 2, true);
    CDataBufferImpl* a = QueueFrame(pool, 10, 1);
    CDataBufferImpl* b = QueueFrame(pool, 20, 2);
    EXPECT_EQ(pool.Peek(), a);
    // The consumer looks at a: the producer takes b instead, and then has nothing to take.
    EXPECT_EQ(pool.GetFree(), b);
    // b is out with its user and a is being looked at, so the result is null although a frame is
    // queued and reuse is on.
    EXPECT_EQ(pool.GetFree(), nullptr);
    EXPECT_EQ(a->planeLength[0], 10);
    EXPECT_EQ(pool.Dequeue(), a);
    pool.Recycle(a);
    EXPECT_EQ(pool.GetFree(), a);
    pool.Recycle(a);
    pool.Recycle(b);
}

TEST(FramePool, RecyclingIsLastInFirstOutAndBoundedByMaxFree)
{
    FramePool pool;
    pool.Configure(16, 1, 1, -1, true);
    CDataBufferImpl* a = pool.GetFree();
    CDataBufferImpl* b = pool.GetFree();
    EXPECT_EQ(pool.GetTotalCount(), 2);
    EXPECT_EQ(pool.Recycle(a), 0);
    EXPECT_EQ(pool.GetFreeCount(), 1);
    EXPECT_EQ(pool.Recycle(b), 0);  // free list full: b is destroyed (ASan checks the memory)
    EXPECT_EQ(pool.GetFreeCount(), 1);
    EXPECT_EQ(pool.GetTotalCount(), 1);
    EXPECT_EQ(pool.GetFree(), a);
    pool.Recycle(a);

    // Last in, first out: y went back after x, so it is handed out first.
    FramePool unlimited;
    CDataBufferImpl* x = unlimited.GetFree();
    CDataBufferImpl* y = unlimited.GetFree();
    unlimited.Recycle(x);
    unlimited.Recycle(y);
    EXPECT_EQ(unlimited.GetFree(), y);
    EXPECT_EQ(unlimited.GetFree(), x);
    unlimited.Recycle(x);
    unlimited.Recycle(y);
}

TEST(FramePool, TrimmingKeepsTheMostRecentlyUsedIdleFramesAndLeavesQueuedOnes)
{
    FramePool pool;
    pool.Configure(16, 1, -1, -1, true);
    std::vector<CDataBufferImpl*> taken;
    for (int i = 0; i < 10; ++i) taken.push_back(pool.GetFree());  // a deep queue, once
    for (CDataBufferImpl* f : taken) pool.Recycle(f);
    CDataBufferImpl* queued = QueueFrame(pool, 16, 1);
    // Takes the frame on top of the idle list and puts it back there, which makes it the one that
    // trimming has to keep.
    CDataBufferImpl* recent = pool.GetFree();
    pool.Recycle(recent);
    EXPECT_EQ(pool.GetFreeCount(), 9);
    // Nine frames are idle and three may stay, so six are destroyed. The total falls from 10 to 4:
    // three idle and one queued.
    EXPECT_EQ(pool.TrimFree(3), 6);  // the memory goes (ASan checks it)
    EXPECT_EQ(pool.GetFreeCount(), 3);
    EXPECT_EQ(pool.GetTotalCount(), 4);
    EXPECT_EQ(pool.GetQueuedCount(), 1);
    EXPECT_EQ(pool.TrimFree(3), 0);
    EXPECT_EQ(pool.GetFree(), recent);  // the next user gets a warm frame
    pool.Recycle(recent);
    EXPECT_EQ(pool.Dequeue(), queued);
    pool.Recycle(queued);
    // A negative limit keeps nothing: the three idle frames and the one just recycled go.
    EXPECT_EQ(pool.TrimFree(-1), 4);
    EXPECT_EQ(pool.GetTotalCount(), 0);
    CDataBufferImpl* again = pool.GetFree();  // and it grows again on demand
    ASSERT_NE(again, nullptr);
    pool.Recycle(again);
}

TEST(FramePool, QueueIsFirstInFirstOutWithItsByteCount)
{
    FramePool pool;
    EXPECT_EQ(pool.Enqueue(nullptr), -1);
    EXPECT_EQ(pool.Recycle(nullptr), -1);
    EXPECT_EQ(pool.Peek(), nullptr);
    EXPECT_EQ(pool.Dequeue(), nullptr);
    pool.DropHead();  // nothing to drop

    QueueFrame(pool, 320, 1);
    QueueFrame(pool, 640, 2);
    QueueFrame(pool, 160, 3);
    EXPECT_EQ(pool.GetQueuedCount(), 3);
    // 320 + 640 + 160. Dropping the head then takes off its 320 and makes that frame idle.
    EXPECT_EQ(pool.GetQueuedBytes(), 1120);
    pool.DropHead();
    EXPECT_EQ(pool.GetQueuedBytes(), 800);
    EXPECT_EQ(pool.GetFreeCount(), 1);
    CDataBufferImpl* f = pool.Dequeue();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->pts, 2);
    pool.Recycle(f);
    EXPECT_EQ(pool.Peek()->pts, 3);
    EXPECT_EQ(pool.GetQueuedCount(), 1);
}

TEST(FramePool, GetFreeClearsWhatTheLastUserLeft)
{
    // Sets a flag when destroyed, which shows the moment the frame lets go of its reference.
    struct Attached : VAV::CRefObj {
        bool* gone;
        explicit Attached(bool* g) : gone(g) {}
        ~Attached() override { *gone = true; }
    };
    bool gone = false;
    FramePool pool;
    CDataBufferImpl* f = pool.GetFree();
    f->ReserveMemory(100);
    f->planeLength[0] = 100;
    f->flags = VAV::kFrameFlagFormat;
    f->format.codecId = VAV::kCodecAac;
    f->poolStamp = 5;
    f->pts = 42;
    VAV::AssignRef(f->attached, static_cast<VAV::CRefObj*>(new Attached(&gone)));
    pool.Recycle(f);
    // An idle frame still holds its attachment: the next GetFree lets go of it, not Recycle, so
    // the object can live on as long as the frame lies idle.
    EXPECT_FALSE(gone);
    CDataBufferImpl* g = pool.GetFree();
    ASSERT_EQ(g, f);
    EXPECT_TRUE(gone);
    EXPECT_EQ(g->attached, nullptr);
    EXPECT_EQ(g->planeLength[0], 0);
    EXPECT_EQ(g->flags, 0u);
    EXPECT_EQ(g->poolStamp, 0);
    // Timestamp, format and memory stay as they were. The next user must set its own timestamp,
    // and with the flags at 0 the old format is no longer marked as set.
    EXPECT_EQ(g->pts, 42);
    EXPECT_EQ(g->format.codecId, VAV::kCodecAac);
    EXPECT_EQ(g->capacity, 100);
    pool.Recycle(g);
}

TEST(FramePool, FreeAllDestroysQueuedAndFreeFrames)
{
    FramePool pool;
    pool.Configure(64, 3, -1, -1, true);
    // Two of the three frames are queued and one is idle, so FreeAll has both lists to empty.
    QueueFrame(pool, 64, 1);
    QueueFrame(pool, 64, 2);
    pool.FreeAll();
    EXPECT_EQ(pool.GetTotalCount(), 0);
    EXPECT_EQ(pool.GetQueuedCount(), 0);
    EXPECT_EQ(pool.GetFreeCount(), 0);
    CDataBufferImpl* f = pool.GetFree();  // still usable
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(pool.Recycle(pool.Dequeue()), -1);  // nothing queued
    pool.Recycle(f);                              // the destructor frees the free list
}

// One producer and one consumer move 100,000 numbered frames through a pool of at most 8
// frames. Nothing may be lost, reordered or leaked.
TEST(FramePool, ProducerAndConsumerExchangeEveryFrame)
{
    constexpr int kFrames = 100000;
    constexpr int kMaxTotal = 8;
    FramePool pool;
    // Without reuse GetFree returns null once all 8 frames are busy, so the producer has to wait
    // and no queued frame is taken over.
    pool.Configure(160, 1, -1, kMaxTotal, false);
    std::atomic<bool> ok{true};

    std::thread consumer([&] {
        int expect = 0;
        while (expect < kFrames) {
            CDataBufferImpl* f = pool.Dequeue();
            if (f == nullptr) {
                Pause();
                continue;
            }
            int32_t seq = -1;
            std::memcpy(&seq, f->plane[0], sizeof(seq));
            // The number travels both in the payload and in pts, so this catches a skipped frame
            // as well as data and fields that do not belong together.
            if (seq != expect || f->pts != expect * 100000LL || f->planeLength[0] != 160) {
                ok = false;
            }
            ++expect;
            pool.Recycle(f);
        }
    });

    for (int i = 0; i < kFrames; ++i) {
        CDataBufferImpl* f = nullptr;
        while ((f = pool.GetFree()) == nullptr) {
            Pause();  // pool exhausted: wait for the consumer
        }
        ASSERT_EQ(f->capacity, 160);
        // Everything is written before Enqueue, because from then on the consumer may read and
        // recycle the frame.
        std::memcpy(f->plane[0], &i, sizeof(i));
        f->planeLength[0] = 160;
        f->pts = i * 100000LL;  // 10 ms steps in 100 ns units
        pool.Enqueue(f);
    }
    consumer.join();
    EXPECT_TRUE(ok);
    EXPECT_LE(pool.GetTotalCount(), kMaxTotal);
    // Read after the join, when the consumer has recycled its last frame: if each frame made is
    // idle again, none has leaked.
    EXPECT_EQ(pool.GetFreeCount(), pool.GetTotalCount());
    EXPECT_EQ(pool.GetQueuedCount(), 0);
}

// Under overload with reuse of the oldest, the consumer (peeking before it dequeues) still sees
// frames in order, and every frame is either delivered or counted as taken over.
TEST(FramePool, OverloadDropsOldestFramesButKeepsOrder)
{
    constexpr int kFrames = 20000;
    FramePool pool;
    pool.Configure(64, 1, -1, 4, true);
    std::atomic<bool> done{false};
    std::atomic<bool> ok{true};
    std::atomic<int> delivered{0};

    std::thread consumer([&] {
        int last = -1;
        for (;;) {
            // Read before looking at the queue: once the producer is done, an empty queue is
            // drained for good (read after, frames enqueued meanwhile would be left behind).
            const bool finished = done;
            CDataBufferImpl* head = pool.Peek();
            if (head == nullptr) {
                if (finished) {
                    break;
                }
                std::this_thread::yield();
                continue;
            }
            int32_t seq = -1;
            std::memcpy(&seq, head->plane[0], sizeof(seq));  // a peeked frame stays intact
            CDataBufferImpl* f = pool.Dequeue();
            int32_t again = -2;
            std::memcpy(&again, f->plane[0], sizeof(again));
            // Numbers must rise but may have gaps, since frames taken over never arrive: 3, 4, 9
            // is fine, 4, 3 is not. The dequeued frame must also be the one peeked at.
            if (f != head || again != seq || seq <= last) {
                ok = false;
            }
            last = seq;
            ++delivered;
            pool.Recycle(f);
        }
    });

    int produced = 0;
    for (int i = 0; i < kFrames; ++i) {
        CDataBufferImpl* f = pool.GetFree();
        if (f == nullptr) {
            continue;  // only the peeked frame was left: drop this one
        }
        ASSERT_GE(f->capacity, 4);
        std::memcpy(f->plane[0], &i, sizeof(i));
        f->planeLength[0] = 4;
        pool.Enqueue(f);
        ++produced;
    }
    // Set after the last Enqueue, so a consumer that has read true knows that no frame will
    // follow.
    done = true;
    consumer.join();
    EXPECT_TRUE(ok);
    // Each enqueued frame leaves the queue in exactly one way, and numbers skipped for want of a
    // frame are not in produced. With 19,990 produced and 12,000 delivered, 7,990 must have been
    // taken over.
    EXPECT_EQ(delivered + pool.GetTakenOverCount(), produced);
    EXPECT_LE(pool.GetTotalCount(), 4);
}
