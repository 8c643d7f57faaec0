/*
 * Resamples a stream of 16-bit samples with integer filters. Init reduces the rate pair to a main
 * stage, kept in stageFn, with a halving or quartering before it when the input is above 48000 Hz
 * and a doubling or quadrupling after it when the output is. Process runs samples through these
 * steps in pieces and keeps filter memory, leftover samples and position in the core, so calls
 * must follow stream order. OutputCount replays the position arithmetic without samples, so a
 * change to how a stage counts has to be made in MainStageCount as well.
 */
#include "ave/framework/pcm/resampler_core.h"

#include <algorithm>
#include <cstring>

#include "ave/framework/pcm/resampler_core_avx512.h"
#include "ave/framework/wide_lanes.h"

namespace {

// 32-bit two's-complement arithmetic with wrap-around, free of undefined behaviour.
inline int32_t Add(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t Sub(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t Mul(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline int32_t Shl(int32_t a, int s)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) << s);
}
// floor(a * b / 65536) with b taken as its low 16 bits, signed.
inline int32_t Smulwb(int32_t a, int32_t b)
{
    return static_cast<int32_t>((static_cast<int64_t>(a) * static_cast<int16_t>(b)) >> 16);
}
inline int32_t Smlawb(int32_t acc, int32_t a, int32_t b)
{
    return Add(acc, Smulwb(a, b));
}
// Shifts by one bit less, adds 1 and shifts once more, so no large rounding term is added to x
// itself. 48 with s = 5 goes to 3, 4 and then 2, which is 1.5 rounded up. Needs s of at least 1.
inline int32_t RshiftRound(int32_t x, int s)
{
    return Add(x >> (s - 1), 1) >> 1;
}
// a * b / 65536 for a b wider than 16 bits. Smulwb reads the low half as signed, so the high half
// is rounded rather than cut: b = 98304 splits into 2 and -32768, giving 2a - a/2 = 1.5a.
inline int32_t Smulww(int32_t a, int32_t b)
{
    return Add(Smulwb(a, b), Mul(a, RshiftRound(b, 16)));
}
inline int16_t Sat16(int32_t x)
{
    return static_cast<int16_t>(std::min<int32_t>(32767, std::max<int32_t>(-32768, x)));
}

constexpr int kMaxBatch = 480;
// Filtered samples kept in front of the new ones so that a filter window can begin before them: 6
// for the interpolator, 12 for the down-sampling FIR.
constexpr int kInterpHistory = 6;
constexpr int kFirHistory = 12;
#if defined(QEP_WIDE_LANES)
// The sixteen-lane FIR loads whole registers past the last value it uses.
constexpr int kWindowPad = VAV::wide::kResamplerWindowPad;
#else
constexpr int kWindowPad = 0;
#endif

// Main-stage coefficient sets: two AR values, then the FIR phases.
const int16_t kSet3To4[20] = {-18249, -12532, -97,  284,   -495, 309, 10268, 20317, -94,  156,
                              -48,    -720,   5984, 18278, -45,  -4,  237,   -847,  2540, 14662};
// The length is 2 + 6 * firFracs: two phases make 14 here, three make 20 and one makes 8.
const int16_t kSet2To3[14] = {-11891, -12486, 20,  211,  -657, 688,  8423,
                              15911,  -44,    197, -152, -653, 3855, 13015};
const int16_t kSet1To2[8] = {2415, -13101, 158, -295, -400, 1265, 4832, 7968};
const int16_t kSet3To8[20] = {13270, -13738, -294, -123, 747, 2043, 3339, 3995, -151, -311,
                              414,   1583,   2947, 3877, -33, -389, 143,  1141, 2503, 3653};
const int16_t kSet1To3[8] = {16643, -14000, -331, 19, 581, 1421, 2290, 2845};
// ARMA sets C0..C6 for the ratios to 441.
const int16_t kSet80To441[7] = {13248, -23849, 24126, -9486, 26806, -14286, 1065};
const int16_t kSet120To441[7] = {19311, -15569, 19489, -6950, 21441, -13559, 2370};
const int16_t kSet160To441[7] = {23492, -6457, 14358, -4856, 14654, -13008, 4456};
const int16_t kSet240To441[7] = {28721, 11254, 3189, -2546, -1495, -12618, 11562};
const int16_t kSet320To441[7] = {31454, 24746, -9706, -3386, -17911, -13243, 24797};

int ResamplerCopy(ResamplerCore*, int16_t* out, const int16_t* in, int count)
{
    if (out != in) {
        std::memmove(out, in, static_cast<size_t>(count) * sizeof(int16_t));
    }
    return count;
}

int ResamplerUp2HQStage(ResamplerCore* core, int16_t* out, const int16_t* in, int count)
{
    ResamplerUp2HQ(core->iirState, out, in, count);
    return 2 * count;
}

// Number of output positions p, p + step, ... below limit.
inline int32_t PositionsBelow(int64_t p, int64_t limit, int32_t step)
{
    // A division rounded up: from 0 below 10 in steps of 3 there are (10 + 2) / 3 = 4 positions,
    // namely 0, 3, 6 and 9.
    return p < limit ? static_cast<int32_t>((limit - p + step - 1) / step) : 0;
}

// Main-stage batch length in its own input units (after the optional 2x decimation).
inline int32_t BatchUnits(const ResamplerCore* core)
{
    return core->batchSize >> core->down2;
}

// Interpolates at fractional positions. The input is first doubled by up2Fn or, with up2 at 0,
// filtered by ResamplerArma4 at its own rate. p walks over that signal in Q16, counted from the
// start of the batch, and fill counts the batch's input samples already used. Both go back into
// the core, so a batch may be spread over several calls.
int ResamplerIirFir(ResamplerCore* core, int16_t* out, const int16_t* in, int count)
{
    int16_t work[kInterpHistory + 2 * kMaxBatch + kWindowPad];
    std::memcpy(work, core->firState, sizeof(int16_t) * kInterpHistory);
    const int up2 = core->up2;
    const int32_t step = core->invRatioQ16;
    const int32_t batch = core->batchSize;
    int32_t fill = core->pos.batchFill;
    int32_t p = core->pos.nextPosQ16;
    int produced = 0;
    while (count > 0) {
        const int k = std::min(count, batch - fill);
        if (up2) {
            core->up2Fn(core->iirState, work + kInterpHistory, in, k);
        } else {
            ResamplerArma4(core->iirState, work + kInterpHistory, in, k, core->coefs);
        }
        const int kInter = k << up2;
        const int32_t base = fill << up2;
        const int32_t limit = (fill + k) << (16 + up2);
#if defined(QEP_WIDE_LANES)
        // The lanes make the first `done` outputs and the scalar loop finishes the rest, so p has
        // to move by exactly that many steps.
        if (VAV::wide::Available()) {
            const int done =
                VAV::wide::InterpLanes(work, base, p, step, PositionsBelow(p, limit, step), out + produced);
            produced += done;
            p += done * step;
        }
#endif
        for (; p < limit; p += step) {
            const int16_t* s = work + ((p >> 16) - base);
            // Turns the 16-bit fraction into one of 144 table rows: 32768, half a sample, gives
            // 72. A row holds three of the six taps; the other three are row 143 - t read
            // backwards.
            const int t = Smulwb(p & 0xFFFF, 144);
            const int16_t* a = kResamplerInterpTable[t];
            const int16_t* b = kResamplerInterpTable[143 - t];
            const int64_t r = int64_t{s[0]} * a[0] + int64_t{s[1]} * a[1] + int64_t{s[2]} * a[2] +
                              int64_t{s[3]} * b[2] + int64_t{s[4]} * b[1] + int64_t{s[5]} * b[0];
            out[produced++] =
                Sat16(RshiftRound(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(r))), 15));
        }
        // The last six filtered samples become the history of the next piece. With fewer than six
        // new ones the ranges overlap, hence memmove.
        std::memmove(work, work + kInter, sizeof(int16_t) * kInterpHistory);
        in += k;
        count -= k;
        fill += k;
        // A batch of whole cycles ends on a whole output, so restarting at 0 drops the small error
        // of the rounded step. With carryPosition the part of p beyond the batch is kept, and the
        // next output falls where it would have without the boundary.
        if (fill == batch) {
            fill = 0;
            p = core->carryPosition ? p - limit : 0;
        }
    }
    core->pos.batchFill = fill;
    core->pos.nextPosQ16 = p;
    std::memcpy(core->firState, work, sizeof(int16_t) * kInterpHistory);
    return produced;
}

