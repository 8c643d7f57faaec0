/*
 * Tests the plain and the 4-lane FIR engines and the anti-alias filter built on them. Coefficients
 * are loaded with a length and a shift of 14, which divides them by 16384; evaluate then returns
 * how many frames it produced, roughly the input frames less the filter length. The engines are
 * compared with a direct sum in double, while the anti-alias filter runs between two FIFOs and is
 * judged by its gain on steady tones.
 */
#include "ave/dsp/effects/fir_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "ave/dsp/effects/aa_filter.h"
#include "tests/support/float_pcm.h"
#include "tests/support/log_capture.h"
#include "tests/support/signals.h"
#include "tests/support/tone_fit.h"

namespace {

std::vector<float> RandomFirInput(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-20000.0f, 20000.0f);
    std::vector<float> v(n);
    for (auto& x : v) {
        x = d(rng);
    }
    return v;
}

// With the shift of 14 used below, a tap of 3000 weighs about 0.18.
std::vector<float> Taps(uint32_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-3000.0f, 3000.0f);
    std::vector<float> v(n);
    for (auto& x : v) {
        x = d(rng);
    }
    return v;
}

// Every processor runs the 4-lane engine: SSE on x86, NEON or plain lanes elsewhere.
TEST(FirFilter, ProbeChoosesTheFourLaneEngine)
{
#if defined(__x86_64__)
    EXPECT_EQ(0x19u, VAV::detectCPUextensions());
#else
    EXPECT_EQ(0u, VAV::detectCPUextensions());
#endif
    EXPECT_TRUE(VAV::useFourLaneEngines());
    const auto f = VAV::VC_FIRFilter::newInstance();
    // The cast gives null for a plain engine, so this checks the type the factory really built.
    EXPECT_NE(nullptr, dynamic_cast<VAV::FIRFilterSSE*>(f.get()));
}

TEST(FirFilter, AntiAliasCentreTapAndTinySidelobesAtHalfRate)
{
    VAV::AAFilter aa(16);
    const float* c = aa.engine().coefficients();
    ASSERT_EQ(16u, aa.getLength());
    // An even length has no middle tap, so the peak sits at index 8 of 16. Its value is half a
    // step of the 1/16384 scale above one, and the other fifteen taps are nearly zero: the filter
    // passes its input almost unchanged.
    EXPECT_FLOAT_EQ(16384.5f / 16384.0f, c[8]);
    for (int i = 0; i < 16; ++i) {
        if (i != 8) {
            EXPECT_LT(std::fabs(c[i]), 1e-3f) << i;
        }
    }
}

TEST(FirFilter, LengthNotMultipleOfEightIsLoggedAndCut)
{
    qeptest::LogCapture log;
    for (int sse = 0; sse < 2; ++sse) {
        VAV::VC_FIRFilter plain;
        VAV::FIRFilterSSE fast;
        // f refers to the chosen object without copying it, so both engines are called through the
        // base class, as users of the factory call them.
        VAV::VC_FIRFilter& f = sse ? static_cast<VAV::VC_FIRFilter&>(fast) : plain;
        const auto taps = Taps(20, 3);
        f.setCoefficients(taps.data(), 20, 14);
        // 20 taps are cut to 16, the next lower multiple of 8.
        EXPECT_EQ(16u, f.getLength());
    }
    const auto lines = log.Matching("not divisible");
    // One line from each engine.
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("[INFO] VoiceChanger: FIR filter length not divisible by 8\n", lines[0].text);
    EXPECT_EQ(2u, lines[0].level);
}

struct CountCase {
    bool sse;
    uint32_t channels;
    uint32_t frames;
    uint32_t expected;
};

// With 16 taps, 19 frames leave 3 outputs, but the 4-lane engine makes stereo frames in pairs and
// returns 2. Fewer frames than taps must give 0, not an unsigned difference that has wrapped
// around.
TEST(FirFilter, FrameCountsPerEngine)
{
    const CountCase cases[] = {
        {true, 2, 19, 2}, {false, 2, 19, 3}, {true, 1, 19, 3},  {false, 1, 19, 3},
        {true, 2, 15, 0}, {false, 1, 15, 0}, {true, 2, 40, 24}, {false, 2, 40, 24},
    };
    const auto taps = Taps(16, 5);
    const auto in = RandomFirInput(100, 9);
    for (const auto& k : cases) {
        VAV::VC_FIRFilter plain;
        VAV::FIRFilterSSE fast;
        VAV::VC_FIRFilter& f = k.sse ? static_cast<VAV::VC_FIRFilter&>(fast) : plain;
        f.setCoefficients(taps.data(), 16, 14);
        std::vector<float> out(200);
        EXPECT_EQ(k.expected, f.evaluate(out.data(), in.data(), k.frames, k.channels))
            << "sse " << k.sse << " ch " << k.channels << " frames " << k.frames;
    }
}

TEST(FirFilter, TooFewFramesLeaveBothBuffersAlone)
{
    VAV::AAFilter aa(16);
    VAV::FIFOSampleBuffer src(1);
    VAV::FIFOSampleBuffer dst(1);
    const auto in = RandomFirInput(10, 2);
    src.putSamples(in.data(), 10);
    // Ten frames cannot fill 16 taps, so nothing is consumed and the frames wait in the source for
    // more input.
    EXPECT_EQ(0u, aa.evaluate(dst, src));
    EXPECT_EQ(10u, src.numSamples());
    EXPECT_EQ(0u, dst.numSamples());
}

