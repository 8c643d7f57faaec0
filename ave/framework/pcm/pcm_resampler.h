// Rate and channel conversion of 16-bit PCM (1 or 2 channels each side, 2000..192000 Hz),
// one fixed-point core per channel, state carried across calls. A zero-filled record is the
// initial state; the cores are set up on the first call and whenever the rate pair changes.
#pragma once

#include <cstdint>

#include "ave/framework/pcm/resampler_core.h"

struct PcmResampler {
    ResamplerCore leftCore;
    ResamplerCore rightCore;
    int32_t cachedInRate;
    int32_t cachedOutRate;

    static void Reset(PcmResampler* resampler);

    // Interleaved in and out. *outBytes is the capacity of out on entry and the bytes written
    // on return. Returns 0, or -1:
    //  - rates outside 2000..192000, channels outside 1..2, bad pointers or counts: *outBytes
    //    untouched;
    //  - stereo to mono above 3840 input frames (interleaved: above 15361 bytes): *outBytes
    //    untouched;
    //  - output larger than the capacity: *outBytes = 0, nothing written, state unchanged.
    // The output has exactly as many samples as *outBytes reports: the stream position is
    // kept across calls, so this is floor or ceil of frames * outRate / inRate. Other paths
    // have no size limit (long blocks run in pieces); in and out may overlap for blocks of
    // up to 7680 input samples.
    static int Process(PcmResampler* resampler, const int16_t* in, int inBytes, int inRate, int inChannels,
                       int16_t* out, int* outBytes, int outRate, int outChannels);
    // The same for planar buffers (plane 1 follows plane 0: after the input frames in `in`,
    // after the output frames in `out`).
    static int ProcessPlanar(PcmResampler* resampler, const int16_t* in, int inBytes, int inRate,
                             int inChannels, int16_t* out, int* outBytes, int outRate, int outChannels);
    // Output frames the next call with `frames` input frames at these rates will write;
    // -1 for a bad rate or count. Changes nothing.
    static int64_t OutputFrames(const PcmResampler* resampler, int64_t frames, int inRate, int outRate);
};
