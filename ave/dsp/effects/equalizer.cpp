// Graphic equaliser: filter design by the folded-cepstrum minimum-phase method over the complex
// transform, filtering through partitioned convolvers with a 128-sample block queue per channel.
#include "ave/dsp/effects/equalizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ave/dsp/effects/aligned_alloc.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/pcm/fft.h"
#include "ave/framework/pcm/pcm_helpers.h"

namespace {

// In dB: gains this close to 0 count as flat, and changes this small do not start a new design.
constexpr float kGainEpsilon = 1e-6f;
// The design floors every magnitude at 1e-5 (-100 dB); gains beyond +-100 dB cannot be realised
// (from about +770 dB the magnitude no longer fits a float and the filter turns non-finite).
constexpr float kMaxGainDb = 100.0f;

// 20-band centres (10 bands take every other one, from the first) and 30-band centres, Hz.
constexpr float kCentres20[Equalizer::kMaxBands] = {
    31,   44,   63,    88,    125,   180, 250, 355, 500, 710, 1000, 1400, 2000, 2800, 4000,
    5600, 8000, 11300, 16000, 22000, 0,   0,   0,   0,   0,   0,    0,    0,    0,    0};
constexpr float kCentres30[Equalizer::kMaxBands] = {
    31,   40,   50,   63,   80,   100,  125,  160,  200,  250,  315,   400,   500,   630,   800,
    1000, 1250, 1600, 2000, 2500, 3200, 4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000, 25000};

bool ValidBandCount(int count)
{
    return count == 10 || count == 20 || count == 30;
}

int16_t SaturateTruncate(float v)
{
    // The range tests come first because converting an out-of-range float to int16_t is undefined.
    // NaN fails both comparisons and needs its own test.
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    if (std::isnan(v)) return 0;
    return static_cast<int16_t>(v);
}

}  // namespace

Equalizer::Equalizer()
{
    for (Limiter& limiter : limiters_) Limiter_InitRecord(&limiter);
    Create();
}

Equalizer::~Equalizer()
{
    Release();
}

int Equalizer::Create()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Each stage reports its own code: 255 for the sample queues, 254 for the taps, 253 for the
    // convolver memory, 252 for a channel convolver and 251 for the staging one.
    int code = 0;
    pendingInput_ = static_cast<float*>(AlignedAlloc16(sizeof(float) * kMaxChannels * kBlock));
    outputReserve_ = static_cast<float*>(AlignedAlloc16(sizeof(float) * kMaxChannels * kMaxFrame));
    if (pendingInput_ == nullptr || outputReserve_ == nullptr) {
        code = 255;
    } else if ((filter_ = static_cast<float*>(AlignedAlloc16(sizeof(float) * kMaxTaps))) == nullptr) {
        code = 254;
    } else {
        std::memset(pendingInput_, 0, sizeof(float) * kMaxChannels * kBlock);
        std::memset(outputReserve_, 0, sizeof(float) * kMaxChannels * kMaxFrame);
        // A unit impulse, so a failed first design still filters soundly.
        std::memset(filter_, 0, sizeof(float) * kMaxTaps);
        filter_[0] = 1.0f;
        convolvers_ = static_cast<FftConvolver*>(AlignedAlloc16(sizeof(FftConvolver) * kMaxChannels));
        staging_ = static_cast<FftConvolver*>(AlignedAlloc16(sizeof(FftConvolver)));
        // AlignedAlloc16 returns raw memory and no constructor runs. Release destroys each slot
        // even if Create stopped before setting it up, so the slots must hold zeros rather than
        // leftover heap contents.
        if (convolvers_ != nullptr) std::memset(convolvers_, 0, sizeof(FftConvolver) * kMaxChannels);
        if (staging_ != nullptr) std::memset(staging_, 0, sizeof(FftConvolver));
        if (convolvers_ == nullptr || staging_ == nullptr) {
            code = 253;
        } else if (FftConvolver_Create(&convolvers_[0], nullptr, 0, kBlock, 1) != 0 ||
                   FftConvolver_Create(&convolvers_[1], nullptr, 0, kBlock, 1) != 0) {
            code = 252;
        } else if (FftConvolver_Create(staging_, nullptr, 0, kBlock, 1) != 0) {
            code = 251;
        }
    }
    if (code != 0) {
        AveLogLevel(kAveLogError, "[ERROR] EQ -- Create Fail! ret:%d\n", code);
        created_ = false;
        return code;
    }
    created_ = true;
    return 0;
}

