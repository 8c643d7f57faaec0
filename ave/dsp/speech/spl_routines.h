// Small fixed-point signal-processing routines shared by the speech components. They follow
// WebRTC's signal-processing library bit for bit, wrap-around included. Internal to the speech
// code, hence the namespace: the names are generic enough to collide with other DSP code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace speech {

// num / den truncated toward zero, the quotient wrapped to 32 bits; 0x7FFFFFFF for den 0.
int32_t DivW32W16(int32_t num, int16_t den);
// The same with the quotient wrapped to 16 bits; 0x7FFF for den 0.
int16_t DivW32W16ResW16(int32_t num, int16_t den);
// Sum of (a[i] * b[i]) >> scale, wrapping at 32 bits.
int32_t DotProductWithScale(const int16_t* a, const int16_t* b, size_t length, int scale);
// Half-band decimator of two all-pass branches; len input samples give len / 2 outputs.
// state holds 8 words and carries the filter across calls.
void DownsampleBy2(const int16_t* in, size_t len, int16_t* out, int32_t* state);
// Square root by a six-term series (not exact: about 16 bits of precision). Negative inputs
// are not mirrored; they give what the published routine gives.
int32_t Sqrt(int32_t value);
void MemSetW32(int32_t* dst, int32_t value, size_t length);

}  // namespace speech
