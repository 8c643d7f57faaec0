// Partitioned convolver. All buffers come from AlignedAlloc16 (the step bounds from malloc) at
// creation; loading and filtering allocate nothing.
#include "ave/dsp/effects/fft_convolver.h"

#include <cstdlib>
#include <cstring>

#include "ave/dsp/effects/aligned_alloc.h"
#include "ave/framework/pcm/fft.h"

namespace {

// Block sizes whose 2B-point real transform exists.
bool SupportedBlock(int block)
{
    return block == 16 || block == 64 || block == 128 || block == 256 || block == 512 || block == 1024;
}

float* AllocFloats(int count, bool clear)
{
    auto* p = static_cast<float*>(AlignedAlloc16(sizeof(float) * static_cast<size_t>(count)));
    if (p != nullptr && clear) std::memset(p, 0, sizeof(float) * static_cast<size_t>(count));
    return p;
}

// A table of `entries` pointers, each to `floats` floats; entries stay null until allocated so
// a partial table can be released.
float** AllocTable(int entries, int floats, bool clear)
{
    auto** table = static_cast<float**>(AlignedAlloc16(sizeof(float*) * static_cast<size_t>(entries)));
    if (table == nullptr) return nullptr;
    for (int i = 0; i < entries; ++i) table[i] = nullptr;
    for (int i = 0; i < entries; ++i) {
        table[i] = AllocFloats(floats, clear);
        if (table[i] == nullptr) break;
    }
    return table;
}

bool TableComplete(float* const* table, int entries)
{
    if (table == nullptr) return false;
    for (int i = 0; i < entries; ++i) {
        if (table[i] == nullptr) return false;
    }
    return true;
}

void FreeTable(float*** table, int entries)
{
    if (*table == nullptr) return;
    for (int i = 0; i < entries; ++i) AlignedFree16((*table)[i]);
    AlignedFree16(*table);
    *table = nullptr;
}

void FreeFloats(float** p)
{
    AlignedFree16(*p);
    *p = nullptr;
}

// Packed forward output to split bins (undoing the conjugation of the packed layout).
void Split(const float* packed, int block, float* re, float* im)
{
    re[0] = packed[0];
    im[0] = 0.0f;
    re[block] = packed[1];
    im[block] = 0.0f;
    for (int k = 1; k < block; ++k) {
        re[k] = packed[2 * k];
        im[k] = -packed[2 * k + 1];
    }
}

}  // namespace

int FftConvolver_Create(FftConvolver* conv, const float* filter, int length, int block, int stepCount)
{
    (void)filter;
    (void)length;
    if (conv == nullptr) return -1;
    std::memset(conv, 0, sizeof(*conv));
    if (!SupportedBlock(block) || stepCount < 1 || stepCount > kFftConvolverMaxPartitions) return -1;
    conv->block = block;
    conv->stepCount = stepCount;
    conv->createdBlock = block;
    conv->createdSteps = stepCount;
    const int bins = block + 1;

    conv->stepBounds =
        static_cast<int32_t*>(std::malloc(sizeof(int32_t) * static_cast<size_t>(stepCount + 1)));
    if (conv->stepBounds == nullptr) return -1;
    // Until a filter is loaded the convolver runs an empty filter (zeros out).
    for (int j = 0; j <= stepCount; ++j) conv->stepBounds[j] = 0;
    conv->ringSize = 1;
    if ((conv->time = AllocFloats(2 * block, true)) == nullptr) return -1;
    if ((conv->spectrum = AllocFloats(2 * block + 2, true)) == nullptr) return -1;
    if ((conv->blockRe = AllocFloats(bins, true)) == nullptr) return -1;
    if ((conv->blockIm = AllocFloats(bins, true)) == nullptr) return -1;
    conv->filterRe = AllocTable(kFftConvolverMaxPartitions, bins, true);
    if (!TableComplete(conv->filterRe, kFftConvolverMaxPartitions)) return -1;
    conv->filterIm = AllocTable(kFftConvolverMaxPartitions, bins, true);
    if (!TableComplete(conv->filterIm, kFftConvolverMaxPartitions)) return -1;
    conv->accRe = AllocTable(kFftConvolverMaxSlots, bins, true);
    if (!TableComplete(conv->accRe, kFftConvolverMaxSlots)) return -1;
    conv->accIm = AllocTable(kFftConvolverMaxSlots, bins, true);
    if (!TableComplete(conv->accIm, kFftConvolverMaxSlots)) return -1;
    if ((conv->overlap = AllocFloats(block, true)) == nullptr) return -1;
    if (FFT_Create(&conv->fft) != 0 || conv->fft == nullptr) return -1;
    return 0;
}