void Equalizer::Release()
{
    // Pointers are reset as they are freed, so a second call finds nothing to release and Process,
    // seeing no convolvers, falls back to copying.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (convolvers_ != nullptr) {
        for (int j = 0; j < kMaxChannels; ++j) FftConvolver_Destroy(&convolvers_[j]);
        AlignedFree16(convolvers_);
        convolvers_ = nullptr;
    }
    if (staging_ != nullptr) {
        FftConvolver_Destroy(staging_);
        AlignedFree16(staging_);
        staging_ = nullptr;
    }
    AlignedFree16(pendingInput_);
    pendingInput_ = nullptr;
    AlignedFree16(outputReserve_);
    outputReserve_ = nullptr;
    AlignedFree16(filter_);
    filter_ = nullptr;
    created_ = false;
    initialised_ = false;
    filterPending_.store(false);
}

int Equalizer::BandCount() const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return bandCount_;
}

float Equalizer::BandGain(int index) const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return index >= 0 && index < kMaxBands ? gains_[index] : 0.0f;
}

void Equalizer::CopyFilter(float* taps) const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The destination must have room for taps_ floats, which Init sets to 1024 or 2048.
    if (filter_ != nullptr && taps != nullptr) std::memcpy(taps, filter_, sizeof(float) * taps_);
}

BandList Equalizer::BuildBandList() const
{
    BandList list;
    list.reserve(kMaxBands);
    for (int i = 0; i < bandCount_; ++i) {
        double centre;
        if (bandCount_ == 20) {
            centre = kCentres20[i];
        } else if (bandCount_ == 10) {
            // Index 2 * i picks 31, 63, 125 and so on up to entry 18, 16000 Hz.
            centre = kCentres20[2 * i];
        } else {
            centre = kCentres30[i];
        }
        // The tables ascend over the bands in use, which gives BandCurve the order it requires.
        list.emplace_back(centre, static_cast<double>(gains_[i]));
    }
    return list;
}

