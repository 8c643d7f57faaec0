/*
 * Compares two decodes of the same audio on their first channel only. Lags come from
 * cross-correlating a short window at two places, while level and edge differences come from RMS
 * over matching ranges. CompareDecodes measures SNR without lining the signals up; LinedUpSnrDb
 * searches a range of lags for the highest SNR instead.
 */
#include "tests/support/decode_compare.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tests/support/meters.h"
#include "tests/support/signals.h"

namespace qeptest {

namespace {

constexpr double kEdgeMs = 50.0;
constexpr double kSilentDbfs = -70.0;

// Returns test level minus reference level in dB. The result is forced to 0 only when both ranges
// are under -70 dBFS; if just one is silent, the difference is reported in full, so a missing edge
// still shows.
double EdgeDiff(const Pcm& ref, const Pcm& test, size_t refBegin, size_t refEnd, size_t testBegin,
                size_t testEnd)
{
    const double a = RmsDbfs(ref, refBegin, refEnd);
    const double b = RmsDbfs(test, testBegin, testEnd);
    if (a < kSilentDbfs && b < kSilentDbfs) return 0;
    return b - a;
}

// The lag at which `test` best matches a window of `ref` starting at `at` (of the shorter's
// length).
long BestLag(const Pcm& ref, const Pcm& test, int rate, long maxLag, double at)
{
    const size_t n = std::min(ref.size(), test.size());
    if (n < 8) return 0;
    // The window is a tenth of a second, or half the shorter signal if that is less. With 48000
    // samples at 48000 Hz and `at` 0.75, it is 4800 samples starting at 36000; capping the start
    // at n - window keeps every ref index in range.
    const size_t window = std::min<size_t>(static_cast<size_t>(rate / 10), n / 2);
    const size_t w0 = std::min(static_cast<size_t>(static_cast<double>(n) * at), n - window);
    const size_t w1 = w0 + window;
    maxLag = std::min<long>(maxLag, static_cast<long>(n / 4));
    long best = 0;
    double bestSum = -1e300;
    // A positive lag pairs ref[i] with a later test sample, so it means the test runs late. Pairs
    // that fall outside the test add nothing to the sum.
    for (long lag = -maxLag; lag <= maxLag; ++lag) {
        double s = 0;
        for (size_t i = w0; i < w1; ++i) {
            const long j = static_cast<long>(i) + lag;
            if (j >= 0 && j < static_cast<long>(test.size())) s += static_cast<double>(ref[i]) * test[j];
        }
        // The strict comparison keeps the earliest, most negative lag when sums are equal.
        if (s > bestSum) {
            bestSum = s;
            best = lag;
        }
    }
    return best;
}

}  // namespace

DecodeComparison CompareDecodes(const DecodedAudio& reference, const std::vector<int16_t>& test,
                                double maxLagMs)
{
    DecodeComparison c;
    const int rate = reference.rate;
    const int channels = reference.channels;
    // Without a usable rate or channel count every field keeps its zero default.
    if (rate <= 0 || channels <= 0) return c;
    const Pcm ref = Channel(reference.samples, channels, 0);
    const Pcm got = Channel(test, channels, 0);
    const long maxLag = static_cast<long>(maxLagMs * rate / 1000);
    c.lagMs = BestLag(ref, got, rate, maxLag, 0.25) * 1000.0 / rate;
    c.endLagMs = BestLag(ref, got, rate, maxLag, 0.75) * 1000.0 / rate;
    c.lengthDiffMs = (static_cast<double>(got.size()) - static_cast<double>(ref.size())) * 1000.0 / rate;
    // Near-silent decodes (a one-frame file is mostly the encoder's priming) differ in level by
    // rounding alone: they count as equal, as the edges do.
    c.levelDiffDb = EdgeDiff(ref, got, 0, ref.size(), 0, got.size());
    const size_t edge = static_cast<size_t>(kEdgeMs * rate / 1000);
    // Each edge is clamped to its own signal's length, so a decode shorter than 50 ms is measured
    // whole and the tail offsets below cannot wrap under zero.
    const size_t refEdge = std::min(edge, ref.size());
    const size_t gotEdge = std::min(edge, got.size());
    c.headDiffDb = EdgeDiff(ref, got, 0, refEdge, 0, gotEdge);
    c.tailDiffDb = EdgeDiff(ref, got, ref.size() - refEdge, ref.size(), got.size() - gotEdge, got.size());
    c.snrDb = SnrDb(Pcm(ref.begin(), ref.begin() + std::min(ref.size(), got.size())), got);
    return c;
}

double LinedUpSnrDb(const DecodedAudio& reference, const std::vector<int16_t>& test, double maxLagMs)
{
    if (reference.rate <= 0 || reference.channels <= 0) return -200;
    const Pcm ref = Channel(reference.samples, reference.channels, 0);
    const Pcm got = Channel(test, reference.channels, 0);
    const long most = std::lround(maxLagMs * reference.rate / 1000.0);
    double best = -200;
    for (long lag = -most; lag <= most; ++lag) {
        // The offset is unsigned, so a negative lag swaps the two signals and passes its
        // magnitude. At 48000 Hz, 1 ms gives 97 lags, from -48 to 48.
        best = std::max(best, lag >= 0 ? SnrDb(ref, got, static_cast<size_t>(lag))
                                       : SnrDb(got, ref, static_cast<size_t>(-lag)));
    }
    return best;
}

std::string DecodeComparison::Describe() const
{
    char text[200];
    std::snprintf(
        text, sizeof(text),
        "lag %+.2f/%+.2f ms, length %+.2f ms, level %+.2f dB, first 50 ms %+.2f dB, last 50 ms %+.2f dB, "
        "SNR %.1f dB",
        lagMs, endLagMs, lengthDiffMs, levelDiffDb, headDiffDb, tailDiffDb, snrDb);
    return text;
}

}  // namespace qeptest
