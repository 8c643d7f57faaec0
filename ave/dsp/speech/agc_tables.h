// Tables of the gain control's level adaptation.
#pragma once

#include <cstdint>

// Virtual-microphone gain in Q10 for a level of 0..255 (127 is 1.0; 0 is -20 dB, 255 +25 dB).
// Levels outside the table are clamped to it.
uint16_t AgcMicLevelGain(int32_t level);
// Target frame energies by index 0..63: 32767^2 * 10^(-i/10) / 8, rounded.
int32_t AgcTargetLevel(int index);
