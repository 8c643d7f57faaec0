/*
 * Estimates reverberation time from a decaying tail: squared samples are summed from the end
 * backwards, the sum is expressed in dB against its total, and a straight line is fitted to part
 * of that curve.
 */
#include "tests/support/decay.h"

#include <cmath>

namespace qeptest {

double SchroederRt60(const std::vector<double>& tail, int rate)
{
    const size_t n = tail.size();
    std::vector<double> edc(n + 1, 0.0);
    // Going backwards makes edc non-increasing, so the loop below can stop at the first value
    // under -25 dB.
    for (size_t i = n; i-- > 0;) edc[i] = edc[i + 1] + tail[i] * tail[i];
    if (n == 0 || edc[0] <= 0.0) return 0.0;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    size_t count = 0;
    bool reached = false;
    for (size_t i = 0; i < n; ++i) {
        const double db = 10.0 * std::log10(edc[i] / edc[0] + 1e-300);
        if (db < -25.0) {
            reached = true;
            break;
        }
        if (db > -5.0) continue;
        const double t = static_cast<double>(i) / rate;
        sx += t;
        sy += db;
        sxx += t * t;
        sxy += t * db;
        ++count;
    }
    if (!reached || count < 2) return 0.0;
    const double slope = (count * sxy - sx * sy) / (count * sxx - sx * sx);
    // A slope of -120 dB/s gives 0.5 s.
    return slope < 0.0 ? -60.0 / slope : 0.0;
}

double SchroederRt60(const std::vector<int16_t>& tail, int rate)
{
    return SchroederRt60(std::vector<double>(tail.begin(), tail.end()), rate);
}

}  // namespace qeptest
