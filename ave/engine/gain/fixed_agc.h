// Fixed digital gain over 16-bit planar PCM of any length through an AgcHolder's fixed
// instance: 10 ms blocks plus one remainder block. Used for capture volumes above unity and
// the in-ear loopback above 100 %. No allocation; the stereo mix-down lives on the stack.
#pragma once

#include <cstdint>

#include "ave/dsp/speech/agc.h"

namespace VAV {

struct AgcHolder;

struct FixedAgc {
    static constexpr int kMixSamples = 1280;

    // Default configuration: {3, 14, 0, 1, 0, 127, 0, 0}.
    static AgcConfig DefaultConfig();
    // 8000, 11025, 16000, 22050, 32000, 44100 or 48000 Hz; config null takes the default.
    // 0, or -1 (holder left uninitialised, nothing logged).
    static int Init(AgcHolder* holder, int rate, const AgcConfig* config);
    // n samples per channel, planes one after the other, in place. 0 (also when the holder
    // is not initialised), -1 for channels outside 1..2 or a stereo plane above 1280 samples.
    static int Process(AgcHolder* holder, int16_t* samples, int n, int channels);

    // The block routine; tests swap in a counting fake that calls through.
    using BlockFn = int (*)(AgcState*, int16_t* const*, uint16_t, int16_t, const int16_t*, int16_t* const*);
    static BlockFn blockFn;
};

}  // namespace VAV
