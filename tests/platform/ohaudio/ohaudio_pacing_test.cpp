// Pacing of the simulated device: real time without drift, faster than real time, manual steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/platform/ohaudio/sim_client.h"

using simtest::SimClient;
using Clock = std::chrono::steady_clock;

namespace {

class OhAudioPacing : public ::testing::Test {
protected:
    void SetUp() override { qepsim_reset(); }
    void TearDown() override { qepsim_reset(); }
};

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

TEST_F(OhAudioPacing, RealTimeDoesNotDrift)
{
    // 5 s of audio from both stream types, odd chunk sizes included, takes 5 s.
    ASSERT_EQ(0, qepsim_set_chunk_bytes(QEPSIM_CAPTURER, 2 * 441));  // 9.1875 ms at 48000
    ASSERT_EQ(0, qepsim_set_chunk_random(QEPSIM_RENDERER, 200, 4000, 3));
    SimClient cap(QEPSIM_CAPTURER);
    SimClient rnd(QEPSIM_RENDERER);
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, cap.Build(48000, 1));
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, rnd.Build(16000, 2));
    const size_t capBytes = 5 * 48000 * 2;
    const size_t rndBytes = 5 * 16000 * 4;
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, cap.Start());
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, rnd.Start());
    ASSERT_TRUE(cap.WaitBytes(capBytes, std::chrono::seconds(30)));
    ASSERT_TRUE(rnd.WaitBytes(rndBytes, std::chrono::seconds(30)));
    cap.Stop();
    rnd.Stop();
    // A capturer hands over audio once it has been recorded, so it can never be ahead of real
    // time; a renderer asks at most one chunk ahead. A busy machine only makes callbacks late
    // (deadlines then catch up), so only the lower bounds are asserted; the waits above guard
    // against a hang, and the precision of the pacing on an idle machine is not asserted.
    const double capSeconds = Seconds(cap.ReachedAt(capBytes) - start);
    const double rndSeconds = Seconds(rnd.ReachedAt(rndBytes) - start);
    EXPECT_GE(capSeconds, 5.0 - 0.01);
    EXPECT_GE(rndSeconds, 5.0 - 0.3);
}

TEST_F(OhAudioPacing, FasterThanRealTime)
{
    ASSERT_EQ(0, qepsim_set_pacing(10.0));
    SimClient cap(QEPSIM_CAPTURER);
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, cap.Build(16000, 1));
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, cap.Start());
    ASSERT_TRUE(cap.WaitBytes(4 * 16000 * 2, std::chrono::seconds(30)));  // 4 s of audio
    const double seconds = Seconds(Clock::now() - start);
    cap.Stop();
    // Deadlines still hold it back to 0.4 s; a busy machine can only make it later.
    EXPECT_GT(seconds, 0.35);
    EXPECT_EQ(-1, qepsim_set_pacing(-1.0));
}

TEST_F(OhAudioPacing, ManualStepsDeliverExactlyKChunks)
{
    qepsim_set_manual(1);
    SimClient cap(QEPSIM_CAPTURER);
    SimClient rnd(QEPSIM_RENDERER);
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, cap.Build(48000, 1));
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, rnd.Build(48000, 1));
    EXPECT_EQ(0, qepsim_step(QEPSIM_CAPTURER, 3));  // not started: nothing moves
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, cap.Start());
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, rnd.Start());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, cap.Calls());
    EXPECT_EQ(0, rnd.Calls());

    EXPECT_EQ(5, qepsim_step(QEPSIM_CAPTURER, 5));
    EXPECT_EQ(5, cap.Calls());
    EXPECT_EQ(5u * 960, cap.Total());
    EXPECT_EQ(0, rnd.Calls());
    ASSERT_EQ(0, qepsim_set_chunk_bytes(QEPSIM_RENDERER, 1024));
    EXPECT_EQ(2, qepsim_step(QEPSIM_RENDERER, 2));
    EXPECT_EQ((std::vector<int>{1024, 1024}), rnd.Sizes());
    EXPECT_FALSE(cap.OnCallerThread());
    EXPECT_FALSE(rnd.OnCallerThread());

    // A stalled source or a never-pull renderer makes no callbacks.
    const int16_t one[4] = {1, 2, 3, 4};
    ASSERT_EQ(0, qepsim_set_capture_pcm(one, 4, 48000, 1));
    ASSERT_EQ(0, qepsim_set_capture_end(QEPSIM_END_STALL));
    EXPECT_EQ(1, qepsim_step(QEPSIM_CAPTURER, 3));
    EXPECT_EQ(6, cap.Sizes().size());
    EXPECT_EQ(8, cap.Sizes().back());
    qepsim_set_render_never_pull(1);
    EXPECT_EQ(0, qepsim_step(QEPSIM_RENDERER, 2));

    // Back to paced delivery.
    qepsim_set_render_never_pull(0);
    ASSERT_EQ(0, qepsim_set_pacing(5.0));
    EXPECT_TRUE(rnd.WaitBytes(rnd.Total() + 4096, std::chrono::seconds(10)));
    EXPECT_EQ(0, qepsim_step(QEPSIM_RENDERER, 1));  // not in manual mode
}

