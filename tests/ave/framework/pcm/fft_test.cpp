/*
 * Checks the FFT against slow direct sums, against a reference transform and against its own
 * inverse, then checks which sizes, modes and handles it refuses. A workspace must be created,
 * then initialised for one size, and only then used for transforms of exactly that size. Real mode
 * packs the constant term in slot 0, the alternating term in slot 1 and cosine and sine pairs
 * after them; complex mode uses interleaved pairs throughout. The forward direction scales by 2/n
 * and the inverse does not scale.
 */
#include "ave/framework/pcm/fft.h"
#include "ave/framework/handle_owner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/webrtc_rdft.h"
#include "tests/support/signals.h"

using qeptest::LogCapture;

namespace {

using qeptest::kPi;
// Sizes that real mode accepts. The refusal test below tries 16 and 4096, the powers of two on
// either side of this range.
const int kRealSizes[] = {32, 64, 128, 256, 512, 1024, 2048};

// The owner must be declared before the raw pointer, because members are initialised in
// declaration order and the pointer is read from the owner. The workspace is freed when this goes
// out of scope.
struct Workspace {
    VAV::HandleOwner<FftWorkspace, FFT_Free> owner = VAV::MakeHandle<FFT_Free>(FFT_Create);
    FftWorkspace* fft = owner.get();
    Workspace() { EXPECT_NE(nullptr, fft); }
};

// The generator is seeded from the argument, so a failing case can be repeated with the same
// samples.
std::vector<float> Random(int n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(n));
    for (auto& x : v) {
        x = dist(gen);
    }
    return v;
}

// The packed real spectrum, evaluated directly in double precision.
std::vector<double> DirectReal(const std::vector<float>& x)
{
    const int n = static_cast<int>(x.size());
    std::vector<double> out(static_cast<size_t>(n), 0.0);
    // For these two terms the sine factor is zero at every sample and the cosine is 1 or
    // alternates between 1 and -1. Each needs a single slot, which is why they can share the first
    // pair.
    for (int j = 0; j < n; ++j) {
        out[0] += x[j];
        out[1] += (j % 2 == 0) ? x[j] : -x[j];
    }
    // Bins 1 to n/2 - 1 fill the remaining slots: for n = 32 the last bin is 15, in slots 30 and
    // 31.
    for (int k = 1; k < n / 2; ++k) {
        double re = 0.0;
        double im = 0.0;
        for (int j = 0; j < n; ++j) {
            // Taking j * k modulo n keeps the angle below one full turn without changing its sine
            // or cosine, so large products cost no precision.
            const double a = 2.0 * kPi * static_cast<double>((static_cast<long>(j) * k) % n) / n;
            re += x[j] * std::cos(a);
            im += x[j] * std::sin(a);
        }
        out[2 * k] = re;
        out[2 * k + 1] = im;
    }
    // The first two slots get the same factor as the rest, so a constant 1 gives n * 2/n = 2 in
    // slot 0, not 1.
    for (auto& v : out) {
        v *= 2.0 / n;
    }
    return out;
}

// Complex mode, direct: Z[k] = (2/n) sum z[m] e^(+2 pi i mk/(n/2)).
std::vector<double> DirectComplex(const std::vector<float>& x)
{
    const int n = static_cast<int>(x.size());
    // The size counts floats, not points: n = 8 holds 4 complex values.
    const int count = n / 2;
    std::vector<double> out(static_cast<size_t>(n), 0.0);
    for (int k = 0; k < count; ++k) {
        double re = 0.0;
        double im = 0.0;
        for (int m = 0; m < count; ++m) {
            const double a = 2.0 * kPi * static_cast<double>((static_cast<long>(m) * k) % count) / count;
            const double c = std::cos(a);
            const double s = std::sin(a);
            // Product of the sample and cos(a) + i sin(a), split into its real and imaginary
            // parts.
            re += x[2 * m] * c - x[2 * m + 1] * s;
            im += x[2 * m] * s + x[2 * m + 1] * c;
        }
        out[2 * k] = re * 2.0 / n;
        out[2 * k + 1] = im * 2.0 / n;
    }
    return out;
}

// Returns the largest absolute difference. The loop runs over the first argument, so the second
// must be at least as long.
double MaxError(const std::vector<float>& got, const std::vector<double>& want)
{
    double worst = 0.0;
    for (size_t i = 0; i < got.size(); ++i) {
        worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]));
    }
    return worst;
}

