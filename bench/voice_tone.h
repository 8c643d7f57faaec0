// The voiced test sound the stretcher and voice-changer benchmarks share: one second of a
// harmonic 150 Hz tone with a slow vibrato.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

inline std::vector<int16_t> VoiceTone(int rate)
{
    std::vector<int16_t> x(static_cast<size_t>(rate));
    double phase = 0;
    for (int i = 0; i < rate; ++i) {
        phase += 2 * M_PI * (150.0 + 10.0 * std::sin(2 * M_PI * 3.0 * i / rate)) / rate;
        x[static_cast<size_t>(i)] = static_cast<int16_t>(6000 * std::sin(phase) + 3000 * std::sin(2 * phase) +
                                                         1500 * std::sin(3 * phase));
    }
    return x;
}