// Minimum-phase FIR from the band curve. The complex pair computes forward
// X[k] = (1/M) sum x[j] e^(+2 pi i jk/M) and the unscaled inverse with e^(-...); the conjugate
// in the exponential step and the index reversal at the end belong to that sign convention.
int Equalizer::DesignFilter()
{
    const int taps = taps_;
    // Twice the filter length, so that the cepstrum has a causal and an anti-causal half. 2048
    // taps give 4096 complex points, stored as 8192 floats with real and imaginary parts
    // alternating.
    const int points = 2 * taps;  // complex points M
    const int floats = 2 * points;

    FftWorkspace* fft = nullptr;
    // Each early return comes before filter_ is written, so a failed design leaves the previous
    // taps in place.
    if (FFT_Create(&fft) != 0 || fft == nullptr) return -1;
    if (FFT_InitLarge(fft, floats) != 0) {
        AveLogLevel(kAveLogError, "[ERROR] EQ -- FFT complex Init ERROR!!\n");
        FFT_Free(&fft);
        return -1;
    }
    auto* a = static_cast<float*>(AlignedAlloc16(sizeof(float) * floats));
    auto* b = static_cast<float*>(AlignedAlloc16(sizeof(float) * floats));
    if (a == nullptr || b == nullptr) {
        AlignedFree16(a);
        AlignedFree16(b);
        FFT_Free(&fft);
        return -1;
    }

    // Magnitude on the design grid, mirrored, as a real log spectrum.
    BandCurve curve(bands_);
    std::memset(a, 0, sizeof(float) * floats);
    for (int j = 0; j < taps; ++j) {
        // The grid runs from 0 to just below Nyquist, in steps of about 10.8 Hz for 44100 Hz and
        // 2048 taps. Ascending order also lets BandCurve move forward through its segments.
        const double f = static_cast<double>(rate_) * j / (2.0 * taps);
        const float mag = static_cast<float>(std::pow(10.0, curve.At(f) / 20.0));
        a[2 * j] = mag;
        // The two halves meet without a gap: with 4096 points, bin 0 pairs with 4095 and bin 2047
        // with 2048.
        a[2 * (points - 1 - j)] = mag;
    }
    for (int k = 0; k < points; ++k) {
        const float mag = a[2 * k];
        // The constant is ln(1e-5). The floor keeps the logarithm finite for very small
        // magnitudes.
        a[2 * k] = mag < 1e-5f ? -11.5129251f : std::log(mag);
        a[2 * k + 1] = 0.0f;
    }

    // Cepstrum, folded onto the causal half.
    FFT_Inverse(a, b, floats, fft);
    // Adds the conjugate of each anti-causal term to its causal partner and clears the former. As
    // the log spectrum is real, the two are equal and the causal term doubles. A cepstrum that is
    // zero at negative times is what makes the resulting filter minimum phase.
    for (int m = 1; m < taps; ++m) {
        b[2 * m] += b[2 * (points - m)];
        b[2 * m + 1] -= b[2 * (points - m) + 1];
        b[2 * (points - m)] = 0.0f;
        b[2 * (points - m) + 1] = 0.0f;
    }
    // Term taps is its own mirror (points - taps = taps), so it is not doubled; its imaginary part
    // is zero apart from rounding.
    b[2 * taps + 1] = -b[2 * taps + 1];

    FFT_Forward(b, a, floats, fft);
    for (int k = 0; k < points; ++k) {
        const double re = a[2 * k];
        const double im = a[2 * k + 1];
        // The real part is the log magnitude and the imaginary part the phase. 0.434294492 is 1 /
        // ln 10, so this is e^re: re = 0.6931 gives a magnitude of 2.
        const double mag = std::pow(10.0, 0.434294492 * re);
        a[2 * k] = static_cast<float>(mag * std::cos(im));
        a[2 * k + 1] = static_cast<float>(-mag * std::sin(im));
    }
    FFT_Inverse(a, b, floats, fft);

    constexpr double kPi = 3.14159265358979323846;
    // Makes up for the missing 1/M in the inverse transform.
    const float scale = 1.0f / static_cast<float>(points);
    for (int k = 0; k < taps; ++k) {
        // Tap 0 is taken apart because index points - 0 would lie one past the end of b.
        const float h = (k == 0 ? b[0] : b[2 * (points - k)]) * scale;
        // Falling half of a raised cosine: 1 at tap 0, 0.5 at taps / 2 and nearly 0 at the last
        // tap, so the cut response does not end in a step. The early taps, where a minimum-phase
        // filter has most of its energy, are hardly changed.
        const float taper = static_cast<float>(0.5 * (1.0 + std::cos(2.0 * kPi * k / points)));
        filter_[k] = taper * h;
    }

    AlignedFree16(a);
    AlignedFree16(b);
    FFT_Free(&fft);
    return 0;
}

int Equalizer::Init(int channels, float rate)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // A refused call changes nothing, so an earlier successful Init stays in force.
    if (!created_ || channels < 1 || channels > kMaxChannels || !std::isfinite(rate) || rate < 1.0f ||
        rate > 192000.0f) {
        AveLogLevel(kAveLogError, "[ERROR] EQ -- Init refused! ch:%d, created:%d\n", channels,
                    created_ ? 1 : 0);
        return -1;
    }
    rate_ = static_cast<int32_t>(rate);
    channels_ = channels;
    // For example 44100 Hz uses 2048 taps and 16000 Hz uses 1024.
    taps_ = rate_ > 16000 ? 2048 : 1024;
    bands_ = BuildBandList();
    // Needs rate_, taps_ and bands_ from the lines above. The result is not checked: if the design
    // fails, the taps already in filter_ are loaded.
    DesignFilter();
    for (int j = 0; j < channels_; ++j) {
        Limiter_ResetState(&limiters_[j]);
        FftConvolver_LoadFilter(&convolvers_[j], filter_, taps_, kBlock, 1);
        // The counts alone say how much of each queue is valid, so the sample memory need not be
        // cleared.
        pendingIn_[j] = 0;
        pendingOut_[j] = 0;
    }
    // The convolvers have just been loaded with a design from the current gains, so a staged
    // filter would be out of date.
    filterPending_.store(false);
    initialised_ = true;
    bypassed_ = false;
    AveLogLevel(kAveLogInfo, "[INFO] EQ -- Init Success!! filter len:%d, FFT block:%d, SR:%d, ch:%d\n", taps_,
                kBlock, rate_, channels_);
    return 0;
}

