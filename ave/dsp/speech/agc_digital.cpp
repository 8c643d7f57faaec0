#include "ave/dsp/speech/agc_digital.h"

#include <cmath>
#include <cstring>

#include "ave/dsp/speech/fixed_point.h"
#include "ave/dsp/speech/spl_routines.h"

namespace {

// round(256 * log2(1 + e^k)), k = 0..127.
const uint16_t* FunctionTable()
{
    static const struct Table {
        uint16_t v[128];
        Table()
        {
            for (int k = 0; k < 128; ++k)
                v[k] = static_cast<uint16_t>(
                    std::lround(256.0 * std::log2(1.0 + std::exp(static_cast<double>(k)))));
        }
    } table;
    return table.v;
}

constexpr int16_t kCompRatio = 3;
constexpr int32_t kLog10 = 54426;    // log2(10), Q14
constexpr int32_t kLog10_2 = 49321;  // 10 log10(2), Q14
constexpr int32_t kLogE_1 = 23637;   // log2(e), Q14
constexpr int32_t kConstLinApprox = 22817;

struct RateSetup {
    int L;    // samples per 1 ms subframe
    int S;    // Q5 step shift
    float f;  // step factor at fractional rates, 0 when none
    int R;    // statistics runs per extra sample at the 441-family rates
};

bool SetupFor(uint32_t rate, bool fixedPath, RateSetup* s)
{
    switch (rate) {
        case 8000: *s = {8, 2, 0.0f, 0}; return true;
        case 16000: *s = {16, 1, 0.0f, 0}; return true;
        case 32000: *s = {32, 0, 0.0f, 0}; return true;
        case 44100: *s = {44, 0, 0.725624f, 1}; return true;
        case 48000: *s = {48, 0, 0.666667f, 0}; return true;
        case 11025: *s = {11, 2, 0.725624f, 4}; return fixedPath;
        case 22050: *s = {22, 1, 0.725624f, 2}; return fixedPath;
        default: return false;
    }
}

// x + the upper 32 bits of a * x, as the followers scale themselves.
inline int32_t Scaled(int32_t a, int32_t x)
{
    return fxp::Wrap(static_cast<int64_t>(x >> 16) * a + ((static_cast<int64_t>(x & 0xFFFF) * a) >> 16));
}

inline int32_t Mul13(int32_t a, int32_t b)
{
    return fxp::Add(fxp::Mul(b >> 13, a), fxp::Wrap((static_cast<int64_t>(b & 0x1FFF) * a) >> 13));
}

inline int32_t FloatToInt(float v)
{
    if (!std::isfinite(v) || v >= 2147483648.0f || v < -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(v);
}

int16_t DecayFor(const AgcDigital* d, int16_t logRatio)
{
    int16_t decay;
    if (logRatio > 1024) {
        decay = -65;
    } else if (logRatio < 0) {
        decay = 0;
    } else {
        decay = static_cast<int16_t>((-logRatio * 65) >> 10);
    }
    if (d->agcMode != 3) {
        const int16_t std = d->nearVad.stdLongTerm;
        if (std < 4000) {
            decay = 0;
        } else if (std < 8096) {
            decay = static_cast<int16_t>(((std - 4000) * decay) >> 12);
        }
    }
    return decay;
}

// Largest magnitude in x[0, n), 32768 for -32768. Eight running extremes let the compiler
// keep them in one vector register.
inline int32_t PeakOf(const int16_t* x, int n)
{
    int16_t hi8[8] = {};
    int16_t lo8[8] = {};
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int j = 0; j < 8; ++j) {
            hi8[j] = x[i + j] > hi8[j] ? x[i + j] : hi8[j];
            lo8[j] = x[i + j] < lo8[j] ? x[i + j] : lo8[j];
        }
    }
    int16_t hi = 0;
    int16_t lo = 0;
    for (int j = 0; j < 8; ++j) {
        hi = hi8[j] > hi ? hi8[j] : hi;
        lo = lo8[j] < lo ? lo8[j] : lo;
    }
    for (; i < n; ++i) {
        hi = x[i] > hi ? x[i] : hi;
        lo = x[i] < lo ? x[i] : lo;
    }
    return hi > -lo ? hi : -lo;
}

