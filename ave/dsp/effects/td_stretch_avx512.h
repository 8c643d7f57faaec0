// The stretcher's correlation for up to sixteen candidate windows at once, on the sixteen-lane
// path (ave/framework/wide_lanes.h). Call only when wide::Available().
#pragma once

namespace VAV {
namespace wide {

// The values a search may read, [begin, end), and optionally their squares (squares[i] is
// begin[i] * begin[i]); all null when only the candidates' own windows may be read.
struct Span {
    const float* begin = nullptr;
    const float* end = nullptr;
    const float* squares = nullptr;
};

// squares[i] = begin[i] * begin[i] for the values up to end.
void Square(const float* begin, const float* end, float* squares);

// Sums of x * r, x^2 and r^2 over L values in double, in no particular order: only for values
// whose sums are exact in any order (whole numbers within 2^16).
void Energies(const float* x, const float* r, int L, double* xr, double* xx, double* rr);

// corr[k] = calcCrossCorr's result for the window at pos[k], k < count (count 1..16): the sums of
// pos[k] * ref and pos[k]^2 over the first L / 16 * 16 values in four lanes, each summed in order
// like the four-lane kernel, the lanes added in order, then the correlation over the root energy in
// double. ref is 16-byte aligned. Nothing outside the span (or the candidates' windows) is read.
// norms[k] receives candidate k's energy (its four lanes added in order); knownNorms, when not null,
// holds those of the first `known` candidates from an earlier call on the same values, which are
// then not summed again.
void CrossCorr(const float* const* pos, int count, const float* ref, int L, const Span& span,
               const float* knownNorms, int known, double* corr, float* norms);

}  // namespace wide
}  // namespace VAV