double MaxError(const std::vector<float>& got, const std::vector<float>& want)
{
    double worst = 0.0;
    for (size_t i = 0; i < got.size(); ++i) {
        worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]));
    }
    return worst;
}

}  // namespace

TEST(Fft, RealForwardMatchesDirectEvaluationAtEverySize)
{
    for (int n : kRealSizes) {
        SCOPED_TRACE(n);
        Workspace ws;
        ASSERT_EQ(0, FFT_Init(ws.fft, n, 1));
        for (unsigned seed = 1; seed <= 3; ++seed) {
            const auto x = Random(n, seed * 77u + static_cast<unsigned>(n));
            // The filler lies far outside the result range, so a slot the transform failed to
            // write would break the error limit.
            std::vector<float> out(static_cast<size_t>(n), 123.0f);
            ASSERT_EQ(0, FFT_Forward(x.data(), out.data(), n, ws.fft));
            EXPECT_LE(MaxError(out, DirectReal(x)), 2e-5);
        }
    }
}

TEST(Fft, RealForwardAgreesWithOourasRdft)
{
    for (int n : kRealSizes) {
        SCOPED_TRACE(n);
        Workspace ws;
        ASSERT_EQ(0, FFT_Init(ws.fft, n, 1));
        const auto x = Random(n, 5u + static_cast<unsigned>(n));
        std::vector<float> ours(static_cast<size_t>(n));
        ASSERT_EQ(0, FFT_Forward(x.data(), ours.data(), n, ws.fft));
        std::vector<float> ref(x);
        // The reference transform does not scale, and the transform is linear, so applying 2/n to
        // its input gives the same result as scaling its output.
        for (auto& v : ref) {
            v *= 2.0f / static_cast<float>(n);
        }
        // The zeroed first entry makes the reference routine build its tables on this call. The
        // work areas are local to the loop, so no size inherits tables from another.
        std::vector<size_t> ip(2 + 64, 0);
        std::vector<float> w(static_cast<size_t>(n / 2));
        WebRtc_rdft(static_cast<size_t>(n), 1, ref.data(), ip.data(), w.data());
        EXPECT_LE(MaxError(ours, ref), 2e-6);
    }
}

TEST(Fft, RoundTripInPlaceAndOutOfPlace)
{
    for (int n : kRealSizes) {
        SCOPED_TRACE(n);
        Workspace ws;
        ASSERT_EQ(0, FFT_Init(ws.fft, n, 1));
        const auto x = Random(n, 900u + static_cast<unsigned>(n));

        std::vector<float> in(x);
        std::vector<float> spectrum(static_cast<size_t>(n));
        ASSERT_EQ(0, FFT_Forward(in.data(), spectrum.data(), n, ws.fft));
        EXPECT_EQ(x, in) << "out-of-place forward must leave its input alone";
        std::vector<float> back(static_cast<size_t>(n));
        ASSERT_EQ(0, FFT_Inverse(spectrum.data(), back.data(), n, ws.fft));
        // The inverse undoes the forward without further scaling: a constant 1 becomes 2 in slot
        // 0, and the inverse halves that slot back to 1.
        EXPECT_LE(MaxError(back, x), 1e-5);

        std::vector<float> inplace(x);
        ASSERT_EQ(0, FFT_Forward(inplace.data(), inplace.data(), n, ws.fft));
        // The comparison is exact, not within a tolerance: using one buffer for input and output
        // must not change a single value.
        EXPECT_EQ(spectrum, inplace) << "in-place forward differs from out-of-place";
        ASSERT_EQ(0, FFT_Inverse(inplace.data(), inplace.data(), n, ws.fft));
        EXPECT_EQ(back, inplace) << "in-place inverse differs from out-of-place";
    }
}

TEST(Fft, InverseEvaluatesTheSynthesisFormula)
{
    // x[j] = out[0]/2 + out[1]/2 (-1)^j + sum (out[2k] cos + out[2k+1] sin), no scaling.
    for (int n : {32, 128, 512}) {
        SCOPED_TRACE(n);
        Workspace ws;
        ASSERT_EQ(0, FFT_Init(ws.fft, n, 1));
        const auto spectrum = Random(n, 31u);
        std::vector<float> x(static_cast<size_t>(n));
        ASSERT_EQ(0, FFT_Inverse(spectrum.data(), x.data(), n, ws.fft));
        double worst = 0.0;
        for (int j = 0; j < n; ++j) {
            // The first two slots are halved, unlike the paired slots, which matches the doubled
            // values the forward direction leaves there.
            double v = spectrum[0] / 2.0 + ((j % 2 == 0) ? spectrum[1] : -spectrum[1]) / 2.0;
            for (int k = 1; k < n / 2; ++k) {
                const double a = 2.0 * kPi * static_cast<double>((static_cast<long>(j) * k) % n) / n;
                v += spectrum[2 * k] * std::cos(a) + spectrum[2 * k + 1] * std::sin(a);
            }
            worst = std::max(worst, std::fabs(v - x[j]));
        }
        EXPECT_LE(worst, 1e-4);  // sums of n/2 unit-scale terms
    }
}

