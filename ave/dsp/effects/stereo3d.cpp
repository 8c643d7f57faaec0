// Stereo 3D panner: angle control, block filtering at 44100 Hz and the output queues.
#include "ave/dsp/effects/stereo3d.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <cstring>
#include <new>

#include "ave/dsp/effects/ear_filters.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/pcm/fft.h"

namespace {

// Turns mono or stereo frames into a two-ear signal by filtering 128-sample blocks in the
// frequency domain. Process brings the input to 44100 Hz, mixes it to mono and cuts it into
// blocks; samples that do not fill a block wait in leftover. FilterBlock picks the angle, runs
// Convolve for each ear and fades when the angle moves. Deliver44k then matches whole blocks to
// the frame length through outFifo, and a second small queue does the same after conversion back
// to the caller's rate. The setters only leave requests or gains behind, and Create must come
// before Init, which prepares the FFT and queues only when the buffers exist.
constexpr int kInternalRate = 44100;
constexpr int kBlock = Stereo3D::kBlock;
constexpr int kFft = 2 * kBlock;
constexpr int kMax44k = Stereo3D::kMax44kFrames;
// Frames of silence ahead of the output at the caller's rate when resampling: the two
// conversions each round their running position, so frames back can trail frames in by up to
// rate / 44100 + 2; this keeps the queue from ever running short.
constexpr int kRateCushion = 8;
constexpr int kRateQueueFrames = 32;

// The limits are tested before the cast because converting an out-of-range float to int16_t is
// undefined. In range, the fraction is cut toward zero: -1.7 becomes -1.
int16_t Saturate(float v)
{
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return static_cast<int16_t>(v);
}

}  // namespace

struct Stereo3D::Buffers {
    float binGains[kBlock];
    float savedGains[kBlock];
    int16_t leftover[kBlock];
    // Mono samples at 44100 Hz still short of a block, so 0 to 127 between calls.
    int32_t leftoverCount;
    // 44100 Hz stereo queue: at most one padding block beyond what the frames take.
    int16_t outFifo[2 * kMax44k + 2 * kBlock];
    // Counted in int16_t values, two per stereo frame, unlike rateQueueFrames, which counts
    // frames.
    int32_t fifoCount;
    // The previous block in the first half and the current one in the second, as overlap-save
    // needs.
    alignas(16) float timeBuf[kFft];
    alignas(16) float spectrum[kFft];
    alignas(16) float left[kFft];
    alignas(16) float right[kFft];
    alignas(16) float oldLeft[kFft];
    alignas(16) float oldRight[kFft];
    int16_t mono[kBlock + kMax44k];
    int16_t blockOut[2 * (kBlock + kMax44k)];
    int16_t resampled[2 * kMax44k];  // this call's frames at 44100 Hz
    int16_t stereo44k[2 * kMax44k];  // this call's output at 44100 Hz
    int16_t back[2 * (Stereo3D::kMaxFrames + kRateQueueFrames)];
    int16_t rateQueue[2 * kRateQueueFrames];
    int32_t rateQueueFrames;
};

Stereo3D::Stereo3D() = default;

Stereo3D::~Stereo3D()
{
    FFT_Free(&fft_);
}

// buf_ is set last, once the FFT object exists, so a non-null buf_ implies a non-null fft_.
// Process tests buf_ alone and relies on this. A second call after success does nothing.
int Stereo3D::Create()
{
    if (buf_ && fft_ != nullptr) return 0;
    std::unique_ptr<Buffers> buf(new (std::nothrow) Buffers());
    if (!buf) return -1;
    if (fft_ == nullptr && (FFT_Create(&fft_) != 0 || fft_ == nullptr)) return -1;
    // Value-initialisation left the gains at zero, which would silence bins 1 to 127 as soon as
    // gains are switched on.
    std::fill(std::begin(buf->binGains), std::end(buf->binGains), 1.0f);
    std::fill(std::begin(buf->savedGains), std::end(buf->savedGains), 1.0f);
    buf_ = std::move(buf);
    return 0;
}

