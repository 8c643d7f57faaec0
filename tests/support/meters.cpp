/*
 * Measures 16-bit PCM: levels in dB relative to full scale, error against a reference signal,
 * frequency, and the delay between two signals. The functions keep no shared state, so they can be
 * called in any order. Those that take a range read it as [begin, end) and first pass it through
 * Clip, so a range reaching past the data is shortened. Silence and empty input give fixed
 * fallback values instead of infinities or divisions by zero. The autocorrelation and the lag
 * search both rest on the integer sums of Dot.
 */
#include "tests/support/meters.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "tests/support/signals.h"

namespace qeptest {
namespace {

// Stands in for minus infinity, so levels of silence stay finite and can be compared.
constexpr double kFloorDb = -200.0;

double ToDb(double power)
{
    return power > 0 ? 10.0 * std::log10(power) : kFloorDb;
}

// The end has to be clipped first: begin is then held to the new end, and end - begin cannot wrap.
// With 100 samples, [150, 200) becomes the empty [100, 100).
void Clip(const Pcm& x, size_t& begin, size_t& end)
{
    end = std::min(end, x.size());
    begin = std::min(begin, end);
}

// Sum of a[i] * b[i] over n samples in integers: each product fits in 31 bits, so the sum is
// exact, and equals a sum of the products in doubles for fewer than 2^23 samples. Integer
// arithmetic costs far less than floating point under emulation.
int64_t Dot(const int16_t* a, const int16_t* b, size_t n)
{
    int64_t s = 0;
    for (size_t i = 0; i < n; ++i) {
        s += static_cast<int32_t>(a[i]) * b[i];
    }
    return s;
}

}  // namespace

double RmsDbfs(const int16_t* x, size_t n)
{
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        sum += static_cast<double>(x[i]) * x[i];
    }
    // Full scale is a mean square of 32768 squared, so a full-scale sine reads about -3 dB, not 0.
    return n ? ToDb(sum / n / (32768.0 * 32768.0)) : kFloorDb;
}

double RmsDbfs(const Pcm& x, size_t begin, size_t end)
{
    Clip(x, begin, end);
    return RmsDbfs(x.data() + begin, end - begin);
}

double PeakDbfs(const Pcm& x, size_t begin, size_t end)
{
    Clip(x, begin, end);
    int peak = 0;
    for (size_t i = begin; i < end; ++i) {
        // Widened to int, -32768 has the magnitude 32768, which gives exactly 0 dB.
        peak = std::max(peak, std::abs(static_cast<int>(x[i])));
    }
    return peak ? 20.0 * std::log10(peak / 32768.0) : kFloorDb;
}

int PeakAbs(const Pcm& x)
{
    int peak = 0;
    for (int16_t v : x) {
        peak = std::max(peak, std::abs(static_cast<int>(v)));
    }
    return peak;
}

double MaskedRmsDbfs(const Pcm& x, const std::vector<bool>& mask, bool want)
{
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < x.size() && i < mask.size(); ++i) {
        if (mask[i] == want) {
            sum += static_cast<double>(x[i]) * x[i];
            ++n;
        }
    }
    return n ? ToDb(sum / n / (32768.0 * 32768.0)) : kFloorDb;
}

// Sample i of the reference is compared with sample i + lag of the test; whatever has no partner
// is left out.
double SnrDb(const Pcm& reference, const Pcm& test, size_t lag)
{
    double sig = 0, noise = 0;
    for (size_t i = 0; i < reference.size() && i + lag < test.size(); ++i) {
        const double r = reference[i];
        const double e = test[i + lag] - r;
        sig += r * r;
        noise += e * e;
    }
    // Also reached when nothing overlaps, so 200 alone does not prove that samples were compared.
    if (noise == 0) {
        return 200.0;
    }
    return ToDb(sig / noise);
}

// Averages the SNR of whole frames, dropping a partial last one. `frame` must be above 0, since it
// is the loop's step.
double SegmentalSnrDb(const Pcm& reference, const Pcm& test, size_t frame, size_t lag)
{
    double total = 0;
    size_t frames = 0;
    for (size_t start = 0; start + frame <= reference.size() && start + frame + lag <= test.size();
         start += frame) {
        double sig = 0, noise = 0;
        for (size_t i = start; i < start + frame; ++i) {
            const double r = reference[i];
            const double e = test[i + lag] - r;
            sig += r * r;
            noise += e * e;
        }
        double snr = noise > 0 ? ToDb(sig / noise) : 35.0;
        // The limits keep one frame from ruling the mean: noise over a silent reference gives -200
        // dB and counts as -10.
        total += std::clamp(snr, -10.0, 35.0);
        ++frames;
    }
    return frames ? total / frames : 0.0;
}