TEST(Fft, SignPackingAndScalingConventions)
{
    // Each case pairs an input formula with the packed value expected in every slot. The lambdas
    // capture nothing, so they convert to plain function pointers. The impulse gives 2/n in slots
    // 0 and 1 and each cosine slot; slot 1 is odd but holds the alternating sum, hence the i >= 2
    // test. The sine at bin 5 lands in slot 2 * 5 + 1 = 11 with its amplitude of 0.5 and a
    // positive sign.
    struct Case {
        const char* name;
        double (*sample)(int j, int n);
        // Expected packed value at slot i.
        double (*expected)(int i, int n);
    } cases[] = {
        {"unit impulse", [](int j, int) { return j == 0 ? 1.0 : 0.0; },
         [](int i, int n) { return (i >= 2 && i % 2 == 1) ? 0.0 : 2.0 / n; }},
        {"cosine at bin 1", [](int j, int n) { return std::cos(2.0 * kPi * j / n); },
         [](int i, int) { return i == 2 ? 1.0 : 0.0; }},
        {"sine at bin 1", [](int j, int n) { return std::sin(2.0 * kPi * j / n); },
         [](int i, int) { return i == 3 ? 1.0 : 0.0; }},
        {"constant 1", [](int, int) { return 1.0; }, [](int i, int) { return i == 0 ? 2.0 : 0.0; }},
        {"alternating 1, -1", [](int j, int) { return j % 2 == 0 ? 1.0 : -1.0; },
         [](int i, int) { return i == 1 ? 2.0 : 0.0; }},
        {"sine at bin 5, amplitude 0.5", [](int j, int n) { return 0.5 * std::sin(2.0 * kPi * 5 * j / n); },
         [](int i, int) { return i == 11 ? 0.5 : 0.0; }},
    };
    for (int n : kRealSizes) {
        Workspace ws;
        ASSERT_EQ(0, FFT_Init(ws.fft, n, 1));
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " n=" + std::to_string(n));
            std::vector<float> x(static_cast<size_t>(n));
            for (int j = 0; j < n; ++j) {
                x[j] = static_cast<float>(c.sample(j, n));
            }
            std::vector<float> out(static_cast<size_t>(n));
            ASSERT_EQ(0, FFT_Forward(x.data(), out.data(), n, ws.fft));
            for (int i = 0; i < n; ++i) {
                ASSERT_NEAR(out[i], c.expected(i, n), 1e-6) << "slot " << i;
            }
        }
    }
}

TEST(Fft, ComplexModeMatchesDirectEvaluationAndRoundTrips)
{
    // Complex mode covers sizes that real mode refuses, such as 8, 16 and 8192, so this list is
    // wider than the shared one.
    for (int n : {8, 16, 32, 64, 128, 1024, 8192}) {
        SCOPED_TRACE(n);
        Workspace ws;
        ASSERT_EQ(0, FFT_InitLarge(ws.fft, n));
        const auto x = Random(n, 4242u + static_cast<unsigned>(n));
        std::vector<float> out(static_cast<size_t>(n));
        ASSERT_EQ(0, FFT_Forward(x.data(), out.data(), n, ws.fft));
        EXPECT_LE(MaxError(out, DirectComplex(x)), 2e-5);
        std::vector<float> back(static_cast<size_t>(n));
        ASSERT_EQ(0, FFT_Inverse(out.data(), back.data(), n, ws.fft));
        EXPECT_LE(MaxError(back, x), 1e-5);
        std::vector<float> inplace(x);
        ASSERT_EQ(0, FFT_Forward(inplace.data(), inplace.data(), n, ws.fft));
        EXPECT_EQ(out, inplace);
    }
}