int FftConvolver_LoadFilter(FftConvolver* conv, const float* h, int length, int block, int stepCount)
{
    if (conv == nullptr || conv->fft == nullptr || h == nullptr) return -1;
    if (block != conv->createdBlock || stepCount < 1 || stepCount > conv->createdSteps) return -1;
    if (length < 1 || length > kFftConvolverMaxPartitions * block) return -1;
    if (FFT_Init(conv->fft, 2 * block, 1) != 0) return -1;

    const int partitions = (length + block - 1) / block;
    conv->stepIndex = 0;
    conv->stepCount = stepCount;
    conv->ringIndex = 0;
    conv->block = block;
    conv->partitions = partitions;

    // Step bounds: the remainder goes one each to steps 1..r, or to steps 0..r-1 when there are
    // fewer partitions than steps.
    const int base = partitions / stepCount;
    const int rest = partitions % stepCount;
    for (int j = 0; j <= stepCount; ++j) {
        int bound = j * base;
        if (base > 0) {
            bound += j - 1 < 0 ? 0 : (j - 1 < rest ? j - 1 : rest);
        } else {
            bound += j < rest ? j : rest;
        }
        conv->stepBounds[j] = bound;
    }
    conv->stepBounds[stepCount] = partitions;

    conv->ringSize = partitions + 1;
    FftConvolver_ClearHistory(conv);

    std::memset(conv->time, 0, sizeof(float) * 2 * static_cast<size_t>(block));
    const float scale = static_cast<float>(block);
    for (int i = 0; i < partitions; ++i) {
        const int start = i * block;
        const int taps = length - start < block ? length - start : block;
        for (int k = 0; k < taps; ++k) conv->time[k] = scale * h[start + k];
        for (int k = taps; k < block; ++k) conv->time[k] = 0.0f;
        if (FFT_Forward(conv->time, conv->spectrum, 2 * block, conv->fft) != 0) return -1;
        Split(conv->spectrum, block, conv->filterRe[i], conv->filterIm[i]);
    }
    return 0;
}

void FftConvolver_ClearHistory(FftConvolver* conv)
{
    if (conv == nullptr || conv->accRe == nullptr || conv->overlap == nullptr) return;
    conv->stepIndex = 0;
    conv->ringIndex = 0;
    const size_t binBytes = sizeof(float) * static_cast<size_t>(conv->block + 1);
    for (int s = 0; s < conv->ringSize; ++s) {
        std::memset(conv->accRe[s], 0, binBytes);
        std::memset(conv->accIm[s], 0, binBytes);
    }
    std::memset(conv->overlap, 0, sizeof(float) * static_cast<size_t>(conv->block));
}

void FftConvolver_TransformBlock(FftConvolver* conv, const float* x)
{
    const int block = conv->block;
    std::memcpy(conv->time, x, sizeof(float) * static_cast<size_t>(block));
    std::memset(conv->time + block, 0, sizeof(float) * static_cast<size_t>(block));
    FFT_Forward(conv->time, conv->spectrum, 2 * block, conv->fft);
    Split(conv->spectrum, block, conv->blockRe, conv->blockIm);
}

void FftConvolver_Accumulate(FftConvolver* conv)
{
    const int bins = conv->block + 1;
    const float* xr = conv->blockRe;
    const float* xi = conv->blockIm;
    const int first = conv->stepBounds[conv->stepIndex];
    const int last = conv->stepBounds[conv->stepIndex + 1];
    for (int i = first; i < last; ++i) {
        const int slot = (conv->ringIndex + i) % conv->ringSize;
        float* ar = conv->accRe[slot];
        float* ai = conv->accIm[slot];
        const float* hr = conv->filterRe[i];
        const float* hi = conv->filterIm[i];
        for (int k = 0; k < bins; ++k) {
            ar[k] += xr[k] * hr[k] - xi[k] * hi[k];
            ai[k] += xi[k] * hr[k] + xr[k] * hi[k];
        }
    }
    conv->stepIndex = (conv->stepIndex + 1) % conv->stepCount;
}

void FftConvolver_OutputBlock(FftConvolver* conv, float* y)
{
    const int block = conv->block;
    float* ar = conv->accRe[conv->ringIndex];
    float* ai = conv->accIm[conv->ringIndex];
    float* packed = conv->spectrum;
    packed[0] = ar[0];
    packed[1] = ar[block];
    for (int k = 1; k < block; ++k) {
        packed[2 * k] = ar[k];
        packed[2 * k + 1] = -ai[k];
    }
    std::memset(ar, 0, sizeof(float) * static_cast<size_t>(block + 1));
    std::memset(ai, 0, sizeof(float) * static_cast<size_t>(block + 1));
    FFT_Inverse(packed, conv->time, 2 * block, conv->fft);
    for (int k = 0; k < block; ++k) {
        y[k] = conv->time[k] + conv->overlap[k];
        conv->overlap[k] = conv->time[block + k];
    }
    conv->ringIndex = (conv->ringIndex + 1) % conv->ringSize;
}

void FftConvolver_Destroy(FftConvolver* conv)
{
    if (conv == nullptr) return;
    if (conv->fft != nullptr) FFT_Free(&conv->fft);
    conv->fft = nullptr;
    std::free(conv->stepBounds);
    conv->stepBounds = nullptr;
    FreeFloats(&conv->time);
    FreeFloats(&conv->spectrum);
    FreeFloats(&conv->blockRe);
    FreeFloats(&conv->blockIm);
    FreeTable(&conv->filterRe, kFftConvolverMaxPartitions);
    FreeTable(&conv->filterIm, kFftConvolverMaxPartitions);
    FreeTable(&conv->accRe, kFftConvolverMaxSlots);
    FreeTable(&conv->accIm, kFftConvolverMaxSlots);
    FreeFloats(&conv->overlap);
}
