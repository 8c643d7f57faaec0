/*
 * Generates repeatable 16-bit test audio and offers small edits on it. Noise and speech are made
 * in doubles and scaled by their measured RMS, while the tones get their gain by formula. Random
 * draws come from engines seeded by the caller, so equal arguments repeat the same samples within
 * one build. The unscaled speech voices live in a process-wide cache under a mutex, grow on demand
 * and are scaled afresh for each request.
 */
#include "tests/support/signals.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <random>

namespace qeptest {
namespace {

// Clamps before the cast, because converting a double outside the int16_t range is undefined.
// 40000 becomes 32767.
int16_t Sat(double v)
{
    v = std::round(v);
    return static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
}

double DbToAmp(double db)
{
    return std::pow(10.0, db / 20.0) * 32768.0;
}

size_t Count(int rate, double seconds)
{
    return static_cast<size_t>(std::llround(rate * seconds));
}

// Scales the `size` samples of x to `dbfs` RMS (over the samples where mask is true).
Pcm ToPcmAtRms(const double* x, size_t size, double dbfs, const std::vector<bool>* mask = nullptr)
{
    // With a mask, just the marked samples set the gain, yet it then applies to the whole signal.
    // Pauses therefore don't push the speech level up.
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < size; ++i) {
        if (mask == nullptr || (*mask)[i]) {
            sum += x[i] * x[i];
            ++n;
        }
    }
    // No samples, a mask without a true entry or pure zeros lead to a gain of 0 and a silent
    // result instead of a division by zero.
    const double rms = n ? std::sqrt(sum / n) : 0.0;
    const double g = rms > 0 ? DbToAmp(dbfs) / rms : 0.0;
    Pcm out(size);
    for (size_t i = 0; i < size; ++i) {
        out[i] = Sat(x[i] * g);
    }
    return out;
}

Pcm ToPcmAtRms(const std::vector<double>& x, double dbfs, const std::vector<bool>* mask = nullptr)
{
    return ToPcmAtRms(x.data(), x.size(), dbfs, mask);
}

}  // namespace

Pcm Sine(int rate, double seconds, double hz, double dbfs, double phase)
{
    // A sine's peak is its RMS times the square root of 2: -20 dBFS gives about 4634. Above about
    // -3.01 dBFS the peaks clip in Sat.
    const double amp = DbToAmp(dbfs) * std::sqrt(2.0);
    Pcm out(Count(rate, seconds));
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = Sat(amp * std::sin(2 * kPi * hz * i / rate + phase));
    }
    return out;
}

Pcm Sweep(int rate, double seconds, double f0, double f1, double dbfs)
{
    const double amp = DbToAmp(dbfs) * std::sqrt(2.0);
    Pcm out(Count(rate, seconds));
    // Growth rate of the frequency: 100 to 1600 Hz in 4 s gives k of about 0.693, one octave per
    // second. The end frequencies must be positive and differ, since k is a divisor below.
    const double k = std::log(f1 / f0) / seconds;
    for (size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        out[i] = Sat(amp * std::sin(2 * kPi * f0 * (std::exp(k * t) - 1) / k));
    }
    return out;
}

Pcm HarmonicTone(int rate, double seconds, double f0, double dbfs, int harmonics)
{
    const size_t n = static_cast<size_t>(rate * seconds);
    std::vector<double> x(n, 0.0);
    double power = 0;
    for (int k = 1; k <= harmonics && k * f0 < rate / 2.0; ++k) {
        for (size_t i = 0; i < n; ++i) {
            x[i] += std::sin(2.0 * M_PI * k * f0 * i / rate) / k;
        }
        // A sine of amplitude 1/k has a mean square of 0.5/(k*k), and the partials' values add:
        // two partials give 0.625. The gain rests on this sum, not on a measurement.
        power += 0.5 / (static_cast<double>(k) * k);
    }
    const double gain = power > 0 ? 32768.0 * std::pow(10.0, dbfs / 20.0) / std::sqrt(power) : 0.0;
    Pcm out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, x[i] * gain))));
    }
    return out;
}

