/*
 * Turns 10 ms of audio into a score of how far its level stands above or below the long-term
 * average. The frame is reduced to 8 kHz, halved to 4 kHz and high-passed, and its energy becomes
 * a coarse logarithmic level. That level feeds short-term and long-term statistics, and its
 * distance from the long-term mean, in long-term deviations, is smoothed into logRatio. Filter
 * memories and statistics persist in AgcLevelVad, so it must be initialised once and then fed
 * frames in order.
 */
#include "ave/dsp/speech/agc_level_vad.h"

#include "ave/dsp/speech/fixed_point.h"
#include "ave/dsp/speech/spl_routines.h"

namespace {

// Caps the long-term memory. The weight of a new frame shrinks from 1/5 on the first update to
// 1/251, so the mean settles quickly and still keeps adapting.
constexpr int16_t kMaxCounter = 250;

// Brings the 10 subframes of a frame of `samples` down to 8 values each at 8 kHz. The
// 441-family rates average groups of 1, 2 or 4 samples and keep 8 of every 11 groups; 8 kHz
// needs nothing and gives `x` back.
const int16_t* ReduceTo8k(const int16_t* x, int samples, int16_t out[80])
{
    // Groups 0, 5 and 10 of each 11 are dropped, which brings 11025 groups per second close to
    // 8000.
    static constexpr int kKeep[8] = {1, 2, 3, 4, 6, 7, 8, 9};
    switch (samples) {
        case 110:
            for (int k = 0; k < 10; ++k)
                for (int i = 0; i < 8; ++i) out[8 * k + i] = x[11 * k + kKeep[i]];
            return out;
        case 160:
            for (int i = 0; i < 80; ++i) out[i] = static_cast<int16_t>((x[2 * i] + x[2 * i + 1]) >> 1);
            return out;
        case 220:
            for (int k = 0; k < 10; ++k) {
                for (int i = 0; i < 8; ++i) {
                    const int16_t* g = x + 22 * k + 2 * kKeep[i];
                    out[8 * k + i] = static_cast<int16_t>((g[0] + g[1]) >> 1);
                }
            }
            return out;
        case 320:
            for (int i = 0; i < 80; ++i)
                out[i] = static_cast<int16_t>((x[4 * i] + x[4 * i + 1] + x[4 * i + 2] + x[4 * i + 3]) >> 2);
            return out;
        case 440:
            for (int k = 0; k < 10; ++k) {
                for (int i = 0; i < 8; ++i) {
                    const int16_t* g = x + 44 * k + 4 * kKeep[i];
                    out[8 * k + i] = static_cast<int16_t>((g[0] + g[1] + g[2] + g[3]) >> 2);
                }
            }
            return out;
        case 480:
            for (int i = 0; i < 80; ++i) {
                const int16_t* g = x + 6 * i;
                out[i] = static_cast<int16_t>((g[0] + g[1] + g[2] + g[3] + g[4] + g[5]) / 6);
            }
            return out;
        default: return x;
    }
}

}  // namespace

void AgcLevelVad_Init(AgcLevelVad* vad)
{
    for (int32_t& s : vad->downState) s = 0;
    vad->hpState = 0;
    vad->logRatio = 0;
    vad->meanLongTerm = 15 << 10;
    vad->varianceLongTerm = 500 << 8;
    vad->stdLongTerm = 0;
    vad->meanShortTerm = 15 << 10;
    vad->varianceShortTerm = 500 << 8;
    vad->stdShortTerm = 0;
    vad->counter = 3;
}

int16_t AgcLevelVad_Process(AgcLevelVad* vad, const int16_t* in, int samples)
{
    // The decimator carries its state from sample to sample, so one call over the whole frame
    // equals one per subframe.
    int16_t reduced[80];
    int16_t at4k[40];
    speech::DownsampleBy2(ReduceTo8k(in, samples, reduced), 80, at4k, vad->downState);
    int32_t energy = 0;
    int16_t hp = vad->hpState;
    for (int i = 0; i < 40; ++i) {
        const int32_t out = at4k[i] + hp;
        // Works out as out[n] = x[n] - x[n-1] + (600/1024) * out[n-1], so a constant offset in the
        // input dies away.
        hp = static_cast<int16_t>(((600 * out) >> 10) - at4k[i]);
        // The square wraps at 32 bits for |out| above 46340, as in the published update.
        energy = fxp::Add(energy, fxp::Mul(out, out) >> 6);
    }
    vad->hpState = hp;

    int zeros = fxp::NormU32(static_cast<uint32_t>(energy));
    // Zero energy is treated like an energy of 1: (15 - 31) * 2048 = -32768, the lowest value dB
    // can hold. Each doubling of the energy adds 2048.
    if (energy == 0) zeros = 31;
    const int16_t dB = static_cast<int16_t>((15 - zeros) * 2048);

    if (vad->counter < kMaxCounter) ++vad->counter;

    vad->meanShortTerm = static_cast<int16_t>((vad->meanShortTerm * 15 + dB) >> 4);
    int32_t t = ((dB * dB) >> 12) + vad->varianceShortTerm * 15;
    vad->varianceShortTerm = t / 16;
    // varianceShortTerm really holds the mean square, so the squared mean is subtracted here. Both
    // terms are Q20, which makes the root Q10. The long-term pair works the same way.
    t = fxp::Sub(fxp::Shl(vad->varianceShortTerm, 12), vad->meanShortTerm * vad->meanShortTerm);
    vad->stdShortTerm = static_cast<int16_t>(speech::Sqrt(t));

    const int16_t next = static_cast<int16_t>(vad->counter < 32767 ? vad->counter + 1 : 32767);
    t = fxp::Add(vad->meanLongTerm * vad->counter, dB);
    vad->meanLongTerm = speech::DivW32W16ResW16(t, next);
    t = fxp::Add((dB * dB) >> 12, fxp::Mul(vad->varianceLongTerm, vad->counter));
    vad->varianceLongTerm = speech::DivW32W16(t, next);
    t = fxp::Sub(fxp::Shl(vad->varianceLongTerm, 12), vad->meanLongTerm * vad->meanLongTerm);
    vad->stdLongTerm = static_cast<int16_t>(speech::Sqrt(t));

    // One update is about 192 * z + 0.81 * logRatio, with z the distance from the long-term mean
    // in deviations. A steady z therefore settles at 1024 * z, and the limits of 2048 stand for
    // two deviations.
    t = speech::DivW32W16(3 * 4096 * static_cast<int16_t>(dB - vad->meanLongTerm), vad->stdLongTerm);
    t = fxp::Add(t, vad->logRatio * 52);
    int16_t ratio = fxp::To16(t >> 6);
    if (ratio > 2048) ratio = 2048;
    if (ratio < -2048) ratio = -2048;
    vad->logRatio = ratio;
    return ratio;
}