// Runs a two-pole filter and then takes 12-tap FIR outputs at Q16 positions. With down2 the input
// is halved first, so units, fill and p count halved samples. work is 32 bits wide because
// ResamplerAr2 delivers its output scaled by 256; the history is kept at that precision between
// calls.
int ResamplerDownFir(ResamplerCore* core, int16_t* out, const int16_t* in, int count)
{
    int32_t work[kFirHistory + kMaxBatch + kWindowPad];
    int16_t decimated[kMaxBatch / 2 + 1];
    std::memcpy(work, core->firState, sizeof(int32_t) * kFirHistory);
    const int32_t step = core->invRatioQ16;
    const int32_t units = BatchUnits(core);
    const int fracs = core->firFracs;
    const int16_t* ar = core->coefs;
    const int16_t* fir = core->coefs + 2;
    int32_t fill = core->pos.batchFill;
    int32_t p = core->pos.nextPosQ16;
    int produced = 0;
    while (count > 0) {
        int k;
        if (core->down2) {
            // Halving needs pairs. Of 5 samples, two pairs are used and the fifth is held; the
            // next call pairs it with its own first sample, so odd block sizes lose nothing.
            if (core->pos.down2Held) {
                const int16_t pair[2] = {core->down2Pending, in[0]};
                ResamplerDown2(core->down2State, decimated, pair, 2);
                core->pos.down2Held = 0;
                k = 1;
                in += 1;
                count -= 1;
            } else {
                // fill is below units at the top of the loop, so k is 0 just when a single sample
                // remains.
                k = std::min(count / 2, units - fill);
                if (k == 0) {  // one sample left: keep it for the next call
                    core->down2Pending = in[0];
                    core->pos.down2Held = 1;
                    break;
                }
                ResamplerDown2(core->down2State, decimated, in, 2 * k);
                in += 2 * k;
                count -= 2 * k;
            }
            ResamplerAr2(core->iirState, work + kFirHistory, decimated, k, ar);
        } else {
            k = std::min(count, units - fill);
            ResamplerAr2(core->iirState, work + kFirHistory, in, k, ar);
            in += k;
            count -= k;
        }
        const int32_t limit = (fill + k) << 16;
#if defined(QEP_WIDE_LANES)
        if (VAV::wide::Available()) {
            const int done = VAV::wide::DownFirLanes(work, fill, p, step, PositionsBelow(p, limit, step),
                                                     fracs, fir, out + produced);
            produced += done;
            p += done * step;
        }
#endif
        for (; p < limit; p += step) {
            const int32_t* s = work + ((p >> 16) - fill);
            int32_t r = 0;
            if (fracs == 1) {
                // With one phase the filter is symmetric: mirrored samples are added first and
                // share a coefficient, so 12 taps cost 6 multiplications.
                for (int j = 0; j < 6; ++j) {
                    r = Smlawb(r, Add(s[j], s[11 - j]), fir[j]);
                }
            } else {
                // Picks the phase from the fraction. For 4 to 3 the step is 87382, so the second
                // output has fraction 21846, and 21846 * 3 >> 16 is 1; a step one smaller would
                // give 0, the wrong phase. The later six samples use the mirrored phase.
                const int ph = Smulwb(p & 0xFFFF, fracs);
                const int16_t* f0 = fir + 6 * ph;
                const int16_t* f1 = fir + 6 * (fracs - 1 - ph);
                for (int j = 0; j < 6; ++j) {
                    r = Smlawb(r, s[j], f0[j]);
                }
                for (int j = 0; j < 6; ++j) {
                    r = Smlawb(r, s[11 - j], f1[j]);
                }
            }
            out[produced++] = Sat16(RshiftRound(r, 6));
        }
        std::memmove(work, work + k, sizeof(int32_t) * kFirHistory);
        fill += k;
        if (fill == units) {
            fill = 0;
            p = core->carryPosition ? p - limit : 0;
        }
    }
    core->pos.batchFill = fill;
    core->pos.nextPosQ16 = p;
    std::memcpy(core->firState, work, sizeof(int32_t) * kFirHistory);
    return produced;
}