int Stereo3D::Init(int rate)
{
    // Cleared first, so that an early return for a bad rate or a failed FFT_Init leaves Process
    // passing frames through. Angles and gains survive Init; the queues and both resampler states
    // do not.
    initialised_ = false;
    stepCounter_ = 0;
    latency_ = 0;
    refusalLogged_ = false;
    primed_ = false;
    blocksPerStep_ = kBlocksPerStep;
    if (rate < 2000 || rate > 192000) return -1;
    resample_ = rate != kInternalRate;
    if (resample_) AveLogLevel(kAveLogInfo, "[INFO] Stereo 3D -- Init set Resample [%d] to 44.1k\n", rate);
    rate_ = rate;
    if (buf_) {
        if (FFT_Init(fft_, kFft, 1) != 0) return -1;
        Buffers& b = *buf_;
        b.leftoverCount = 0;
        b.fifoCount = 0;
        std::memset(b.leftover, 0, sizeof(b.leftover));
        std::memset(b.outFifo, 0, sizeof(b.outFifo));
        std::memset(b.timeBuf, 0, sizeof(b.timeBuf));
        std::memset(b.rateQueue, 0, sizeof(b.rateQueue));
        b.rateQueueFrames = resample_ ? kRateCushion : 0;
        PcmResampler::Reset(&toInternal_);
        PcmResampler::Reset(&toCaller_);
    }
    initialised_ = true;
    AveLogLevel(kAveLogInfo, "[INFO] stereo 3D --  Init Doned!\n");
    return 0;
}

int Stereo3D::SetAngles(int angleFrom, int angleTo, bool gainsOn)
{
    // Both angles are checked before either is stored, so a refused call leaves the earlier
    // request whole.
    if (angleFrom < 0 || angleFrom > 180 || angleTo < 0 || angleTo > 180) return -1;
    angleFrom_ = angleFrom;
    angleTo_ = angleTo;
    gainsOnRequested_ = gainsOn;
    changed_ = true;
    return 0;
}

int Stereo3D::SetBinGains(const float* gains)
{
    if (!buf_) return -1;
    // The values are copied, and the next filtered block reads them directly, without waiting for
    // ApplyChanges as the angles do.
    for (int k = 0; k < kBlock; ++k) buf_->binGains[k] = gains != nullptr ? gains[k] : 1.0f;
    return 0;
}

void Stereo3D::ApplyChanges()
{
    gainsOn_ = gainsOnRequested_;
    activeFrom_ = angleFrom_;
    activeTo_ = angleTo_;
    changed_ = false;
    // Restarting the count makes the next block number 1, which is how FilterBlock recognises the
    // start of a sweep.
    stepCounter_ = 0;
    step_ = angleFrom_ < angleTo_ ? 5 : -5;
}

// Moves one step and turns round at the ends. Between 25 and 155 the angle moves in fives; beyond
// that it jumps. For a sweep from 0 to 180 it goes 0, 25, 30 and so on to 155, then 180, back to
// 155, down to 25, and then 0.
void Stereo3D::NextAngle()
{
    const int a = activeFrom_, b = activeTo_;
    currentAngle_ += step_;
    bool endTest = true;
    if (step_ > 0 && currentAngle_ < 25) {
        currentAngle_ = 25;
    } else if (step_ > 0 && currentAngle_ > 155) {
        currentAngle_ = b;
        step_ = -step_;
        // The angle now equals an end and the step has already been reversed; the test at the
        // bottom would reverse it again.
        endTest = false;
    } else if (step_ < 0 && currentAngle_ < 25) {
        currentAngle_ = a;
        step_ = -step_;
        endTest = false;
    } else if (step_ < 0 && currentAngle_ >= 156) {
        currentAngle_ = 155;
    }
    if (endTest && (currentAngle_ == a || currentAngle_ == b)) step_ = -step_;
}

