#include <atomic>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "base/base_clock.h"
#include "base/base_event.h"
#include "base/signal_fd.h"

namespace {

// Generous bounds: loaded CI machines and sanitizers delay wake-ups.
constexpr int64_t kSlack = 400;

TEST(BaseEventTest, ResetModesAndTimeOuts)
{
    struct Case {
        bool manual;
        bool set_before;
    } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "manual " << c.manual << " set " << c.set_before);
        BaseEvent* e = BaseEventCreate(c.manual, false);
        ASSERT_NE(e, nullptr);
        if (c.set_before) {
            ASSERT_EQ(BaseEventSet(e), 0);
            EXPECT_EQ(BaseEventWait(e, 0), 0);
            // Manual reset keeps it set across waits; automatic reset clears it.
            EXPECT_EQ(BaseEventWait(e, 0), c.manual ? 0 : ETIMEDOUT);
            EXPECT_EQ(BaseEventWait(e, 10), c.manual ? 0 : ETIMEDOUT) << "stays set until reset";
            ASSERT_EQ(BaseEventReset(e), 0);
        }
        int64_t start = MonotonicMs();
        EXPECT_EQ(BaseEventWait(e, 0), ETIMEDOUT);
        EXPECT_EQ(BaseEventWait(e, -5), ETIMEDOUT);
        EXPECT_LT(MonotonicMs() - start, kSlack);
        start = MonotonicMs();
        EXPECT_EQ(BaseEventWait(e, 200), ETIMEDOUT);
        int64_t took = MonotonicMs() - start;
        EXPECT_GE(took, 200);
        EXPECT_LT(took, 200 + kSlack);
        EXPECT_EQ(BaseEventDestroy(e), 0);
    }
}

TEST(BaseEventTest, InitiallySetEvent)
{
    BaseEvent* e = BaseEventCreate(false, true);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(BaseEventWait(e, 0), 0);
    EXPECT_EQ(BaseEventWait(e, 0), ETIMEDOUT);
    BaseEventDestroy(e);
}

TEST(BaseEventTest, WakesAWaiterOnAnotherThread)
{
    for (bool manual : {true, false}) {
        BaseEvent* e = BaseEventCreate(manual, false);
        ASSERT_NE(e, nullptr);
        std::atomic<int> rc{-1};
        std::atomic<int64_t> woke_at{0};
        std::thread waiter([&] {
            rc = BaseEventWait(e, -1);
            woke_at = MonotonicMs();
        });
        ThreadSleepMs(100);
        int64_t set_at = MonotonicMs();
        BaseEventSet(e);
        waiter.join();
        EXPECT_EQ(rc.load(), 0);
        EXPECT_LT(woke_at.load() - set_at, kSlack);
        BaseEventDestroy(e);
    }
}

TEST(BaseEventTest, SetBeforeWaitIsNotLost)
{
    BaseEvent* e = BaseEventCreate(false, false);
    ASSERT_NE(e, nullptr);
    std::thread setter([&] { BaseEventSet(e); });
    setter.join();
    int rc = -1;
    int64_t took = 0;
    std::thread waiter([&] {
        int64_t start = MonotonicMs();
        rc = BaseEventWait(e, 5000);
        took = MonotonicMs() - start;
    });
    waiter.join();
    EXPECT_EQ(rc, 0);
    EXPECT_LT(took, kSlack);
    BaseEventDestroy(e);
}

// A waiter that destroys the event as soon as it wakes must not race the setter.
TEST(BaseEventTest, WaiterMayDestroyTheEventRightAfterWaking)
{
    for (int i = 0; i < 200; ++i) {
        BaseEvent* e = BaseEventCreate(true, false);
        ASSERT_NE(e, nullptr);
        std::thread setter([e] { BaseEventSet(e); });
        ASSERT_EQ(BaseEventWait(e, -1), 0);
        BaseEventDestroy(e);
        setter.join();
    }
}

TEST(BaseEventTest, NullEventIsRefused)
{
    int (*ops[])(BaseEvent*) = {BaseEventDestroy, BaseEventSet, BaseEventReset};
    for (auto op : ops) {
        errno = 0;
        EXPECT_EQ(op(nullptr), EINVAL);
        EXPECT_EQ(errno, EINVAL);
    }
    errno = 0;
    EXPECT_EQ(BaseEventWait(nullptr, 10), EINVAL);
    EXPECT_EQ(errno, EINVAL);
}

TEST(SignalFdTest, WakesAddUpAndOneWaitConsumesThemAll)
{
    SignalFd* s = SignalFdCreate(false);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(SignalFdIsValid(s));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(SignalFdWake(s), 0);
    }
    EXPECT_EQ(SignalFdWait(s, 1000), 1);
    int64_t start = MonotonicMs();
    EXPECT_EQ(SignalFdWait(s, 50), 0);
    int64_t took = MonotonicMs() - start;
    EXPECT_GE(took, 49);  // poll may round to the clock tick
    EXPECT_LT(took, 50 + kSlack);
    EXPECT_EQ(SignalFdWait(s, 0), 0);
    SignalFdDestroy(s);
}

TEST(SignalFdTest, WakesAWaiterOnAnotherThread)
{
    SignalFd* s = SignalFdCreate(true);
    ASSERT_TRUE(SignalFdIsValid(s));
    std::atomic<int> rc{-1};
    std::atomic<int64_t> woke_at{0};
    std::thread waiter([&] {
        rc = SignalFdWait(s, -1);
        woke_at = MonotonicMs();
    });
    ThreadSleepMs(100);
    int64_t wake_at = MonotonicMs();
    SignalFdWake(s);
    waiter.join();
    EXPECT_EQ(rc.load(), 1);
    EXPECT_LT(woke_at.load() - wake_at, kSlack);
    SignalFdDestroy(s);
}

TEST(SignalFdTest, MissingObjectOrDescriptorIsRefused)
{
    SignalFd none{-1};
    for (SignalFd* s : {static_cast<SignalFd*>(nullptr), &none}) {
        EXPECT_FALSE(SignalFdIsValid(s));
        errno = 0;
        EXPECT_EQ(SignalFdWake(s), EINVAL);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(SignalFdWait(s, 10), EINVAL);
        EXPECT_EQ(errno, EINVAL);
    }
    SignalFdDestroy(nullptr);
}

}  // namespace
