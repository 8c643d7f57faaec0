// The streaming core against a plain batch-per-call model of the same design (fractional
// position restarting at every batch and every call): fed whole batches, both must give the
// same samples bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ave/framework/pcm/resampler_core.h"

namespace {

using Pcm = std::vector<int16_t>;

// Only the low 16 bits of b count, taken as signed, so b must stay below 32768 to act as a
// positive factor. The shift rounds down, also for negative products. For example, 0x8000 and 144
// give 72.
int32_t Smulwb(int32_t a, int32_t b)
{
    return static_cast<int32_t>((int64_t{a} * static_cast<int16_t>(b)) >> 16);
}
// Halves round upward: 48 shifted by 5 is 1.5 and gives 2, while -48 gives -1. The shift s must be
// at least 1, because the first step shifts by s - 1.
int32_t RshiftRound(int32_t x, int s)
{
    return static_cast<int32_t>(((int64_t{x} >> (s - 1)) + 1) >> 1);
}
int16_t Sat16(int64_t x)
{
    return static_cast<int16_t>(std::min<int64_t>(32767, std::max<int64_t>(-32768, x)));
}

// Main stage, one call, batches restarting at position 0.
void ModelInterp(ResamplerCore* c, Pcm& out, const int16_t* in, int count)
{
    // Six samples of history sit in front of the batch, since the filter spans six samples. The
    // 960 new ones have room for a batch of 480 doubled by the 2x step.
    int16_t work[6 + 960];
    std::memcpy(work, c->firState, sizeof(int16_t) * 6);
    int n = 0;
    while (true) {
        n = std::min(count, c->batchSize);
        if (c->input2x) {
            c->up2Fn(c->iirState, work + 6, in, n);
        } else {
            ResamplerArma4(c->iirState, work + 6, in, n, c->coefs);
        }
        // Positions have 16 fraction bits and count samples after any doubling, hence the extra
        // shift. 480 << 17 still fits in 32 bits.
        const int32_t limit = n << (16 + c->input2x);
        for (int32_t pos = 0; pos < limit; pos += c->invRatioQ16) {
            // The 16-bit fraction is scaled to a row from 0 to 143: 0x8000 gives row 72, with 71
            // as its mirror, and 0xFFFF gives 143, so neither index leaves the table.
            const int t = Smulwb(pos & 0xFFFF, 144);
            const int16_t* p = work + (pos >> 16);
            const auto& a = kResamplerInterpTable[t];
            const auto& b = kResamplerInterpTable[143 - t];
            const int32_t r =
                p[0] * a[0] + p[1] * a[1] + p[2] * a[2] + p[3] * b[2] + p[4] * b[1] + p[5] * b[0];
            out.push_back(Sat16(RshiftRound(r, 15)));
        }
        in += n;
        count -= n;
        if (count > 0) {
            // The last six samples become the history of the next batch. The regions overlap when
            // a batch is shorter than six samples, which memmove allows.
            std::memmove(work, work + (n << c->input2x), sizeof(int16_t) * 6);
        } else {
            break;
        }
    }
    // n still holds the length of the last batch, so this saves its tail for the next call. The
    // position is not saved: it restarts at 0, which agrees with the streaming core only if calls
    // end on whole batches.
    std::memcpy(c->firState, work + (n << c->input2x), sizeof(int16_t) * 6);
}

void ModelDownFir(ResamplerCore* c, Pcm& out, const int16_t* in, int count)
{
    // The history here is twelve 32-bit values, kept in the same record field that ModelInterp
    // uses for six 16-bit samples.
    int32_t work[12 + 480];
    int16_t half[240];
    std::memcpy(work, c->firState, sizeof(int32_t) * 12);
    const int16_t* fir = c->coefs + 2;
    int n = 0;
    while (true) {
        n = std::min(count, c->batchSize);
        if (c->input2x) {
            ResamplerDown2(c->down2State, half, in, n);
            // From here n counts samples after the decimation, so the lines that advance in and
            // count shift it back up.
            n >>= 1;
            ResamplerAr2(c->iirState, work + 12, half, n, c->coefs);
        } else {
            ResamplerAr2(c->iirState, work + 12, in, n, c->coefs);
        }
        for (int32_t pos = 0; pos < (n << 16); pos += c->invRatioQ16) {
            const int32_t* p = work + (pos >> 16);
            int32_t r = 0;
            // With a single phase, mirrored samples are added before the one multiplication. The
            // other branch multiplies them separately and rounds down twice, so merging the two
            // forms would change low bits and break the exact match.
            if (c->firFracs == 1) {
                for (int k = 0; k < 6; ++k) {
                    r += Smulwb(p[k] + p[11 - k], fir[k]);
                }
            } else {
                // The fraction selects one of firFracs phases of six taps, and the far half of the
                // window uses the mirrored phase. With three phases, 0x8000 gives phase 1, whose
                // mirror is also 1.
                const int ph = Smulwb(pos & 0xFFFF, c->firFracs);
                for (int k = 0; k < 6; ++k) {
                    r += Smulwb(p[k], fir[6 * ph + k]) +
                         Smulwb(p[11 - k], fir[6 * (c->firFracs - 1 - ph) + k]);
                }
            }
            out.push_back(Sat16(RshiftRound(r, 6)));
        }
        in += n << c->input2x;
        count -= n << c->input2x;
        // With the 2x decimator a single leftover sample cannot form a pair, so the loop ends at a
        // count of 1; without it, it ends at 0.
        if (count > c->input2x) {
            std::memmove(work, work + n, sizeof(int32_t) * 12);
        } else {
            break;
        }
    }
    std::memcpy(c->firState, work + n, sizeof(int32_t) * 12);
}

// The rates are those of the main stage, after any decimation in front and before any
// interpolation behind. The order of the tests matters: equal and doubled rates are settled first,
// and the FIR and interpolating paths share what remains.
void ModelStage(ResamplerCore* c, Pcm& out, const int16_t* in, int count, int inRate, int outRate)
{
    if (outRate == inRate) {
        out.insert(out.end(), in, in + count);
    } else if (outRate == 2 * inRate) {
        Pcm up(2 * count);
        ResamplerUp2HQ(c->iirState, up.data(), in, count);
        out.insert(out.end(), up.begin(), up.end());
    } else if (c->firFracs > 0) {
        ModelDownFir(c, out, in, count);
    } else {
        ModelInterp(c, out, in, count);
    }
}

// One call of the model on a record set up by Init (the set-up itself is shared).
void ModelProcess(ResamplerCore* c, Pcm& out, const int16_t* in, int count, int inRate, int outRate)
{
    const int mainIn = inRate >> c->preDownCount;
    const int mainOut = outRate >> c->postUpCount;
    if (c->preDownCount + c->postUpCount == 0) {
        ModelStage(c, out, in, count, mainIn, mainOut);
        return;
    }
    while (count > 0) {
        const int nIn = std::min(count, c->prePostBatchSize);
        // The product is cut down, so an inexact ratio has to be stored rounded up. For 96000 ->
        // 16000, 960 samples with 10923 give 160, but with 10922 they would give 159.
        const int nOut = Smulwb(c->ratioQ16, nIn);
        Pcm a(nIn);
        const int16_t* src = in;
        if (c->preDownFn) {
            c->preDownFn(c->preDownState, a.data(), in, nIn);
            src = a.data();
        }
        Pcm staged;
        ModelStage(c, staged, src, nIn >> c->preDownCount, mainIn, mainOut);
        if (c->postUpFn) {
            Pcm up(nOut);
            // The interpolator reads nOut >> postUpCount staged samples, so the main stage must
            // have produced at least that many.
            c->postUpFn(c->postUpState, up.data(), staged.data(), nOut >> c->postUpCount);
            out.insert(out.end(), up.begin(), up.end());
        } else {
            out.insert(out.end(), staged.begin(), staged.end());
        }
        in += nIn;
        count -= nIn;
    }
}

TEST(ResamplerReference, TenMillisecondBlocksMatchTheBatchModelBitForBit)
{
    const int rates[] = {8000, 12000, 16000, 24000, 32000, 44100, 48000, 96000, 192000};
    std::mt19937 rng(17);
    for (int inRate : rates) {
        for (int outRate : rates) {
            // A tone plus noise, loud enough to exercise saturation now and then.
            Pcm x(inRate / 2);
            for (size_t i = 0; i < x.size(); ++i) {
                const double v = 30000 * std::sin(2 * 3.14159265358979 * 700 * i / inRate) +
                                 static_cast<int>(rng() % 8000) - 4000;
                x[i] = Sat16(static_cast<int64_t>(v));
            }
            // The two records are set up alike but advance separately, so neither side can lean on
            // the other's filter state.
            ResamplerCore streaming, model;
            ASSERT_EQ(0, ResamplerCore::Init(&streaming, inRate, outRate));
            ASSERT_EQ(0, ResamplerCore::Init(&model, inRate, outRate));
            Pcm expected, got, buf(outRate / 100 + 16);
            const int block = inRate / 100;
            // Only whole ten-millisecond blocks are fed, because the model restarts its position
            // on each call while the streaming core carries it on. Both then begin every block at
            // position 0.
            for (size_t done = 0; done + block <= x.size(); done += block) {
                ModelProcess(&model, expected, x.data() + done, block, inRate, outRate);
                int64_t n = 0;
                ASSERT_EQ(0, ResamplerCore::Process(&streaming, buf.data(), x.data() + done, block, &n));
                got.insert(got.end(), buf.begin(), buf.begin() + n);
            }
            ASSERT_EQ(expected.size(), got.size()) << inRate << " -> " << outRate;
            EXPECT_EQ(expected, got) << inRate << " -> " << outRate;
        }
    }
}

// Ten milliseconds at 11025 would be 110.25 samples, so the block is taken from the record
// instead. 441 samples make exactly 640 at 16000, which brings the position back to a whole sample
// where the model restarts.
TEST(ResamplerReference, WholeBatchesAtRatesOffTheHundredHertzGrid)
{
    // 11025 -> 16000 runs batches of 441 (40 ms); fed 441 at a time both agree.
    const int pairs[][2] = {{11025, 16000}, {22050, 16000}, {11025, 8000}, {22050, 32000}};
    for (const auto& p : pairs) {
        ResamplerCore streaming, model;
        ASSERT_EQ(0, ResamplerCore::Init(&streaming, p[0], p[1]));
        ASSERT_EQ(0, ResamplerCore::Init(&model, p[0], p[1]));
        const int block = streaming.batchSize;
        Pcm x(block * 20);
        for (size_t i = 0; i < x.size(); ++i) {
            x[i] = static_cast<int16_t>(20000 * std::sin(0.05 * i));
        }
        // Four times the block is ample, since the steepest ratio here is 32000 / 22050, about
        // 1.45.
        Pcm expected, got, buf(block * 4);
        for (size_t done = 0; done < x.size(); done += block) {
            ModelProcess(&model, expected, x.data() + done, block, p[0], p[1]);
            int64_t n = 0;
            ASSERT_EQ(0, ResamplerCore::Process(&streaming, buf.data(), x.data() + done, block, &n));
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
        EXPECT_EQ(expected, got) << p[0] << " -> " << p[1];
    }
}

}  // namespace
