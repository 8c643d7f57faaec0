/*
 * Exercises the thread-local registry, the thread wrapper, the clocks and the mutex wrapper.
 * Thread bodies record what they see in a struct or in locals of the test, which asserts on them
 * once the thread has been joined or has gone. Out-parameters often start with a value the call
 * should not produce, so an untouched one fails the check. Time checks use bounds that hold on a
 * loaded machine.
 */
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/base_clock.h"
#include "base/base_mutex.h"
#include "base/base_thread.h"
#include "base/base_tls.h"
#include "tests/support/thread_probe.h"

namespace {

TEST(TlsRegistryTest, SmallTableFillsUpAndKeepsIdsSorted)
{
    TlsRegistry registry(4);
    pthread_key_t keys[4];
    // Taken as unsigned numbers, 7 and 3 each belong in front of the ids before them and
    // 0xFFFFFFFF behind them, so insertion at both ends is covered.
    const uint32_t ids[4] = {0x80000001u, 7, 3, 0xFFFFFFFFu};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(TlsGetKey(registry, ids[i], &keys[i])) << i;
    }
    EXPECT_EQ(registry.Count(), 4u);
    pthread_key_t key;
    // A refused id must leave no entry behind, which the lookup after it confirms.
    EXPECT_FALSE(TlsGetKey(registry, 5, &key));
    EXPECT_FALSE(TlsFindKey(registry, 5, &key));
    // Known ids still resolve, each to its own key, whatever the order of insertion.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(TlsFindKey(registry, ids[i], &key));
        EXPECT_EQ(key, keys[i]);
        // Asking for a known id must return its existing key even when the table is full, and must
        // not add to the count.
        ASSERT_TRUE(TlsGetKey(registry, ids[i], &key));
        EXPECT_EQ(key, keys[i]);
    }
    EXPECT_EQ(registry.Count(), 4u);
}

