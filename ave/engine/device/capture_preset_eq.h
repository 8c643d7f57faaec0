// The capture preset equaliser: 16-bit mono at 32000 Hz, a low-pass and a high-pass branch
// of two biquad-like sections each, summed. Flat to 6 kHz, about -10 dB near 9.5 kHz, -6 dB
// from 12 kHz. Single-precision floats; the state lives in the object and is cleared at
// every capture start.
#pragma once

#include <cstdint>

namespace VAV {

class CapturePresetEq {
public:
    CapturePresetEq();
    void Reset();
    // Filters in place; output limited to 16 bits and truncated toward zero.
    void Process(int16_t* samples, int count);

private:
    float k_[10];
    float state_[8] = {};  // a1', a1'', a2', a2'', b1', b1'', b2', b2''
};

}  // namespace VAV
