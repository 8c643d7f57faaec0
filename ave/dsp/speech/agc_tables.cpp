/*
 * Computes both level tables once, on the first query, and answers from them afterwards; an index
 * outside a table is clamped to its nearest end.
 */
#include "ave/dsp/speech/agc_tables.h"

#include <cmath>

namespace {

struct Tables {
    uint16_t micGain[256];
    int32_t target[64];
    Tables()
    {
        for (int v = 0; v < 256; ++v) {
            // An exponent of ten, that is decibels over 20: level 255 gives 128 / 102.4 = 1.25,
            // hence a Q10 gain of 18210.
            const double db = v <= 127 ? -(127.0 - v) / 127.0 : (v - 127.0) / 102.4;
            micGain[v] = static_cast<uint16_t>(std::lround(1024.0 * std::pow(10.0, db)));
        }
        for (int i = 0; i < 64; ++i)
            target[i] =
                static_cast<int32_t>(std::llround(32767.0 * 32767.0 * std::pow(10.0, -i / 10.0) / 8.0));
    }
};

const Tables& Get()
{
    static const Tables tables;
    return tables;
}

}  // namespace

uint16_t AgcMicLevelGain(int32_t level)
{
    if (level < 0) level = 0;
    if (level > 255) level = 255;
    return Get().micGain[level];
}

int32_t AgcTargetLevel(int index)
{
    if (index < 0) index = 0;
    if (index > 63) index = 63;
    return Get().target[index];
}