TEST(Fft, ComplexModeExponentialsLandInTheirBins)
{
    const int n = 8192;
    const int count = n / 2;
    Workspace ws;
    ASSERT_EQ(0, FFT_InitLarge(ws.fft, n));
    // The forward direction multiplies by a positive exponential, so an input turning the negative
    // way cancels it at bin 1. The positive one needs bin count - 1 = 4095, which equals -1 modulo
    // 4096. All 4096 terms then add up to 4096, and 2/8192 brings that to 1.
    struct Case {
        double sign;
        int bin;
    } cases[] = {{-1.0, 1}, {+1.0, count - 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bin);
        std::vector<float> z(static_cast<size_t>(n));
        for (int m = 0; m < count; ++m) {
            const double a = c.sign * 2.0 * kPi * m / count;
            z[2 * m] = static_cast<float>(std::cos(a));
            z[2 * m + 1] = static_cast<float>(std::sin(a));
        }
        std::vector<float> out(static_cast<size_t>(n));
        ASSERT_EQ(0, FFT_Forward(z.data(), out.data(), n, ws.fft));
        for (int k = 0; k < count; ++k) {
            ASSERT_NEAR(out[2 * k], k == c.bin ? 1.0 : 0.0, 1e-5) << "bin " << k;
            ASSERT_NEAR(out[2 * k + 1], 0.0, 1e-5) << "bin " << k;
        }
    }
}