// Multiplies the block's spectrum by the conjugate of the ear filter: x = 1+2i and h = 3+4i give
// re = 3+8 = 11 and im = 6-4 = 2. The shared spectrum is left untouched, because FilterBlock may
// convolve it a second time for the old angle.
void Stereo3D::Convolve(int angle, const float* gains, float* left, float* right)
{
    const float* x = buf_->spectrum;
    for (int ch = 0; ch < 2; ++ch) {
        const float* h = EarFilter(angle, ch);
        float* y = ch == 0 ? left : right;
        // The first two slots are separate real values, not a complex pair, and take no gain;
        // pairs start at slot 2, hence the unused entry 0 of the gains.
        y[0] = x[0] * h[0];
        y[1] = x[1] * h[1];
        for (int k = 1; k < kBlock; ++k) {
            const float xr = x[2 * k], xi = x[2 * k + 1];
            float re = xr * h[2 * k] + xi * h[2 * k + 1];
            float im = xi * h[2 * k] - xr * h[2 * k + 1];
            if (gains != nullptr) {
                re *= gains[k];
                im *= gains[k];
            }
            y[2 * k] = re;
            y[2 * k + 1] = im;
        }
        FFT_Inverse(y, y, kFft, fft_);
    }
}

void Stereo3D::FilterBlock(const int16_t* mono, int16_t* stereo)
{
    Buffers& b = *buf_;
    // Stays at -1 while the angle holds; otherwise it is the angle to fade out from.
    int oldAngle = -1;
    if (activeFrom_ == activeTo_) {
        if (currentAngle_ != activeFrom_) oldAngle = currentAngle_;
        currentAngle_ = activeFrom_;
    } else {
        // Wraps to 2 rather than to 1, since 1 would send a long sweep back to its starting angle.
        stepCounter_ = stepCounter_ >= INT_MAX - 1 ? 2 : stepCounter_ + 1;
        if (stepCounter_ == 1 && currentAngle_ != activeFrom_) {
            // Starting a sweep away from the current angle fades like any other move.
            oldAngle = currentAngle_;
            currentAngle_ = activeFrom_;
        }
        // With 96 blocks of 128 samples at 44100 Hz, a step comes about every 0.28 seconds.
        if (stepCounter_ % blocksPerStep_ == 0) {
            if (oldAngle < 0) oldAngle = currentAngle_;
            NextAngle();
        }
    }

    std::memmove(b.timeBuf, b.timeBuf + kBlock, sizeof(float) * kBlock);
    for (int i = 0; i < kBlock; ++i) b.timeBuf[kBlock + i] = static_cast<float>(mono[i]);
    FFT_Forward(b.timeBuf, b.spectrum, kFft, fft_);
    Convolve(currentAngle_, gainsOn_ ? b.binGains : nullptr, b.left, b.right);
    if (oldAngle >= 0) {
        // The same input is filtered again with the old angle and the gains saved for it, so the
        // two results differ only by filter and can be cross-faded.
        Convolve(oldAngle, gainsOn_ ? b.savedGains : nullptr, b.oldLeft, b.oldRight);
        const float* in = EarFadeIn();
        const float* out = EarFadeOut();
        for (int i = 0; i < kBlock; ++i) {
            b.left[kBlock + i] = b.left[kBlock + i] * in[i] + b.oldLeft[kBlock + i] * out[i];
            b.right[kBlock + i] = b.right[kBlock + i] * in[i] + b.oldRight[kBlock + i] * out[i];
        }
        // Saved only after the fade above has used the previous gains.
        if (activeFrom_ == activeTo_ && gainsOn_) std::memcpy(b.savedGains, b.binGains, sizeof(b.savedGains));
    }
    // The first half of the inverse transform is the part overlap-save discards.
    for (int i = 0; i < kBlock; ++i) {
        stereo[2 * i] = Saturate(b.left[kBlock + i]);
        stereo[2 * i + 1] = Saturate(b.right[kBlock + i]);
    }
}

