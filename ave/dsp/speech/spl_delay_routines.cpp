/*
 * Provides fixed-point signal routines: floor square root, peak search, an in-place complex FFT
 * and a split of audio into a low and a high band. The FFT combines neighbouring pairs first, so
 * SplComplexBitReverse has to reorder the data before it. The band split keeps no memory here: the
 * caller owns both filter states and passes them again for the next stretch of the same signal.
 */
#include "ave/dsp/speech/spl_delay_routines.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace {

// Q15 sine, truncated toward zero as in the published table.
std::array<int16_t, 1024> MakeSinTable()
{
    std::array<int16_t, 1024> t{};
    const double pi = std::acos(-1.0);
    for (int i = 0; i < 1024; ++i) {
        t[i] = static_cast<int16_t>(std::trunc(32767.0 * std::sin(2.0 * pi * i / 1024.0)));
    }
    // Pinned because a library sine just short of 1 would truncate to 32766 at the quarter points.
    t[256] = 32767;
    t[512] = 0;
    t[768] = -32767;
    return t;
}

const std::array<int16_t, 1024> kSinTable = MakeSinTable();

// A hand-tuned table (not a plain sine): transcribed.
constexpr int16_t kSqrtHanning[65] = {
    0,     399,   798,   1196,  1594,  1990,  2386,  2780,  3172,  3562,  3951,  4337,  4720,
    5101,  5478,  5853,  6224,  6591,  6954,  7313,  7668,  8019,  8364,  8705,  9040,  9370,
    9695,  10013, 10326, 10633, 10933, 11227, 11514, 11795, 12068, 12335, 12594, 12845, 13089,
    13325, 13553, 13773, 13985, 14189, 14384, 14571, 14749, 14918, 15079, 15231, 15373, 15506,
    15631, 15746, 15851, 15947, 16034, 16111, 16179, 16237, 16286, 16325, 16354, 16373, 16384};

// Factors in units of 1/65536, as ScaleDiff32 applies them: 6418 is about 0.098. The larger ones
// need the unsigned type.
constexpr uint16_t kAllPass1[3] = {6418, 36982, 57261};
constexpr uint16_t kAllPass2[3] = {21333, 49062, 63010};

int32_t Wrap32(int64_t v)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

int32_t SubSat32(int32_t a, int32_t b)
{
    const int64_t d = static_cast<int64_t>(a) - b;
    return static_cast<int32_t>(std::clamp<int64_t>(d, INT32_MIN, INT32_MAX));
}

// c + a * b / 65536 in the published split form, wrapping at 32 bits.
int32_t ScaleDiff32(uint16_t a, int32_t b, int32_t c)
{
    // Example: a = 32768 (one half) and b = -3 give hi = -32768 and lo = 32766, so c changes by
    // -2: the product rounds down.
    const uint32_t hi = static_cast<uint32_t>((b >> 16) * static_cast<int32_t>(a));
    const uint32_t lo = (static_cast<uint32_t>(b & 0xFFFF) * a) >> 16;
    return static_cast<int32_t>(static_cast<uint32_t>(c) + hi + lo);
}

// Three all-pass sections in a row, each computing y[i] = x[i-1] + k * (x[i] - y[i-1]). They
// alternate between the two buffers, so in is overwritten and the result ends in out. The state
// keeps the last input and output of each section; n must be at least 1.
void AllPassQmf(int32_t* in, size_t n, int32_t* out, const uint16_t* k, int32_t* state)
{
    out[0] = ScaleDiff32(k[0], SubSat32(in[0], state[1]), state[0]);
    for (size_t i = 1; i < n; ++i) {
        out[i] = ScaleDiff32(k[0], SubSat32(in[i], out[i - 1]), in[i - 1]);
    }
    // Saved now because the next section overwrites in.
    state[0] = in[n - 1];
    state[1] = out[n - 1];
    in[0] = ScaleDiff32(k[1], SubSat32(out[0], state[3]), state[2]);
    for (size_t i = 1; i < n; ++i) {
        in[i] = ScaleDiff32(k[1], SubSat32(out[i], in[i - 1]), out[i - 1]);
    }
    state[2] = out[n - 1];
    state[3] = in[n - 1];
    out[0] = ScaleDiff32(k[2], SubSat32(in[0], state[5]), state[4]);
    for (size_t i = 1; i < n; ++i) {
        out[i] = ScaleDiff32(k[2], SubSat32(in[i], out[i - 1]), in[i - 1]);
    }
    state[4] = in[n - 1];
    state[5] = out[n - 1];
}

int16_t Sat16(int32_t v)
{
    return static_cast<int16_t>(std::clamp(v, -32768, 32767));
}

}  // namespace

// Finds the root bit by bit, with root holding twice the value so far. For 10, n = 1 leaves 6 and
// root 4, n = 0 leaves 1 and root 6, so the result is 3. A negative value fails each test and
// gives 0.
int32_t SplSqrtFloor(int32_t value)
{
    int64_t v = value;
    int64_t root = 0;
    for (int n = 15; n >= 0; --n) {
        const int64_t trial = root + (int64_t{1} << n);
        if (v >= (trial << n)) {
            v -= trial << n;
            root |= int64_t{2} << n;
        }
    }
    return static_cast<int32_t>(root >> 1);
}

