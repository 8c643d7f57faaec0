// Room reverb: Schroeder-Moorer combs and allpasses on fixed per-rate delay tables. The channel
// block holds every line at its 44100 Hz length, so any supported rate fits without reallocation.
#include "ave/dsp/effects/room_reverb.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Each capacity is a multiple of four floats, or 16 bytes, so every line starts on a 16-byte
// boundary when the block does. No delay in kRows may exceed the capacity at the same index.
constexpr int kAllpassCapacity[4] = {120, 180, 240, 304};
constexpr int kCombCapacity[8] = {1536, 1636, 1760, 1868, 1956, 2056, 2144, 2228};
// Must equal the sum of both capacity tables, 16028 floats: RoomReverb_Init steps through the
// block by those capacities, and the saved pointer sits directly behind it.
constexpr int kBlockFloats = 120 + 180 + 240 + 304 + 1536 + 1636 + 1760 + 1868 + 1956 + 2056 + 2144 + 2228;

struct RateRow {
    int rate;
    int allpass[4];
    int comb[8];
};

// Delays are in samples and keep roughly the same time at each rate: the first comb is 560 / 16000
// = 35 ms and 1536 / 44100 = 34.8 ms.
constexpr RateRow kRows[3] = {
    {16000, {42, 62, 86, 106}, {560, 596, 640, 680, 712, 746, 778, 808}},
    {32000, {86, 130, 174, 218}, {1116, 1188, 1276, 1356, 1420, 1492, 1556, 1616}},
    {44100, {118, 178, 238, 302}, {1536, 1636, 1760, 1868, 1956, 2056, 2144, 2228}},
};

struct Preset {
    float feedback;
    float wetGain;
    float inputGain;
    float dryGain;
};

// Mode 0 and any unknown mode get the default row. Feedback has to stay below 1, or the comb loops
// would not decay.
Preset PresetFor(int mode)
{
    switch (mode) {
        case 1: return {0.882f, 0.5f, 0.07f, 1.1f};
        case 2: return {0.924f, 0.5f, 0.06f, 1.1f};
        case 3: return {0.938f, 0.6f, 0.06f, 1.1f};
        default: return {0.868f, 0.4f, 0.03f, 1.0f};
    }
}

// The raw allocation address is kept after the lines so Free can release it.
void** RawSlot(float* block)
{
    return reinterpret_cast<void**>(block + kBlockFloats);
}

}  // namespace

int RoomReverb_Create(float** block)
{
    if (block == nullptr) return -1;
    *block = nullptr;
    // The extra 15 bytes cover the largest shift the rounding below can cause; an address ending
    // in 8 hex, for example, moves up by 8.
    const size_t bytes = kBlockFloats * sizeof(float) + sizeof(void*) + 15;
    void* raw = std::malloc(bytes);
    if (raw == nullptr) return -1;
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + 15) & ~uintptr_t{15};
    float* lines = reinterpret_cast<float*>(aligned);
    std::memset(lines, 0, kBlockFloats * sizeof(float));
    std::memcpy(RawSlot(lines), &raw, sizeof(void*));
    *block = lines;
    return 0;
}

// Frees the address saved behind the lines, since *block itself may have been moved up for
// alignment. Clearing *block makes a repeated call do nothing.
int RoomReverb_Free(RoomReverb* /*reverb*/, float** block)
{
    if (block == nullptr || *block == nullptr) return 0;
    void* raw = nullptr;
    std::memcpy(&raw, RawSlot(*block), sizeof(void*));
    std::free(raw);
    *block = nullptr;
    return 0;
}

int RoomReverb_Setup(RoomReverb* reverb)
{
    if (reverb == nullptr) return -1;
    // Wipes the block pointers without freeing them, so a record that still owns blocks must have
    // them released first. The nulls also let the failure path below free a block that was never
    // allocated.
    std::memset(reverb, 0, sizeof(*reverb));
    reverb->dryGain = 1.0f;
    reverb->wetGain = 0.4f;
    reverb->inputGain = 0.03f;
    std::memcpy(reverb->allpassLengths, kRows[1].allpass, sizeof(reverb->allpassLengths));
    std::memcpy(reverb->combLengths, kRows[1].comb, sizeof(reverb->combLengths));
    for (int c = 0; c < 2; ++c) {
        for (RoomReverbComb& comb : reverb->combs[c]) {
            comb.feedback = 0.84f;
            comb.damp1 = 0.1f;
            comb.damp2 = 0.9f;
        }
        for (RoomReverbAllpass& ap : reverb->allpasses[c]) ap.feedback = 0.5f;
    }
    // Either block failing fails the set-up; nothing half-allocated is kept.
    if (RoomReverb_Create(&reverb->blocks[0]) != 0 || RoomReverb_Create(&reverb->blocks[1]) != 0) {
        RoomReverb_Free(reverb, &reverb->blocks[0]);
        RoomReverb_Free(reverb, &reverb->blocks[1]);
        return -1;
    }
    return 0;
}