// Outputs of the main stage for `units` more of its input samples (after the 2x decimator of
// the down-sampling stage), advancing pos.
int64_t MainStageCount(const ResamplerCore* core, ResamplerPosition& pos, int64_t units)
{
    // The copy and doubling stages keep no position, so their count follows from units alone.
    if (core->stageFn == ResamplerCopy) {
        return units;
    }
    if (core->stageFn == ResamplerUp2HQStage) {
        return 2 * units;
    }
    const int32_t batch = BatchUnits(core);
    const int shift = 16 + core->up2;
    int64_t produced = 0;
    while (units > 0) {
        // Takes the same steps as the stage functions: split at the batch end, count the positions
        // below the limit, then restart or carry. A difference here would make the predicted count
        // disagree with the samples written.
        const int32_t k = static_cast<int32_t>(std::min<int64_t>(units, batch - pos.batchFill));
        const int64_t limit = static_cast<int64_t>(pos.batchFill + k) << shift;
        const int32_t n = PositionsBelow(pos.nextPosQ16, limit, core->invRatioQ16);
        produced += n;
        pos.nextPosQ16 += n * core->invRatioQ16;
        pos.batchFill += k;
        units -= k;
        if (pos.batchFill == batch) {
            pos.batchFill = 0;
            pos.nextPosQ16 = core->carryPosition ? static_cast<int32_t>(pos.nextPosQ16 - limit) : 0;
        }
    }
    return produced;
}