TEST(Fft, InitLargeAcceptsPowersOfTwoUpTo8192Only)
{
    LogCapture log;
    // One workspace serves all the cases, so the refused sizes come after a successful 8192 and
    // must still leave no usable state for the size asked.
    Workspace ws;
    struct Case {
        int size;
        int result;
    } cases[] = {{8, 0},     {64, 0},    {4096, 0}, {8192, 0}, {16384, -1},
                 {1000, -1}, {6000, -1}, {4, -1},   {0, -1},   {-8192, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(c.result, FFT_InitLarge(ws.fft, c.size));
        if (c.result != 0) {
            // Large enough for the biggest refused size, so a transform that ran by mistake would
            // stay inside the buffer and show up as a changed value.
            std::vector<float> buf(16384, 7.0f);
            EXPECT_EQ(-1, FFT_Forward(buf.data(), buf.data(), c.size, ws.fft));
            EXPECT_EQ(-1, FFT_Inverse(buf.data(), buf.data(), c.size, ws.fft));
            EXPECT_EQ(7.0f, buf[0]);
        }
    }
    EXPECT_TRUE(log.Lines().empty()) << "the complex mode logs nothing";
}

TEST(Fft, RefusedSizesAreLoggedAndRefuseEveryTransform)
{
    struct Case {
        int size;
        int vectorFlag;
        const char* line;
    } cases[] = {
        {48, 1, "[Info] NEON OPT OPEN, But Arch not suport! FFT Init with C,fft_size=48\n"},
        {16, 1, "[Info] NEON OPT OPEN, But Arch not suport! FFT Init with C,fft_size=16\n"},
        {4096, 1, "[Info] NEON OPT OPEN, But Arch not suport! FFT Init with C,fft_size=4096\n"},
        {-256, 1, "[Info] NEON OPT OPEN, But Arch not suport! FFT Init with C,fft_size=-256\n"},
        {4096, 0, "[Info] NEON OPT Close! FFT Init with C,fft_size=4096\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Workspace ws;
        ASSERT_EQ(0, FFT_Init(ws.fft, 256, 1));  // a working size first: a refusal must not keep it
        // The capture starts after the first initialisation, so that call's own line does not
        // count towards the single line expected below.
        LogCapture log;
        EXPECT_EQ(-1, FFT_Init(ws.fft, c.size, c.vectorFlag));
        const auto lines = log.Lines();
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(c.line, lines[0].text);
        EXPECT_EQ(3u, lines[0].level);
        // The list includes 256, the size that worked a moment ago: a failed initialisation must
        // also disable the earlier setup.
        for (int size : {c.size, 64, 128, 256}) {
            std::vector<float> in(4096, 1.0f);
            std::vector<float> out(4096, 5.0f);
            EXPECT_EQ(-1, FFT_Forward(in.data(), out.data(), size, ws.fft));
            EXPECT_EQ(-1, FFT_Inverse(in.data(), out.data(), size, ws.fft));
            EXPECT_EQ(5.0f, out[0]) << "nothing written";
        }
    }
}

TEST(Fft, AcceptedSizesLogTheLineToo)
{
    for (int n : kRealSizes) {
        // The flag changes only the wording of the line; both values must succeed at every listed
        // size.
        for (int flag : {0, 1}) {
            Workspace ws;
            LogCapture log;
            EXPECT_EQ(0, FFT_Init(ws.fft, n, flag));
            const std::string want =
                flag != 0 ? "[Info] NEON OPT OPEN, But Arch not suport! FFT Init with C,fft_size=" +
                                std::to_string(n) + "\n"
                          : "[Info] NEON OPT Close! FFT Init with C,fft_size=" + std::to_string(n) + "\n";
            const auto lines = log.Lines();
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ(want, lines[0].text);
        }
    }
}

TEST(Fft, TransformOfAnotherSizeThanInitialisedIsRefused)
{
    // Smaller transforms are refused as well as larger ones, in both modes: a workspace set up for
    // 256 runs neither 128 nor 512.
    struct Case {
        int initSize;
        bool large;
        int transformSize;
    } cases[] = {
        {256, false, 512}, {256, false, 2048}, {2048, false, 256}, {128, false, 256},
        {256, false, 128}, {32, false, 64},    {1024, true, 2048}, {1024, true, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.initSize) + " -> " + std::to_string(c.transformSize));
        Workspace ws;
        ASSERT_EQ(0, c.large ? FFT_InitLarge(ws.fft, c.initSize) : FFT_Init(ws.fft, c.initSize, 1));
        std::vector<float> in(2048, 1.0f);
        std::vector<float> out(2048, 5.0f);
        EXPECT_EQ(-1, FFT_Forward(in.data(), out.data(), c.transformSize, ws.fft));
        EXPECT_EQ(-1, FFT_Inverse(in.data(), out.data(), c.transformSize, ws.fft));
        // The whole output is compared, so even a partial write before the refusal would be
        // caught.
        EXPECT_EQ(std::vector<float>(2048, 5.0f), out);
    }
}

TEST(Fft, ReinitialisingSwitchesModeAndSize)
{
    Workspace ws;
    const auto x = Random(2048, 3u);
    std::vector<float> out(2048);
    ASSERT_EQ(0, FFT_Init(ws.fft, 128, 1));
    ASSERT_EQ(0, FFT_InitLarge(ws.fft, 512));
    // The 128 setup was replaced by the complex one of 512, so its size no longer runs.
    EXPECT_EQ(-1, FFT_Forward(x.data(), out.data(), 128, ws.fft));
    ASSERT_EQ(0, FFT_Init(ws.fft, 2048, 1));
    ASSERT_EQ(0, FFT_Forward(x.data(), out.data(), 2048, ws.fft));
    EXPECT_LE(MaxError(out, DirectReal(x)), 2e-5);
    std::vector<float> x128(x.begin(), x.begin() + 128);
    std::vector<float> out128(128);
    // Going from 2048 down to 128 checks that nothing kept from the larger size leaks into the
    // smaller result. The flag also changes here and must not affect the values.
    ASSERT_EQ(0, FFT_Init(ws.fft, 128, 0));
    ASSERT_EQ(0, FFT_Forward(x128.data(), out128.data(), 128, ws.fft));
    EXPECT_LE(MaxError(out128, DirectReal(x128)), 2e-5);
}

TEST(Fft, LifecycleAndNullHandles)
{
    FftWorkspace* fft = nullptr;
    // Freeing succeeds both for an empty handle and for a null address, whereas creating needs
    // somewhere to store the handle and fails without it.
    EXPECT_EQ(0, FFT_Free(&fft));
    EXPECT_EQ(0, FFT_Free(nullptr));
    EXPECT_EQ(-1, FFT_Create(nullptr));
    ASSERT_EQ(0, FFT_Create(&fft));
    ASSERT_NE(nullptr, fft);
    // The handle must lie on a 16-byte boundary.
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(fft) % 16u);
    float buf[32] = {};
    EXPECT_EQ(-1, FFT_Forward(buf, buf, 32, fft)) << "never initialised";
    EXPECT_EQ(-1, FFT_Init(nullptr, 32, 1));
    EXPECT_EQ(-1, FFT_InitLarge(nullptr, 32));
    EXPECT_EQ(-1, FFT_Forward(buf, buf, 32, nullptr));
    // The workspace is now ready for 32, so the null buffer is the only reason left for the next
    // two refusals.
    ASSERT_EQ(0, FFT_Init(fft, 32, 1));
    EXPECT_EQ(-1, FFT_Forward(nullptr, buf, 32, fft));
    EXPECT_EQ(-1, FFT_Inverse(buf, nullptr, 32, fft));
    // Freeing takes the address of the handle so that it can also clear the caller's pointer, as
    // checked next.
    EXPECT_EQ(0, FFT_Free(&fft));
    EXPECT_EQ(nullptr, fft);
}
