// Wavelet-packet analysis for the transient detector: an aligned FIR filter (a 4-lane kernel: SSE2
// on x86, NEON on ARM, plain lanes elsewhere; ave/framework/float4.h), the
// node that filters its parent, keeps the odd samples and takes their magnitude, and the
// binary tree of such nodes (node 1 the root, children 2j low-pass and 2j + 1 high-pass).
// All storage is taken at construction; Update allocates nothing.
#pragma once

#include <cstddef>
#include <memory>

namespace VAV {

// One allocation of size + alignment + 7 bytes; the start is kept in the 8 bytes before the
// returned pointer. Null for size 0, an alignment that is not a power of two, or no memory.
void* AllocateAligned(size_t size, size_t alignment);
void FreeAligned(void* pointer);

// The Daubechies-8 decomposition pair, 16 taps each, in the order of the common tables.
extern const float kDaubechies8LowPass[16];
extern const float kDaubechies8HighPass[16];

class FIRFilter {
public:
    // Null for null coefficients, a zero count or no memory.
    static std::unique_ptr<FIRFilter> Create(const float* coefficients, size_t coefficientsLength,
                                             size_t maxInputLength);
    virtual ~FIRFilter() = default;
    // Causal convolution, state kept across calls; length must not exceed maxInputLength.
    virtual void Filter(const float* in, size_t length, float* out) = 0;
};

class FIRFilterSSE2 : public FIRFilter {
public:
    FIRFilterSSE2(const float* coefficients, size_t coefficientsLength, size_t maxInputLength);
    ~FIRFilterSSE2() override;
    void Filter(const float* in, size_t length, float* out) override;
    bool ok() const { return coefficients_ != nullptr && state_ != nullptr; }

private:
    size_t paddedLength_;
    size_t stateLength_;
    size_t maxInputLength_;
    float* coefficients_;  // zeros for the padding, then the taps reversed
    float* state_;
};

class WaveletPacketNode {
public:
    WaveletPacketNode(size_t length, const float* coefficients, size_t coefficientsLength);
    // -1 for null data or n / 2 != length.
    int Update(const float* parentData, size_t parentLength);
    // -1 for null data or length != this node's length.
    int SetData(const float* data, size_t length);
    const float* data() const { return data_.get(); }
    size_t length() const { return length_; }
    bool ok() const { return data_ != nullptr && filter_ != nullptr; }

private:
    std::unique_ptr<float[]> data_;  // 2 * length + 1
    size_t length_;
    std::unique_ptr<FIRFilter> filter_;
};

class WaveletPacketTree {
public:
    WaveletPacketTree(size_t dataLength, const float* highPass, const float* lowPass,
                      size_t coefficientsLength, int levels);
    // Null unless 0 <= level <= levels and 0 <= index < 2^level.
    WaveletPacketNode* NodeAt(int level, int index);
    // -1 for null data, a wrong length or a node failure.
    int Update(const float* data, size_t dataLength);
    bool ok() const { return ok_; }

private:
    size_t dataLength_;
    int levels_;
    std::unique_ptr<std::unique_ptr<WaveletPacketNode>[]> nodes_;  // index 1 .. 2^(levels+1) - 1
    bool ok_ = false;
};

}  // namespace VAV