int Gcd(int a, int b)
{
    while (b != 0) {
        const int t = a % b;
        a = b;
        b = t;
    }
    return a;
}

}  // namespace

// Two-pole recursion with its output scaled by 256. Shifting acc left by 2 makes the coefficients
// count as Q14, because Smlawb divides by 65536. s[0] is computed first, as it needs the old s[1].
void ResamplerAr2(int32_t* s, int32_t* out, const int16_t* in, int count, const int16_t* a)
{
    for (int k = 0; k < count; ++k) {
        int32_t acc = Add(s[0], Shl(in[k], 8));
        out[k] = acc;
        acc = Shl(acc, 2);
        s[0] = Smlawb(s[1], acc, a[0]);
        s[1] = Smulwb(acc, a[1]);
    }
}

// Two second-order sections in a row: o1 leaves the first and feeds the second, which gives o2.
// s[0] and s[2] are updated before s[1] and s[3], whose old values they use. c[6] is the output
// gain, and 128 rounds the shift by 8.
void ResamplerArma4(int32_t* s, int16_t* out, const int16_t* in, int count, const int16_t* c)
{
    for (int k = 0; k < count; ++k) {
        const int32_t in8 = Shl(in[k], 8);
        const int32_t o1 = Add(in8, Shl(s[0], 2));
        const int32_t o2 = Add(o1, Shl(s[2], 2));
        s[0] = Add(Smlawb(s[1], in8, c[0]), Smulwb(o1, c[2]));
        s[2] = Add(Smlawb(s[3], o1, c[1]), Smulwb(o2, c[4]));
        s[1] = Smlawb(in8 >> 2, o1, c[3]);
        s[3] = Smlawb(o1 >> 2, o2, c[5]);
        out[k] = Sat16(Smlawb(128, o2, c[6]) >> 8);
    }
}

// Even samples pass one first-order all-pass section and odd ones another, and the sum is the
// halved signal. Samples are scaled by 1024; the shift by 11 removes that and the doubling from
// the sum, so a constant input keeps its level. An odd last sample is not read, which is why
// callers hold it back.
void ResamplerDown2(int32_t* s, int16_t* out, const int16_t* in, int count)
{
    for (int k = 0; k < count / 2; ++k) {
        int32_t v = Shl(in[2 * k], 10);
        int32_t y = Sub(v, s[0]);
        // The factor 39809 / 65536 does not fit a signed 16-bit operand, so it is written as y
        // plus y * -25727 / 65536.
        int32_t x = Smlawb(y, y, -25727);
        int32_t acc = Add(s[0], x);
        s[0] = Add(v, x);
        v = Shl(in[2 * k + 1], 10);
        y = Sub(v, s[1]);
        x = Smulwb(y, 9872);
        acc = Add(Add(acc, s[1]), x);
        s[1] = Add(v, x);
        out[k] = Sat16(RshiftRound(acc, 11));
    }
}

// The halving filter of ResamplerDown2 run on averages of neighbouring pairs: two samples are
// added and shifted by 9 instead of 10. Samples beyond a multiple of 4 are not read.
void ResamplerDown4(int32_t* s, int16_t* out, const int16_t* in, int count)
{
    for (int k = 0; k < count / 4; ++k) {
        int32_t v = Shl(Add(in[4 * k], in[4 * k + 1]), 9);
        int32_t y = Sub(v, s[0]);
        int32_t x = Smlawb(y, y, -25727);
        int32_t acc = Add(s[0], x);
        s[0] = Add(v, x);
        v = Shl(Add(in[4 * k + 2], in[4 * k + 3]), 9);
        y = Sub(v, s[1]);
        x = Smulwb(y, 9872);
        acc = Add(Add(acc, s[1]), x);
        s[1] = Add(v, x);
        out[k] = Sat16(RshiftRound(acc, 11));
    }
}

