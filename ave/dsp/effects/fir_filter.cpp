// Plain and 4-lane FIR engines; see the header for the contract.
#include "ave/dsp/effects/fir_filter.h"

#include <cstdlib>

#include "ave/framework/ave_log.h"
#include "ave/framework/float4.h"

namespace VAV {

uint32_t detectCPUextensions()
{
#if defined(__SSE2__)
    // Every x86-64 processor has MMX, SSE and SSE2; no query is needed.
    return 0x19;
#else
    return 0;
#endif
}

bool useFourLaneEngines()
{
#if defined(QEP_FLOAT4_SSE)
    return (detectCPUextensions() & 0x08) != 0;
#else
    // NEON or plain lanes: the same engine, and so the same frame counts, as on x86.
    return true;
#endif
}

float* AllocAlignedFloats(uint32_t count, float** raw)
{
    float* p = static_cast<float*>(std::calloc(static_cast<size_t>(count) * sizeof(float) + 16u, 1));
    if (p == nullptr) {
        std::abort();
    }
    *raw = p;
    return reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(p) + 15u) & ~static_cast<uintptr_t>(15u));
}

std::unique_ptr<VC_FIRFilter> VC_FIRFilter::newInstance()
{
    if (useFourLaneEngines()) {
        return std::make_unique<FIRFilterSSE>();
    }
    return std::make_unique<VC_FIRFilter>();
}

VC_FIRFilter::~VC_FIRFilter()
{
    std::free(filterCoeffsUnaligned);
}

void VC_FIRFilter::setCoefficients(const float* coeffs, uint32_t newLength, uint32_t divFactor)
{
    if (newLength % 8 != 0) {
        AveLogLevel(kAveLogInfo, "[INFO] VoiceChanger: FIR filter length not divisible by 8\n");
    }
    lengthDiv8 = newLength / 8;
    length = lengthDiv8 * 8;
    resultDivFactor = divFactor;
    resultDivider = static_cast<float>(1u << divFactor);
    std::free(filterCoeffsUnaligned);
    filterCoeffs = AllocAlignedFloats(length + 4, &filterCoeffsUnaligned);
    for (uint32_t i = 0; i < length; ++i) {
        filterCoeffs[i] = coeffs[i] / resultDivider;
    }
}

uint32_t VC_FIRFilter::evaluate(float* dest, const float* src, uint32_t numSamples,
                                uint32_t numChannels) const
{
    if (numSamples < length || length == 0) {
        return 0;
    }
    if (numChannels == 2) {
        return evaluateFilterStereo(dest, src, numSamples);
    }
    if (numChannels == 1) {
        return evaluateFilterMono(dest, src, numSamples);
    }
    return evaluateFilterMulti(dest, src, numSamples, numChannels);
}

uint32_t VC_FIRFilter::evaluateFilterStereo(float* dest, const float* src, uint32_t numSamples) const
{
    const int end = 2 * (static_cast<int>(numSamples) - static_cast<int>(length));
    if (end <= 0) {
        return 0;
    }
    for (int j = 0; j < end; j += 2) {
        const float* p = src + j;
        double l = 0;
        double r = 0;
        for (uint32_t i = 0; i < length; i += 4) {
            l += static_cast<double>(p[2 * i] * filterCoeffs[i] + p[2 * i + 2] * filterCoeffs[i + 1] +
                                     p[2 * i + 4] * filterCoeffs[i + 2] + p[2 * i + 6] * filterCoeffs[i + 3]);
            r += static_cast<double>(p[2 * i + 1] * filterCoeffs[i] + p[2 * i + 3] * filterCoeffs[i + 1] +
                                     p[2 * i + 5] * filterCoeffs[i + 2] + p[2 * i + 7] * filterCoeffs[i + 3]);
        }
        dest[j] = static_cast<float>(l);
        dest[j + 1] = static_cast<float>(r);
    }
    return numSamples - length;
}

