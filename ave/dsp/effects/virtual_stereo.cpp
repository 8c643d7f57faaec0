// Virtual stereo: the complementary split filters and their block convolution.
#include "ave/dsp/effects/virtual_stereo.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "ave/framework/ave_log.h"
#include "ave/framework/pcm/fft.h"

namespace {

// Splits mono audio into two channels by running it through a pair of FFT filters whose gains add
// up to one in each bin. Create must supply the transform object before Init, which clears the
// stream state and calls Build to draw the filters when the rate is new. Process then mixes the
// input to mono, gathers blocks of n_ frames, has FilterBlock turn each into stereo, and serves
// the caller from a queue that absorbs the mismatch between call size and block size. Calls it
// cannot handle leave through PassThrough with -1.
constexpr double kPi = 3.14159265358979323846;

// Box-Muller pair shared by every instance: each draw of two uniforms serves two values.
struct GaussianState {
    std::mutex lock;
    float u1 = 0.0f;
    float u2 = 0.0f;
    int32_t toggle = 0;
};

GaussianState& Gaussian()
{
    // Constructed on first use, which the language makes thread-safe; the values inside still need
    // the lock.
    static GaussianState state;
    return state;
}

// Normal variate of standard deviation `scale`; the caller holds the lock.
double NextGaussian(GaussianState& g, double scale)
{
    double value;
    if (g.toggle == 0) {
        // 1 - r / 2^31 lies in (0, 1], so the logarithm is finite.
        g.u1 = static_cast<float>(1.0 - std::rand() / 2147483648.0);
        g.u2 = static_cast<float>(1.0 - std::rand() / 2147483648.0);
        value = scale * std::sqrt(-2.0 * std::log(g.u1)) * std::sin(2.0 * kPi * g.u2);
    } else {
        value = scale * std::sqrt(-2.0 * std::log(g.u1)) * std::cos(2.0 * kPi * g.u2);
    }
    // u1 and u2 stay for the next call, which takes the cosine half. Build draws n / 2 + 1 values,
    // an odd number (513 for n = 1024), so the spare half of a pair carries over to the next
    // Build, in whichever instance that runs.
    g.toggle ^= 1;
    return value;
}

// Returns null instead of throwing, so callers must test the result. The zero fill matters: Build
// copies n taps into each 2n-float filter and relies on the rest being zero padding.
std::unique_ptr<float[]> Floats(int count)
{
    std::unique_ptr<float[]> p(new (std::nothrow) float[static_cast<size_t>(count)]);
    if (p) std::memset(p.get(), 0, sizeof(float) * static_cast<size_t>(count));
    return p;
}

int16_t Saturate(float v)
{
    // The limits come before the cast because converting an out-of-range float to an integer is
    // undefined. In range the fraction is dropped toward zero, so -1.9 becomes -1.
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return static_cast<int16_t>(v);
}

}  // namespace

// The transform object is the one resource held by a raw pointer; copying is deleted, so two
// instances cannot free the same one.
VirtualStereo::~VirtualStereo()
{
    FFT_Free(&fft_);
}

int VirtualStereo::Create()
{
    if (fft_ != nullptr) return 0;
    return FFT_Create(&fft_) == 0 && fft_ != nullptr ? 0 : -1;
}

int VirtualStereo::Init(int rate)
{
    initialised_ = false;
    latency_ = 0;
    leftoverCount_ = 0;
    fifoCount_ = 0;
    primed_ = false;
    refusalLogged_ = false;
    // n_ is 0 after a failed Build, so the length here matches a buffer only when a Build
    // completed.
    if (timeBuf_) std::memset(timeBuf_.get(), 0, sizeof(float) * 2 * static_cast<size_t>(n_));
    if (fft_ == nullptr) return -1;
    if (rate_ == 0 || rate != rate_ || !filterA_ || !filterB_) {
        // Until the filters are complete the stored rate is 0, so a failed build is never
        // mistaken for a finished one.
        rate_ = 0;
        if (rate < 1 || rate > 192000 || Build(rate) != 0) return -1;
        rate_ = rate;
    }
    initialised_ = true;
    AveLogLevel(kAveLogInfo, "[INFO] virtual Stereo all round -- Init sucess! samplerate:%d\n", rate_);
    return 0;
}