// Largest magnitude of samples [begin, end) over all channels; its square is the envelope.
int32_t Peak(int16_t* const* out, int channels, int begin, int end)
{
    int32_t m = 0;
    for (int c = 0; c < channels; ++c) {
        const int32_t p = PeakOf(out[c] + begin, end - begin);
        if (p > m) m = p;
    }
    return m;
}

// Peaks of `count` whole subframes of L samples from the start, in one pass per channel.
void SubframePeaks(int16_t* const* out, int channels, int L, int count, int32_t* peak)
{
    for (int k = 0; k < count; ++k) peak[k] = PeakOf(out[0] + k * L, L);
    for (int c = 1; c < channels; ++c) {
        for (int k = 0; k < count; ++k) {
            const int32_t p = PeakOf(out[c] + k * L, L);
            if (p > peak[k]) peak[k] = p;
        }
    }
}

// Followers, table look-up, gate and overload limiting for n subframes; gains[0..n].
void ComputeGains(AgcDigital* d, const int32_t* env, int n, int16_t decay, int32_t* gains)
{
    gains[0] = d->gain;
    if (n == 0) return;
    int z = 0;
    int16_t frac = 0;
    const int32_t* table = d->gainTable;
    for (int k = 0; k < n; ++k) {
        d->capacitorFast = fxp::Add(d->capacitorFast, Scaled(-1000, d->capacitorFast));
        if (env[k] > d->capacitorFast) d->capacitorFast = env[k];
        if (env[k] > d->capacitorSlow) {
            d->capacitorSlow = fxp::Add(d->capacitorSlow, Scaled(500, fxp::Sub(env[k], d->capacitorSlow)));
        } else {
            d->capacitorSlow = fxp::Add(d->capacitorSlow, Scaled(decay, d->capacitorSlow));
        }
        const int32_t level = d->capacitorFast > d->capacitorSlow ? d->capacitorFast : d->capacitorSlow;
        z = level == 0 ? 31 : fxp::NormU32(static_cast<uint32_t>(level));
        if (z < 1) z = 1;  // a wrapped (negative) level must not index before the table
        frac = static_cast<int16_t>((fxp::Shl(level, z) & 0x7FFFFFFF) >> 19);
        gains[k + 1] = fxp::Wrap(table[z] + ((static_cast<int64_t>(table[z - 1]) - table[z]) * frac >> 12));
    }

    // Gate: lower the gain while the fast follower sits well below the slow one (no speech).
    const int32_t zeros = (z << 9) - (frac >> 3);
    int zf = d->capacitorFast == 0 ? 31 : fxp::NormU32(static_cast<uint32_t>(d->capacitorFast));
    const int32_t zerosFast = (zf << 9) - ((fxp::Shl(d->capacitorFast, zf) & 0x7FFFFFFF) >> 22);
    int16_t gate = fxp::To16(1000 + zerosFast - zeros - d->nearVad.stdShortTerm);
    if (gate < 0) {
        d->gatePrevious = 0;
    } else {
        gate = fxp::To16((gate + d->gatePrevious * 7) >> 3);
        d->gatePrevious = gate;
    }
    if (gate > 0) {
        const int32_t adj = gate < 2500 ? (2500 - gate) >> 5 : 0;
        for (int k = 0; k < n; ++k) {
            const int32_t diff = fxp::Sub(gains[k + 1], table[0]);
            int32_t t;
            if (diff > 8388608) {
                t = fxp::Mul(diff >> 8, 178 + adj);
            } else {
                t = fxp::Wrap((static_cast<int64_t>(diff) * (178 + adj)) >> 8);
            }
            gains[k + 1] = fxp::Add(table[0], t);
        }
    }

    // Overload: step the gain down by 253/256 until the envelope times the gain fits.
    for (int k = 0; k < n; ++k) {
        int shift = 10;
        if (gains[k + 1] > 47453132) shift = 16 - fxp::NormW32(gains[k + 1]);
        int32_t g = (gains[k + 1] >> shift) + 1;
        g = fxp::Mul(g, g);
        const int32_t limit = fxp::Shift(32767, 2 * (11 - shift));
        while (Mul13((env[k] >> 12) + 1, g) > limit) {
            if (gains[k + 1] > 8388607) {
                gains[k + 1] = (gains[k + 1] / 256) * 253;
            } else {
                gains[k + 1] = fxp::Mul(gains[k + 1], 253) / 256;  // wraps for extreme tables, as published
            }
            g = (gains[k + 1] >> shift) + 1;
            g = fxp::Mul(g, g);
        }
    }
    // Reductions take effect one subframe early.
    for (int k = 1; k < n; ++k)
        if (gains[k] > gains[k + 1]) gains[k] = gains[k + 1];
    d->gain = gains[n];
}