// Exhausting the process table cannot be undone, so it happens in a child process.
TEST(TlsRegistryTest, ProcessTableRefusesNewIdsWhenFull)
{
    EXPECT_EXIT(
        {
            uint32_t before = TlsRegistry::Instance().Count();
            uint32_t accepted = 0;
            int marker = 0;
            errno = 0;
            int rc = 0;
            for (uint32_t id = 1; id < 5000; ++id) {
                // Each id not yet in the table takes one more key, so the loop runs until the
                // first refusal.
                rc = TlsSetValue(id, &marker);
                if (rc != 0) {
                    break;
                }
                // Ids start at 1, so accepted + 1 is the refused one: after 3 successes ids 1 to 3
                // are stored and id 4 must read as null.
                ++accepted;
            }
            bool ok = rc == ENOMEM && errno == ENOMEM &&
                      before + accepted == TlsRegistry::Instance().Count() &&
                      TlsRegistry::Instance().Count() <= kTlsRegistryCapacity && TlsGetValue(1) == &marker &&
                      TlsGetValue(accepted + 1) == nullptr;
            // The table, not the platform's key supply, is the limit unless the platform ran out first.
            pthread_key_t probe;
            bool platform_full = pthread_key_create(&probe, nullptr) != 0;
            if (!platform_full) {
                // The platform still had a key to give, so the table must have been what refused.
                // The probe key is handed back.
                pthread_key_delete(probe);
                ok = ok && TlsRegistry::Instance().Count() == kTlsRegistryCapacity;
            }
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(TlsTest, ValuesArePerThreadAndUnsetIdsAreNull)
{
    EXPECT_EQ(TlsGetValue(0x1234567u), nullptr);
    int a = 1;
    int b = 2;
    ASSERT_EQ(TlsSetValue(0x1234568u, &a), 0);
    EXPECT_EQ(TlsGetValue(0x1234568u), &a);
    // Starts non-null, so a null afterwards can only come from the read in the new thread.
    void* seen_before = &b;
    void* seen_after = nullptr;
    std::thread other([&] {
        seen_before = TlsGetValue(0x1234568u);
        TlsSetValue(0x1234568u, &b);
        seen_after = TlsGetValue(0x1234568u);
    });
    other.join();
    EXPECT_EQ(seen_before, nullptr);
    EXPECT_EQ(seen_after, &b);
    // The other thread stored &b under the same id, yet this thread still sees its own value.
    EXPECT_EQ(TlsGetValue(0x1234568u), &a);
}

TEST(ThreadTest, PriorityClassTable)
{
    // Class 0 gives the minimum, class 1 the midpoint, (1 + 99) / 2 = 50, and the other classes
    // tried with that range, 7 and -1, the maximum. A range of 0 to 0 leaves only 0.
    struct Case {
        int cls, min, max, expected;
    } cases[] = {
        {0, 1, 99, 1}, {1, 1, 99, 50}, {7, 1, 99, 99}, {-1, 1, 99, 99},
        {0, 0, 0, 0},  {1, 0, 0, 0},   {2, 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ThreadPriorityForClass(c.cls, c.min, c.max), c.expected)
            << c.cls << " " << c.min << " " << c.max;
    }
}

// The creator fills in name and the thread fills in the rest; the creator reads them only after
// the join.
struct NamedThread {
    const char* name;
    pid_t tid = 0;
    int set_rc = -1;
    const char* got = nullptr;
    std::string comm;
    bool has_record = false;
};

void NameBody(void* arg)
{
    auto* t = static_cast<NamedThread*>(arg);
    // Read before anything else, to show that the record is in place by the time the body starts.
    t->has_record = TlsGetValue(TLS_THREAD_HANDLE) != nullptr;
    t->set_rc = ThreadSetName(t->name);
    t->got = ThreadGetName();
    t->tid = ThreadSelfId();
    // Has to be read from inside, while the thread and its tid still exist.
    t->comm = qeptest::ThreadComm(t->tid);
}

TEST(ThreadTest, NamesAreSetFromInsideAndCutTo15Bytes)
{
    struct Case {
        const char* name;
        // Linux keeps 15 bytes of a thread name plus the terminator. In the last case 14 letters
        // are followed by a two-byte character; byte 15 would be its first half, so the cut falls
        // back to 14.
        const char* comm;
    } cases[] = {
        {"qep_audio_mt", "qep_audio_mt"},
        {"exactly_15_char", "exactly_15_char"},
        {"a_name_longer_than_fifteen", "a_name_longer_t"},
        // A cut never ends inside a multi-byte character.
        {"abcdefghijklmn\xC3\xA9x", "abcdefghijklmn"},
    };
    for (const Case& c : cases) {
        NamedThread t;
        t.name = c.name;
        ThreadRecord* record = ThreadCreate(NameBody, &t, 1);
        ASSERT_NE(record, nullptr);
        // The thread writes to t on this stack, so it must be finished before t goes out of scope.
        EXPECT_EQ(ThreadJoin(record, -1), 0);
        EXPECT_TRUE(t.has_record);
        EXPECT_EQ(t.set_rc, 0) << c.name;
        EXPECT_EQ(t.got, c.name) << "the text itself is kept, not a copy";
        EXPECT_EQ(t.comm, c.comm);
        EXPECT_NE(t.tid, ThreadSelfId());
    }
}

// A thread not started through ThreadCreate gets its name back from ThreadGetName, but the name
// the system shows for it stays the same.
TEST(ThreadTest, ForeignThreadOnlyStoresTheName)
{
    static const char kName[] = "foreign_thread_name";
    int rc = -1;
    const char* before = "x";
    const char* after = nullptr;
    std::string comm_before, comm_after;
    std::thread other([&] {
        before = ThreadGetName();
        comm_before = qeptest::ThreadComm(ThreadSelfId());
        rc = ThreadSetName(kName);
        after = ThreadGetName();
        comm_after = qeptest::ThreadComm(ThreadSelfId());
    });
    other.join();
    EXPECT_EQ(before, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(after, kName);
    EXPECT_EQ(comm_after, comm_before);
}

TEST(ThreadTest, BadArgumentsAreRefused)
{
    errno = 0;
    EXPECT_EQ(ThreadCreate(nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(ThreadJoin(nullptr, -1), EINVAL);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ThreadSelfId(), static_cast<pid_t>(syscall(SYS_gettid)));
}

// The mutex serves twice: it holds the thread back until record is stored, and it guards rc.
struct SelfJoin {
    ThreadRecord* record = nullptr;
    pthread_mutex_t ready = PTHREAD_MUTEX_INITIALIZER;
    int rc = -1;
    // Atomic because the creator polls it without the mutex; 0 means the body has not got to its
    // end.
    std::atomic<pid_t> tid{0};
};

void SelfJoinBody(void* arg)
{
    auto* s = static_cast<SelfJoin*>(arg);
    pthread_mutex_lock(&s->ready);  // until the creator stored the record
    ThreadRecord* record = s->record;
    // Waiting here without limit would never end, as the thread would be waiting for its own exit;
    // EDEADLK is expected instead.
    s->rc = ThreadJoin(record, -1);
    pthread_mutex_unlock(&s->ready);
    // Stored last: once the creator sees it, rc is settled and the body no longer touches the
    // struct.
    s->tid = ThreadSelfId();
}

TEST(ThreadTest, JoiningItselfDetachesInsteadOfHanging)
{
    SelfJoin s;
    pthread_mutex_lock(&s.ready);
    // The mutex is held across the creation, so the body cannot read record before this assignment
    // is done.
    s.record = ThreadCreate(SelfJoinBody, &s, 0);
    ASSERT_NE(s.record, nullptr);
    pthread_mutex_unlock(&s.ready);
    while (s.tid.load() == 0) {
        ThreadSleepMs(1);
    }
    // The thread detached itself and frees its own record; wait until it has gone.
    std::string task = "/proc/self/task/" + std::to_string(s.tid.load());
    // Waits at most 500 times 10 ms, about 5 seconds, for the kernel to drop the thread's entry.
    for (int i = 0; i < 500 && access(task.c_str(), F_OK) == 0; ++i) {
        ThreadSleepMs(10);
    }
    EXPECT_NE(access(task.c_str(), F_OK), 0);
    pthread_mutex_lock(&s.ready);
    EXPECT_EQ(s.rc, EDEADLK);
    pthread_mutex_unlock(&s.ready);
}

TEST(ThreadTest, SleepLastsAtLeastTheTimeAsked)
{
    // Only the lower bound: a busy machine makes any sleep longer. A sleep that never ends is
    // caught by the hang guard.
    for (uint32_t ms : {0u, 30u, 1500u}) {
        // Read before the call, so start-up cost can only lengthen the measured time. The 1500 ms
        // case needs whole seconds and a remainder, 1 s and 500 ms.
        int64_t start = MonotonicMs();
        qeptest::Guarded([ms] { ThreadSleepMs(ms); });
        int64_t took = MonotonicMs() - start;
        EXPECT_GE(took, static_cast<int64_t>(ms));
    }
}

TEST(ClockTest, ClocksAgreeWithTheSystem)
{
    // Each reading lies between the system's readings taken around it (1 ms for rounding),
    // however long the thread was kept off its core in between.
    const auto sys_ms = [] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    };
    const auto steady_ms = [] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
    };
    int64_t before = sys_ms();
    int64_t ms = WallClockMs();
    uint64_t us = WallClockUs();
    int64_t after = sys_ms();
    EXPECT_GE(ms, before - 1);
    EXPECT_LE(ms, after + 1);
    EXPECT_GE(static_cast<int64_t>(us / 1000), before - 1);
    EXPECT_LE(static_cast<int64_t>(us / 1000), after + 1);
    // The monotonic clock counts from another origin than the wall clock, so it needs a
    // steady_clock bracket of its own.
    before = steady_ms();
    int64_t mono = MonotonicMs();
    after = steady_ms();
    EXPECT_GE(mono, before - 1);
    EXPECT_LE(mono, after + 1);
}

TEST(MutexTest, PlainMutexAndMisuse)
{
    pthread_mutex_t m;
    ASSERT_EQ(MutexInit(&m), &m);
    EXPECT_EQ(MutexLock(&m), 0);
    // The same thread already holds the lock. A recursive mutex would let it in again and return
    // 0, so EBUSY shows that this one is not recursive.
    EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY);
    EXPECT_EQ(MutexUnlock(&m), 0);
    EXPECT_EQ(MutexDestroy(&m), 0);

    EXPECT_EQ(MutexInit(nullptr), nullptr);
    int (*ops[])(pthread_mutex_t*) = {MutexDestroy, MutexLock, MutexUnlock};
    for (auto op : ops) {
        // Cleared each time, so that EINVAL left by the previous call cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(op(nullptr), EINVAL);
        EXPECT_EQ(errno, EINVAL);
    }
}

}  // namespace