uint32_t VC_FIRFilter::evaluateFilterMono(float* dest, const float* src, uint32_t numSamples) const
{
    const int end = static_cast<int>(numSamples) - static_cast<int>(length);
    if (end <= 0) {
        return 0;
    }
    for (int j = 0; j < end; ++j) {
        const float* p = src + j;
        double s = 0;
        for (uint32_t i = 0; i < length; i += 4) {
            s += static_cast<double>(p[i] * filterCoeffs[i] + p[i + 1] * filterCoeffs[i + 1] +
                                     p[i + 2] * filterCoeffs[i + 2] + p[i + 3] * filterCoeffs[i + 3]);
        }
        dest[j] = static_cast<float>(s);
    }
    return static_cast<uint32_t>(end);
}

uint32_t VC_FIRFilter::evaluateFilterMulti(float* dest, const float* src, uint32_t numSamples,
                                           uint32_t numChannels) const
{
    if (numChannels == 0 || numChannels > 16 || numSamples <= length) {
        return 0;
    }
    const uint32_t end = numSamples - length;
    for (uint32_t j = 0; j < end; ++j) {
        for (uint32_t c = 0; c < numChannels; ++c) {
            double s = 0;
            for (uint32_t i = 0; i < length; ++i) {
                s += static_cast<double>(src[(j + i) * numChannels + c] * filterCoeffs[i]);
            }
            dest[j * numChannels + c] = static_cast<float>(s);
        }
    }
    return end;
}

FIRFilterSSE::~FIRFilterSSE()
{
    std::free(filterCoeffsUnalign);
}

void FIRFilterSSE::setCoefficients(const float* coeffs, uint32_t newLength, uint32_t divFactor)
{
    VC_FIRFilter::setCoefficients(coeffs, newLength, divFactor);
    std::free(filterCoeffsUnalign);
    filterCoeffsAlign = AllocAlignedFloats(2 * newLength + 4, &filterCoeffsUnalign);
    for (uint32_t i = 0; i < newLength; ++i) {
        filterCoeffsAlign[2 * i] = filterCoeffsAlign[2 * i + 1] = coeffs[i] / resultDivider;
    }
}

uint32_t FIRFilterSSE::evaluateFilterStereo(float* dest, const float* src, uint32_t numSamples) const
{
    const int count = (static_cast<int>(numSamples) - static_cast<int>(length)) & ~1;
    if (count <= 0) {
        return 0;
    }
    for (int j = 0; j < count; j += 2) {
        const float* p = src + 2 * j;
        const float* c = filterCoeffsAlign;
        f4::Vec sum1 = f4::Zero();  // frame j: L R L R lanes
        f4::Vec sum2 = f4::Zero();  // frame j + 1
        for (uint32_t k = 0; k < lengthDiv8; ++k) {
            // 8 taps = 16 floats of signal and 16 doubled coefficients.
            for (int q = 0; q < 4; ++q) {
                const f4::Vec cf = f4::Load(c + 4 * q);
                sum1 = f4::Add(sum1, f4::Mul(f4::LoadU(p + 4 * q), cf));
                sum2 = f4::Add(sum2, f4::Mul(f4::LoadU(p + 4 * q + 2), cf));
            }
            p += 16;
            c += 16;
        }
        float a[4];
        float b[4];
        f4::StoreU(a, sum1);
        f4::StoreU(b, sum2);
        dest[2 * j] = a[0] + a[2];
        dest[2 * j + 1] = a[1] + a[3];
        dest[2 * j + 2] = b[0] + b[2];
        dest[2 * j + 3] = b[1] + b[3];
    }
    return static_cast<uint32_t>(count);
}

uint32_t FIRFilterSSE::evaluateFilterMono(float* dest, const float* src, uint32_t numSamples) const
{
    const int end = static_cast<int>(numSamples) - static_cast<int>(length);
    if (end <= 0) {
        return static_cast<uint32_t>(end < 0 ? 0 : end);
    }
    const uint32_t blocks = (length + 3) / 4;
    for (int j = 0; j < end; ++j) {
        f4::Vec sum = f4::Zero();
        for (uint32_t k = 0; k < blocks; ++k) {
            sum = f4::Add(sum, f4::Mul(f4::LoadU(src + j + 4 * k), f4::Load(filterCoeffs + 4 * k)));
        }
        float a[4];
        f4::StoreU(a, sum);
        dest[j] = ((a[0] + a[1]) + a[2]) + a[3];
    }
    return static_cast<uint32_t>(end);
}

}  // namespace VAV