inline int16_t ApplyFirst(int32_t g, int16_t x)
{
    const int64_t c = ((static_cast<int64_t>(fxp::Add(g, 255) >> 8)) * x) >> 16;
    if (c > 4095) return 32767;
    if (c < -4096) return -32768;
    return static_cast<int16_t>((static_cast<int64_t>(g >> 5) * x) >> 16);
}

inline int16_t ApplyLater(int32_t g, int16_t x)
{
    return static_cast<int16_t>(fxp::Sat32(static_cast<int64_t>(g >> 5) * x) >> 16);
}

inline int16_t ApplyGain(int32_t gainQ16, int16_t x)
{
    return static_cast<int16_t>(fxp::Sat32(static_cast<int64_t>(gainQ16) * x) >> 16);
}

int32_t StepFor(const RateSetup& s, int32_t from, int32_t to)
{
    const int32_t step = fxp::Shl(fxp::Sub(to, from), s.S);
    if (s.f == 0.0f) return step;
    return FloatToInt(static_cast<float>(step) * s.f);
}

// Ramps the gain over samples [begin, end) starting at gain `from` (Q16) with a Q5 step,
// checking every sample for clipping (First) or saturating every product.
template <bool First>
void RampChecked(int16_t* const* out, int channels, int begin, int end, int32_t from, int32_t step)
{
    for (int c = 0; c < channels; ++c) {
        int16_t* x = out[c];
        int32_t g = fxp::Mul(from, 32);
        for (int i = begin; i < end; ++i) {
            x[i] = First ? ApplyFirst(g, x[i]) : ApplyLater(g, x[i]);
            g = fxp::Add(g, step);
        }
    }
}

// The same ramp where no product can leave 32 bits, so neither check can trigger. Eight
// gains side by side let the compiler vectorise it.
void RampPlain(int16_t* const* out, int channels, int begin, int end, int32_t from, int32_t step)
{
    const int n = end - begin;
    const int32_t g0 = fxp::Mul(from, 32);
    const int32_t step8 = fxp::Mul(step, 8);
    for (int c = 0; c < channels; ++c) {
        int16_t* x = out[c] + begin;
        int32_t g8[8];
        for (int j = 0; j < 8; ++j) g8[j] = fxp::Add(g0, fxp::Mul(step, j));
        int i = 0;
        for (; i + 8 <= n; i += 8) {
            for (int j = 0; j < 8; ++j) {
                x[i + j] = static_cast<int16_t>(((g8[j] >> 5) * x[i + j]) >> 16);
                g8[j] = fxp::Add(g8[j], step8);
            }
        }
        int32_t g = g8[0];
        for (; i < n; ++i) {
            x[i] = static_cast<int16_t>(((g >> 5) * x[i]) >> 16);
            g = fxp::Add(g, step);
        }
    }
}

// Whether the first subframe's clipping check cannot trigger for samples of magnitude up to
// `peak`: the Q21 gain moves linearly between its ends, so with both ends in 0..2^31-256
// nothing wraps, and the bounds below keep ((g + 255) >> 8) * x within +-2^28 and
// (g >> 5) * x within 32 bits.
bool FirstIsPlain(int32_t from, int32_t step, int n, int32_t peak)
{
    const int64_t g0 = fxp::Mul(from, 32);
    const int64_t g1 = g0 + static_cast<int64_t>(n - 1) * step;
    const int64_t lo = g0 < g1 ? g0 : g1;
    const int64_t hi = g0 < g1 ? g1 : g0;
    if (lo < 0 || hi > INT32_MAX - 255) return false;
    return ((hi + 255) >> 8) * peak < (int64_t{1} << 28) && (hi >> 5) * peak < (int64_t{1} << 31);
}