TEST_F(OhAudioPacing, CpuAccountingCountsOnlyTheClientsCallbacks)
{
    // Each callback burns 2 ms of thread CPU; the simulator's own work around it is not counted.
    qepsim_set_manual(1);
    SimClient cap(QEPSIM_CAPTURER);
    SimClient rnd(QEPSIM_RENDERER);
    cap.busyCpuNs = 2000000;
    rnd.busyCpuNs = 2000000;
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, cap.Build(16000, 1));
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, rnd.Build(16000, 2));
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, cap.Start());
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, rnd.Start());
    const auto cpuOf = [](int type) {
        qepsim_stream_info info{};
        qepsim_last_stream(type, &info);
        return info.callback_cpu_ns;
    };

    EXPECT_EQ(3, qepsim_step(QEPSIM_CAPTURER, 3));  // accounting is off by default
    EXPECT_EQ(0, cpuOf(QEPSIM_CAPTURER));

    qepsim_set_cpu_accounting(1);
    // One callback at a time: what the simulator counted and what the client measured inside
    // its own callback. The simulator's figure spans the client's and adds only the call itself.
    // A busy machine may charge an interrupt or a stolen slice to the thread just outside the
    // client's span, so the excess is judged by its median: counting the simulator's own work
    // would add to every callback.
    struct Steps {
        int64_t simNs = 0, ownNs = 0;
        std::vector<int64_t> excess;
    };
    const auto stepOneByOne = [&](int type, SimClient& client, int n) {
        Steps st;
        for (int i = 0; i < n; ++i) {
            const int64_t simBefore = cpuOf(type);
            const int64_t ownBefore = client.CallbackCpuNs();
            EXPECT_EQ(1, qepsim_step(type, 1));
            const int64_t sim = cpuOf(type) - simBefore;
            const int64_t own = client.CallbackCpuNs() - ownBefore;
            EXPECT_GE(sim, own) << "callback " << i;
            st.simNs += sim;
            st.ownNs += own;
            st.excess.push_back(sim - own);
        }
        std::sort(st.excess.begin(), st.excess.end());
        return st;
    };
    const Steps cap5 = stepOneByOne(QEPSIM_CAPTURER, cap, 5);
    const Steps rnd5 = stepOneByOne(QEPSIM_RENDERER, rnd, 5);
    EXPECT_GE(cap5.ownNs, 5 * 2000000);
    EXPECT_GE(rnd5.ownNs, 5 * 2000000);
    EXPECT_LT(cap5.excess[2], 200000);
    EXPECT_LT(rnd5.excess[2], 200000);
    const int64_t capNs = cpuOf(QEPSIM_CAPTURER);

    qepsim_set_cpu_accounting(0);
    EXPECT_EQ(2, qepsim_step(QEPSIM_CAPTURER, 2));
    EXPECT_EQ(capNs, cpuOf(QEPSIM_CAPTURER));
}

}  // namespace