int RoomReverb_Init(RoomReverb* reverb, int rate)
{
    if (reverb == nullptr) return -1;
    // Cleared before the checks, so after a failed call RoomReverb_Process leaves the audio alone.
    reverb->initialised = 0;
    const RateRow* row = nullptr;
    for (const RateRow& r : kRows) {
        if (r.rate == rate) row = &r;
    }
    if (row == nullptr || reverb->blocks[0] == nullptr || reverb->blocks[1] == nullptr) return -1;
    std::memcpy(reverb->allpassLengths, row->allpass, sizeof(reverb->allpassLengths));
    std::memcpy(reverb->combLengths, row->comb, sizeof(reverb->combLengths));
    for (int c = 0; c < 2; ++c) {
        float* line = reverb->blocks[c];
        std::memset(line, 0, kBlockFloats * sizeof(float));
        // Allpass lines come first, then combs. Stepping by capacity instead of length gives each
        // line the same start at every rate.
        for (int k = 0; k < 4; ++k) {
            reverb->allpasses[c][k].line = line;
            reverb->allpasses[c][k].length = row->allpass[k];
            line += kAllpassCapacity[k];
        }
        for (int k = 0; k < 8; ++k) {
            reverb->combs[c][k].line = line;
            reverb->combs[c][k].length = row->comb[k];
            line += kCombCapacity[k];
        }
    }
    reverb->initialised = 1;
    return 0;
}

// Filters one plane in place. It does not test initialised, so a direct caller needs a successful
// RoomReverb_Init first, which sets the line pointers and lengths.
void RoomReverb_Run(RoomReverb* reverb, int16_t* plane, int count, int channel)
{
    if (reverb == nullptr || plane == nullptr || count <= 0 || count > kRoomReverbMaxSamples || channel < 0 ||
        channel > 1) {
        return;
    }
    float x[kRoomReverbMaxSamples];
    float acc[kRoomReverbMaxSamples] = {};
    for (int i = 0; i < count; ++i) x[i] = static_cast<float>(plane[i]) * reverb->inputGain;
    for (RoomReverbComb& comb : reverb->combs[channel]) {
        for (int i = 0; i < count; ++i) {
            // A position left beyond a shorter new length wraps on its next use.
            if (comb.position >= comb.length) comb.position = 0;
            // The oldest sample is read before its slot is overwritten, which makes the delay
            // exactly length samples.
            const float out = comb.line[comb.position];
            acc[i] += out;
            // One-pole low-pass in the feedback path; the weights 0.9 and 0.1 add up to 1, so
            // feedback alone sets the decay at low frequencies. With out 100, state 0, feedback
            // 0.868 and no input, state becomes 90 and 78.12 goes back into the line.
            comb.state = out * comb.damp2 + comb.state * comb.damp1;
            comb.line[comb.position] = comb.state * comb.feedback + x[i];
            if (++comb.position >= comb.length) comb.position = 0;
        }
    }
    // The summed combs become the input of the first allpass; each stage then copies its output
    // back to x for the next one.
    std::memcpy(x, acc, sizeof(float) * count);
    for (RoomReverbAllpass& ap : reverb->allpasses[channel]) {
        for (int i = 0; i < count; ++i) {
            if (ap.position >= ap.length) ap.position = 0;
            const float b = ap.line[ap.position];
            // With feedback 0.5 and an empty line, an input of 100 gives -50 at once and stores
            // 100; length samples later it returns as 100, and 50 is stored again.
            acc[i] = b - ap.feedback * x[i];
            ap.line[ap.position] = b * ap.feedback + x[i];
            if (++ap.position >= ap.length) ap.position = 0;
        }
        std::memcpy(x, acc, sizeof(float) * count);
    }
    for (int i = 0; i < count; ++i) {
        // plane still holds the dry input here, as nothing has written to it before this loop.
        const float y = acc[i] * reverb->wetGain + static_cast<float>(plane[i]) * reverb->dryGain;
        // The limits are tested before the cast because converting an out-of-range float to
        // int16_t is undefined. A dry gain of 1.1 alone takes 30000 to 33000, which becomes 32767.
        plane[i] =
            y > 32767.0f ? int16_t{32767} : (y < -32768.0f ? int16_t{-32768} : static_cast<int16_t>(y));
    }
}

void RoomReverb_Process(RoomReverb* reverb, int16_t* pcm, int totalSamples, int channels)
{
    if (reverb == nullptr) return;
    // A pending mode is applied before the argument checks, so it takes effect even when the frame
    // is rejected. Lines and filter states are kept, and the current tail goes on with the new
    // feedback.
    if (reverb->changeMark) {
        reverb->appliedMode = reverb->mode;
        reverb->changeMark = 0;
        const Preset p = PresetFor(reverb->mode);
        for (auto& channelCombs : reverb->combs) {
            for (RoomReverbComb& comb : channelCombs) {
                comb.feedback = p.feedback;
                comb.damp1 = 0.1f;
                comb.damp2 = 0.9f;
            }
        }
        reverb->wetGain = p.wetGain;
        reverb->inputGain = p.inputGain;
        reverb->dryGain = p.dryGain;
    }
    if (!reverb->initialised || pcm == nullptr || channels < 1 || channels > 2 || totalSamples <= 0) return;
    // Planes lie one after the other: 960 samples in two channels give n = 480, with channel 1
    // starting at pcm + 480.
    const int n = totalSamples / channels;
    if (n > kRoomReverbMaxSamples) return;
    for (int c = 0; c < channels; ++c) RoomReverb_Run(reverb, pcm + c * n, n, c);
}