int16_t SplMaxAbsW16(const int16_t* vector, int length)
{
    if (vector == nullptr || length < 1) {
        return -1;
    }
    int m = 0;
    for (int i = 0; i < length; ++i) {
        m = std::max(m, std::abs(static_cast<int>(vector[i])));
    }
    // The magnitude of -32768 is 32768, which is cut to 32767 to fit.
    return static_cast<int16_t>(std::min(m, 32767));
}

void SplComplexBitReverse(int16_t* data, int stages)
{
    const int n = 1 << stages;
    for (int m = 1; m < n; ++m) {
        int r = 0;
        for (int b = 0; b < stages; ++b) {
            r |= ((m >> b) & 1) << (stages - 1 - b);
        }
        // Swaps each pair once: with 3 stages, 1 swaps with 4, and at 4 nothing is done.
        if (r > m) {
            std::swap(data[2 * m], data[2 * r]);
            std::swap(data[2 * m + 1], data[2 * r + 1]);
        }
    }
}

int SplComplexFft(int16_t* frfi, int stages, int mode)
{
    const int n = 1 << stages;
    if (n > 1024) {
        return -1;
    }
    int l = 1;
    int k = 9;  // fixed by the 1024-entry table
    while (l < n) {
        const int istep = l << 1;
        for (int m = 0; m < l; ++m) {
            // Scales the angle to the 1024-entry table, where +256 turns sine into cosine. In the
            // last stage of 8 points k is 7, so m = 1 gives w = 128, or 45 degrees.
            const int w = m << k;
            const int32_t wr = kSinTable[w + 256];
            const int32_t wi = -kSinTable[w];
            for (int i = m; i < n; i += istep) {
                const int j = i + l;
                const int32_t xr = frfi[2 * j];
                const int32_t xi = frfi[2 * j + 1];
                const int32_t qr = frfi[2 * i];
                const int32_t qi = frfi[2 * i + 1];
                // Each stage halves the values, so the output is scaled by 1/n. Mode 0 truncates;
                // other modes round, with 14 extra bits. Adding 1000 and 1000 at w = 0 gives 999
                // in mode 0 and 1000 otherwise.
                if (mode == 0) {
                    const int32_t tr = Wrap32(int64_t{wr} * xr - int64_t{wi} * xi) >> 15;
                    const int32_t ti = Wrap32(int64_t{wr} * xi + int64_t{wi} * xr) >> 15;
                    frfi[2 * j] = static_cast<int16_t>(Wrap32(int64_t{qr} - tr) >> 1);
                    frfi[2 * j + 1] = static_cast<int16_t>(Wrap32(int64_t{qi} - ti) >> 1);
                    frfi[2 * i] = static_cast<int16_t>(Wrap32(int64_t{qr} + tr) >> 1);
                    frfi[2 * i + 1] = static_cast<int16_t>(Wrap32(int64_t{qi} + ti) >> 1);
                } else {
                    const int32_t tr = Wrap32(int64_t{wr} * xr - int64_t{wi} * xi + 1) >> 1;
                    const int32_t ti = Wrap32(int64_t{wr} * xi + int64_t{wi} * xr + 1) >> 1;
                    const int64_t qr14 = int64_t{qr} * 16384;
                    const int64_t qi14 = int64_t{qi} * 16384;
                    frfi[2 * j] = static_cast<int16_t>(Wrap32(qr14 - tr + 16384) >> 15);
                    frfi[2 * j + 1] = static_cast<int16_t>(Wrap32(qi14 - ti + 16384) >> 15);
                    frfi[2 * i] = static_cast<int16_t>(Wrap32(qr14 + tr + 16384) >> 15);
                    frfi[2 * i + 1] = static_cast<int16_t>(Wrap32(qi14 + ti + 16384) >> 15);
                }
            }
        }
        --k;
        l = istep;
    }
    return 0;
}

void SplAnalysisQmf(const int16_t* input, size_t length, int16_t* low, int16_t* high, int32_t* state1,
                    int32_t* state2)
{
    constexpr size_t kMaxBand = 320;
    // An odd last sample is ignored, and at most 640 input samples are used.
    const size_t band = std::min(length / 2, kMaxBand);
    if (band == 0) {
        return;
    }
    int32_t half1[kMaxBand];
    int32_t half2[kMaxBand];
    int32_t filter1[kMaxBand];
    int32_t filter2[kMaxBand];
    for (size_t i = 0; i < band; ++i) {
        half2[i] = static_cast<int32_t>(input[2 * i]) * 1024;
        half1[i] = static_cast<int32_t>(input[2 * i + 1]) * 1024;
    }
    AllPassQmf(half1, band, filter1, kAllPass1, state1);
    AllPassQmf(half2, band, filter2, kAllPass2, state2);
    for (size_t i = 0; i < band; ++i) {
        // The shift by 11 removes the factor 1024 and halves the sum; adding 1024 first rounds.
        // Branches both at 102400 give low 100 and high 0.
        low[i] = Sat16(Wrap32(int64_t{filter1[i]} + filter2[i] + 1024) >> 11);
        high[i] = Sat16(Wrap32(int64_t{filter1[i]} - filter2[i] + 1024) >> 11);
    }
}

// For i up to 767, the cosine belonging to entry i is entry i + 256.
const int16_t* SplSinTable1024()
{
    return kSinTable.data();
}

const int16_t* SplSqrtHanningQ14()
{
    return kSqrtHanning;
}
