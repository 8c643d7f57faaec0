/*
 * Checks the partitioned FFT convolver against a plain double-precision sum, and checks its
 * bookkeeping and refusals. The Convolver wrapper ties creation and destruction to its scope; a
 * test then loads a filter and pushes whole blocks through Run. Within a block the order is fixed:
 * transform the input, accumulate once per step, then write the output. The step count given to
 * the wrapper drives Run, so it has to equal the one given to the filter load whenever audio is
 * run. The aligned allocator is tested at the end.
 */
#include "ave/dsp/effects/fft_convolver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "ave/dsp/effects/aligned_alloc.h"

namespace {

// Direct convolution in double precision.
std::vector<double> Direct(const std::vector<float>& x, const std::vector<float>& h)
{
    // The result is as long as the input, so the filter's tail past the last sample is dropped,
    // just as a block-in, block-out convolver drops it.
    std::vector<double> y(x.size(), 0.0);
    for (size_t i = 0; i < x.size(); ++i) {
        double acc = 0.0;
        // The bound k <= i treats samples before the start as zero and keeps the unsigned i - k
        // from wrapping.
        for (size_t k = 0; k < h.size() && k <= i; ++k) acc += static_cast<double>(h[k]) * x[i - k];
        y[i] = acc;
    }
    return y;
}

// A fixed seed gives the same samples on each run, so a failure can be repeated.
std::vector<float> Random(size_t n, double scale, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-scale, scale);
    std::vector<float> v(n);
    for (float& s : v) s = static_cast<float>(dist(gen));
    return v;
}

class Convolver {
public:
    // A constructor cannot return the status, so it is kept for the test to assert on before it
    // touches the convolver.
    Convolver(int block, int steps) : block_(block), steps_(steps)
    {
        created_ = FftConvolver_Create(&conv_, nullptr, 0, block, steps);
    }
    ~Convolver() { FftConvolver_Destroy(&conv_); }
    int created() const { return created_; }
    FftConvolver* get() { return &conv_; }
    // Runs x (a whole number of blocks) through and returns the output.
    std::vector<float> Run(const std::vector<float>& x)
    {
        std::vector<float> y(x.size());
        // A trailing part shorter than a block would stay zero in y, hence the whole-block
        // precondition.
        for (size_t i = 0; i + block_ <= x.size(); i += block_) {
            FftConvolver_TransformBlock(&conv_, x.data() + i);
            for (int s = 0; s < steps_; ++s) FftConvolver_Accumulate(&conv_);
            FftConvolver_OutputBlock(&conv_, y.data() + i);
        }
        return y;
    }

private:
    FftConvolver conv_;
    int block_;
    int steps_;
    int created_;
};

struct Case {
    int taps;
    int block;
    int steps;
};

// GoogleTest finds this by argument-dependent lookup and prints the case in words instead of as
// raw bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.taps << " taps, block " << c.block << ", " << c.steps << " step(s)";
}

class ConvolverMatchesDirect : public ::testing::TestWithParam<Case> {};

TEST_P(ConvolverMatchesDirect, WithinFloatTolerance)
{
    const Case c = GetParam();
    Convolver conv(c.block, c.steps);
    ASSERT_EQ(conv.created(), 0);
    const std::vector<float> h = Random(c.taps, 0.5, 11 + c.taps);
    ASSERT_EQ(FftConvolver_LoadFilter(conv.get(), h.data(), c.taps, c.block, c.steps), 0);
    // Rounds up to whole blocks: 129 taps with block 128 give 256 / 128 = 2 partitions, while 128
    // taps give 255 / 128 = 1.
    EXPECT_EQ(conv.get()->partitions, (c.taps + c.block - 1) / c.block);
    // Forty blocks are more than twice the longest filter here (16 partitions), so the block
    // history wraps around while it is being checked.
    const std::vector<float> x = Random(static_cast<size_t>(c.block) * 40, 16384.0, 5);
    const std::vector<float> y = conv.Run(x);
    const std::vector<double> ref = Direct(x, h);
    double peak = 0.0;
    double worst = 0.0;
    for (size_t i = 0; i < y.size(); ++i) {
        peak = std::max(peak, std::fabs(ref[i]));
        worst = std::max(worst, std::fabs(y[i] - ref[i]));
    }
    // Float transforms: the error stays a few parts in a million of the output's peak.
    EXPECT_LT(worst, 2e-5 * peak) << "peak " << peak;
}