Pcm WhiteNoise(int rate, double seconds, double dbfs, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(0.0, 1.0);
    std::vector<double> x(Count(rate, seconds));
    for (auto& v : x) {
        v = dist(rng);
    }
    return ToPcmAtRms(x, dbfs);
}

Pcm PinkNoise(int rate, double seconds, double dbfs, uint32_t seed)
{
    // Paul Kellet's refined filter over white noise: -3 dB/octave within 0.05 dB above 9 Hz.
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(0.0, 1.0);
    std::vector<double> x(Count(rate, seconds));
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    for (auto& v : x) {
        const double w = dist(rng);
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        v = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
        // Set after v is formed, so b6 brings in the white sample of the previous step; moving it
        // up would change the filter.
        b6 = w * 0.115926;
    }
    return ToPcmAtRms(x, dbfs);
}

Pcm Silence(int rate, double seconds)
{
    return Pcm(Count(rate, seconds), 0);
}

Pcm Clicks(int rate, double seconds, double perSecond, double peakDbfs, int width, uint32_t seed)
{
    Pcm out(Count(rate, seconds), 0);
    std::mt19937 rng(seed);
    const size_t clicks = static_cast<size_t>(seconds * perSecond);
    const double peak = std::pow(10.0, peakDbfs / 20.0) * 32767.0;
    // Both bounds are inclusive: 100 samples and width 8 allow starts 0 to 92, the last click
    // filling 92 to 99.
    std::uniform_int_distribution<size_t> pos(
        0, out.size() > static_cast<size_t>(width) ? out.size() - width : 0);
    for (size_t c = 0; c < clicks && !out.empty(); ++c) {
        const size_t at = pos(rng);
        for (int k = 0; k < width && at + k < out.size(); ++k) {
            const double decay = std::exp(-3.0 * k / width);
            out[at + k] = Sat((k % 2 ? -1 : 1) * peak * decay);
        }
    }
    return out;
}

Pcm KeyClicks(int rate, double seconds, double period, double peakDbfs, std::vector<size_t>& starts,
              double first, double burstSeconds, uint32_t seed)
{
    Pcm out(Count(rate, seconds), 0);
    starts.clear();
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    const double peak = std::pow(10.0, peakDbfs / 20.0) * 32767.0;
    const int width = std::max(1, static_cast<int>(burstSeconds * rate));
    for (double t = first; t < seconds; t += period) {
        const size_t at = static_cast<size_t>(t * rate);
        // A burst that would run past the end is dropped whole, so each entry in starts has a full
        // burst behind it.
        if (at + width > out.size()) break;
        starts.push_back(at);
        for (int k = 0; k < width; ++k) {
            // The first sample is fixed at full peak, which puts the peak exactly at the recorded
            // start; the noise after it fades to about 2 %.
            const double v = (k == 0 ? 1.0 : uni(rng)) * std::exp(-4.0 * k / width);
            out[at + k] = Sat(peak * v);
        }
    }
    return out;
}

namespace {

// The speech-like source before its scaling to a level: one generator per rate and options (the
// level aside), resumable, whose samples never depend on how many follow them. Test programs ask
// for the same voice many times, at other levels and lengths; each sample is made once per
// program (under emulation the harmonics cost seconds per call).
class SpeechLikeSource {
public:
    SpeechLikeSource(int rate, const SpeechLikeOptions& o) : rate_(rate), o_(o), rng_(o.seed) {}

    bool Matches(int rate, const SpeechLikeOptions& o) const
    {
        return rate == rate_ && o.syllableHz == o_.syllableHz && o.pauseEvery == o_.pauseEvery &&
               o.pauseSeconds == o_.pauseSeconds && o.f0Low == o_.f0Low && o.f0High == o_.f0High &&
               o.seed == o_.seed;
    }

