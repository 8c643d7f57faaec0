// The platform refusing to stop or release a stream, through the C interface over the real
// engine: the device lets go of it, the stream's later callbacks (data, interruptions, errors)
// reach nothing, and the stream is released once the platform allows it. Run under
// AddressSanitizer, a callback reaching a freed device object fails here.
#include <string>

#include <gtest/gtest.h>

#include "tests/api/sim_engine_fixture.h"
#include "tests/support/media.h"

namespace qeptest {
namespace {

struct RefusalCase {
    const char* name;
    int type;
    bool stopRefused;  // the stream also keeps running
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class RefusedReleaseTest : public SimEngineApiTest, public ::testing::WithParamInterface<RefusalCase> {};

int64_t CallbacksOf(int id)
{
    for (int i = 0; i < qepsim_stream_count(); ++i) {
        qepsim_stream_info info{};
        if (qepsim_get_stream(i, &info) == 0 && info.id == id) return info.callbacks;
    }
    return -1;
}

TEST_P(RefusedReleaseTest, CallbacksOfAKeptStreamReachNothingAndItIsReleasedLater)
{
    const RefusalCase c = GetParam();
    const std::string first = TestHome() + "/refused_1.m4a";
    const std::string second = TestHome() + "/refused_2.m4a";
    // The pause at the end of the recording and the device's end both fail to release it.
    ASSERT_EQ(qepsim_fail_next(QEPSIM_OP_RELEASE, c.type, 2, 0), 0);
    if (c.stopRefused) {
        ASSERT_EQ(qepsim_fail_next(QEPSIM_OP_STOP, c.type, 2, 0), 0);
    }
    ToneSource();
    RecordMessage(first, 300);
    const qepsim_stream_info kept = LastStream(c.type);
    ASSERT_GT(kept.id, 0);
    EXPECT_EQ(qepsim_live_streams(c.type), 1);

    // The kept stream calls on: data while it runs, then interruptions and errors (a forced
    // pause ends its data).
    if (c.stopRefused) {
        const int64_t before = CallbacksOf(kept.id);
        ASSERT_TRUE(WaitUntil([&] { return CallbacksOf(kept.id) > before + 5; }));
    }
    EXPECT_EQ(qepsim_inject_error(c.type, 1), 1);
    EXPECT_EQ(qepsim_inject_stream_event(c.type, 0), 1);
    EXPECT_EQ(qepsim_inject_interrupt(c.type, 1, 3), 1);
    EXPECT_EQ(qepsim_inject_interrupt(c.type, 0, 2), 1);
    Barrier();
    EXPECT_TRUE(ApiEvents::Get().Names().empty());

    // The next message is recorded as usual; the kept stream is gone by then.
    RecordMessage(second, 300);
    DecodedAudio file = DecodeFile(second);
    EXPECT_TRUE(file.ok);
    EXPECT_EQ(qepsim_live_streams(QEPSIM_CAPTURER), 0);
    EXPECT_EQ(qepsim_live_streams(QEPSIM_RENDERER), 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, RefusedReleaseTest,
                         ::testing::Values(RefusalCase{"capturer", QEPSIM_CAPTURER, false},
                                           RefusalCase{"running_capturer", QEPSIM_CAPTURER, true},
                                           RefusalCase{"renderer", QEPSIM_RENDERER, false},
                                           RefusalCase{"running_renderer", QEPSIM_RENDERER, true}),
                         [](const ::testing::TestParamInfo<RefusalCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
}  // namespace qeptest
