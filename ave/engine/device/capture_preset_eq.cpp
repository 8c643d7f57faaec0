// Capture preset equaliser.
#include "ave/engine/device/capture_preset_eq.h"

namespace VAV {

namespace {
// In the order Process reads them: two feedback terms for each low-pass section, the low branch's
// output gain, then the same five for the high-pass branch. At 0 Hz the low branch gains 16 *
// 0.0849 / (0.988 * 1.374), about 1, and the high branch nothing.
constexpr float kCoefficients[10] = {0.052263990f,  -0.040197045f, 0.072701946f,  -0.446968496f,
                                     0.084855214f,  -0.487939507f, -0.094676942f, -0.664010525f,
                                     -0.489686728f, 0.015692445f};
}  // namespace

CapturePresetEq::CapturePresetEq()
{
    for (int i = 0; i < 10; ++i) {
        k_[i] = kCoefficients[i];
    }
}

// Clears the filter history only; the coefficients stay.
void CapturePresetEq::Reset()
{
    for (float& s : state_) {
        s = 0.0f;
    }
}

void CapturePresetEq::Process(int16_t* samples, int count)
{
    if (samples == nullptr) {
        return;
    }
    // The history carries over from the previous call, so consecutive blocks are filtered as one
    // stream without a step at their border.
    float a1p = state_[0], a1pp = state_[1], a2p = state_[2], a2pp = state_[3];
    float b1p = state_[4], b1pp = state_[5], b2p = state_[6], b2pp = state_[7];
    for (int i = 0; i < count; ++i) {
        const float x = static_cast<float>(samples[i]);
        const float a1 = x + k_[0] * a1p + k_[1] * a1pp;
        const float a2 = (a1 + 2.0f * a1p + a1pp) + k_[2] * a2p + k_[3] * a2pp;
        const float low = k_[4] * (a2 + 2.0f * a2p + a2pp);
        const float b1 = x + k_[5] * b1p + k_[6] * b1pp;
        const float b2 = (b1 - 2.0f * b1p + b1pp) + k_[7] * b2p + k_[8] * b2pp;
        const float high = k_[9] * (b2 - 2.0f * b2p + b2pp);
        // The older value moves first; the other way round both would hold the new one.
        a1pp = a1p;
        a1p = a1;
        a2pp = a2p;
        a2p = a2;
        b1pp = b1p;
        b1p = b1;
        b2pp = b2p;
        b2p = b2;
        float y = low + high;
        // Limited while still a float, since converting an out-of-range float to int16_t is
        // undefined.
        if (y > 32767.0f) {
            y = 32767.0f;
        } else if (y < -32768.0f) {
            y = -32768.0f;
        }
        samples[i] = static_cast<int16_t>(y);  // truncation toward zero
    }
    state_[0] = a1p;
    state_[1] = a1pp;
    state_[2] = a2p;
    state_[3] = a2pp;
    state_[4] = b1p;
    state_[5] = b1pp;
    state_[6] = b2p;
    state_[7] = b2pp;
}

}  // namespace VAV