namespace {
// Sends one sample through two all-pass sections with different coefficients, which gives the two
// outputs. s[0] is the memory of the even one and s[1] of the odd one.
inline void Up2Pair(int32_t* s, int16_t x, int16_t& even, int16_t& odd)
{
    const int32_t v = Shl(x, 10);
    int32_t y = Sub(v, s[0]);
    int32_t t = Smulwb(y, 8102);
    int32_t acc = Add(s[0], t);
    s[0] = Add(v, t);
    even = Sat16(RshiftRound(acc, 10));
    y = Sub(v, s[1]);
    t = Smlawb(y, y, -28753);
    acc = Add(s[1], t);
    s[1] = Add(v, t);
    odd = Sat16(RshiftRound(acc, 10));
}
}  // namespace

void ResamplerUp2(int32_t* s, int16_t* out, const int16_t* in, int count)
{
    for (int k = 0; k < count; ++k) {
        Up2Pair(s, in[k], out[2 * k], out[2 * k + 1]);
    }
}

void ResamplerUp4(int32_t* s, int16_t* out, const int16_t* in, int count)
{
    for (int k = 0; k < count; ++k) {
        int16_t e, o;
        // The filter doubles the rate and repetition does the rest, so one input leaves as e, e,
        // o, o.
        Up2Pair(s, in[k], e, o);
        out[4 * k] = e;
        out[4 * k + 1] = e;
        out[4 * k + 2] = o;
        out[4 * k + 3] = o;
    }
}

// Like ResamplerUp2, but with two all-pass sections per output and a further section whose memory,
// s[4] and s[5], both halves share. The even half updates s[5] before the odd half reads it, so
// their order matters. The 256 rounds the shift by 9.
void ResamplerUp2HQ(int32_t* s, int16_t* out, const int16_t* in, int count)
{
    for (int k = 0; k < count; ++k) {
        const int32_t v = Shl(in[k], 10);

        int32_t y = Sub(v, s[0]);
        int32_t x = Smulwb(y, 4280);
        int32_t a1 = Add(s[0], x);
        s[0] = Add(v, x);
        y = Sub(a1, s[1]);
        x = Smlawb(y, y, -31809);
        int32_t a2 = Add(s[1], x);
        s[1] = Add(a1, x);
        a2 = Smlawb(Smlawb(a2, s[5], 13107), s[4], -3604);
        a1 = Smlawb(a2, s[4], 7864);
        s[5] = Sub(a2, s[5]);
        out[2 * k] = Sat16(Smlawb(256, a1, 28508) >> 9);

        y = Sub(v, s[2]);
        x = Smulwb(y, 16295);
        a1 = Add(s[2], x);
        s[2] = Add(v, x);
        y = Sub(a1, s[3]);
        x = Smlawb(y, y, -11521);
        a2 = Add(s[3], x);
        s[3] = Add(a1, x);
        a2 = Smlawb(Smlawb(a2, s[4], 13107), s[5], -3604);
        a1 = Smlawb(a2, s[5], 7864);
        s[4] = Sub(a2, s[4]);
        out[2 * k + 1] = Sat16(Smlawb(256, a1, 28508) >> 9);
    }
}