// The lengths sit on and around block edges: 1, 100, 128 and 129 taps at block 128. Of the
// multi-step cases, 16 steps give one partition each, and 300 taps over 5 steps leave only 3
// partitions, so some steps have no work. The lambda builds names from letters, digits and
// underscores because GoogleTest accepts nothing else there.
INSTANTIATE_TEST_SUITE_P(Lengths, ConvolverMatchesDirect,
                         ::testing::Values(Case{1, 128, 1}, Case{100, 128, 1}, Case{128, 128, 1},
                                           Case{129, 128, 1}, Case{1024, 128, 1}, Case{2000, 128, 1},
                                           Case{2048, 128, 1}, Case{300, 64, 1}, Case{1024, 64, 1},
                                           Case{37, 16, 1}, Case{4096, 256, 1}, Case{5000, 512, 1},
                                           Case{2048, 128, 3}, Case{2048, 128, 16}, Case{300, 128, 5}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             return std::to_string(i.param.taps) + "taps_block" +
                                    std::to_string(i.param.block) + "_steps" + std::to_string(i.param.steps);
                         });

TEST(FftConvolver, UnitTapIsIdentityWithoutDelay)
{
    Convolver conv(128, 1);
    ASSERT_EQ(conv.created(), 0);
    const float one = 1.0f;
    ASSERT_EQ(FftConvolver_LoadFilter(conv.get(), &one, 1, 128, 1), 0);
    const std::vector<float> x = Random(128 * 8, 30000.0, 2);
    const std::vector<float> y = conv.Run(x);
    // Comparing equal indices proves there is no delay; a shift by even one sample would fail on
    // random input.
    for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], x[i], 0.02) << i;
}

TEST(FftConvolver, PartitionsAndRing)
{
    Convolver conv(128, 1);
    ASSERT_EQ(conv.created(), 0);
    // Only the first tap is non-zero, yet 16 partitions are expected: the count follows the
    // filter's length, not its content.
    std::vector<float> h(2048, 0.0f);
    h[0] = 1.0f;
    ASSERT_EQ(FftConvolver_LoadFilter(conv.get(), h.data(), 2048, 128, 1), 0);
    EXPECT_EQ(conv.get()->partitions, 16);
    EXPECT_EQ(conv.get()->ringSize, 17);
    // Loading a shorter filter into the same object must shrink both values; the ring holds one
    // slot more than there are partitions.
    ASSERT_EQ(FftConvolver_LoadFilter(conv.get(), h.data(), 1024, 128, 1), 0);
    EXPECT_EQ(conv.get()->partitions, 8);
    EXPECT_EQ(conv.get()->ringSize, 9);
}

TEST(FftConvolver, StepBoundsSpreadTheRemainder)
{
    Convolver conv(128, 5);
    ASSERT_EQ(conv.created(), 0);
    std::vector<float> h(16 * 128, 0.1f);
    // 16 partitions over 5 steps: 3, 4, 3, 3, 3.
    ASSERT_EQ(FftConvolver_LoadFilter(conv.get(), h.data(), 16 * 128, 128, 5), 0);
    const std::vector<int> want16 = {0, 3, 7, 10, 13, 16};
    // Five steps need six bounds, as step j covers the partitions from bound j up to, but not
    // including, bound j + 1. Bounds 3 and 7 give step 1 the partitions 3 to 6; equal neighbours
    // mean an empty step.
    for (int j = 0; j <= 5; ++j) EXPECT_EQ(conv.get()->stepBounds[j], want16[j]) << j;
    // 3 partitions over 5 steps: one each in steps 0..2.
    ASSERT_EQ(FftConvolver_LoadFilter(conv.get(), h.data(), 3 * 128, 128, 5), 0);
    const std::vector<int> want3 = {0, 1, 2, 3, 3, 3};
    for (int j = 0; j <= 5; ++j) EXPECT_EQ(conv.get()->stepBounds[j], want3[j]) << j;
}