// `peak` is the largest magnitude of the samples ramped.
void Ramp(int16_t* const* out, int channels, int begin, int end, int32_t from, int32_t to, int32_t step,
          bool first, int32_t peak)
{
    if (first) {
        if (FirstIsPlain(from, step, end - begin, peak)) {
            RampPlain(out, channels, begin, end, from, step);
        } else {
            RampChecked<true>(out, channels, begin, end, from, step);
        }
        return;
    }
    // The gain stays between `from` and `to`.
    const int32_t top = from > to ? from : to;
    if (from >= 0 && to >= 0 && static_cast<int64_t>(peak + 1) * top < (int64_t{1} << 31)) {
        RampPlain(out, channels, begin, end, from, step);
    } else {
        RampChecked<false>(out, channels, begin, end, from, step);
    }
}

void Hold(int16_t* const* out, int channels, int begin, int end, int32_t gain)
{
    for (int i = begin; i < end; ++i)
        for (int c = 0; c < channels; ++c) out[c][i] = ApplyGain(gain, out[c][i]);
}

void CopyIfNeeded(const int16_t* const* in, int16_t* const* out, int channels, int samples)
{
    for (int c = 0; c < channels; ++c)
        if (in[c] != out[c]) std::memmove(out[c], in[c], sizeof(int16_t) * samples);
}

}  // namespace

int AgcDigital_CalculateGainTable(int32_t* gainTable, int16_t compressionGaindB, int16_t targetLevelDbfs,
                                  uint8_t limiterEnable, int16_t analogTarget)
{
    const uint16_t* fn = FunctionTable();
    const int32_t c = compressionGaindB;
    const int32_t a = analogTarget;
    const int32_t t = targetLevelDbfs;

    // Maximum gain of the table, the compression's gain difference and the limiter's reach.
    const int16_t floorGain = fxp::To16(a - t);
    const int16_t tmp16 = fxp::To16(
        floorGain + speech::DivW32W16ResW16((c - a) * (kCompRatio - 1) + (kCompRatio >> 1), kCompRatio));
    const int16_t maxGain = tmp16 > floorGain ? tmp16 : floorGain;

    const int16_t diffGain = speech::DivW32W16ResW16(c * (kCompRatio - 1) + (kCompRatio >> 1), kCompRatio);
    if (diffGain < 0 || diffGain >= 128) return -1;

    const int16_t limiterIdx = fxp::To16(2 + speech::DivW32W16ResW16(fxp::To16(a) * 8192, kLog10_2 / 2));
    const int32_t limiterLvl = t;

    const uint16_t constMaxGain = fn[diffGain];  // Q8
    const int32_t den = 20 * constMaxGain;       // Q8

    for (int i = 0; i < 32; ++i) {
        // Input level of this entry, compressed, in Q14.
        const int16_t step = static_cast<int16_t>((kCompRatio - 1) * (i - 1));
        int32_t inLevel = speech::DivW32W16(step * kLog10_2 + 1, kCompRatio);
        inLevel = fxp::Sub(diffGain * 16384, inLevel);
        const uint32_t absIn =
            inLevel < 0 ? 0u - static_cast<uint32_t>(inLevel) : static_cast<uint32_t>(inLevel);

        // log2(1 + 2^x) by table with linear interpolation.
        uint32_t intPart = absIn >> 14;
        const uint32_t fracPart = absIn & 0x3FFF;
        if (intPart > 126) intPart = 126;  // the table ends at 127; far out it is a straight line anyway
        const uint32_t slope = static_cast<uint16_t>(fn[intPart + 1] - fn[intPart]);
        uint32_t t1 = slope * fracPart + (static_cast<uint32_t>(fn[intPart]) << 14);  // Q22
        uint32_t logApprox = t1 >> 8;                                                 // Q14
        if (inLevel < 0) {
            // log2(1 + 2^-x) = log2(1 + 2^x) - x
            const int zeros = fxp::NormU32(absIn);
            int zerosScale = 0;
            uint32_t t2;
            if (zeros < 15) {
                t2 = absIn >> (15 - zeros);
                t2 *= static_cast<uint32_t>(kLogE_1);
                if (zeros < 9) {
                    zerosScale = 9 - zeros;
                    t1 >>= zerosScale;
                } else {
                    t2 >>= zeros - 9;
                }
            } else {
                t2 = (absIn * static_cast<uint32_t>(kLogE_1)) >> 6;
            }
            logApprox = 0;
            if (t2 < t1) logApprox = (t1 - t2) >> (8 - zerosScale);
        }
        int32_t num = fxp::Mul(maxGain * constMaxGain, 64);                        // Q14
        num = fxp::Sub(num, fxp::Mul(static_cast<int32_t>(logApprox), diffGain));  // Q14

        // Ratio num / den in Q14, rounded, with as much headroom as the operands allow.
        const int zeros = num > (den >> 8) ? fxp::NormW32(num) : fxp::NormW32(den) + 8;
        num = fxp::Shl(num, zeros);
        const int32_t denShifted = fxp::Shift(den, zeros - 8);
        num = num < 0 ? fxp::Sub(num, denShifted / 2) : fxp::Add(num, denShifted / 2);
        int32_t y32 = denShifted == 0 ? 0 : static_cast<int32_t>(static_cast<int64_t>(num) / denShifted);

        if (limiterEnable && i < limiterIdx) {
            int32_t v = (i - 1) * kLog10_2;
            v = fxp::Sub(v, fxp::Mul(limiterLvl, 16384));
            y32 = speech::DivW32W16(fxp::Add(v, 10), 20);
        }
        int32_t e;
        if (y32 > 39000) {
            e = fxp::Add(fxp::Mul(y32 >> 1, kLog10), 4096) >> 13;
        } else {
            e = fxp::Add(fxp::Mul(y32, kLog10), 8192) >> 14;
        }
        e = fxp::Add(e, 16 << 14);  // Q14, so that the result comes out in Q16

        if (e > 0) {
            const int ip = static_cast<int16_t>(e >> 14);
            int32_t fp = e & 0x3FFF;
            int32_t v;
            if ((fp >> 13) != 0) {
                v = (1 << 14) - (((1 << 14) - fp) * ((2 << 14) - kConstLinApprox) >> 13);
            } else {
                v = (fp * (kConstLinApprox - (1 << 14))) >> 13;
            }
            fp = static_cast<uint16_t>(v);
            gainTable[i] = fxp::Add(fxp::Shl(1, ip), fxp::Shift(fp, ip - 14));
        } else {
            gainTable[i] = 0;
        }
    }
    return 0;
}