// Counts are int16_t values, not frames. After each call the queued frames plus leftoverCount make
// 128, so the queue cannot run short. With 480-frame calls, the first makes 3 blocks (384 frames)
// behind 128 of silence, leaving 32 queued and 96 left over; the second makes 4 blocks and leaves
// 64 and 64.
int Stereo3D::Deliver44k(int needed, int produced, int16_t* dst)
{
    Buffers& b = *buf_;
    if (!primed_ || b.fifoCount + produced < needed) {
        // One block of silence ahead of the output, at the first frame after Init: the queue
        // then always covers the next frame, whatever the frame sizes.
        std::memset(b.outFifo + b.fifoCount, 0, sizeof(int16_t) * 2 * kBlock);
        b.fifoCount += 2 * kBlock;
        if (b.fifoCount - 2 * kBlock + produced < needed) {
            AveLogLevel(kAveLogInfo,
                        "[INFO] Stereo3D: No enough output data! fill FRAMELEN! frameLen:%d, resLen:%d, "
                        "outLen:%d\n",
                        needed, b.fifoCount, produced);
        }
        primed_ = true;
    }
    if (needed < b.fifoCount) {
        std::memcpy(dst, b.outFifo, sizeof(int16_t) * static_cast<size_t>(needed));
        b.fifoCount -= needed;
        std::memmove(b.outFifo, b.outFifo + needed, sizeof(int16_t) * static_cast<size_t>(b.fifoCount));
        std::memcpy(b.outFifo + b.fifoCount, b.blockOut, sizeof(int16_t) * static_cast<size_t>(produced));
        b.fifoCount += produced;
    } else {
        // The queue is older, so it goes out first; the unused tail of the new blocks becomes the
        // whole queue.
        std::memcpy(dst, b.outFifo, sizeof(int16_t) * static_cast<size_t>(b.fifoCount));
        const int fromBlocks = needed - b.fifoCount;
        std::memcpy(dst + b.fifoCount, b.blockOut, sizeof(int16_t) * static_cast<size_t>(fromBlocks));
        b.fifoCount = produced - fromBlocks;
        std::memcpy(b.outFifo, b.blockOut + fromBlocks, sizeof(int16_t) * static_cast<size_t>(b.fifoCount));
    }
    return 0;
}

// Also reached from Refuse with null pointers or a negative count, so copying is conditional,
// while the count is reported back as given.
void Stereo3D::PassThrough(const int16_t* in, int32_t totalSamples, int16_t* out, int32_t& outSamples)
{
    if (in != nullptr && out != nullptr && totalSamples > 0 && in != out) {
        std::memmove(out, in, sizeof(int16_t) * static_cast<size_t>(totalSamples));
    }
    outSamples = totalSamples;
}

bool Stereo3D::Refuse(const int16_t* in, int32_t totalSamples, int16_t* out, int32_t& outSamples,
                      int channels)
{
    // The channel range is tested before the modulo and division, so a count of 0 never divides.
    bool bad = in == nullptr || out == nullptr || totalSamples < 0 || channels < 1 || channels > 2 ||
               totalSamples % channels != 0 || totalSamples / channels > kMaxFrames;
    if (!bad && resample_) {
        // Keeps the converted frame within resampled, mono and blockOut. At 8000 Hz, 960 frames
        // become about 5292 and fit; at 2000 Hz the limit is reached near 243 frames.
        bad =
            PcmResampler::OutputFrames(&toInternal_, totalSamples / channels, rate_, kInternalRate) > kMax44k;
    }
    if (!bad) return false;
    if (!refusalLogged_) {
        refusalLogged_ = true;
        AveLogLevel(kAveLogError, "[ERROR] Stereo 3D -- frame refused: %d samples, %d channels, rate %d\n",
                    totalSamples, channels, rate_);
    }
    PassThrough(in, totalSamples, out, outSamples);
    return true;
}