int VirtualStereo::Build(int rate)
{
    // Doubling N with the rate keeps bins at most 62.5 Hz wide up to 32000 Hz; 48000 Hz gives
    // about 47 Hz. N must not exceed kMaxBlock, which sizes the leftover and work arrays.
    const int n = rate <= 8000 ? 128 : rate <= 16000 ? 256 : rate <= 32000 ? 512 : 1024;
    n_ = 0;
    filterA_.reset();
    filterB_.reset();
    if (FFT_Init(fft_, n, 1) != 0) return -1;
    spectrum_ = Floats(2 * n);
    product0_ = Floats(2 * n);
    product1_ = Floats(2 * n);
    timeBuf_ = Floats(2 * n);
    if (!spectrum_ || !product0_ || !product1_ || !timeBuf_) return -1;

    // Shares of the first filter per bin, 0..N/2 (the last one is Nyquist).
    float* share = product0_.get();
    {
        GaussianState& g = Gaussian();
        std::lock_guard<std::mutex> lock(g.lock);
        for (int k = 0; k <= n / 2; ++k) {
            // The arctangent squeezes a normal variate into a share between 0 and 1: 0 gives 0.5,
            // 5 gives about 0.94. The wide deviation of 5 pushes many bins strongly to one side.
            share[k] = static_cast<float>(std::atan(NextGaussian(g, 5.0)) / kPi + 0.5);
        }
    }
    // At 48000 Hz with n = 1024, lo is 3 and hi is 341, so bins 3 to 341 keep their random share
    // and the others are split evenly.
    const int lo = n * 150 / rate;
    const int hi = static_cast<int>(static_cast<int64_t>(n) * 16000 / rate);
    for (int k = 0; k < n / 2; ++k) {
        if (k < lo || k > hi) share[k] = 0.5f;
    }
    if (hi < n / 2) share[n / 2] = 0.5f;

    // Complementary real spectra, back to N-tap filters a (spectrum_) and b (product1_).
    float* a = spectrum_.get();
    float* b = product1_.get();
    a[0] = share[0];
    a[1] = share[n / 2];
    for (int k = 1; k < n / 2; ++k) {
        a[2 * k] = share[k];
        a[2 * k + 1] = 0.0f;
    }
    // Slots 0 and 1 hold the real DC and Nyquist values, so both are complemented; later odd slots
    // are imaginary parts and stay 0. This must run before the inverse transform overwrites a in
    // place.
    for (int i = 0; i < n; ++i) b[i] = (i & 1) && i > 1 ? 0.0f : 1.0f - a[i];
    if (FFT_Inverse(a, a, n, fft_) != 0 || FFT_Inverse(b, b, n, fft_) != 0) return -1;

    filterA_ = Floats(2 * n);
    filterB_ = Floats(2 * n);
    if (!filterA_ || !filterB_) {
        filterA_.reset();
        filterB_.reset();
        return -1;
    }
    std::memcpy(filterA_.get(), a, sizeof(float) * static_cast<size_t>(n));
    std::memcpy(filterB_.get(), b, sizeof(float) * static_cast<size_t>(n));
    // The workspace is switched from n to 2n points only after both inverse transforms, and stays
    // at 2n for FilterBlock.
    if (FFT_Init(fft_, 2 * n, 1) != 0 || FFT_Forward(filterA_.get(), filterA_.get(), 2 * n, fft_) != 0 ||
        FFT_Forward(filterB_.get(), filterB_.get(), 2 * n, fft_) != 0) {
        filterA_.reset();
        filterB_.reset();
        return -1;
    }
    // Doubled and conjugated, so the block product X * conj(F) filters with gain c (or 1 - c).
    for (float* f : {filterA_.get(), filterB_.get()}) {
        f[0] *= 2.0f;
        f[1] *= 2.0f;
        for (int k = 1; k < n; ++k) {
            f[2 * k] *= 2.0f;
            f[2 * k + 1] *= -2.0f;
        }
    }
    std::memset(timeBuf_.get(), 0, sizeof(float) * 2 * static_cast<size_t>(n));
    n_ = n;
    return 0;
}