int Equalizer::SetBandGain(int index, int count, float gainDb)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!ValidBandCount(count) || index < 0 || index >= count || !std::isfinite(gainDb)) {
        AveLogLevel(kAveLogError, "[ERROR] EQ -- Set gain refused! bands:%d, index:%d\n", count, index);
        return -1;
    }
    // Gains belong to one band layout. Switching, say, from 10 to 20 bands sets all of them to 0
    // dB before the new one is stored.
    if (count != bandCount_) {
        AveLogLevel(kAveLogInfo, "[INFO] EQ -- EQ bands change from %d to %d!\n", bandCount_, count);
        bandCount_ = count;
        std::fill(gains_, gains_ + kMaxBands, 0.0f);
    }
    gainDb = std::clamp(gainDb, -kMaxGainDb, kMaxGainDb);
    // Read after the possible reset above, so the comparison below is against 0 when the layout
    // has just changed.
    const float old = gains_[index];
    gains_[index] = gainDb;

    bool enabled = false;
    for (int i = 0; i < bandCount_; ++i) {
        if (gains_[i] > kGainEpsilon || gains_[i] < -kGainEpsilon) enabled = true;
    }
    // With all bands flat, Process copies its input, and no flat filter is designed.
    enabled_.store(enabled);
    if (enabled && std::fabs(gainDb - old) > kGainEpsilon) {
        bands_ = BuildBandList();
        if (initialised_) {
            DesignFilter();
            // The new filter goes into the staging convolver, not into those Process is running.
            // The flag is raised only after loading, and Process takes the spectra over between
            // frames.
            FftConvolver_LoadFilter(staging_, filter_, taps_, kBlock, 1);
            filterPending_.store(true);
        } else {
            // The gain is kept all the same; Init builds its filter from the stored gains.
            AveLogLevel(kAveLogInfo, "[INFO] EQ -- Set gain stopped! EQ unInit!\n");
        }
    }
    AveLogLevel(kAveLogInfo, "[INFO] EQ -- Set [%d]band index:%d, eq gain:%f, enable_:%d\n", bandCount_,
                index, static_cast<double>(gainDb), enabled ? 1 : 0);
    return 0;
}

void Equalizer::ClearFiltering()
{
    for (int j = 0; j < kMaxChannels; ++j) {
        FftConvolver_ClearHistory(&convolvers_[j]);
        Limiter_ResetState(&limiters_[j]);
        pendingIn_[j] = 0;
        pendingOut_[j] = 0;
    }
}

void Equalizer::AdoptPendingFilter()
{
    // Process takes this lock only when a filter is waiting. It stops SetBandGain from rewriting
    // the staging convolver during the copy.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Tested again under the lock because Init or Release may have withdrawn the filter since
    // Process looked at the flag.
    if (!filterPending_.load()) return;
    const size_t binBytes = sizeof(float) * (kBlock + 1);
    for (int j = 0; j < kMaxChannels; ++j) {
        FftConvolver& conv = convolvers_[j];
        // The smaller count keeps the copy within both convolvers when their filters were loaded
        // with different lengths.
        const int parts = std::min(conv.partitions, staging_->partitions);
        for (int i = 0; i < parts; ++i) {
            // Only the filter spectra are replaced, kBlock + 1 bins for each partition. The input
            // history stays, so the sound continues across the change.
            std::memcpy(conv.filterRe[i], staging_->filterRe[i], binBytes);
            std::memcpy(conv.filterIm[i], staging_->filterIm[i], binBytes);
        }
    }
    filterPending_.store(false);
}