// Plain and SSE engines against a direct FIR in double, for mono and stereo.
TEST(FirFilter, PlainAndSseAgreeWithDirectSum)
{
    // An odd count: less 16, 32 or 64 it leaves 501, 485 or 453, so each stereo run of the 4-lane
    // engine has to round down.
    const uint32_t frames = 517;
    for (uint32_t length : {16u, 32u, 64u}) {
        const auto taps = Taps(length, length);
        for (uint32_t ch : {1u, 2u}) {
            const auto in = RandomFirInput(frames * ch, 11 + ch);
            VAV::VC_FIRFilter plain;
            VAV::FIRFilterSSE fast;
            plain.setCoefficients(taps.data(), length, 14);
            fast.setCoefficients(taps.data(), length, 14);
            std::vector<float> a(frames * ch);
            std::vector<float> b(frames * ch);
            const uint32_t na = plain.evaluate(a.data(), in.data(), frames, ch);
            const uint32_t nb = fast.evaluate(b.data(), in.data(), frames, ch);
            ASSERT_EQ(frames - length, na);
            ASSERT_EQ(ch == 2 ? ((frames - length) & ~1u) : frames - length, nb);
            // The largest output these taps could give for input at full range; the tolerance is a
            // fraction of it, so it grows with the filter.
            double scale = 0;
            for (float t : taps) {
                scale += std::fabs(t / 16384.0) * 20000.0;
            }
            // Stops at the shorter count, as the 4-lane engine may produce one stereo frame less
            // than the plain one.
            for (uint32_t j = 0; j < nb; ++j) {
                for (uint32_t c = 0; c < ch; ++c) {
                    double ref = 0;
                    for (uint32_t i = 0; i < length; ++i) {
                        // The taps are not reversed: tap i weighs frame j + i, so output j starts
                        // at input frame j and the filter looks ahead.
                        ref += static_cast<double>(in[(j + i) * ch + c]) * (taps[i] / 16384.0f);
                    }
                    ASSERT_NEAR(ref, a[j * ch + c], 1e-5 * scale) << length << " " << ch << " " << j;
                    ASSERT_NEAR(ref, b[j * ch + c], 1e-5 * scale) << length << " " << ch << " " << j;
                }
            }
        }
    }
}

// Anti-alias filter at cut-off 0.25: DC and the passband pass, the stopband is cut, through both engines.
TEST(FirFilter, AntiAliasPassbandAndStopbandByToneLevels)
{
    const int rate = 16000;
    struct Band {
        double fraction;
        double minDb;
        double maxDb;
    };
    // At 16 kHz these are tones of 800 and 7200 Hz, either side of the 4000 Hz cut-off. The
    // stopband's lower limit of -200 dB is just a wide floor; the -20 dB limit is the real check.
    const Band bands[] = {{0.05, -0.5, 0.5}, {0.45, -200.0, -20.0}};
    for (uint32_t taps : {16u, 64u}) {
        VAV::AAFilter aa(taps);
        aa.setCutoffFreq(0.25);
        // DC gain
        {
            VAV::FIFOSampleBuffer src(1);
            VAV::FIFOSampleBuffer dst(1);
            std::vector<float> dc(400, 10000.0f);
            src.putSamples(dc.data(), 400);
            aa.evaluate(dst, src);
            // For a constant input the output is the sum of the taps times that constant, so the
            // ratio is the DC gain.
            EXPECT_NEAR(1.0, dst.ptrBegin()[100] / 10000.0, 0.01);
        }
        for (const auto& band : bands) {
            for (int ch : {1, 2}) {
                const auto tone = qeptest::Sine(rate, 0.5, band.fraction * rate, -10.0);
                std::vector<float> in;
                for (int16_t s : tone) {
                    // Both channels carry the same tone, interleaved, so the mono and stereo runs
                    // share one set of limits.
                    for (int c = 0; c < ch; ++c) {
                        in.push_back(s);
                    }
                }
                VAV::FIFOSampleBuffer src(ch);
                VAV::FIFOSampleBuffer dst(ch);
                // The count is in frames, so it is the tone's length and not that of the
                // interleaved vector.
                src.putSamples(in.data(), static_cast<uint32_t>(tone.size()));
                aa.evaluate(dst, src);
                std::vector<float> left;
                // Skips the first 100 frames and takes one channel out of the interleaved output.
                for (uint32_t i = 100; i < dst.numSamples(); ++i) {
                    left.push_back(dst.ptrBegin()[i * ch]);
                }
                const double inDb = qeptest::FitTone(tone, rate, band.fraction * rate).levelDbfs;
                const double outDb =
                    qeptest::FitTone(left.data(), left.size(), rate, band.fraction * rate).levelDbfs;
                // Both levels are fitted at the same frequency, so their difference is the
                // filter's gain there.
                const double gain = outDb - inDb;
                EXPECT_GE(gain, band.minDb) << taps << " taps, " << band.fraction << " fs, ch " << ch;
                EXPECT_LE(gain, band.maxDb) << taps << " taps, " << band.fraction << " fs, ch " << ch;
            }
        }
    }
}

}  // namespace