void AgcDigital_Init(AgcDigital* d, int16_t agcMode)
{
    d->capacitorSlow = agcMode == 3 ? 0 : 134217728;
    d->capacitorFast = 0;
    d->gain = 65536;
    d->gatePrevious = 0;
    d->agcMode = agcMode;
    std::memset(d->vadBuffer, 0, sizeof(d->vadBuffer));
    d->vadBufferCount = 0;
    d->blockCounter = 0;
    AgcLevelVad_Init(&d->nearVad);
}

int AgcDigital_Process(AgcDigital* d, const int16_t* const* in, int channels, const int16_t* vadInput,
                       int16_t* const* out, uint32_t rate)
{
    RateSetup s;
    if (!SetupFor(rate, false, &s)) return -1;
    const int L = s.L;
    const bool extra = rate == 44100;
    CopyIfNeeded(in, out, channels, 10 * L + (extra ? 1 : 0));

    const int16_t logRatio = AgcLevelVad_Process(&d->nearVad, vadInput ? vadInput : out[0], 10 * L);
    const int16_t decay = DecayFor(d, logRatio);

    int32_t peak[10];
    int32_t env[10];
    SubframePeaks(out, channels, L, 10, peak);
    for (int k = 0; k < 10; ++k) env[k] = peak[k] * peak[k];
    int32_t gains[11];
    ComputeGains(d, env, 10, decay, gains);

    for (int k = 0; k < 10; ++k)
        Ramp(out, channels, k * L, (k + 1) * L, gains[k], gains[k + 1], StepFor(s, gains[k], gains[k + 1]),
             k == 0, peak[k]);
    if (extra) Hold(out, channels, 10 * L, 10 * L + 1, gains[10]);
    return 0;
}

