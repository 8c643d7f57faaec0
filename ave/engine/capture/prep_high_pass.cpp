#include "ave/engine/capture/prep_high_pass.h"

namespace VAV {

namespace {

// Second-order Butterworth high-pass at 50 Hz: {g, a1, a2}.
constexpr float kHp8000[3] = {0.97261387f, -1.94447768f, 0.94597793f};
constexpr float kHp16000[3] = {0.98621190f, -1.97223377f, 0.97261399f};
constexpr float kHp32000[3] = {0.99308205f, -1.98611617f, 0.98621196f};
constexpr float kHp44100[3] = {0.99497539f, -1.98992550f, 0.98997599f};

}  // namespace

void PrepHighPass::Reset(int rate)
{
    for (auto& state : hpState_) {
        for (float& v : state) v = 0.0f;
    }
    switch (rate) {
        case 8000: hpCoef_ = kHp8000; break;
        case 16000: hpCoef_ = kHp16000; break;
        case 32000: hpCoef_ = kHp32000; break;
        case 44100: hpCoef_ = kHp44100; break;
        // No coefficients for another rate: a 50 Hz corner designed for one rate would sit
        // elsewhere at another, so the filter stays out of the way.
        default: hpCoef_ = nullptr; break;
    }
}

void PrepHighPass::Process(int16_t* planar, int n, int channels)
{
    if (!highPassOn_ || hpCoef_ == nullptr) return;
    for (int ch = 0; ch < channels; ++ch) ProcessPlane(planar + ch * n, n, ch);
}

void PrepHighPass::ProcessPlane(int16_t* plane, int n, int channel)
{
    const float g = hpCoef_[0];
    const float a1 = hpCoef_[1];
    const float a2 = hpCoef_[2];
    float* s = hpState_[channel];
    float x1 = s[0], x2 = s[1], y1 = s[2], y2 = s[3];
    for (int i = 0; i < n; ++i) {
        const float x = static_cast<float>(plane[i]);
        const float y = g * (x - 2.0f * x1 + x2) - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        plane[i] = y >= 32767.0f    ? int16_t{32767}
                   : y <= -32768.0f ? int16_t{-32768}
                                    : static_cast<int16_t>(y);
    }
    s[0] = x1;
    s[1] = x2;
    s[2] = y1;
    s[3] = y2;
}

}  // namespace VAV
