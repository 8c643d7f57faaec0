// Gain curve of the graphic equaliser: band gains in dB at their centre frequencies, joined by
// straight lines in log frequency and held flat below the first and above the last centre.
// Queries are fastest in ascending frequency (the current segment is kept).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

// (centre Hz, gain dB) in ascending centre order.
using BandList = std::vector<std::pair<double, double>>;

class BandCurve {
public:
    explicit BandCurve(BandList bands);
    // Gain in dB at f Hz; 0 for an empty list.
    double At(double f);

private:
    void Enter(size_t segment);

    BandList bands_;
    size_t segment_ = 0;  // f lies between bands_[segment_] and bands_[segment_ + 1]
    double lnLow_ = 0.0;
    double lnSpan_ = 0.0;
};