int ResamplerCore::Init(ResamplerCore* core, int inRate, int outRate)
{
    // Cleared before the rates are checked, so a refused pair leaves no old filters or stream
    // position behind.
    std::memset(core, 0, sizeof(*core));
    if (inRate < 2000 || inRate > 192000 || outRate < 2000 || outRate > 192000) {
        return -1;
    }
    // From here on the main stage sees at most 48000 Hz on both sides: 192000 becomes 48000 and
    // 88200 becomes 44100.
    if (inRate > 96000) {
        core->preDownCount = 2;
        core->preDownFn = ResamplerDown4;
    } else if (inRate > 48000) {
        core->preDownCount = 1;
        core->preDownFn = ResamplerDown2;
    }
    if (outRate > 96000) {
        core->postUpCount = 2;
        core->postUpFn = ResamplerUp4;
    } else if (outRate > 48000) {
        core->postUpCount = 1;
        core->postUpFn = ResamplerUp2;
    }
    if (core->preDownCount + core->postUpCount > 0) {
        const uint32_t q13 = static_cast<uint32_t>(outRate) * 8192u / static_cast<uint32_t>(inRate);
        core->ratioQ16 = static_cast<int32_t>(q13 << 3);
        while (Smulww(core->ratioQ16, inRate) < outRate) {
            ++core->ratioQ16;
        }
        // Taken from the full input rate, before the shifts: at most 1920 samples, which
        // quartering brings down to 480. The local buffers in Process are sized for this.
        core->prePostBatchSize = inRate / 100;
        inRate >>= core->preDownCount;
        outRate >>= core->postUpCount;
    }

    // Batches are 10 ms when both rates sit on the 100 Hz grid, which gives a whole number of
    // outputs per batch and keeps 10 ms blocks exactly as they always were. Off the grid on
    // either side, the output too (22050 or 11025 Hz), batches are whole cycles of the rate
    // ratio: with 10 ms batches every batch would round its count down and the stream would
    // run 0.2-0.7 % short; this way 10 ms blocks to 22050 Hz alternate 221 and 220 samples.
    // Do not narrow this to the input rate alone.
    core->batchSize = inRate / 100;
    if (inRate % 100 != 0 || outRate % 100 != 0) {
        // 48000 to 22050 Hz has the common divisor 150, so 320 inputs make 147 outputs and the
        // batch is one such cycle. 48000 to 11025 Hz has a cycle of 640, longer than 480, and
        // carries its position.
        const int cycle = inRate / Gcd(inRate, outRate);
        const int k = kMaxBatch / cycle;
        core->batchSize = k > 0 ? k * cycle : kMaxBatch;
        // A cycle longer than a batch cannot end on a whole output: carry the position over
        // instead of restarting it, or every batch would round its count.
        core->carryPosition = k == 0;
    }

    ResamplerFilterFn up2Fn = inRate <= 24000 ? ResamplerUp2HQ : ResamplerUp2;
    int up2 = 0;
    int down2 = 0;
    auto downFir = [&](int fracs, const int16_t* set) {
        core->stageFn = ResamplerDownFir;
        core->firFracs = fracs;
        core->coefs = set;
    };
    // Without a coefficient set the input is doubled before interpolation; with one it is filtered
    // at its own rate, and up2 stays 0.
    auto interp = [&](const int16_t* set) {
        core->stageFn = ResamplerIirFir;
        if (set) {
            core->coefs = set;
        } else {
            up2 = 1;
            core->up2Fn = up2Fn;
        }
    };
    const int64_t in = inRate;
    const int64_t out = outRate;
    // Ratios are compared by cross-multiplying, so no rounding enters: 24000 to 16000 Hz matches
    // because 3 * 16000 equals 2 * 24000.
    if (out == 2 * in) {
        core->stageFn = ResamplerUp2HQStage;
    } else if (out > in) {
        interp(nullptr);
    } else if (out == in) {
        core->stageFn = ResamplerCopy;
    } else if (4 * out == 3 * in) {
        downFir(3, kSet3To4);
    } else if (3 * out == 2 * in) {
        downFir(2, kSet2To3);
    } else if (2 * out == in) {
        downFir(1, kSet1To2);
    } else if (8 * out == 3 * in) {
        downFir(3, kSet3To8);
    } else if (3 * out == in) {
        downFir(1, kSet1To3);
    } else if (4 * out == in) {
        // A ratio of 4 is a halving followed by the 1:2 filter, just as 6 below is a halving
        // followed by the 1:3 one.
        downFir(1, kSet1To2);
        down2 = 1;
    } else if (6 * out == in) {
        downFir(1, kSet1To3);
        down2 = 1;
    } else if (441 * out == 80 * in) {
        interp(kSet80To441);
    } else if (441 * out == 120 * in) {
        interp(kSet120To441);
    } else if (441 * out == 160 * in) {
        interp(kSet160To441);
    } else if (441 * out == 240 * in) {
        interp(kSet240To441);
    } else if (441 * out == 320 * in) {
        interp(kSet320To441);
    } else {
        // 48 to 44.1 kHz lands here too, and the interpolating stage has no anti-alias filter
        // of its own. The down-sampling sets above are SILK's, bit for bit, and so is their
        // stopband: tones just above the output Nyquist frequency come through at -14 to
        // -28 dB for 48 to 16 kHz. That is the design, not a fault; a steeper filter would
        // change the samples of every conversion.
        interp(nullptr);
    }

    core->up2 = up2;
    core->down2 = down2;
    core->input2x = up2 | down2;
    // Input step per output in Q16, with up2 and down2 counted in. The shift is split in two
    // because 48000 << 17 would not fit 32 bits.
    core->invRatioQ16 = Shl(Shl(inRate, 14 + up2 - down2) / outRate, 2);
    // Rounds the step up. For 8000 to 12000 Hz it goes from 87380 to 87382, and a batch of 80
    // inputs, 160 doubled samples, gives 120 outputs. With 87381 the position 120 * 87381 would
    // still lie below the batch end and add a 121st.
    while (Smulww(core->invRatioQ16, Shl(outRate, down2)) < Shl(inRate, up2)) {
        ++core->invRatioQ16;
    }
    // Process and OutputCount refuse a core without this marker, so it is set once the rest is in
    // place.
    core->initMarker = kInitMarker;
    return 0;
}