int AgcDigital_ProcessFixed(AgcDigital* d, const int16_t* const* in, int channels, int samples,
                            const int16_t* vadInput, int16_t* const* out, uint32_t rate)
{
    RateSetup s;
    if (!SetupFor(rate, true, &s)) return -1;
    const int dcount = samples;
    if (dcount < 1 || dcount > static_cast<int>(rate / 100)) return -1;
    if (d->vadBufferCount < 0 || d->vadBufferCount + dcount > kAgcVadBufferSize) return -1;
    const int L = s.L;
    CopyIfNeeded(in, out, channels, dcount);

    // Level statistics on whole 10 ms chunks; the 441-family rates drop one sample every R runs.
    const int16_t* vin = vadInput ? vadInput : out[0];
    const int n10 = 10 * L;
    if (s.R == 0 && d->vadBufferCount == 0 && dcount == n10) {
        // A whole 10 ms chunk with nothing buffered: analyse it in place.
        AgcLevelVad_Process(&d->nearVad, vin, n10);
        d->blockCounter = d->blockCounter + 1 >= 0xFFFFFFF0u ? 0 : d->blockCounter + 1;
    } else {
        std::memcpy(d->vadBuffer + d->vadBufferCount, vin, sizeof(int16_t) * dcount);
        d->vadBufferCount = static_cast<int16_t>(d->vadBufferCount + dcount);
    }
    if (d->vadBufferCount >= n10) {
        int consume = n10;
        if (s.R > 0 && (d->blockCounter + 1) % static_cast<uint32_t>(s.R) == 0) consume = n10 + 1;
        if (d->vadBufferCount >= consume) {
            AgcLevelVad_Process(&d->nearVad, d->vadBuffer, n10);
            d->vadBufferCount = static_cast<int16_t>(d->vadBufferCount - consume);
            std::memmove(d->vadBuffer, d->vadBuffer + consume, sizeof(int16_t) * d->vadBufferCount);
            d->blockCounter = d->blockCounter + 1 >= 0xFFFFFFF0u ? 0 : d->blockCounter + 1;
        }
    }
    const int16_t decay = DecayFor(d, d->nearVad.logRatio);

    const int M = dcount / L;
    const int r = dcount - M * L;
    int32_t peak[11];
    int32_t env[11];
    SubframePeaks(out, channels, L, M, peak);
    int n = M;
    if (static_cast<double>(r) > L / 2.0) {
        peak[M] = Peak(out, channels, M * L, dcount);
        n = M + 1;
    }
    for (int k = 0; k < n; ++k) env[k] = peak[k] * peak[k];
    int32_t gains[12];
    ComputeGains(d, env, n, decay, gains);

    if (n == 0) {
        Hold(out, channels, 0, dcount, gains[0]);
        return 0;
    }
    // First subframe.
    const int32_t step0 = StepFor(s, gains[0], gains[1]);
    if (dcount >= L) {
        Ramp(out, channels, 0, L, gains[0], gains[1], step0, true, peak[0]);
    } else {
        Ramp(out, channels, 0, dcount, gains[0], gains[1],
             fxp::Wrap(static_cast<int64_t>(step0) * L / dcount), true, peak[0]);
    }
    if (n == 1) {
        if (dcount > L) Hold(out, channels, L, dcount, gains[1]);
        return 0;
    }
    for (int k = 1; k < n - 1; ++k)
        Ramp(out, channels, k * L, (k + 1) * L, gains[k], gains[k + 1], StepFor(s, gains[k], gains[k + 1]),
             false, peak[k]);
    const int k = n - 1;
    const int32_t stepLast = StepFor(s, gains[k], gains[n]);
    if (n * L <= dcount) {
        Ramp(out, channels, k * L, n * L, gains[k], gains[n], stepLast, false, peak[k]);
        Hold(out, channels, n * L, dcount, gains[n]);
    } else {
        Ramp(out, channels, k * L, dcount, gains[k], gains[n],
             fxp::Wrap(static_cast<int64_t>(stepLast) * L / r), false, peak[k]);
    }
    return 0;
}