void VirtualStereo::PassThrough(const int16_t* in, int32_t totalSamples, int16_t* out, int32_t& outSamples)
{
    if (in != nullptr && out != nullptr && totalSamples > 0 && in != out) {
        std::memmove(out, in, sizeof(int16_t) * static_cast<size_t>(totalSamples));
    }
    // The caller's channel count is left alone here, so the count still describes the input's own
    // layout.
    outSamples = totalSamples;
}

void VirtualStereo::FilterBlock(int16_t* stereo)
{
    const int n = n_;
    float* t = timeBuf_.get();
    float* x = spectrum_.get();
    std::memmove(t, t + n, sizeof(float) * static_cast<size_t>(n));
    FFT_Forward(t, x, 2 * n, fft_);
    const float* fa = filterA_.get();
    const float* fb = filterB_.get();
    float* y0 = product0_.get();
    float* y1 = product1_.get();
    // DC and Nyquist are purely real and share the first two slots, so they are multiplied
    // separately from the complex bins.
    y0[0] = x[0] * fa[0];
    y0[1] = x[1] * fa[1];
    y1[0] = x[0] * fb[0];
    y1[1] = x[1] * fb[1];
    for (int k = 1; k < n; ++k) {
        const float xr = x[2 * k], xi = x[2 * k + 1];
        y0[2 * k] = xr * fa[2 * k] + xi * fa[2 * k + 1];
        y0[2 * k + 1] = xi * fa[2 * k] - xr * fa[2 * k + 1];
        y1[2 * k] = xr * fb[2 * k] + xi * fb[2 * k + 1];
        y1[2 * k + 1] = xi * fb[2 * k] - xr * fb[2 * k + 1];
    }
    FFT_Inverse(y0, y0, 2 * n, fft_);
    FFT_Inverse(y1, y1, 2 * n, fft_);
    for (int i = 0; i < n; ++i) {
        // A channel can exceed 16 bits on loud input: a share of 0.9 at full scale gives about
        // 41700, which is clamped to 32767.
        stereo[2 * i] = Saturate(y0[n + i] * 1.414f);
        stereo[2 * i + 1] = Saturate(y1[n + i] * 1.414f);
    }
}