int ResamplerCore::Process(ResamplerCore* core, int16_t* out, const int16_t* in, int inCount)
{
    int64_t ignored = 0;
    return Process(core, out, in, inCount, &ignored);
}

int ResamplerCore::Process(ResamplerCore* core, int16_t* out, const int16_t* in, int inCount,
                           int64_t* outCount)
{
    *outCount = 0;
    if (core->initMarker != kInitMarker || inCount < 0) {
        return -1;
    }
    if (core->preDownCount + core->postUpCount == 0) {
        // Pieces keep each stage call's count well inside int.
        int64_t produced = 0;
        while (inCount > 0) {
            const int n = std::min(inCount, 1 << 20);
            produced += core->stageFn(core, out + produced, in, n);
            in += n;
            inCount -= n;
        }
        *outCount = produced;
        return 0;
    }
    const int pre = core->preDownCount;
    const int post = core->postUpCount;
    int64_t produced = 0;
    while (inCount > 0) {
        const int nIn = std::min(inCount, core->prePostBatchSize);
        const int16_t* mainIn = in;
        int mainCount = nIn;
        int16_t decimated[kMaxBatch + 8];
        if (pre > 0) {
            int16_t joined[3 + 1920];
            const int16_t* src = in;
            const int held = core->pos.preDownHeld;
            const int total = held + nIn;
            if (held > 0) {
                std::memcpy(joined, core->preDownPending, sizeof(int16_t) * held);
                std::memcpy(joined + held, in, sizeof(int16_t) * nIn);
                src = joined;
            }
            // Passes on full groups and holds the rest: when quartering, 10 samples give 2 and
            // leave 2, and 10 more then give 3 and leave none.
            mainCount = total >> pre;
            core->preDownFn(core->preDownState, decimated, src, mainCount << pre);
            const int rest = total - (mainCount << pre);
            std::memmove(core->preDownPending, src + (mainCount << pre), sizeof(int16_t) * rest);
            core->pos.preDownHeld = rest;
            mainIn = decimated;
        }
        if (post > 0) {
            // The step after the main stage expands its input, so the stage writes here first and
            // out moves by the expanded count.
            int16_t staged[kMaxBatch + 160];
            const int c = core->stageFn(core, staged, mainIn, mainCount);
            core->postUpFn(core->postUpState, out, staged, c);
            out += c << post;
            produced += c << post;
        } else {
            const int c = core->stageFn(core, out, mainIn, mainCount);
            out += c;
            produced += c;
        }
        in += nIn;
        inCount -= nIn;
    }
    *outCount = produced;
    return 0;
}

int64_t ResamplerCore::OutputCount(const ResamplerCore* core, int64_t inCount)
{
    if (core->initMarker != kInitMarker || inCount < 0) {
        return -1;
    }
    // Works on a copy of the position, so asking does not move the stream. Samples held back by
    // either halving step count as input here, as they do in Process.
    ResamplerPosition pos = core->pos;
    int64_t units = (inCount + pos.preDownHeld) >> core->preDownCount;
    if (core->down2) {
        units = (units + pos.down2Held) >> 1;
    }
    return MainStageCount(core, pos, units) << core->postUpCount;
}

