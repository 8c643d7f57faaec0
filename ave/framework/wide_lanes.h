// Sixteen float lanes, as four groups of four, for the few correlation kernels where they pay:
// AVX-512 on x86-64, chosen at run time. A kernel keeps each group's sums in the order of the
// four-lane kernel it stands for and never fuses a multiply into an add, so both give the same
// bits. Kernels live in files named *_avx512.cpp, the only ones built with those instructions.
#pragma once

#if defined(__x86_64__) && defined(__SSE2__) && !defined(QEP_FLOAT4_PORTABLE)
#define QEP_WIDE_LANES 1
#endif

namespace VAV {
namespace wide {

// The processor and the system both support the sixteen-lane kernels, and they are allowed.
bool Available();

// Lets a test run the four-lane path on a processor that has the wide one, to compare the two.
void SetAllowed(bool allowed);

}  // namespace wide
}  // namespace VAV
