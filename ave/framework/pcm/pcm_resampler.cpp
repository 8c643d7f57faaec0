/*
 * Converts 16-bit PCM between rates and between mono and stereo, interleaved or planar. Both
 * processing entries go to Convert, which checks the arguments, gets the exact output length from
 * OutputFrames, sets up the cores when the rate pair is new and hands a Call to RunInterleaved or
 * RunPlanar. Those feed the cores in chunks and mix or duplicate channels around them. The cores
 * hold filter history and stream position, so a PcmResampler serves one stream, with its blocks in
 * order. Unless both sides are stereo, the left core does the work alone.
 */
#include "ave/framework/pcm/pcm_resampler.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ave/framework/pcm/pcm_helpers.h"

namespace {

constexpr int kChunkFrames = 1920;
constexpr int kWorkOut = 3840 + 512;
// 15361 bytes still make 3840 whole frames, the same limit as the planar one below.
constexpr int kMaxStereoToMonoBytes = 15361;
constexpr int kMaxPlanarStereoToMonoFrames = 3840;
constexpr int kMaxAliasedSamples = 7680;

bool ValidRate(int rate)
{
    return rate >= 2000 && rate <= 192000;
}
bool ValidChannels(int channels)
{
    return channels == 1 || channels == 2;
}

// Both cores are set up together even for mono, so a later stereo call at the same rates finds the
// right one ready. Init clears a core, so a new rate pair drops the history of both. After a
// failure the cached rates are 0, which no valid pair matches, and the next call tries again.
bool EnsurePair(PcmResampler* r, int inRate, int outRate)
{
    if (r->cachedInRate == inRate && r->cachedOutRate == outRate &&
        ResamplerCore::IsInitialised(&r->leftCore)) {
        return true;
    }
    if (ResamplerCore::Init(&r->leftCore, inRate, outRate) != 0 ||
        ResamplerCore::Init(&r->rightCore, inRate, outRate) != 0) {
        r->cachedInRate = 0;
        r->cachedOutRate = 0;
        return false;
    }
    r->cachedInRate = inRate;
    r->cachedOutRate = outRate;
    return true;
}

// After mono use only the left core has moved on; bring the right one to the same stream
// position so both channels give the same count.
void AlignRight(PcmResampler* r)
{
    ResamplerCore& left = r->leftCore;
    ResamplerCore& right = r->rightCore;
    // The pending samples go with the position because it holds the counts that say how many of
    // them are in use. The right core's filter history stays as it is.
    if (std::memcmp(&left.pos, &right.pos, sizeof(left.pos)) != 0) {
        right.pos = left.pos;
        right.down2Pending = left.down2Pending;
        std::memcpy(right.preDownPending, left.preDownPending, sizeof(right.preDownPending));
    }
}

// Input frames for the next chunk, so that its output fits a work buffer.
int ChunkFrames(const ResamplerCore* core, int remaining)
{
    // For 8000 to 48000 Hz, 1920 frames would give 11520 outputs and 960 would give 5760; 480 give
    // 2880, which is within 4352. Splitting does not change the samples, since the cores carry
    // their state from chunk to chunk.
    int n = std::min(remaining, kChunkFrames);
    while (n > 1 && ResamplerCore::OutputCount(core, n) > kWorkOut) {
        n /= 2;
    }
    return n;
}

// Compares half-open byte ranges as integers, because the order of pointers into unrelated arrays
// is unspecified. Buffers that merely touch do not overlap.
bool Overlaps(const int16_t* a, int64_t aCount, const int16_t* b, int64_t bCount)
{
    const auto a0 = reinterpret_cast<uintptr_t>(a);
    const auto b0 = reinterpret_cast<uintptr_t>(b);
    return a0 < b0 + static_cast<uintptr_t>(bCount) * 2 && b0 < a0 + static_cast<uintptr_t>(aCount) * 2;
}

// Arguments already checked by Convert; outFrames is the exact count a run has to reach.
struct Call {
    PcmResampler* r;
    const int16_t* in;
    int frames;
    int inChannels;
    int16_t* out;
    int64_t outFrames;
    int outChannels;
};

int RunInterleaved(const Call& c)
{
    ResamplerCore* left = &c.r->leftCore;
    ResamplerCore* right = &c.r->rightCore;
    int16_t split[2][kChunkFrames];
    int16_t staged[2][kWorkOut];
    int64_t written = 0;
    int status = 0;
    for (int done = 0; done < c.frames;) {
        const int n = ChunkFrames(left, c.frames - done);
        const int16_t* in = c.in + int64_t{done} * c.inChannels;
        int64_t got = 0;
        if (c.inChannels == 1 && c.outChannels == 1) {
            status |= ResamplerCore::Process(left, c.out + written, in, n, &got);
        } else if (c.inChannels == 2 && c.outChannels == 1) {
            // Mixing before the filter takes one core instead of two. The sum is made in 32 bits
            // and halved, rounding down.
            for (int i = 0; i < n; ++i) {
                split[0][i] = static_cast<int16_t>((int32_t{in[2 * i]} + in[2 * i + 1]) >> 1);
            }
            status |= ResamplerCore::Process(left, c.out + written, split[0], n, &got);
        } else if (c.inChannels == 1) {
            // Both outputs carry the same samples, so one core runs and its result is written
            // twice from the staging buffer.
            status |= ResamplerCore::Process(left, staged[0], in, n, &got);
            int16_t* out = c.out + 2 * written;
            for (int64_t i = 0; i < got; ++i) {
                out[2 * i] = staged[0][i];
                out[2 * i + 1] = staged[0][i];
            }
        } else {
            for (int i = 0; i < n; ++i) {
                split[0][i] = in[2 * i];
                split[1][i] = in[2 * i + 1];
            }
            int64_t gotRight = 0;
            status |= ResamplerCore::Process(left, staged[0], split[0], n, &got);
            status |= ResamplerCore::Process(right, staged[1], split[1], n, &gotRight);
            got = std::min(got, gotRight);
            int16_t* out = c.out + 2 * written;
            for (int64_t i = 0; i < got; ++i) {
                out[2 * i] = staged[0][i];
                out[2 * i + 1] = staged[1][i];
            }
        }
        written += got;
        done += n;
    }
    // The caller's *outBytes was set from outFrames before the run, so a different count is a
    // failure.
    return status != 0 || written != c.outFrames ? -1 : 0;
}

int RunPlanar(const Call& c)
{
    ResamplerCore* left = &c.r->leftCore;
    ResamplerCore* right = &c.r->rightCore;
    int16_t mixed[kChunkFrames];
    const int16_t* in1 = c.in + c.frames;
    // The second output plane starts after the whole of the first, so outFrames has to be known
    // before the first chunk runs.
    int16_t* out1 = c.out + c.outFrames;
    int64_t written = 0;
    int status = 0;
    for (int done = 0; done < c.frames;) {
        const int n = ChunkFrames(left, c.frames - done);
        int64_t got = 0;
        if (c.inChannels == 2 && c.outChannels == 1) {
            for (int i = 0; i < n; ++i) {
                mixed[i] = static_cast<int16_t>((int32_t{c.in[done + i]} + in1[done + i]) >> 1);
            }
            status |= ResamplerCore::Process(left, c.out + written, mixed, n, &got);
        } else {
            status |= ResamplerCore::Process(left, c.out + written, c.in + done, n, &got);
            if (c.inChannels == 2) {
                int64_t gotRight = 0;
                status |= ResamplerCore::Process(right, out1 + written, in1 + done, n, &gotRight);
                status |= gotRight != got ? -1 : 0;
            }
        }
        written += got;
        done += n;
    }
    // Copied after the loop, when plane 0 is complete.
    if (c.inChannels == 1 && c.outChannels == 2) {
        std::memcpy(out1, c.out, sizeof(int16_t) * static_cast<size_t>(written));
    }
    return status != 0 || written != c.outFrames ? -1 : 0;
}

int Convert(PcmResampler* r, const int16_t* in, int inBytes, int inRate, int inChannels, int16_t* out,
            int* outBytes, int outRate, int outChannels, bool planar)
{
    if (r == nullptr || outBytes == nullptr || !ValidRate(inRate) || !ValidRate(outRate) ||
        !ValidChannels(inChannels) || !ValidChannels(outChannels) || inBytes < 0) {
        return -1;
    }
    const int frames = PcmFrames(inBytes, inChannels);
    if (inChannels == 2 && outChannels == 1 &&
        (planar ? frames > kMaxPlanarStereoToMonoFrames : inBytes > kMaxStereoToMonoBytes)) {
        return -1;
    }
    if (frames > 0 && (in == nullptr || out == nullptr)) {
        return -1;
    }
    // Every refusal comes before the cores change: a refused call leaves the state as it was.
    // The count is the one the cores give once set up for this pair (a fresh core when the
    // pair is new).
    const int64_t outFrames = PcmResampler::OutputFrames(r, frames, inRate, outRate);
    const int64_t needed = PcmBytes(outFrames, outChannels);
    // The capacity is checked before anything moves the stream (EnsurePair above only builds
    // the filters when the rate pair changed or after a reset), so a caller refused for a small
    // output can retry with a larger one and gets the same samples as if the first call had
    // never happened.
    if (outFrames < 0 || needed > *outBytes) {
        *outBytes = 0;
        return -1;
    }
    const int64_t inSamples = int64_t{frames} * inChannels;
    // Output is written while later input is still unread, so an overlap calls for a copy of the
    // input. The copy has room for 7680 samples; a longer overlapping block is refused here,
    // before the cores change.
    const bool aliased = frames > 0 && Overlaps(in, inSamples, out, outFrames * outChannels);
    if (aliased && inSamples > kMaxAliasedSamples) {
        *outBytes = 0;
        return -1;
    }
    if (!EnsurePair(r, inRate, outRate)) {
        return -1;
    }
    // Comes after EnsurePair, which may rebuild the cores, and before the run, because outFrames
    // was counted from the left core alone.
    if (inChannels == 2 && outChannels == 2) {
        AlignRight(r);
    }
    int16_t copy[kMaxAliasedSamples];
    if (aliased) {
        // In-place callers: read from a copy so the output cannot overwrite unread input.
        std::memcpy(copy, in, sizeof(int16_t) * static_cast<size_t>(inSamples));
        in = copy;
    }
    *outBytes = static_cast<int>(needed);
    const Call call{r, in, frames, inChannels, out, outFrames, outChannels};
    return planar ? RunPlanar(call) : RunInterleaved(call);
}

}  // namespace

