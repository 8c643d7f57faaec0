// Band curve: linear interpolation of dB over ln f between neighbouring centres.
#include "ave/dsp/effects/band_curve.h"

#include <cmath>

BandCurve::BandCurve(BandList bands) : bands_(std::move(bands))
{
    if (bands_.size() >= 2) Enter(0);
}

void BandCurve::Enter(size_t segment)
{
    segment_ = segment;
    lnLow_ = std::log(bands_[segment].first);
    lnSpan_ = std::log(bands_[segment + 1].first) - lnLow_;
}

double BandCurve::At(double f)
{
    if (bands_.empty()) return 0.0;
    if (f <= bands_.front().first) return bands_.front().second;
    if (f > bands_.back().first) return bands_.back().second;
    // Here there are at least two centres and front < f <= back.
    if (f < bands_[segment_].first) Enter(0);
    while (f > bands_[segment_ + 1].first) Enter(segment_ + 1);
    const double g1 = bands_[segment_].second;
    const double g2 = bands_[segment_ + 1].second;
    if (g1 == g2 || lnSpan_ <= 0.0) return g1;
    return g1 + (std::log(f) - lnLow_) / lnSpan_ * (g2 - g1);
}