// Generated by tools/gen_resampler_table.py.
const int16_t kResamplerInterpTable[144][3] = {
    {-647, 1884, 30078}, {-696, 1809, 30049}, {-661, 1641, 30036}, {-627, 1476, 30019}, {-594, 1313, 29997},
    {-561, 1154, 29971}, {-529, 997, 29940},  {-497, 843, 29904},  {-466, 693, 29864},  {-435, 545, 29818},
    {-405, 400, 29769},  {-376, 258, 29714},  {-347, 119, 29655},  {-318, -17, 29591},  {-291, -150, 29523},
    {-264, -280, 29450}, {-237, -407, 29373}, {-211, -531, 29291}, {-186, -652, 29205}, {-161, -770, 29114},
    {-137, -885, 29019}, {-114, -998, 28919}, {-91, -1107, 28816}, {-68, -1214, 28707}, {-47, -1317, 28595},
    {-26, -1418, 28478}, {-5, -1516, 28357},  {15, -1611, 28232},  {34, -1703, 28102},  {53, -1792, 27969},
    {71, -1878, 27832},  {88, -1962, 27690},  {105, -2043, 27545}, {121, -2120, 27395}, {137, -2196, 27242},
    {152, -2268, 27085}, {167, -2338, 26924}, {181, -2405, 26760}, {194, -2469, 26592}, {207, -2531, 26420},
    {220, -2590, 26245}, {231, -2646, 26066}, {243, -2700, 25884}, {253, -2751, 25698}, {264, -2800, 25509},
    {273, -2846, 25317}, {283, -2890, 25122}, {291, -2931, 24923}, {299, -2970, 24721}, {307, -3007, 24517},
    {314, -3041, 24309}, {321, -3072, 24099}, {327, -3102, 23886}, {333, -3129, 23670}, {339, -3154, 23451},
    {344, -3177, 23230}, {348, -3197, 23006}, {352, -3216, 22780}, {356, -3232, 22551}, {359, -3247, 22321},
    {362, -3259, 22087}, {365, -3269, 21852}, {367, -3277, 21615}, {368, -3284, 21375}, {370, -3288, 21134},
    {371, -3291, 20891}, {372, -3292, 20646}, {372, -3291, 20399}, {372, -3288, 20151}, {372, -3284, 19901},
    {371, -3278, 19649}, {346, -3283, 19430}, {350, -3286, 19194}, {368, -3250, 18887}, {366, -3238, 18630},
    {364, -3224, 18373}, {362, -3209, 18114}, {360, -3192, 17854}, {357, -3174, 17594}, {355, -3155, 17333},
    {351, -3134, 17071}, {348, -3112, 16808}, {345, -3089, 16545}, {341, -3065, 16281}, {337, -3040, 16017},
    {334, -3013, 15753}, {329, -2986, 15488}, {325, -2958, 15223}, {321, -2928, 14959}, {316, -2898, 14694},
    {312, -2866, 14429}, {307, -2834, 14164}, {302, -2801, 13900}, {297, -2768, 13635}, {292, -2733, 13371},
    {287, -2698, 13108}, {282, -2662, 12845}, {277, -2625, 12583}, {271, -2588, 12321}, {266, -2551, 12060},
    {261, -2512, 11799}, {255, -2474, 11540}, {250, -2434, 11281}, {244, -2395, 11024}, {239, -2354, 10767},
    {233, -2314, 10512}, {228, -2273, 10258}, {222, -2232, 10004}, {216, -2191, 9753},  {211, -2149, 9502},
    {205, -2107, 9253},  {200, -2065, 9006},  {194, -2023, 8760},  {189, -1980, 8515},  {183, -1938, 8272},
    {178, -1895, 8031},  {173, -1853, 7792},  {167, -1810, 7554},  {162, -1767, 7319},  {157, -1725, 7085},
    {152, -1682, 6853},  {147, -1640, 6623},  {142, -1597, 6395},  {137, -1555, 6170},  {132, -1513, 5946},
    {127, -1471, 5725},  {122, -1429, 5506},  {118, -1388, 5289},  {113, -1346, 5074},  {109, -1305, 4862},
    {104, -1264, 4652},  {100, -1224, 4444},  {96, -1184, 4239},   {91, -1144, 4037},   {87, -1104, 3837},
    {83, -1065, 3639},   {80, -1026, 3444},   {76, -988, 3252},    {72, -950, 3062},    {68, -912, 2875},
    {65, -875, 2690},    {62, -838, 2509},    {58, -802, 2330},    {73, -851, 2207},
};