    // Makes the first n samples (and their activity) if they are not made yet.
    void Extend(size_t n)
    {
        // Work resumes at the old length: time comes from the index, while phase, syllable and
        // random state carry over in members. Extending to 1000 and then to 5000 gives the same
        // samples as 5000 at once.
        const size_t from = x_.size();
        if (n <= from) {
            return;
        }
        x_.resize(n, 0.0);
        active_.resize(n, false);
        const double syllableLen = 1.0 / o_.syllableHz;
        for (size_t i = from; i < n; ++i) {
            const double t = static_cast<double>(i) / rate_;
            // Pauses: after every pauseEvery seconds of talk, pauseSeconds of silence.
            double inCycle = t;
            if (o_.pauseEvery > 0) {
                const double cycle = o_.pauseEvery + o_.pauseSeconds;
                inCycle = std::fmod(t, cycle);
                if (inCycle >= o_.pauseEvery) {
                    // Leaves the sample at its zero, inactive fill value. Syllable time runs on
                    // but nothing is drawn: with the defaults the pause from 2.5 to 3.1 s swallows
                    // syllables 10 and 11, and talk resumes 40 % into syllable 12.
                    continue;
                }
            }
            const int s = static_cast<int>(t / syllableLen);
            // The order of these draws fixes the voice for a given seed, so adding or reordering
            // them changes the signal.
            if (s != syllable_) {
                syllable_ = s;
                f0Start_ = o_.f0Low + (o_.f0High - o_.f0Low) * uni_(rng_);
                f0End_ = o_.f0Low + (o_.f0High - o_.f0Low) * uni_(rng_);
                // The remainder keeps the index inside the table should the draw round up to 1.0.
                vowel_ = static_cast<int>(uni_(rng_) * 5) % 5;
                // Acts as a loudness factor from 0.9 to 1.1 on the envelope, not on time.
                t0Jitter_ = 0.9 + 0.2 * uni_(rng_);
            }
            const double u = std::fmod(t, syllableLen) / syllableLen;  // 0..1 within the syllable
            const double env = std::pow(std::sin(kPi * u), 2.0) * t0Jitter_;
            const double f0 = f0Start_ + (f0End_ - f0Start_) * u;
            // Summing the phase sample by sample keeps the waveform continuous while f0 glides.
            // One subtraction is enough to wrap it as long as f0 stays below the rate.
            phase_ += 2 * kPi * f0 / rate_;
            if (phase_ > 2 * kPi) {
                phase_ -= 2 * kPi;
            }
            // sin(h * phase) by angle addition: two calls per sample instead of one per harmonic,
            // which made this generator most of the DSP tests' time (and far more under emulation).
            const double s1 = std::sin(phase_);
            const double c1 = std::cos(phase_);
            int count = 0;  // harmonics below 0.45 rate, at most 59
            while (f0 * (count + 1) < rate_ * 0.45 && count + 1 < 60) {
                ++count;
            }
            // Harmonic amplitudes two at a time: each lane does what one harmonic at a time
            // did, with the same results, in half the instructions (which is what emulation
            // counts).
            double amp[60];
            const Pair one = {1.0, 1.0};
            for (int h = 1; h <= count; h += 2) {
                const Pair hs = {static_cast<double>(h), static_cast<double>(h + 1)};
                const Pair fh = Pair{f0, f0} * hs;
                Pair a = one / hs;  // glottal roll-off
                for (int k = 0; k < 3; ++k) {
                    const double bw = 80.0 + 40.0 * k;
                    const Pair d = (fh - kFormants[vowel_][k]) / Pair{bw, bw};
                    const double steps = k + 1;
                    // Exactly on a formant d is 0 and the factors are 9, 5 and about 3.67 for k =
                    // 0, 1, 2; far from it they approach 1.
                    a *= one + Pair{8.0, 8.0} / (one + d * d) / Pair{steps, steps};
                }
                amp[h - 1] = a[0];
                // An odd count writes one entry beyond the last harmonic used: 59 also fills
                // amp[59], so the array needs its 60 places.
                amp[h] = a[1];
            }
            double sh = s1, ch = c1;
            double v = 0.0;
            for (int h = 1; h <= count; ++h) {
                v += amp[h - 1] * sh;
                // Holds the new sine until the cosine is updated, because both formulas need the
                // old sh.
                const double next = sh * c1 + ch * s1;
                ch = ch * c1 - sh * s1;
                sh = next;
            }
            x_[i] = env * v;
            // The envelope's quiet edges count as inactive: at a loudness factor of 1.0, about the
            // first and last 7 % of a syllable.
            active_[i] = env > 0.05;
        }
    }

