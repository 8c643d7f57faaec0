// Fixed digital gain wrapper: how buffers are cut into blocks, refused inputs, and the gain.
#include "ave/engine/gain/fixed_agc.h"

#include <gtest/gtest.h>

#include <vector>

#include "ave/engine/gain/agc_holder.h"
#include "tests/support/log_capture.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"

using namespace qeptest;

namespace {

// Global because blockFn is a plain function pointer and carries no object to record into.
std::vector<int> g_blocks;

// Records the block length and then forwards to the real function, so results and samples are the
// same as without the probe.
int CountingBlock(AgcState* agc, int16_t* const* in, uint16_t channels, int16_t samples, const int16_t* vad,
                  int16_t* const* out)
{
    g_blocks.push_back(samples);
    return Agc_ProcessFixed(agc, in, channels, samples, vad, out);
}

// Installs the counting function for one scope. The destructor puts the real one back even when an
// ASSERT leaves the test early. Probes share g_blocks, so only one may be active at a time.
struct CountingProbe {
    CountingProbe()
    {
        g_blocks.clear();
        VAV::FixedAgc::blockFn = &CountingBlock;
    }
    ~CountingProbe() { VAV::FixedAgc::blockFn = &Agc_ProcessFixed; }
};

AgcConfig WithGain(int db)
{
    AgcConfig c = VAV::FixedAgc::DefaultConfig();
    c.compressionGaindB = static_cast<int16_t>(db);
    return c;
}

}  // namespace

TEST(FixedAgc, BlockSplitTable)
{
    struct Case {
        int rate, channels, n;
        int initResult, processResult;
        std::vector<int> blocks;
    };
    // A block is 10 ms, rounded down to whole samples: 11025 Hz gives 110, so 220 samples make two
    // blocks. A remainder is processed as a short block, as in 1000 = 480 + 480 + 40. Lengths are
    // per channel: 1280 stereo samples give eight blocks of 160, while 1281 are refused. At 96000
    // Hz Init fails, and Process then returns 0 without running a block.
    const Case cases[] = {
        {48000, 1, 1000, 0, 0, {480, 480, 40}},
        {44100, 1, 441, 0, 0, {441}},
        {96000, 1, 960, -1, 0, {}},
        {16000, 2, 1281, 0, -1, {}},
        {16000, 2, 1280, 0, 0, std::vector<int>(8, 160)},
        {11025, 1, 220, 0, 0, {110, 110}},
        {16000, 3, 160, 0, -1, {}},
        {16000, 0, 160, 0, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch, n " << c.n);
        VAV::AgcHolder holder;
        CountingProbe probe;
        EXPECT_EQ(c.initResult, VAV::FixedAgc::Init(&holder, c.rate, nullptr));
        EXPECT_EQ(c.initResult == 0, holder.initialised);
        // The zero-channel row still gets a real buffer, so an unwanted write would show up in the
        // comparison.
        std::vector<int16_t> pcm(static_cast<size_t>(c.n) * std::max(c.channels, 1), 1000);
        const std::vector<int16_t> before = pcm;
        EXPECT_EQ(c.processResult, VAV::FixedAgc::Process(&holder, pcm.data(), c.n, c.channels));
        EXPECT_EQ(c.blocks, g_blocks);
        if (c.blocks.empty()) {
            EXPECT_EQ(before, pcm) << "untouched";
        }
    }
}

TEST(FixedAgc, CompressionGainRaisesAToneAndSurvivesReinit)
{
    LogCapture log;
    VAV::AgcHolder holder;
    const AgcConfig six = WithGain(6);
    ASSERT_EQ(0, VAV::FixedAgc::Init(&holder, 16000, &six));
    EXPECT_TRUE(log.Contains("-- Init Fixed AGC! SR:16000, initialMicVol:127, compressionGaindB:6!"));

    // Measures gain as output level minus input level in dB, over the second half only, so that
    // the start of the tone does not count. At -30 dB the tone has ample headroom for 6 dB of
    // gain.
    auto gainOf = [&](int rate) {
        Pcm x = Sine(rate, 1.0, 1000.0, -30.0);
        const Pcm in = x;
        VAV::FixedAgc::Process(&holder, x.data(), static_cast<int>(x.size()), 1);
        return RmsDbfs(x, x.size() / 2) - RmsDbfs(in, in.size() / 2);
    };
    const double g16 = gainOf(16000);
    EXPECT_GE(g16, 4.0);
    EXPECT_LE(g16, 9.0);

    // A caller meeting another rate re-initialises with the configuration it read back.
    AgcConfig readBack{};
    ASSERT_EQ(0, Agc_GetConfig(holder.m_pFixedAgc, &readBack));
    log.Clear();
    ASSERT_EQ(0, VAV::FixedAgc::Init(&holder, 48000, &readBack));
    EXPECT_TRUE(log.Contains("SR:48000, initialMicVol:127, compressionGaindB:6!"));
    EXPECT_NEAR(g16, gainOf(48000), 1.0);

    const AgcConfig zero = WithGain(0);
    ASSERT_EQ(0, VAV::FixedAgc::Init(&holder, 16000, &zero));
    EXPECT_NEAR(0.0, gainOf(16000), 0.5);
}

TEST(FixedAgc, UninitialisedHolderLeavesSamples)
{
    VAV::AgcHolder holder;
    std::vector<int16_t> pcm(160, 321);
    EXPECT_EQ(0, VAV::FixedAgc::Process(&holder, pcm.data(), 160, 1));
    EXPECT_EQ(321, pcm[0]);
    ASSERT_EQ(0, VAV::FixedAgc::Init(&holder, 16000, nullptr));
    // The holder was initialised just before, so this shows that an unsupported rate also clears
    // the earlier state.
    EXPECT_EQ(-1, VAV::FixedAgc::Init(&holder, 12000, nullptr));
    EXPECT_FALSE(holder.initialised) << "a failed Init leaves the holder uninitialised";
    EXPECT_EQ(0, VAV::FixedAgc::Process(nullptr, pcm.data(), 160, 1));
}
