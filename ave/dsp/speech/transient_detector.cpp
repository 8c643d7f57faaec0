// Transient detector: packet tree, block moments with burst test, raised-cosine mapping.
#include "ave/dsp/speech/transient_detector.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

namespace VAV {

namespace {
// Score at which Detect answers 1 outright. The cosine mapping also reaches 1 here, so the two
// branches meet without a step.
constexpr float kThreshold = 40.0f;
constexpr float kLoudPeak = 500.0f;
}  // namespace

// With lag 2 and ahead 2 the five slots just hold the block leaving the window, the one after it,
// the judged block and two newer ones.
BlockMoments::BlockMoments(size_t length, size_t lag, size_t ahead)
    : length_(length),
      lag_(lag),
      ahead_(ahead),
      ring_(new (std::nothrow) float[kRingSize * length]()),
      writeIndex_(ahead)
{}

void BlockMoments::Reset()
{
    if (ring_ != nullptr) std::memset(ring_.get(), 0, sizeof(float) * kRingSize * length_);
    std::fill(statSum_, statSum_ + kRingSize, 0.0f);
    std::fill(statPeak_, statPeak_ + kRingSize, 0.0f);
    sum_ = 0.0f;
    sumOfSquares_ = 0.0f;
    readIndex_ = 0;
    writeIndex_ = ahead_;
}

// Stores the new block, then slides the running sums over the block ahead_ calls old. The returned
// pointer lies in the ring; with ahead 2 its slot is overwritten on the third call after this one.
const float* BlockMoments::Calculate(const float* in, size_t n, float* first, float* second, bool* burst)
{
    n = std::min(n, length_);
    float s = 0.0f, p = 0.0f;
    float* block = ring_.get() + writeIndex_ * length_;
    for (size_t j = 0; j < n; ++j) {
        const float a = std::fabs(in[j]);
        s += a;
        p = std::max(p, a);
        block[j] = in[j];
    }
    statSum_[writeIndex_] = s;
    statPeak_[writeIndex_] = p;
    writeIndex_ = (writeIndex_ + 1) % kRingSize;

    const size_t old = (readIndex_ + kRingSize - lag_) % kRingSize;
    *burst = false;
    // One clearly quieter newer block is enough. A judged sum of 3000 against 1200 gives 3000 /
    // 1300 = 2.3, a burst if the judged peak exceeds 500.
    for (size_t i = 1; i <= ahead_; ++i) {
        const size_t k = (readIndex_ + i) % kRingSize;
        const float s0 = statSum_[readIndex_], p0 = statPeak_[readIndex_];
        if (p0 > kLoudPeak && (s0 / (statSum_[k] + 100.0f) > 2.0f || p0 / (statPeak_[k] + 100.0f) > 3.0f)) {
            *burst = true;
            break;
        }
    }
    const float* x = ring_.get() + readIndex_ * length_;
    const float* y = ring_.get() + old * length_;
    const float len = static_cast<float>(length_);
    for (size_t j = 0; j < n; ++j) {
        // The moments at j already include x[j]. The mean is right when lag_ * n equals length_,
        // at 16000 Hz 2 * 20 = 40.
        sum_ += x[j] - y[j];
        sumOfSquares_ += x[j] * x[j] - y[j] * y[j];
        first[j] = std::max(sum_ / len, 0.0f);
        second[j] = std::max(sumOfSquares_ / len, 1.0f);
    }
    readIndex_ = (readIndex_ + 1) % kRingSize;
    return x;
}

TransientDetector::TransientDetector(int rate)
    : chunkLength_(static_cast<size_t>(rate / 100) / 8 * 8),
      tree_(chunkLength_, kDaubechies8HighPass, kDaubechies8LowPass, 16, 3),
      leafLength_(static_cast<size_t>(rate / 100) / 8)
{
    const size_t momentsLength = static_cast<size_t>(rate / 50) / 8;
    bool built = tree_.ok() && leafLength_ > 0;
    for (auto& m : moments_) {
        m.reset(new (std::nothrow) BlockMoments(momentsLength, 2, 2));
        built = built && m != nullptr && m->ok();
    }
    firstMoments_.reset(new (std::nothrow) float[leafLength_ + 1]());
    secondMoments_.reset(new (std::nothrow) float[leafLength_ + 1]());
    ok_ = built && firstMoments_ != nullptr && secondMoments_ != nullptr;
    if (ok_) Reset();
}

// Leaves the tree, the last moments of each leaf and the startup count as they are.
void TransientDetector::Reset()
{
    for (auto& m : moments_) {
        if (m != nullptr) m->Reset();
    }
    if (firstMoments_ != nullptr) std::fill(firstMoments_.get(), firstMoments_.get() + leafLength_, 0.0f);
    if (secondMoments_ != nullptr) std::fill(secondMoments_.get(), secondMoments_.get() + leafLength_, 0.0f);
    peakHistory_[0] = peakHistory_[1] = 0.0f;
    resultHistory_[0] = resultHistory_[1] = 0.0f;
}

float TransientDetector::Detect(const float* data, size_t length, float threshold)
{
    // The tree reads a whole chunk whatever length says.
    if (!ok_ || data == nullptr || length < chunkLength_) return -1.0f;
    float peak = 50.0f;
    for (size_t i = 0; i < length; ++i) peak = std::max(peak, std::fabs(data[i]));
    // Read before the shift, this is the peak of two calls ago, the same age as the block the
    // moments hand back.
    const float oldPeak = peakHistory_[0];
    peakHistory_[0] = peakHistory_[1];
    peakHistory_[1] = peak;

    if (tree_.Update(data, chunkLength_) != 0) return -1.0f;

    const bool loud = oldPeak > kLoudPeak && threshold > 0.15f;
    const bool decaying = oldPeak > kLoudPeak && oldPeak / (peak + 1e-10f) > 1.2f;
    float* first = firstMoments_.get();
    float* second = secondMoments_.get();
    float sum = 0.0f;
    for (int k = 0; k < kLeaves; ++k) {
        bool burst = false;
        const float* q =
            moments_[k]->Calculate(tree_.NodeAt(3, k)->data(), leafLength_, first, second, &burst);
        if (loud || (burst && decaying)) {
            // Sample 0 is compared with the moments that ended the previous block, later samples
            // with those at j - 1, so no sample is measured against a mean containing itself.
            const float d0 = q[0] - lastFirst_[k];
            sum += d0 * d0 / (lastSecond_[k] + FLT_MIN);
            for (size_t j = 1; j < leafLength_; ++j) {
                const float d = q[j] - first[j - 1];
                sum += d * d / (second[j - 1] + FLT_MIN);
            }
        }
        // Saved for unscored leaves too, since the next block may be scored.
        lastFirst_[k] = first[leafLength_ - 1];
        lastSecond_[k] = second[leafLength_ - 1];
    }
    const float v = sum / static_cast<float>(leafLength_);

    float c;
    // The first two calls judge ring slots that are still zero, so they answer 0.
    if (startupBlocks_ > 0) {
        --startupBlocks_;
        c = 0.0f;
        overCount_ = 0;
    } else if (v >= kThreshold) {
        // Three blocks in a row over the threshold answer 1. The fourth is taken as a lasting
        // change: Reset also clears the previous result, so 0 is returned.
        if (overCount_++ < 3) {
            c = 1.0f;
        } else {
            Reset();
            c = 0.0f;
            overCount_ = 0;
        }
    } else {
        // The factor is pi / 40: v = 0 gives 0, v = 20 gives r = 0.5 and c = 0.25.
        const float r = (std::cos(v * 0.0785398185f + static_cast<float>(M_PI)) + 1.0f) * 0.5f;
        c = r * r;
        overCount_ = 0;
    }
    resultHistory_[0] = resultHistory_[1];
    resultHistory_[1] = c;
    // Holds a hit for one more call.
    return std::max(resultHistory_[0], resultHistory_[1]);
}

}  // namespace VAV
