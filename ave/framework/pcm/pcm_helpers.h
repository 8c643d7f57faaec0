// Shared 16-bit PCM helpers: downmix, float conversion with the optional output limiter,
// planar-to-interleaved, and the volume-to-gain map. Byte counts are 2 per sample.
#pragma once

#include <cstdint>

struct Limiter;

// Frames in a byte count of 16-bit PCM with one or two channels, and back: for those counts a
// frame is (2 << (channels - 1)) bytes, so the shift by the channel count is exact.
constexpr int PcmFrames(int bytes, int channels)
{
    return bytes >> channels;
}
constexpr int64_t PcmBytes(int64_t frames, int channels)
{
    return frames << channels;
}
constexpr int PcmBytes(int frames, int channels)
{
    return frames << channels;
}

// Interleaved stereo to mono, (L + R) >> 1. *outBytes is the capacity in, the bytes written
// out. out may equal in. 0, or -1 when the capacity is below inBytes / 2 (nothing changed).
int StereoToMonoS16(const int16_t* in, int inBytes, int16_t* out, int* outBytes);
// Two planes of samplesPerChannel samples to one; outCapacity counts samples. out may equal in.
int PlanarStereoToMonoS16(const int16_t* in, int samplesPerChannel, int16_t* out, int outCapacity);

// Planar float (16-bit scale) to planar 16-bit, limiting first when a limiter is given (rate
// at most 48000 Hz); rounds half away from zero. *outBytes: capacity in, bytes written out.
// -1 for a rate above 192000, channels outside 1..2, too small a capacity or a limiter
// failure. The input is changed when limited.
int FloatToS16Limited(Limiter* limiter, float* in, int samplesPerChannel, int rate, int channels,
                      int16_t* out, int* outBytes);
// The same for interleaved float in and interleaved 16-bit out. Stereo takes at most 3840
// frames; the caller's input is left as it was.
int FloatToS16LimitedInterleaved(Limiter* limiter, float* in, int samplesPerChannel, int rate, int channels,
                                 int16_t* out, int* outBytes);

// Two planes to interleaved frames, in place; at most 1920 samples in all. 0 or -1.
int PlanarToInterleavedS16(int16_t* buffer, int samplesPerChannel, int channels);

// Clamps the volume percentage in place (0..200) and returns the Q13 gain (8192 = unity).
// With the linear-volume switch on: 0..400 and a linear gain.
int16_t VolumeToGain(int* volume);

// Process-wide linear-volume switch, off from start.
void SetLinearVolumeMode(bool enabled);
bool LinearVolumeMode();
