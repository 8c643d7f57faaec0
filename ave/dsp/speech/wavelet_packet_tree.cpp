// Wavelet-packet tree of the transient detector and its aligned FIR filter.
#include "ave/dsp/speech/wavelet_packet_tree.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ave/framework/float4.h"

namespace VAV {

// Entry 0 weights the newest sample: the filter constructor reverses the table to match its
// oldest-first state.
const float kDaubechies8LowPass[16] = {
    -1.17476784002281916305e-04f, 6.75449405998556772109e-04f,  -3.91740372995977108837e-04f,
    -4.87035299301066034600e-03f, 8.74609404701565465445e-03f,  1.39810279170155156436e-02f,
    -4.40882539310647192377e-02f, -1.73693010020221083600e-02f, 1.28747426620186011803e-01f,
    4.72484573997972536787e-04f,  -2.84015542962428091389e-01f, -1.58291052560238926228e-02f,
    5.85354683654869090148e-01f,  6.75630736298012846142e-01f,  3.12871590914465924627e-01f,
    5.44158422430816093862e-02f};

// Quadrature mirror of the low-pass: hp[i] = (-1)^(i+1) lp[15 - i].
const float kDaubechies8HighPass[16] = {
    -5.44158422430816093862e-02f, 3.12871590914465924627e-01f,  -6.75630736298012846142e-01f,
    5.85354683654869090148e-01f,  1.58291052560238926228e-02f,  -2.84015542962428091389e-01f,
    -4.72484573997972536787e-04f, 1.28747426620186011803e-01f,  1.73693010020221083600e-02f,
    -4.40882539310647192377e-02f, -1.39810279170155156436e-02f, 8.74609404701565465445e-03f,
    4.87035299301066034600e-03f,  -3.91740372995977108837e-04f, -6.75449405998556772109e-04f,
    -1.17476784002281916305e-04f};

void* AllocateAligned(size_t size, size_t alignment)
{
    if (size == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
    // Keeps the sum in the malloc call from wrapping round to a small block.
    if (size > SIZE_MAX - alignment - 7) return nullptr;
    void* start = std::malloc(size + alignment + 7);
    if (start == nullptr) return nullptr;
    // The 8 bytes skipped here guarantee room for the saved start. With start 1008 and alignment
    // 16, base is 1016, the result 1024 and the slot 1016. At worst the result lies alignment + 7
    // bytes past start, which is the extra size requested.
    const uintptr_t base = reinterpret_cast<uintptr_t>(start) + 8;
    const uintptr_t aligned = (base + alignment - 1) & ~(static_cast<uintptr_t>(alignment) - 1);
    // memcpy because the slot itself may be misaligned for a pointer when the alignment is below
    // 8.
    std::memcpy(reinterpret_cast<void*>(aligned - 8), &start, sizeof(start));
    return reinterpret_cast<void*>(aligned);
}

void FreeAligned(void* pointer)
{
    if (pointer == nullptr) return;
    void* start;
    std::memcpy(&start, static_cast<char*>(pointer) - 8, sizeof(start));
    std::free(start);
}

std::unique_ptr<FIRFilter> FIRFilter::Create(const float* coefficients, size_t coefficientsLength,
                                             size_t maxInputLength)
{
    if (coefficients == nullptr || coefficientsLength == 0 || maxInputLength == 0) return nullptr;
    std::unique_ptr<FIRFilterSSE2> filter(
        new (std::nothrow) FIRFilterSSE2(coefficients, coefficientsLength, maxInputLength));
    // The constructor cannot return an error, so a failed buffer shows only in ok(); the
    // destructor accepts the half-built object because FreeAligned takes null.
    if (filter != nullptr && !filter->ok()) return nullptr;
    return filter;
}

// Rounds the taps up to whole groups of four: 16 stay 16 with 15 samples of history, 1 becomes 4
// with 3. The later initialisers read paddedLength_ and stateLength_, so those members must stay
// declared first.
FIRFilterSSE2::FIRFilterSSE2(const float* coefficients, size_t coefficientsLength, size_t maxInputLength)
    : paddedLength_((coefficientsLength + 3) & ~static_cast<size_t>(3)),
      stateLength_(paddedLength_ - 1),
      maxInputLength_(maxInputLength),
      coefficients_(static_cast<float*>(AllocateAligned(sizeof(float) * paddedLength_, 16))),
      state_(static_cast<float*>(AllocateAligned(sizeof(float) * (maxInputLength + stateLength_), 16)))
{
    if (coefficients_ != nullptr) {
        // The zeros go in front, where they meet the oldest samples, so padding adds no delay. A
        // single tap of 1 is stored as 0, 0, 0, 1 and passes the input through.
        const size_t padding = paddedLength_ - coefficientsLength;
        for (size_t i = 0; i < padding; ++i) coefficients_[i] = 0.0f;
        for (size_t i = 0; i < coefficientsLength; ++i) {
            coefficients_[padding + i] = coefficients[coefficientsLength - 1 - i];
        }
    }
    if (state_ != nullptr) std::memset(state_, 0, sizeof(float) * (maxInputLength + stateLength_));
}

FIRFilterSSE2::~FIRFilterSSE2()
{
    FreeAligned(coefficients_);
    FreeAligned(state_);
}

void FIRFilterSSE2::Filter(const float* in, size_t length, float* out)
{
    if (in == nullptr || out == nullptr || length > maxInputLength_) return;
    // The state holds the history followed by the new block, so the window starting at state_ + i
    // ends exactly on in[i].
    std::memcpy(state_ + stateLength_, in, sizeof(float) * length);
    for (size_t i = 0; i < length; ++i) {
        const float* x = state_ + i;
        f4::Vec acc = f4::Zero();
        // The window moves one float at a time, so only every fourth start is 16-byte aligned; the
        // others need the unaligned load.
        const bool aligned = (reinterpret_cast<uintptr_t>(x) & 15) == 0;
        for (size_t j = 0; j < paddedLength_; j += 4) {
            const f4::Vec c = f4::Load(coefficients_ + j);
            const f4::Vec v = aligned ? f4::Load(x + j) : f4::LoadU(x + j);
            acc = f4::Add(acc, f4::Mul(v, c));
        }
        float lanes[4];
        f4::StoreU(lanes, acc);
        out[i] = (lanes[0] + lanes[2]) + (lanes[1] + lanes[3]);
    }
    // Keeps the last stateLength_ samples for the next call. The ranges overlap when the block is
    // shorter than the history, hence memmove.
    std::memmove(state_, state_ + length, sizeof(float) * stateLength_);
}

// The buffer first takes the filter output at the parent's full rate, before halving. The extra
// element covers an odd parent: length 2 accepts 4 or 5 samples.
WaveletPacketNode::WaveletPacketNode(size_t length, const float* coefficients, size_t coefficientsLength)
    : data_(new (std::nothrow) float[2 * length + 1]()),
      length_(length),
      filter_(FIRFilter::Create(coefficients, coefficientsLength, 2 * length + 1))
{}

int WaveletPacketNode::Update(const float* parentData, size_t parentLength)
{
    if (parentData == nullptr || parentLength / 2 != length_ || !ok()) return -1;
    float* d = data_.get();
    filter_->Filter(parentData, parentLength, d);
    size_t kept = 0;
    // Compacts in place; the write index stays below k, so no sample is overwritten before it is
    // read. Five samples keep those at 1 and 3.
    for (size_t k = 1; k < parentLength; k += 2) d[kept++] = d[k];
    if (kept != length_) return -1;
    // The magnitude replaces the signed value, so nodes further down filter their parent's
    // magnitudes, not its signed output.
    for (size_t k = 0; k < kept; ++k) d[k] = std::fabs(d[k]);
    return 0;
}

int WaveletPacketNode::SetData(const float* data, size_t length)
{
    if (data == nullptr || length != length_ || data_ == nullptr) return -1;
    std::memcpy(data_.get(), data, sizeof(float) * length);
    return 0;
}

// Any early return leaves ok_ false, and NodeAt and Update then refuse, so a partly built tree is
// not used.
WaveletPacketTree::WaveletPacketTree(size_t dataLength, const float* highPass, const float* lowPass,
                                     size_t coefficientsLength, int levels)
    : dataLength_(dataLength), levels_(levels)
{
    if (levels < 0 || levels > 8 || dataLength == 0) return;
    // Slot 0 stays empty so that the children of j are 2j and 2j + 1. Three levels take 16 slots,
    // with the leaves at 8 to 15.
    const size_t count = (size_t{1} << (levels + 1));
    nodes_.reset(new (std::nothrow) std::unique_ptr<WaveletPacketNode>[count]);
    if (nodes_ == nullptr) return;
    // The root is filled by SetData, which bypasses its filter; the one-tap filter is there
    // because ok() requires one.
    static const float kUnit = 1.0f;
    nodes_[1].reset(new (std::nothrow) WaveletPacketNode(dataLength, &kUnit, 1));
    if (nodes_[1] == nullptr || !nodes_[1]->ok()) return;
    for (int level = 0; level < levels; ++level) {
        for (int i = 0; i < (1 << level); ++i) {
            const size_t j = (size_t{1} << level) + i;
            // Integer halving matches the parentLength / 2 check in the node's Update; 160 samples
            // give 80, 40 and 20.
            const size_t half = nodes_[j]->length() / 2;
            nodes_[2 * j].reset(new (std::nothrow) WaveletPacketNode(half, lowPass, coefficientsLength));
            nodes_[2 * j + 1].reset(new (std::nothrow) WaveletPacketNode(half, highPass, coefficientsLength));
            if (nodes_[2 * j] == nullptr || !nodes_[2 * j]->ok() || nodes_[2 * j + 1] == nullptr ||
                !nodes_[2 * j + 1]->ok()) {
                return;
            }
        }
    }
    ok_ = true;
}

WaveletPacketNode* WaveletPacketTree::NodeAt(int level, int index)
{
    if (!ok_ || level < 0 || level > levels_ || index < 0 || index >= (1 << level)) return nullptr;
    // Level 3, index 5 is slot 8 + 5 = 13.
    return nodes_[(size_t{1} << level) + index].get();
}

int WaveletPacketTree::Update(const float* data, size_t dataLength)
{
    if (!ok_ || data == nullptr || dataLength != dataLength_) return -1;
    if (nodes_[1]->SetData(data, dataLength) != 0) return -1;
    // Levels run from the root down because each child reads what its parent stored in this same
    // call. The filters keep their history, so successive calls must pass consecutive blocks.
    for (int level = 0; level < levels_; ++level) {
        for (int i = 0; i < (1 << level); ++i) {
            const size_t j = (size_t{1} << level) + i;
            const WaveletPacketNode& parent = *nodes_[j];
            if (nodes_[2 * j]->Update(parent.data(), parent.length()) != 0) return -1;
            if (nodes_[2 * j + 1]->Update(parent.data(), parent.length()) != 0) return -1;
        }
    }
    return 0;
}

}  // namespace VAV
