// Wavelet-packet transient detector: rates each 10 ms block of a mono signal (16-bit scale
// floats) in [0, 1], rising with a short loud burst. The block is split into 8 sub-bands by a
// three-level Daubechies-8 packet tree; each sub-band's samples are compared with the moving
// mean and mean square of the last 20 ms, judged two blocks late so that the two newer blocks
// can tell a burst from the onset of a steady sound. Built for 8000, 16000 or 32000 Hz.
#pragma once

#include <cstddef>
#include <memory>

#include "ave/dsp/speech/wavelet_packet_tree.h"

namespace VAV {

// Moving first and second moment over `length` samples, fed block by block and answering for
// the block `ahead` calls old, with a burst test of that block against the newer ones.
class BlockMoments {
public:
    BlockMoments(size_t length, size_t lag, size_t ahead);
    void Reset();
    // in: n <= length samples. first/second get n values. Returns the delayed block.
    const float* Calculate(const float* in, size_t n, float* first, float* second, bool* burst);
    bool ok() const { return ring_ != nullptr; }

private:
    static constexpr size_t kRingSize = 5;
    size_t length_;
    size_t lag_;
    size_t ahead_;
    std::unique_ptr<float[]> ring_;  // kRingSize blocks of length samples
    float statSum_[kRingSize] = {};
    float statPeak_[kRingSize] = {};
    size_t readIndex_ = 0;
    size_t writeIndex_;
    float sum_ = 0.0f;
    float sumOfSquares_ = 0.0f;
};

class TransientDetector {
public:
    explicit TransientDetector(int rate);
    // False when a buffer or filter could not be built; Detect then answers -1.
    bool ok() const { return ok_; }
    // data: at least chunkLength() floats (fewer: -1); length: the count used for the peak.
    // threshold: the suppressor's adaptive threshold. [0, 1], or -1.
    float Detect(const float* data, size_t length, float threshold);
    void Reset();
    size_t chunkLength() const { return chunkLength_; }
    WaveletPacketTree& tree() { return tree_; }

private:
    static constexpr int kLeaves = 8;
    size_t chunkLength_;
    WaveletPacketTree tree_;
    size_t leafLength_;
    std::unique_ptr<BlockMoments> moments_[kLeaves];
    std::unique_ptr<float[]> firstMoments_;
    std::unique_ptr<float[]> secondMoments_;
    float peakHistory_[2] = {};  // oldest first
    float lastFirst_[kLeaves] = {};
    float lastSecond_[kLeaves] = {};
    float resultHistory_[2] = {};  // oldest first
    int startupBlocks_ = 2;
    int overCount_ = 0;
    bool ok_ = false;
};

}  // namespace VAV
