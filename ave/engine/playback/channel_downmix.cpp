/*
 * Gains turns each channel's position into a left and a right weight, DownmixToStereo scales both
 * sets by one factor and sums each frame through them, and Saturate brings the sums back to 16
 * bits. Nothing is kept between calls, so a stream can be mixed block by block.
 */
#include "ave/engine/playback/channel_downmix.h"

#include <cmath>

namespace VAV {

namespace {

constexpr int kMaxChannels = 8;
constexpr float kMinus3Db = 0.70710678f;

void Gains(SpeakerPosition position, float* left, float* right)
{
    switch (position) {
        case SpeakerPosition::kFrontLeft: *left = 1.0f, *right = 0.0f; return;
        case SpeakerPosition::kFrontRight: *left = 0.0f, *right = 1.0f; return;
        case SpeakerPosition::kFrontCentre: *left = kMinus3Db, *right = kMinus3Db; return;
        case SpeakerPosition::kSurroundLeft: *left = kMinus3Db, *right = 0.0f; return;
        case SpeakerPosition::kSurroundRight: *left = 0.0f, *right = kMinus3Db; return;
        case SpeakerPosition::kBackCentre: *left = 0.5f, *right = 0.5f; return;
        case SpeakerPosition::kLfe: *left = 0.0f, *right = 0.0f; return;
    }
    *left = *right = 0.0f;
}

int16_t Saturate(float v)
{
    // Limits are tested before the cast, since converting an out-of-range float to int16_t is
    // undefined.
    const float r = std::nearbyint(v);
    if (r >= 32767.0f) return 32767;
    if (r <= -32768.0f) return -32768;
    return static_cast<int16_t>(r);
}

}  // namespace

int DownmixToStereo(int16_t* pcm, int32_t frames, int32_t channels, const SpeakerPosition* positions)
{
    // Eight is the size of the weight arrays; with one channel, the first pair written would
    // overwrite the second frame unread.
    if (pcm == nullptr || positions == nullptr || channels < 3 || channels > kMaxChannels || frames < 0)
        return -1;
    float left[kMaxChannels];
    float right[kMaxChannels];
    float sumLeft = 0.0f;
    float sumRight = 0.0f;
    for (int c = 0; c < channels; ++c) {
        Gains(positions[c], &left[c], &right[c]);
        sumLeft += left[c];
        sumRight += right[c];
    }
    // The louder side's sum divides both sides, which keeps the balance. For 5.1 each side sums to
    // 1 + 0.7071 + 0.7071 = 2.4142, so front left becomes 0.4142 and the centre 0.2929.
    const float peak = sumLeft > sumRight ? sumLeft : sumRight;
    if (peak > 1.0f) {
        for (int c = 0; c < channels; ++c) {
            left[c] /= peak;
            right[c] /= peak;
        }
    }
    // Each frame is read whole before its stereo pair is written, and the pair never lies
    // beyond the frame it comes from.
    for (int32_t i = 0; i < frames; ++i) {
        const int16_t* in = pcm + static_cast<int64_t>(i) * channels;
        float l = 0.0f;
        float r = 0.0f;
        for (int c = 0; c < channels; ++c) {
            l += left[c] * in[c];
            r += right[c] * in[c];
        }
        pcm[2 * static_cast<int64_t>(i)] = Saturate(l);
        pcm[2 * static_cast<int64_t>(i) + 1] = Saturate(r);
    }
    return 0;
}

}  // namespace VAV