    const std::vector<double>& Samples() const { return x_; }
    const std::vector<bool>& Active() const { return active_; }

private:
    using Pair = double __attribute__((vector_size(16)));
    // Vowel formant sets (F1, F2, F3) cycled per syllable.
    static constexpr double kFormants[5][3] = {
        {730, 1090, 2440}, {270, 2290, 3010}, {530, 1840, 2480}, {570, 840, 2410}, {300, 870, 2240}};

    const int rate_;
    const SpeechLikeOptions o_;
    std::mt19937 rng_;
    std::uniform_real_distribution<double> uni_{0.0, 1.0};
    double phase_ = 0.0;
    double t0Jitter_ = 0.0;
    // Matches no real syllable number, so the first sample triggers a draw.
    int syllable_ = -1;
    double f0Start_ = 0, f0End_ = 0;
    int vowel_ = 0;
    std::vector<double> x_;
    std::vector<bool> active_;
};

}  // namespace

Pcm SpeechLikeWithMask(int rate, double seconds, const SpeechLikeOptions& o, std::vector<bool>& active)
{
    static std::mutex mutex;
    static std::vector<std::unique_ptr<SpeechLikeSource>> sources;
    const size_t n = Count(rate, seconds);
    // Held until the result is built, since Extend on another thread could reallocate the vectors
    // being read.
    std::lock_guard<std::mutex> lock(mutex);
    auto it =
        std::find_if(sources.begin(), sources.end(), [&](const auto& s) { return s->Matches(rate, o); });
    if (it == sources.end()) {
        sources.push_back(std::make_unique<SpeechLikeSource>(rate, o));
        it = sources.end() - 1;
    }
    SpeechLikeSource& source = **it;
    source.Extend(n);
    // The source may already be longer than n, so just its first n entries are used. The gain is
    // measured over these too, so one voice asked for at two lengths can differ in scale.
    active.assign(source.Active().begin(), source.Active().begin() + n);
    return ToPcmAtRms(source.Samples().data(), n, o.dbfs, &active);
}

Pcm SpeechLike(int rate, double seconds, const SpeechLikeOptions& options)
{
    std::vector<bool> mask;
    return SpeechLikeWithMask(rate, seconds, options, mask);
}

Pcm Mix(const Pcm& a, const Pcm& b)
{
    Pcm out(std::max(a.size(), b.size()));
    for (size_t i = 0; i < out.size(); ++i) {
        const double va = i < a.size() ? a[i] : 0;
        const double vb = i < b.size() ? b[i] : 0;
        out[i] = Sat(va + vb);
    }
    return out;
}

Pcm Scale(const Pcm& x, double gainDb)
{
    const double g = std::pow(10.0, gainDb / 20.0);
    Pcm out(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        out[i] = Sat(x[i] * g);
    }
    return out;
}

Pcm Concat(const Pcm& a, const Pcm& b)
{
    Pcm out(a);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

Pcm Interleave(const Pcm& left, const Pcm& right)
{
    const size_t n = std::min(left.size(), right.size());
    Pcm out(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
    }
    return out;
}

Pcm Channel(const Pcm& interleaved, int channels, int index)
{
    // A trailing incomplete frame is dropped: 7 samples of 2 channels give 3. index must be below
    // channels.
    Pcm out(interleaved.size() / channels);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = interleaved[i * channels + index];
    }
    return out;
}

}  // namespace qeptest
