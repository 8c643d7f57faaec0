// Interpolating transposers and the dynamic-shift curve; see the header for the contract.
#include "ave/dsp/effects/interpolators.h"

#include <atomic>
#include <cmath>

#include "ave/framework/float4.h"

namespace VAV {

namespace {

// Resamples float frames by stepping a fractional read position through the source and weighting
// the frames around it. The base transpose moves data between two FIFOs: it hands a kernel the
// available frames, then commits what was written and removes what was consumed. The kernels share
// one scheme, in which fract holds the part of the position below one frame and carries over
// between calls, while whole steps advance the source pointer. Frames kept back as lookahead stay
// in the source FIFO for the next call, so fract and the FIFO contents belong together. The rate
// must be above zero, or the kernel loops do not advance.
constexpr int kCurveSteps = 72;
constexpr int32_t kCycleWrap = 2147471999;  // one less than a multiple of 72: the curve stays in phase

// Built once, on the first call. Steps 0 to 35 dip to -2.79 semitones at step 18, steps 36 to 71
// rise to 3.198 at step 54, and both halves start from zero, so the curve joins up when it
// repeats.
const float* Curve()
{
    static const float* table = [] {
        static float t[kCurveSteps];
        for (int i = 0; i < 36; ++i) {
            t[i] = static_cast<float>(-2.79 * std::sin(M_PI * i / 36.0));
        }
        for (int i = 36; i < kCurveSteps; ++i) {
            t[i] = static_cast<float>(3.198 * std::sin(M_PI * (i - 36) / 36.0));
        }
        return t;
    }();
    return table;
}

constexpr double kKaiser8[8] = {0.41778693317814, 0.64888025049173, 0.83508562409944, 0.93887857733412,
                                0.93887857733412, 0.83508562409944, 0.64888025049173, 0.41778693317814};

// x must not be zero, which would give 0 / 0; the callers replace the centre tap near that point.
double Sinc(double x)
{
    const double px = 3.1415926536 * x;
    return std::sin(px) / px;
}

}  // namespace

// Indexes past 71 wrap round; i must not be negative, since the remainder would be negative too.
float TransposerBase::curveSemitones(int i)
{
    return Curve()[i % kCurveSteps];
}

std::unique_ptr<TransposerBase> TransposerBase::newInstance()
{
    return newInstance(1);
}

std::unique_ptr<TransposerBase> TransposerBase::newInstance(int algorithm)
{
    switch (algorithm) {
        case 0: return std::make_unique<InterpolateLinearFloat>();
        case 1: return std::make_unique<InterpolateCubic>();
        case 2: return std::make_unique<InterpolateShannon>();
        // Callers must be ready for a null result when the algorithm number is unknown.
        default: return nullptr;
    }
}

int TransposerBase::transpose(FIFOSampleBuffer& dest, FIFOSampleBuffer& src)
{
    if (!dynShift) {
        int n = static_cast<int>(src.numSamples());
        // The kernel needs at most about n / rate frames plus one for rounding up, and the 8 extra
        // cover that. This must be computed before the call, because the kernel overwrites n with
        // the frames it consumed.
        float* out = dest.ptrEnd(static_cast<uint32_t>(n / rate) + 8);
        const float* in = src.ptrBegin();
        int produced;
        if (numChannels == 1) {
            produced = transposeMono(out, in, n);
        } else if (numChannels == 2) {
            produced = transposeStereo(out, in, n);
        } else {
            produced = transposeMulti(out, in, n);
        }
        dest.putSamples(static_cast<uint32_t>(produced));
        // n is now the consumed count, so the lookahead frames remain queued.
        src.receiveSamples(static_cast<uint32_t>(n));
        return produced;
    }
    // 5.5 ms rounded up to whole frames: 88 at 16000 Hz. An unset sampleRate gives 0, which is
    // turned away before the division below.
    const int blockLen = static_cast<int>(std::ceil(sampleRate * 5.5 * 0.001));
    if (blockLen <= 0) {
        return 0;
    }
    const int blocks = static_cast<int>(src.numSamples()) / blockLen;
    int total = 0;
    for (int b = 0; b < blocks; ++b) {
        int srcCount = blockLen;
        const int k = cycleCount % kCurveSteps;
        // Replaces any rate set from outside. Step 18 gives 2^(-2.79 / 12), about 0.851 source
        // frames per output frame, which lengthens the block; step 54 gives about 1.203, which
        // shortens it.
        rate = std::pow(2.0, Curve()[k] / 12.0);
        if (k == kCurveSteps - 1) {
            // A lower rate on the last step yields slightly more output for that block. At 16000
            // Hz it goes from about 1.016 to 1.004.
            const float corr = sampleRate == 32000 ? 0.005f : (sampleRate == 16000 ? 0.012f : 0.0093f);
            rate -= corr;
        }
        float* out = dest.ptrEnd(static_cast<uint32_t>(srcCount / rate) + 8);
        const float* in = src.ptrBegin();
        const int produced =
            numChannels == 1 ? transposeMono(out, in, srcCount) : transposeStereo(out, in, srcCount);
        dest.putSamples(static_cast<uint32_t>(produced));
        src.receiveSamples(static_cast<uint32_t>(srcCount));
        outCount += produced;
        inCount += srcCount;
        // The wrap value itself falls on step 71, so going to 0 is the curve's natural next step,
        // and the counter stays below the 32-bit limit.
        cycleCount = cycleCount >= kCycleWrap ? 0 : cycleCount + 1;
        // A finished cycle clears its frame counts and the fraction, so the next one starts
        // exactly on a source frame.
        if (cycleCount % kCurveSteps == 0) {
            outCount = 0;
            inCount = 0;
            resetRegisters();
        }
        total += produced;
    }
    return total;
}

// ---- linear ----

int InterpolateLinearFloat::transposeMono(float* dest, const float* src, int& srcSamples)
{
    // The frame after the current one is read too, so the last frame is held back. With 4 frames,
    // rate 1.5 and fract 0, the outputs are src[0] and the midpoint of src[1] and src[2]; used
    // then reaches 3 and the loop ends. Empty input gives end = -1 and no output.
    const int end = srcSamples - 1;
    int i = 0;
    int used = 0;
    while (used < end) {
        dest[i] = static_cast<float>((1.0 - fract) * src[0] + fract * src[1]);
        ++i;
        fract += rate;
        const int w = static_cast<int>(fract);
        fract -= w;
        used += w;
        src += w;
    }
    srcSamples = used;
    return i;
}

int InterpolateLinearFloat::transposeStereo(float* dest, const float* src, int& srcSamples)
{
    const int end = srcSamples - 1;
    int i = 0;
    int used = 0;
    while (used < end) {
        dest[2 * i] = static_cast<float>((1.0 - fract) * src[0] + fract * src[2]);
        dest[2 * i + 1] = static_cast<float>((1.0 - fract) * src[1] + fract * src[3]);
        ++i;
        fract += rate;
        const int w = static_cast<int>(fract);
        fract -= w;
        used += w;
        src += 2 * w;
    }
    srcSamples = used;
    return i;
}

int InterpolateLinearFloat::transposeMulti(float* dest, const float* src, int& srcSamples)
{
    const int end = srcSamples - 1;
    const int ch = numChannels;
    int i = 0;
    int used = 0;
    while (used < end) {
        const float f1 = static_cast<float>(fract);
        const float f0 = 1.0f - f1;
        for (int c = 0; c < ch; ++c) {
            *dest++ = f0 * src[c] + f1 * src[c + ch];
        }
        ++i;
        fract += rate;
        const int w = static_cast<int>(fract);
        fract -= w;
        used += w;
        src += ch * w;
    }
    srcSamples = used;
    return i;
}

// ---- cubic ----

namespace {

std::atomic<bool> cubicLanesAllowed{true};

struct CubicWeights {
    float y0, y1, y2, y3;
};

// The weights sum to 1 and place the output between the second and third frames. At fract 0 they
// are 0, 1, 0, 0, returning the second frame unchanged; at 0.5 they are -0.0625, 0.5625, 0.5625,
// -0.0625.
CubicWeights Weights(double fract)
{
    const float x = static_cast<float>(fract);
    const float x2 = x * x;
    const float x3 = x2 * x;
    return {-0.5f * x3 + 1.0f * x2 - 0.5f * x, 1.5f * x3 - 2.5f * x2 + 1.0f,
            -1.5f * x3 + 2.0f * x2 + 0.5f * x, 0.5f * x3 - 0.5f * x2};
}

// The source position's step, fract += rate then its whole part moved into the source index, with
// the whole part found by comparing with constants instead of a round trip through an integer: the
// same subtraction of the same whole number, in a shorter chain of dependent steps. For fract in
// [0, 1) and rate below 2^30.
class FractStep {
public:
    // The sum of fract and rate lies below whole + 2 in exact arithmetic, but rounding can bring
    // it up to that value, hence the third candidate.
    explicit FractStep(double rate)
        : r(rate), whole(static_cast<int>(rate)), w0(whole), w1(whole + 1.0), w2(whole + 2.0)
    {}
    static bool Applies(double fract, double rate)
    {
        // The upper limit keeps the rate and its neighbours within int. A NaN fails these
        // comparisons, which leaves the work to the scalar loop.
        return fract >= 0.0 && fract < 1.0 && rate > 0.0 && rate < 1e9;
    }
    // Advances fract and returns the source frames passed.
    int operator()(double& fract) const
    {
        // For rate 1.25 and fract 0.875, x is 2.125 and w1 is 2, so fract becomes 0.125 and 2
        // frames are passed.
        const double x = fract + r;
        const double f0 = x - w0;
        const double f1 = x - w1;
        const double f2 = x - w2;
        fract = x >= w2 ? f2 : (x >= w1 ? f1 : f0);
        return whole + (x >= w1 ? 1 : 0) + (x >= w2 ? 1 : 0);
    }

private:
    double r;
    int whole;
    double w0;
    double w1;
    double w2;
};

}  // namespace

bool InterpolateCubic::LanePathBuilt()
{
#if defined(QEP_FLOAT4_SSE)
    return true;
#else
    return false;
#endif
}

void InterpolateCubic::SetLanesAllowed(bool allowed)
{
    // Relaxed order is enough because the flag publishes no other data.
    cubicLanesAllowed.store(allowed, std::memory_order_relaxed);
}

int InterpolateCubic::transposeMono(float* dest, const float* src, int& srcSamples)
{
    const int end = srcSamples - 4;
    int i = 0;
    int used = 0;
#if defined(QEP_FLOAT4_SSE)
    // Four outputs at a time: their fractions and source positions first, then the weights and sums
    // in lanes, each lane with the scalar code's operations in its order. (On ARM the scalar code's
    // multiply-adds are fused, so it stays as it is there.)
    if (FractStep::Applies(fract, rate) && cubicLanesAllowed.load(std::memory_order_relaxed)) {
        const FractStep step(rate);
        for (;;) {
            float at[4];
            int pos[4];
            // f and u are trial copies, committed only when all four positions lie below end. With
            // 10 frames, rate 1 and fract 0, end is 6: one group makes outputs 0 to 3, the next
            // finds two positions and is dropped, and the scalar loop makes those two.
            double f = fract;
            int u = used;
            int k = 0;
            for (; k < 4 && u < end; ++k) {
                at[k] = static_cast<float>(f);
                pos[k] = u;
                u += step(f);
            }
            if (k < 4) {
                break;
            }
            fract = f;
            used = u;
            const f4::Vec x = f4::LoadU(at);
            const f4::Vec x2 = f4::Mul(x, x);
            const f4::Vec x3 = f4::Mul(x2, x);
            const f4::Vec half = f4::Set(0.5f);
            const f4::Vec y0 =
                f4::Sub(f4::Add(f4::Mul(f4::Set(-0.5f), x3), f4::Mul(f4::Set(1.0f), x2)), f4::Mul(half, x));
            const f4::Vec y1 =
                f4::Add(f4::Sub(f4::Mul(f4::Set(1.5f), x3), f4::Mul(f4::Set(2.5f), x2)), f4::Set(1.0f));
            const f4::Vec y2 =
                f4::Add(f4::Add(f4::Mul(f4::Set(-1.5f), x3), f4::Mul(f4::Set(2.0f), x2)), f4::Mul(half, x));
            const f4::Vec y3 = f4::Sub(f4::Mul(half, x3), f4::Mul(half, x2));
            f4::Vec s0 = f4::LoadU(src + pos[0]);
            f4::Vec s1 = f4::LoadU(src + pos[1]);
            f4::Vec s2 = f4::LoadU(src + pos[2]);
            f4::Vec s3 = f4::LoadU(src + pos[3]);
            // Each load holds four neighbouring frames for one output; after the transpose each
            // vector holds one tap for all four outputs, matching the weight vectors.
            f4::Transpose(&s0, &s1, &s2, &s3);
            f4::StoreU(dest + i, f4::Add(f4::Add(f4::Add(f4::Mul(y0, s0), f4::Mul(y1, s1)), f4::Mul(y2, s2)),
                                         f4::Mul(y3, s3)));
            i += 4;
        }
        // The lanes index from the original src, while the scalar loop reads relative to a moving
        // one, so the pointer must catch up here.
        src += used;
    }
#endif
    while (used < end) {
        const CubicWeights y = Weights(fract);
        dest[i] = y.y0 * src[0] + y.y1 * src[1] + y.y2 * src[2] + y.y3 * src[3];
        ++i;
        fract += rate;
        const int w = static_cast<int>(fract);
        fract -= w;
        used += w;
        src += w;
    }
    srcSamples = used;
    return i;
}

int InterpolateCubic::transposeStereo(float* dest, const float* src, int& srcSamples)
{
    // The scalar stepping is used for interleaved stereo; frames are two floats apart, so src
    // moves by 2 * w while used counts frames.
    const int end = srcSamples - 4;
    int i = 0;
    int used = 0;
    while (used < end) {
        const CubicWeights y = Weights(fract);
        dest[2 * i] = y.y0 * src[0] + y.y1 * src[2] + y.y2 * src[4] + y.y3 * src[6];
        dest[2 * i + 1] = y.y0 * src[1] + y.y1 * src[3] + y.y2 * src[5] + y.y3 * src[7];
        ++i;
        fract += rate;
        const int w = static_cast<int>(fract);
        fract -= w;
        used += w;
        src += 2 * w;
    }
    srcSamples = used;
    return i;
}

int InterpolateCubic::transposeMulti(float* dest, const float* src, int& srcSamples)
{
    const int end = srcSamples - 4;
    const int ch = numChannels;
    int i = 0;
    int used = 0;
    while (used < end) {
        const CubicWeights y = Weights(fract);
        for (int c = 0; c < ch; ++c) {
            *dest++ = y.y0 * src[c] + y.y1 * src[c + ch] + y.y2 * src[c + 2 * ch] + y.y3 * src[c + 3 * ch];
        }
        ++i;
        fract += rate;
        const int w = static_cast<int>(fract);
        fract -= w;
        used += w;
        src += ch * w;
    }
    srcSamples = used;
    return i;
}

// ---- Shannon ----

int InterpolateShannon::transposeMono(float* dest, const float* src, int& srcSamples)
{
    // Eight frames are read per output, which lies at src[3 + fract], between the two middle taps.
    const int end = srcSamples - 8;
    int i = 0;
    int used = 0;
    while (used < end) {
        double out = 0;
        for (int k = 0; k < 8; ++k) {
            double s;
            // At tap 3 the sinc argument is -fract, so its limit of 1 is used near zero. At fract
            // 0 the other taps all but vanish and the output is about 0.939 * src[3], as the
            // window does not move with fract.
            if (k == 3 && fract < 1e-6) {
                s = 1.0;
            } else {
                s = Sinc(k - 3 - fract);
            }
            out += src[k] * s * kKaiser8[k];
        }
        dest[i] = static_cast<float>(out);
        ++i;
        fract += rate;
        const int w = static_cast<int>(fract);
        fract -= w;
        used += w;
        src += w;
    }
    srcSamples = used;
    return i;
}

int InterpolateShannon::transposeStereo(float* dest, const float* src, int& srcSamples)
{
    const int end = srcSamples - 8;
    int i = 0;
    int used = 0;
    while (used < end) {
        double l = 0;
        double r = 0;
        for (int k = 0; k < 8; ++k) {
            double s;
            // Stereo takes the limit from 1e-5 down, where the sinc differs from 1 by less than
            // 2e-10.
            if (k == 3 && fract < 1e-5) {
                s = 1.0;
            } else {
                s = Sinc(k - 3 - fract);
            }
            const double w = s * kKaiser8[k];
            l += src[2 * k] * w;
            r += src[2 * k + 1] * w;
        }
        dest[2 * i] = static_cast<float>(l);
        dest[2 * i + 1] = static_cast<float>(r);
        ++i;
        fract += rate;
        const int w = static_cast<int>(fract);
        fract -= w;
        used += w;
        src += 2 * w;
    }
    srcSamples = used;
    return i;
}

}  // namespace VAV
