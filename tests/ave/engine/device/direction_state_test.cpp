// The rules of one device direction's state: the dummy stream and the first pull of a start.
#include "ave/engine/device/direction_state.h"

#include <gtest/gtest.h>

namespace {

using VAV::DirectionState;

struct DummyCounter {
    int starts = 0;
    int stops = 0;
    int observed = 0;
    int Start()
    {
        ++starts;
        return 0;
    }
    int Stop()
    {
        ++stops;
        return 0;
    }
    int Observe(int, int)
    {
        ++observed;
        return 0;
    }
};

// The first pull of a start marks it running; a pull after a failure was reported (a stream
// error arriving while the start was under way) leaves the failure, and never stops the dummy
// that stands in for it: on the platform's thread that would wait for the render loop, which
// waits for the pull.
TEST(DirectionState, TheFirstPullMarksAStartRunningAndLeavesAFailure)
{
    DummyCounter dummy;
    DirectionState state;
    state.startDummy = VAV::Delegate<>::Bind(&dummy, &DummyCounter::Start);
    state.stopDummy = VAV::Delegate<>::Bind(&dummy, &DummyCounter::Stop);
    state.observer = VAV::Delegate<int, int>::Bind(&dummy, &DummyCounter::Observe);
    state.SetDummyAllowed(true, false);
    state.SetModuleState(DirectionState::kModuleStarted);
    ASSERT_EQ(dummy.starts, 1);  // nothing native runs yet
    state.SetNativeState(DirectionState::kNativeStarting);
    ASSERT_EQ(dummy.stops, 1);

    const int observed = dummy.observed;
    EXPECT_TRUE(state.MarkRunning());
    EXPECT_EQ(state.nativeStatus.load(), DirectionState::kNativeRunning);
    EXPECT_EQ(dummy.observed, observed + 1);
    EXPECT_FALSE(state.MarkRunning());  // only the first pull

    state.SetNativeState(DirectionState::kNativeStopped);
    state.SetNativeState(DirectionState::kNativeStarting);
    state.SetNativeState(DirectionState::kNativeError);  // reported before the first pull
    ASSERT_TRUE(state.dummyRunning.load());
    const int stops = dummy.stops;
    EXPECT_FALSE(state.MarkRunning());
    EXPECT_EQ(state.nativeStatus.load(), DirectionState::kNativeError);
    EXPECT_TRUE(state.dummyRunning.load());
    EXPECT_EQ(dummy.stops, stops);
}

}  // namespace