// Goertzel's recurrence: one DFT term at `hz`, without a full transform.
double ToneDbfs(const Pcm& x, int rate, double hz, size_t begin, size_t end)
{
    Clip(x, begin, end);
    const size_t n = end - begin;
    if (n == 0) {
        return kFloorDb;
    }
    const double w = 2 * kPi * hz / rate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = begin; i < end; ++i) {
        const double s0 = x[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // Amplitude of the sine = 2*sqrt(power)/n; its RMS = amplitude/sqrt(2).
    const double amplitude = 2.0 * std::sqrt(std::max(power, 0.0)) / n;
    const double rms = amplitude / std::sqrt(2.0);
    return rms > 0 ? 20.0 * std::log10(rms / 32768.0) : kFloorDb;
}

double PitchHz(const Pcm& x, int rate, double minHz, double maxHz, size_t begin, size_t end)
{
    Clip(x, begin, end);
    const size_t n = end - begin;
    const size_t minLag = static_cast<size_t>(rate / maxHz);
    const size_t maxLag = static_cast<size_t>(rate / minHz);
    // Leaves at least one product for lag maxLag + 1, the extra lag needed as right neighbour of
    // the last candidate.
    if (n <= maxLag + 1) {
        return 0.0;
    }
    const int16_t* p = x.data() + begin;
    const double energy = static_cast<double>(Dot(p, p, n));
    if (energy <= 0) {
        return 0.0;
    }
    std::vector<double> r(maxLag + 2, 0.0);
    for (size_t lag = minLag; lag <= maxLag + 1; ++lag) {
        // Divided by the number of products, as longer lags have fewer.
        r[lag] = static_cast<double>(Dot(p, p + lag, n - lag)) / (n - lag);
    }
    const double r0 = energy / n;
    // The first lag whose correlation comes within 90 % of the best avoids octave errors.
    double best = -1e300;
    for (size_t lag = minLag; lag <= maxLag; ++lag) {
        best = std::max(best, r[lag]);
    }
    // Too weak a repetition counts as no pitch, reported as 0.
    if (best < 0.3 * r0) {
        return 0.0;
    }
    size_t pick = minLag;
    for (size_t lag = std::max<size_t>(minLag, 1); lag <= maxLag; ++lag) {
        // Being a local peak matters too: the slope before a peak may already pass 90 %.
        if (r[lag] >= 0.9 * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1]) {
            pick = lag;
            break;
        }
    }
    // Parabolic refinement.
    double frac = 0.0;
    if (pick > 0 && pick + 1 < r.size()) {
        const double a = r[pick - 1], b = r[pick], c = r[pick + 1];
        const double den = a - 2 * b + c;
        if (den != 0) {
            // Moves towards the higher neighbour: 0.8, 1.0, 0.9 give 0.5 * -0.1 / -0.3, about
            // +0.17 lag.
            frac = 0.5 * (a - c) / den;
        }
    }
    return rate / (pick + frac);
}

double ZeroCrossingHz(const Pcm& x, int rate, size_t begin, size_t end)
{
    Clip(x, begin, end);
    double first = -1;
    double last = -1;
    long count = 0;
    for (size_t i = begin + 1; i < end; ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            // Interpolates between the two samples: from -100 to 300 the crossing lies 0.25 after
            // the first.
            const double t = (i - 1) + static_cast<double>(-x[i - 1]) / (x[i] - x[i - 1]);
            if (first < 0) {
                first = t;
            } else {
                // Counts periods, not crossings: five crossings span four.
                ++count;
            }
            last = t;
        }
    }
    if (count < 1) {
        return 0.0;
    }
    return rate * count / (last - first);
}

// A positive result means the test runs late against the reference. Sums are not scaled by
// overlap, and a tie keeps the lowest lag.
long CrossCorrelationLag(const Pcm& reference, const Pcm& test, long maxLag)
{
    long bestLag = 0;
    double best = -1e300;
    const long refSize = static_cast<long>(reference.size());
    const long testSize = static_cast<long>(test.size());
    for (long lag = -maxLag; lag <= maxLag; ++lag) {
        // The samples i of the reference whose partner i + lag lies in the test.
        const long first = std::max(0L, -lag);
        const long end = std::min(refSize, testSize - lag);
        const double s = end > first
                             ? static_cast<double>(Dot(reference.data() + first, test.data() + first + lag,
                                                       static_cast<size_t>(end - first)))
                             : 0.0;
        if (s > best) {
            best = s;
            bestLag = lag;
        }
    }
    return bestLag;
}

// The answer is a point of the grid, no finer than `stepHz`, which must be above 0 for the loop to
// end.
double DominantHz(const Pcm& x, int rate, double lowHz, double highHz, double stepHz)
{
    double bestHz = lowHz, best = -1e300;
    for (double hz = lowHz; hz <= highHz; hz += stepHz) {
        const double level = ToneDbfs(x, rate, hz);
        if (level > best) {
            best = level;
            bestHz = hz;
        }
    }
    return bestHz;
}

}  // namespace qeptest