// Zeroing clears the cached rates too, so the next call builds fresh cores and earlier history is
// gone.
void PcmResampler::Reset(PcmResampler* resampler)
{
    std::memset(static_cast<void*>(resampler), 0, sizeof(*resampler));
}

int PcmResampler::Process(PcmResampler* resampler, const int16_t* in, int inBytes, int inRate, int inChannels,
                          int16_t* out, int* outBytes, int outRate, int outChannels)
{
    return Convert(resampler, in, inBytes, inRate, inChannels, out, outBytes, outRate, outChannels, false);
}

int PcmResampler::ProcessPlanar(PcmResampler* resampler, const int16_t* in, int inBytes, int inRate,
                                int inChannels, int16_t* out, int* outBytes, int outRate, int outChannels)
{
    return Convert(resampler, in, inBytes, inRate, inChannels, out, outBytes, outRate, outChannels, true);
}

int64_t PcmResampler::OutputFrames(const PcmResampler* resampler, int64_t frames, int inRate, int outRate)
{
    if (!ValidRate(inRate) || !ValidRate(outRate) || frames < 0) {
        return -1;
    }
    if (resampler != nullptr && resampler->cachedInRate == inRate && resampler->cachedOutRate == outRate &&
        ResamplerCore::IsInitialised(&resampler->leftCore)) {
        return ResamplerCore::OutputCount(&resampler->leftCore, frames);
    }
    // A temporary core gives the count for a pair not yet set up. It starts at position 0, as the
    // real cores will after EnsurePair, so Convert can rely on the number.
    ResamplerCore fresh;
    ResamplerCore::Init(&fresh, inRate, outRate);
    return ResamplerCore::OutputCount(&fresh, frames);
}