int VirtualStereo::Process(const int16_t* in, int32_t totalSamples, int16_t* out, int32_t& outSamples,
                           int32_t& channels)
{
    latency_ = 0;
    // Passing through leaves the leftover and the queue untouched, so audio held from before is
    // played when the effect is enabled again.
    if (!enabled_) {
        PassThrough(in, totalSamples, out, outSamples);
        return -1;
    }
    // rate_ is 0 until a Build succeeds, and Init refuses 0, so the input then passes through.
    if (!initialised_ && Init(rate_) != 0) {
        PassThrough(in, totalSamples, out, outSamples);
        return -1;
    }
    const int c = channels;
    if (in == nullptr || out == nullptr || totalSamples < 0 || c < 1 || c > 2 || totalSamples % c != 0 ||
        totalSamples / c > kMaxFrames) {
        if (!refusalLogged_) {
            refusalLogged_ = true;
            AveLogLevel(kAveLogError,
                        "[ERROR] virtual Stereo all round -- frame refused: %d samples, %d channels\n",
                        totalSamples, c);
        }
        PassThrough(in, totalSamples, out, outSamples);
        return -1;
    }
    latency_ = rate_ == 8000 ? 130 : 20;
    const int n = n_;
    const int frames = totalSamples / c;

    // Mono: the leftover, then this call's frames.
    std::memcpy(mono_, leftover_, sizeof(int16_t) * static_cast<size_t>(leftoverCount_));
    int16_t* dst = mono_ + leftoverCount_;
    // Halving each side before adding keeps the sum within 16 bits, at the cost of the lowest bit
    // of each.
    if (c == 2) {
        for (int i = 0; i < frames; ++i)
            dst[i] = static_cast<int16_t>((in[2 * i] >> 1) + (in[2 * i + 1] >> 1));
    } else {
        std::memcpy(dst, in, sizeof(int16_t) * static_cast<size_t>(frames));
    }
    // With n = 1024 and 960-frame calls, the first m is 960 and yields no block; the next is 1920,
    // yielding one block and leaving 896 frames.
    const int m = leftoverCount_ + frames;
    const int blocks = m / n;
    float* t = timeBuf_.get();
    for (int b = 0; b < blocks; ++b) {
        const int16_t* src = mono_ + b * n;
        for (int i = 0; i < n; ++i) t[n + i] = static_cast<float>(src[i]);
        FilterBlock(blocks_ + 2 * n * b);
    }
    leftoverCount_ = m - n * blocks;
    std::memcpy(leftover_, mono_ + n * blocks, sizeof(int16_t) * static_cast<size_t>(leftoverCount_));

    // Output queue. The first call after Init puts one block of silence ahead of the filtered
    // audio (a shortfall then is logged); from then on the queue always covers the next frame,
    // so nothing is dropped and no gap opens, whatever the frame sizes.
    const int needed = 2 * frames;
    const int produced = 2 * n * blocks;
    // Once primed, the queue holds 2 * (n - leftoverCount_) samples after each call, so it plus
    // the new blocks exceeds any accepted request by at least one stereo frame.
    if (!primed_ || produced + fifoCount_ < needed) {
        if (produced + fifoCount_ < needed) {
            AveLogLevel(
                kAveLogInfo,
                "[INFO] virtual Stereo all round-- No enough output data! fill frame len! expect len:%d, "
                "resLen:%d, outLen:%d\n",
                needed, fifoCount_, produced);
        }
        // At most one frame is queued here (needed <= 1920), so the block fits.
        std::memset(outFifo_ + fifoCount_, 0, sizeof(int16_t) * 2 * static_cast<size_t>(n));
        fifoCount_ += 2 * n;
        primed_ = true;
    }
    // Older audio goes out first. In the 960-frame example the first call leaves 128 samples
    // queued; the second sends those plus 1792 from blocks_ and queues the remaining 256.
    if (needed < fifoCount_) {
        std::memcpy(out, outFifo_, sizeof(int16_t) * static_cast<size_t>(needed));
        fifoCount_ -= needed;
        std::memmove(outFifo_, outFifo_ + needed, sizeof(int16_t) * static_cast<size_t>(fifoCount_));
        std::memcpy(outFifo_ + fifoCount_, blocks_, sizeof(int16_t) * static_cast<size_t>(produced));
        fifoCount_ += produced;
    } else {
        std::memcpy(out, outFifo_, sizeof(int16_t) * static_cast<size_t>(fifoCount_));
        const int fromBlocks = needed - fifoCount_;
        std::memcpy(out + fifoCount_, blocks_, sizeof(int16_t) * static_cast<size_t>(fromBlocks));
        fifoCount_ = produced - fromBlocks;
        std::memcpy(outFifo_, blocks_ + fromBlocks, sizeof(int16_t) * static_cast<size_t>(fifoCount_));
    }
    // Mono counts double (960 becomes 1920) and stereo counts stay the same.
    outSamples = totalSamples << (2 - c);
    channels = 2;
    return 0;
}