int Stereo3D::Process(const int16_t* in, int32_t totalSamples, int16_t* out, int32_t& outSamples,
                      int32_t& channels)
{
    if (changed_) ApplyChanges();
    latency_ = 0;
    if (!enabled_ || !initialised_ || !active_ || !buf_) {
        PassThrough(in, totalSamples, out, outSamples);
        return 0;
    }
    const int c = channels;
    if (Refuse(in, totalSamples, out, outSamples, c)) return -1;
    latency_ = 4;
    Buffers& b = *buf_;
    const int frames = totalSamples / c;

    // This call's frames at 44100 Hz.
    const int16_t* src = in;
    int frames44k = frames;
    if (resample_) {
        int bytes = static_cast<int>(sizeof(b.resampled));
        if (PcmResampler::Process(&toInternal_, in, totalSamples * 2, rate_, c, b.resampled, &bytes,
                                  kInternalRate, c) != 0) {
            // A failed conversion counts as no frames; the output then comes from the queue,
            // padded with silence.
            bytes = 0;
        }
        src = b.resampled;
        frames44k = bytes / 2 / c;
    }

    // Mono, in blocks of 128.
    std::memcpy(b.mono, b.leftover, sizeof(int16_t) * static_cast<size_t>(b.leftoverCount));
    int16_t* dst = b.mono + b.leftoverCount;
    if (c == 2) {
        for (int i = 0; i < frames44k; ++i) {
            // Halving before adding keeps the sum within 16 bits: twice 32767 gives 32766. The low
            // bits are lost, so 3 and 5 give 3.
            dst[i] = static_cast<int16_t>((src[2 * i] >> 1) + (src[2 * i + 1] >> 1));
        }
    } else {
        std::memcpy(dst, src, sizeof(int16_t) * static_cast<size_t>(frames44k));
    }
    const int m = b.leftoverCount + frames44k;
    const int blocks = m / kBlock;
    for (int k = 0; k < blocks; ++k) FilterBlock(b.mono + kBlock * k, b.blockOut + 2 * kBlock * k);
    b.leftoverCount = m - kBlock * blocks;
    std::memcpy(b.leftover, b.mono + kBlock * blocks, sizeof(int16_t) * static_cast<size_t>(b.leftoverCount));

    if (!resample_) {
        // The input has been copied into mono by now, so writing out is fine even when it is the
        // same buffer as in.
        Deliver44k(2 * frames44k, 2 * kBlock * blocks, out);
    } else {
        Deliver44k(2 * frames44k, 2 * kBlock * blocks, b.stereo44k);
        int bytes = static_cast<int>(sizeof(b.back));
        if (PcmResampler::Process(&toCaller_, b.stereo44k, frames44k * 4, kInternalRate, 2, b.back, &bytes,
                                  rate_, 2) != 0) {
            bytes = 0;
        }
        // Back at the caller's rate: the queued frames first, then the new ones; what is left
        // waits for the next call.
        const int got = bytes / 4;
        int queued = b.rateQueueFrames;
        if (queued + got < frames) {
            // Not expected with the cushion; the shortfall is filled with silence.
            AveLogLevel(kAveLogInfo,
                        "[INFO] Stereo3D: No enough output data! fill FRAMELEN! frameLen:%d, resLen:%d, "
                        "outLen:%d\n",
                        2 * frames, 2 * queued, 2 * got);
        }
        // A frame may be shorter than the queue: with 8 queued and 5 wanted, 3 stay and move to
        // the front before new frames are appended.
        const int fromQueue = std::min(queued, frames);
        std::memcpy(out, b.rateQueue, sizeof(int16_t) * 2 * static_cast<size_t>(fromQueue));
        queued -= fromQueue;
        std::memmove(b.rateQueue, b.rateQueue + 2 * fromQueue,
                     sizeof(int16_t) * 2 * static_cast<size_t>(queued));
        const int fromBack = std::min(got, frames - fromQueue);
        std::memcpy(out + 2 * fromQueue, b.back, sizeof(int16_t) * 2 * static_cast<size_t>(fromBack));
        const int filled = fromQueue + fromBack;
        if (filled < frames) {
            std::memset(out + 2 * filled, 0, sizeof(int16_t) * 2 * static_cast<size_t>(frames - filled));
        }
        int rest = got - fromBack;
        if (queued + rest > kRateQueueFrames) rest = kRateQueueFrames - queued;  // never reached
        std::memcpy(b.rateQueue + 2 * queued, b.back + 2 * fromBack,
                    sizeof(int16_t) * 2 * static_cast<size_t>(rest));
        b.rateQueueFrames = queued + rest;
    }
    // Mono doubles, 480 samples becoming 960; stereo shifts by 0 and keeps its count.
    outSamples = totalSamples << (2 - c);
    channels = 2;
    return 0;
}
