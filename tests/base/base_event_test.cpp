#include <atomic>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "base/base_clock.h"
#include "base/base_event.h"
#include "base/signal_fd.h"
#include "tests/support/thread_probe.h"

namespace {

using qeptest::Guarded;

// A time-out lasts at least as long as asked; a loaded machine can only make it longer, so only
// that bound is asserted. A wait that never times out, or a wake-up that never comes, is caught
// by the hang guard of Guarded; a wait that finds what it waits for must not block at all.
struct Waited {
    int rc;
    bool blocked;
};

template <typename Fn>
Waited WaitOnItsOwnThread(Fn wait)
{
    return Guarded([wait] {
        const long before = qeptest::VoluntarySwitches();
        const int rc = wait();
        return Waited{rc, qeptest::VoluntarySwitches() != before};
    });
}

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
        EXPECT_EQ(WaitOnItsOwnThread([e] { return BaseEventWait(e, 0); }).rc, ETIMEDOUT);
        EXPECT_EQ(WaitOnItsOwnThread([e] { return BaseEventWait(e, -5); }).rc, ETIMEDOUT)
            << "only -1 waits without limit";
        const int64_t start = MonotonicMs();
        EXPECT_EQ(WaitOnItsOwnThread([e] { return BaseEventWait(e, 200); }).rc, ETIMEDOUT);
        EXPECT_GE(MonotonicMs() - start, 200);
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
        qeptest::BlockingCall waiter([&] { rc = BaseEventWait(e, -1); });
        // Set once the waiter is blocked in its wait, not before it began.
        EXPECT_TRUE(waiter.Blocked()) << "returned unset";
        BaseEventSet(e);
        EXPECT_TRUE(waiter.Join()) << "the set woke no one";
        EXPECT_EQ(rc.load(), 0);
        BaseEventDestroy(e);
    }
}

TEST(BaseEventTest, SetBeforeWaitIsNotLost)
{
    BaseEvent* e = BaseEventCreate(false, false);
    ASSERT_NE(e, nullptr);
    std::thread setter([&] { BaseEventSet(e); });
    setter.join();
    // A lost set would end this wait with a time-out instead; a kept one answers without blocking.
    const Waited w = WaitOnItsOwnThread([e] { return BaseEventWait(e, 5000); });
    EXPECT_EQ(w.rc, 0);
    EXPECT_FALSE(w.blocked);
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
    const Waited woken = WaitOnItsOwnThread([s] { return SignalFdWait(s, 1000); });
    EXPECT_EQ(woken.rc, 1);
    EXPECT_FALSE(woken.blocked);
    const int64_t start = MonotonicMs();
    EXPECT_EQ(WaitOnItsOwnThread([s] { return SignalFdWait(s, 50); }).rc, 0);
    EXPECT_GE(MonotonicMs() - start, 49);  // poll may round to the clock tick
    const Waited none = WaitOnItsOwnThread([s] { return SignalFdWait(s, 0); });
    EXPECT_EQ(none.rc, 0);
    EXPECT_FALSE(none.blocked);
    SignalFdDestroy(s);
}

TEST(SignalFdTest, WakesAWaiterOnAnotherThread)
{
    SignalFd* s = SignalFdCreate(true);
    ASSERT_TRUE(SignalFdIsValid(s));
    std::atomic<int> rc{-1};
    qeptest::BlockingCall waiter([&] { rc = SignalFdWait(s, -1); });
    EXPECT_TRUE(waiter.Blocked()) << "returned unwoken";
    SignalFdWake(s);
    EXPECT_TRUE(waiter.Join()) << "the wake reached no one";
    EXPECT_EQ(rc.load(), 1);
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