TEST(FftConvolver, ReloadClearsHistory)
{
    Convolver conv(128, 1);
    ASSERT_EQ(conv.created(), 0);
    const std::vector<float> h = Random(1000, 0.5, 3);
    ASSERT_EQ(FftConvolver_LoadFilter(conv.get(), h.data(), 1000, 128, 1), 0);
    // Fills the history with loud noise. If any of it outlived the reload, the first 999 outputs
    // would carry its tail, while the reference assumes silence before x.
    conv.Run(Random(128 * 10, 20000.0, 8));
    ASSERT_EQ(FftConvolver_LoadFilter(conv.get(), h.data(), 1000, 128, 1), 0);
    const std::vector<float> x = Random(128 * 12, 20000.0, 9);
    const std::vector<float> y = conv.Run(x);
    const std::vector<double> ref = Direct(x, h);
    for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], ref[i], 0.5) << i;
}

TEST(FftConvolver, RefusesWhatDoesNotFit)
{
    std::vector<float> h(17 * 128, 0.0f);
    h[0] = 1.0f;
    Convolver conv(128, 2);
    ASSERT_EQ(conv.created(), 0);
    EXPECT_EQ(FftConvolver_LoadFilter(conv.get(), h.data(), 17 * 128, 128, 1), -1);  // 17 partitions
    EXPECT_EQ(FftConvolver_LoadFilter(conv.get(), h.data(), 0, 128, 1), -1);
    EXPECT_EQ(FftConvolver_LoadFilter(conv.get(), nullptr, 10, 128, 1), -1);
    EXPECT_EQ(FftConvolver_LoadFilter(conv.get(), h.data(), 10, 256, 1), -1);  // other block
    EXPECT_EQ(FftConvolver_LoadFilter(conv.get(), h.data(), 10, 128, 3), -1);  // more steps
    EXPECT_EQ(FftConvolver_LoadFilter(conv.get(), h.data(), 10, 128, 0), -1);
    // A filter of exactly 16 partitions still loads after all the refusals, so a refused load
    // leaves the object usable.
    EXPECT_EQ(FftConvolver_LoadFilter(conv.get(), h.data(), 16 * 128, 128, 2), 0);

    // Left uninitialised on purpose: a failed create must still leave the struct in a state that
    // destroy and load can handle.
    FftConvolver bad;
    EXPECT_EQ(FftConvolver_Create(&bad, nullptr, 0, 100, 1), -1);  // no 200-point transform
    FftConvolver_Destroy(&bad);
    EXPECT_EQ(FftConvolver_Create(&bad, nullptr, 0, 128, 0), -1);
    FftConvolver_Destroy(&bad);
    EXPECT_EQ(FftConvolver_LoadFilter(&bad, h.data(), 10, 128, 1), -1);  // never created
    EXPECT_EQ(FftConvolver_Create(nullptr, nullptr, 0, 128, 1), -1);
    FftConvolver_Destroy(nullptr);
}

TEST(FftConvolver, DestroyTwiceIsHarmless)
{
    FftConvolver conv;
    ASSERT_EQ(FftConvolver_Create(&conv, nullptr, 0, 64, 1), 0);
    FftConvolver_Destroy(&conv);
    // The pointers must be null after the first destroy, so that the second has nothing left to
    // free.
    EXPECT_EQ(conv.fft, nullptr);
    EXPECT_EQ(conv.filterRe, nullptr);
    EXPECT_EQ(conv.stepBounds, nullptr);
    FftConvolver_Destroy(&conv);
}

TEST(AlignedAlloc16, AlignedAndNeverTheRawAddress)
{
    for (size_t bytes : {1u, 15u, 16u, 100u, 4096u, 8192u}) {
        // All 32 blocks stay allocated until the end of the round, so the allocator has to hand
        // out different addresses.
        std::vector<void*> blocks;
        for (int i = 0; i < 32; ++i) {
            auto* p = static_cast<unsigned char*>(AlignedAlloc16(bytes));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
            // A shift of 1 to 16 can bring any address to a multiple of 16 and still leave room
            // for this byte: an address ending in 8 moves by 8, an aligned one by the full 16.
            const unsigned shift = p[-1];
            EXPECT_GE(shift, 1u);
            EXPECT_LE(shift, 16u);
            p[bytes - 1] = 0xAB;  // the whole block is usable
            blocks.push_back(p);
        }
        for (void* p : blocks) AlignedFree16(p);
    }
    AlignedFree16(nullptr);
}

}  // namespace