void Equalizer::FilterChannel(int channel, int16_t* out, const int16_t* in, int n)
{
    // At most kBlock - 1 samples can be left from the previous call, plus one full frame.
    float work[kBlock - 1 + kMaxFrame];
    float fresh[kBlock - 1 + kMaxFrame];
    float frame[kMaxFrame];

    float* pending = pendingInput_ + channel * kBlock;
    float* reserve = outputReserve_ + channel * kMaxFrame;
    FftConvolver* conv = &convolvers_[channel];

    const int held = pendingIn_[channel];
    std::memcpy(work, pending, sizeof(float) * held);
    for (int i = 0; i < n; ++i) work[held + i] = static_cast<float>(in[i]);
    const int total = held + n;
    // Only whole blocks are filtered. With n = 160 and nothing held, one block of 128 is processed
    // and 32 samples wait in pending for the next call.
    const int blocks = total / kBlock;
    for (int b = 0; b < blocks; ++b) {
        FftConvolver_TransformBlock(conv, work + b * kBlock);
        FftConvolver_Accumulate(conv);
        FftConvolver_OutputBlock(conv, fresh + b * kBlock);
    }
    const int produced = blocks * kBlock;
    pendingIn_[channel] = total - produced;
    std::memmove(pending, work + produced, sizeof(float) * (total - produced));

    int reserved = pendingOut_[channel];
    // One block of silence covers the shortfall. With n = 160 the first call has 128 fresh
    // samples, adds 128 zeros and keeps 96 for later. From then on held input plus reserved output
    // is always 128, so this does not happen again until the queues are reset; the cost is a delay
    // of one block.
    if (reserved + produced < n) {
        std::memset(reserve + reserved, 0, sizeof(float) * kBlock);
        reserved += kBlock;
        AveLogLevel(kAveLogInfo,
                    "[INFO] prep: EQ: No enough output data! frameLen:%d, resLen:%d, outLen:%d\n", n,
                    reserved, produced);
    }
    // The reserve alone covers the frame: its oldest n samples go out, the rest moves down and the
    // fresh output is appended. The copy must precede the move, which overwrites the start of the
    // reserve.
    if (reserved > n) {
        std::memcpy(frame, reserve, sizeof(float) * n);
        std::memmove(reserve, reserve + n, sizeof(float) * (reserved - n));
        std::memcpy(reserve + (reserved - n), fresh, sizeof(float) * produced);
    } else {
        // The frame takes the whole reserve first and then the start of the fresh output, which
        // keeps the samples in time order; what remains becomes the new reserve.
        std::memcpy(frame, reserve, sizeof(float) * reserved);
        std::memcpy(frame + reserved, fresh, sizeof(float) * (n - reserved));
        std::memcpy(reserve, fresh + (n - reserved), sizeof(float) * (produced - (n - reserved)));
    }
    pendingOut_[channel] = reserved + produced - n;

    int bytes = n * 2;
    // If the limiter reports an error, the frame is still delivered, with plain clipping instead
    // of limiting.
    if (FloatToS16LimitedInterleaved(&limiters_[channel], frame, n, rate_, 1, out, &bytes) != 0) {
        for (int i = 0; i < n; ++i) out[i] = SaturateTruncate(frame[i]);
    }
}

int Equalizer::Process(int16_t* out, const int16_t* in, int n)
{
    if (out == nullptr || in == nullptr) return -1;
    const int channels = channels_;
    if (n < 0 || n > kMaxFrame) {
        AveLogLevel(kAveLogError, "[ERROR] EQ -- Process refused! frameLen:%d\n", n);
        // An oversized frame is reported as an error but still passed through unfiltered. n counts
        // samples per channel.
        if (n > 0 && out != in) std::memmove(out, in, sizeof(int16_t) * static_cast<size_t>(n) * channels);
        return -1;
    }
    if (convolvers_ == nullptr || !created_ || !enabled_.load() || !initialised_) {
        if (out != in) std::memmove(out, in, sizeof(int16_t) * static_cast<size_t>(n) * channels);
        // Remembered so that the next filtered frame starts from cleared state.
        bypassed_ = true;
        return 0;
    }
    if (n == 0) return 0;
    if (bypassed_) {
        // Filtering resumes after frames that only were copied: audio from before the bypass
        // must not come back, so the history, the block queues and the limiters start clean.
        ClearFiltering();
        bypassed_ = false;
    }
    // Comes after the clearing above, so a filter designed during the bypass is in use from the
    // first filtered frame.
    if (filterPending_.load()) AdoptPendingFilter();
    // Channels lie one after another, n samples each. FilterChannel copies its input before it
    // writes, so out may equal in.
    for (int j = 0; j < channels; ++j) FilterChannel(j, out + j * n, in + j * n, n);
    return 0;
}
