#include "ave/dsp/speech/agc_level_vad.h"

#include "ave/dsp/speech/fixed_point.h"
#include "ave/dsp/speech/spl_routines.h"

namespace {

constexpr int16_t kMaxCounter = 250;

// Brings one subframe of `sub` samples down to 8 values at 8 kHz.
void ReduceTo8k(const int16_t* x, int samples, int16_t out[8]) {
    switch (samples) {
        case 110: {
            static constexpr int kKeep[8] = {1, 2, 3, 4, 6, 7, 8, 9};
            for (int i = 0; i < 8; ++i) out[i] = x[kKeep[i]];
            break;
        }
        case 160:
            for (int i = 0; i < 8; ++i) out[i] = static_cast<int16_t>((x[2 * i] + x[2 * i + 1]) >> 1);
            break;
        case 220: {
            static constexpr int kKeep[8] = {1, 2, 3, 4, 6, 7, 8, 9};
            for (int i = 0; i < 8; ++i) {
                const int p = kKeep[i];
                out[i] = static_cast<int16_t>((x[2 * p] + x[2 * p + 1]) >> 1);
            }
            break;
        }
        case 320:
            for (int i = 0; i < 8; ++i)
                out[i] = static_cast<int16_t>((x[4 * i] + x[4 * i + 1] + x[4 * i + 2] + x[4 * i + 3]) >> 2);
            break;
        case 440: {
            static constexpr int kKeep[8] = {1, 2, 3, 4, 6, 7, 8, 9};
            for (int i = 0; i < 8; ++i) {
                const int16_t* g = x + 4 * kKeep[i];
                out[i] = static_cast<int16_t>((g[0] + g[1] + g[2] + g[3]) >> 2);
            }
            break;
        }
        case 480:
            for (int i = 0; i < 8; ++i) {
                const int16_t* g = x + 6 * i;
                out[i] = static_cast<int16_t>((g[0] + g[1] + g[2] + g[3] + g[4] + g[5]) / 6);
            }
            break;
        default:
            for (int i = 0; i < 8; ++i) out[i] = x[i];
            break;
    }
}

int SubframeLength(int samples) {
    switch (samples) {
        case 110: return 11;
        case 160: return 16;
        case 220: return 22;
        case 320: return 32;
        case 440: return 44;
        case 480: return 48;
        default: return 8;
    }
}

}  // namespace

void AgcLevelVad_Init(AgcLevelVad* vad) {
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

int16_t AgcLevelVad_Process(AgcLevelVad* vad, const int16_t* in, int samples) {
    const int sub = SubframeLength(samples);
    int32_t energy = 0;
    int16_t hp = vad->hpState;
    for (int k = 0; k < 10; ++k) {
        int16_t at8k[8];
        int16_t at4k[4];
        ReduceTo8k(in + k * sub, samples, at8k);
        DownsampleBy2(at8k, 8, at4k, vad->downState);
        for (int i = 0; i < 4; ++i) {
            const int32_t out = at4k[i] + hp;
            hp = static_cast<int16_t>(((600 * out) >> 10) - at4k[i]);
            // The square wraps at 32 bits for |out| above 46340, as in the published update.
            energy = fxp::Add(energy, fxp::Mul(out, out) >> 6);
        }
    }
    vad->hpState = hp;

    int zeros = fxp::NormU32(static_cast<uint32_t>(energy));
    if (energy == 0) zeros = 31;
    const int16_t dB = static_cast<int16_t>((15 - zeros) * 2048);

    if (vad->counter < kMaxCounter) ++vad->counter;

    vad->meanShortTerm = static_cast<int16_t>((vad->meanShortTerm * 15 + dB) >> 4);
    int32_t t = ((dB * dB) >> 12) + vad->varianceShortTerm * 15;
    vad->varianceShortTerm = t / 16;
    t = fxp::Sub(fxp::Shl(vad->varianceShortTerm, 12), vad->meanShortTerm * vad->meanShortTerm);
    vad->stdShortTerm = static_cast<int16_t>(Sqrt(t));

    const int16_t next = static_cast<int16_t>(vad->counter < 32767 ? vad->counter + 1 : 32767);
    t = fxp::Add(vad->meanLongTerm * vad->counter, dB);
    vad->meanLongTerm = DivW32W16ResW16(t, next);
    t = fxp::Add((dB * dB) >> 12, fxp::Mul(vad->varianceLongTerm, vad->counter));
    vad->varianceLongTerm = DivW32W16(t, next);
    t = fxp::Sub(fxp::Shl(vad->varianceLongTerm, 12), vad->meanLongTerm * vad->meanLongTerm);
    vad->stdLongTerm = static_cast<int16_t>(Sqrt(t));

    t = DivW32W16(3 * 4096 * static_cast<int16_t>(dB - vad->meanLongTerm), vad->stdLongTerm);
    t = fxp::Add(t, vad->logRatio * 52);
    int16_t ratio = fxp::To16(t >> 6);
    if (ratio > 2048) ratio = 2048;
    if (ratio < -2048) ratio = -2048;
    vad->logRatio = ratio;
    return ratio;
}
