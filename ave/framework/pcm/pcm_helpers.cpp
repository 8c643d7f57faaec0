/*
 * Converts 16-bit PCM between layouts and sample types and maps a volume percentage to a gain. The
 * buffer conversions return 0 or -1 and refuse before they write output.
 * FloatToS16LimitedInterleaved splits stereo into planes and leaves the rest to FloatToS16Limited,
 * which runs the limiter before it rounds. The one shared state is the atomic linear-volume flag
 * that VolumeToGain reads.
 */
#include "ave/framework/pcm/pcm_helpers.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "ave/framework/pcm/limiter.h"

namespace {

std::atomic<bool> g_linearVolume{false};

constexpr int kMaxInterleavedFrames = 3840;
constexpr int kMaxInterleaveSamples = 1920;

// The 32-bit sum cannot overflow, and the shift rounds down: 3 and -4 give -1, not 0.
inline int16_t Downmix(int16_t l, int16_t r)
{
    return static_cast<int16_t>((int32_t{l} + r) >> 1);
}

inline int16_t RoundS16(float v)
{
    if (std::isnan(v)) {
        return 0;
    }
    // The bounds leave room for the half: 32767 + 0.5 still truncates to 32767. NaN is handled
    // above because this clamp would make it -32768.
    v = std::min(32767.0f, std::max(-32768.0f, v));
    return static_cast<int16_t>(v < 0.0f ? v - 0.5f : v + 0.5f);
}

}  // namespace

int StereoToMonoS16(const int16_t* in, int inBytes, int16_t* out, int* outBytes)
{
    if (in == nullptr || out == nullptr || outBytes == nullptr || inBytes < 0 || *outBytes < (inBytes >> 1)) {
        return -1;
    }
    const int frames = inBytes >> 2;
    // Frame i is read at 2i and 2i + 1 and written at i, so going upward does not overwrite unread
    // input when out equals in.
    for (int i = 0; i < frames; ++i) {
        out[i] = Downmix(in[2 * i], in[2 * i + 1]);
    }
    *outBytes = inBytes >> 1;
    return 0;
}

int PlanarStereoToMonoS16(const int16_t* in, int samplesPerChannel, int16_t* out, int outCapacity)
{
    if (outCapacity < samplesPerChannel) {
        return -1;
    }
    if (samplesPerChannel <= 0) {
        return 0;
    }
    if (in == nullptr || out == nullptr) {
        return -1;
    }
    for (int i = 0; i < samplesPerChannel; ++i) {
        out[i] = Downmix(in[i], in[samplesPerChannel + i]);
    }
    return 0;
}

int FloatToS16Limited(Limiter* limiter, float* in, int samplesPerChannel, int rate, int channels,
                      int16_t* out, int* outBytes)
{
    // The unsigned cast turns away negative rates as well.
    if (static_cast<unsigned>(rate) > 192000u || channels < 1 || channels > 2 || outBytes == nullptr ||
        samplesPerChannel < 0) {
        return -1;
    }
    const int64_t total = int64_t{samplesPerChannel} * channels;
    // Past this test total * 2 is known to fit an int, so the cast at the end loses nothing.
    if (*outBytes < total * 2) {
        return -1;
    }
    if (total > 0 && (in == nullptr || out == nullptr)) {
        return -1;
    }
    if (limiter != nullptr && rate <= 48000 && total > 0) {
        float* planes[2] = {in, in + samplesPerChannel};
        if (Limiter_Process(limiter, planes, LimiterFrame{channels, samplesPerChannel}, rate) != 0) {
            return -1;
        }
    }
    for (int64_t i = 0; i < total; ++i) {
        out[i] = RoundS16(in[i]);
    }
    *outBytes = static_cast<int>(total * 2);
    return 0;
}

int FloatToS16LimitedInterleaved(Limiter* limiter, float* in, int samplesPerChannel, int rate, int channels,
                                 int16_t* out, int* outBytes)
{
    // One channel looks the same planar and interleaved, so it needs no scratch; the limiter then
    // works directly in the caller's buffer.
    if (channels != 2) {
        return FloatToS16Limited(limiter, in, samplesPerChannel, rate, channels, out, outBytes);
    }
    if (samplesPerChannel < 1 || samplesPerChannel > kMaxInterleavedFrames || outBytes == nullptr ||
        *outBytes < samplesPerChannel * 4 || in == nullptr || out == nullptr) {
        return -1;
    }
    float planes[2 * kMaxInterleavedFrames];
    int16_t converted[2 * kMaxInterleavedFrames];
    for (int i = 0; i < samplesPerChannel; ++i) {
        planes[i] = in[2 * i];
        planes[samplesPerChannel + i] = in[2 * i + 1];
    }
    int length = static_cast<int>(sizeof(converted));
    const int result = FloatToS16Limited(limiter, planes, samplesPerChannel, rate, 2, converted, &length);
    if (result != 0) {
        return result;
    }
    for (int i = 0; i < samplesPerChannel; ++i) {
        out[2 * i] = converted[i];
        out[2 * i + 1] = converted[samplesPerChannel + i];
    }
    *outBytes = length;
    return 0;
}

int PlanarToInterleavedS16(int16_t* buffer, int samplesPerChannel, int channels)
{
    if (channels == 1) {
        return 0;
    }
    const int64_t total = int64_t{samplesPerChannel} * channels;
    if (channels < 1 || samplesPerChannel < 0 || total > kMaxInterleaveSamples || buffer == nullptr) {
        return -1;
    }
    // L0 L1 R0 R1 becomes L0 R0 L1 R1. Done directly in the buffer, writing R0 to index 1 would
    // destroy L1 before it is read.
    int16_t work[kMaxInterleaveSamples];
    std::copy(buffer, buffer + total, work);
    for (int i = 0; i < samplesPerChannel; ++i) {
        work[i * channels] = buffer[i];
        work[i * channels + 1] = buffer[samplesPerChannel + i];
    }
    std::copy(work, work + total, buffer);
    return 0;
}

int16_t VolumeToGain(int* volume)
{
    if (g_linearVolume.load(std::memory_order_relaxed)) {
        *volume = std::min(400, std::max(0, *volume));
        // 100 gives 8192; 400 gives 32768, which the limit below cuts to 32767 to fit 16 bits.
        const float g = static_cast<float>(*volume) * 0.01f * 8192.0f;
        return static_cast<int16_t>(std::min(32767.0f, g));
    }
    *volume = std::min(200, std::max(0, *volume));
    if (*volume == 0) {
        return 0;
    }
    const float v = static_cast<float>(*volume) * 0.01f;
    float db;
    // Straight lines in decibels that meet at their ends: -27 dB at 20, -15 dB at 50, 0 dB at 100
    // and +12 dB at 200. Volume 50 gives 10^(-15/20) * 8192, about 1456. Zero is handled above
    // because the lowest line would still give -40 dB.
    if (v > 1.0f) {
        db = (v - 1.0f) * 12.0f;
    } else if (v > 0.5f) {
        db = (v - 1.0f) * 30.0f;
    } else if (v > 0.2f) {
        db = 40.0f * v - 35.0f;
    } else {
        db = 65.0f * v - 40.0f;
    }
    const float g = std::min(4.0f, std::pow(10.0f, db / 20.0f));
    return static_cast<int16_t>(std::min(32767.0f, g * 8192.0f));
}

void SetLinearVolumeMode(bool enabled)
{
    g_linearVolume.store(enabled, std::memory_order_relaxed);
}

bool LinearVolumeMode()
{
    return g_linearVolume.load(std::memory_order_relaxed);
}
