/*
 * Wraps the speech-enhancement C API behind one mutex, so set-up, mode changes, near-end
 * processing and far-end feeding never enter the instance at the same time. Configure and Reset
 * both finish through Apply, which leaves modes and route matching the given settings. Process
 * falls back to copying its input whenever the instance is absent or reports an error, so the
 * caller gets a usable frame either way.
 */
#include "ave/engine/capture/prep_speech_enhance.h"

#include <cstring>

namespace VAV {

bool PrepSpeechEnhance::Create(int delayEstimatorType, int32_t* error)
{
    // Made before the lock is taken, so creation does not hold up a frame in progress. A failed
    // creation is still moved in below, leaving the stage without an instance.
    HandleOwner<SpeechEnhance, SpeechEnhance_Free> created(SpeechEnhance_Create(error, delayEstimatorType));
    const bool made = created != nullptr;
    if (made) SpeechEnhance_SetVerbose(created.get(), 0);
    std::lock_guard<std::mutex> lock(seLock_);
    se_ = std::move(created);
    return made;
}

void PrepSpeechEnhance::Destroy()
{
    std::lock_guard<std::mutex> lock(seLock_);
    se_.reset();
}

void PrepSpeechEnhance::Configure(const Settings& s)
{
    std::lock_guard<std::mutex> lock(seLock_);
    SpeechEnhance_SetDeviceLatency(se_.get(), s.deviceLatency);
    SpeechEnhance_Init(se_.get(), s.rate, s.rate, s.rate, s.channels);
    Apply(s);
}

void PrepSpeechEnhance::Reset(const Settings& s)
{
    std::lock_guard<std::mutex> lock(seLock_);
    SpeechEnhance_Reset(se_.get());
    Apply(s);
}

// Takes no lock itself: Configure and Reset already hold seLock_, and a std::mutex must not be
// locked twice by one thread.
void PrepSpeechEnhance::Apply(const Settings& s)
{
    SpeechEnhance_SetAecMode(se_.get(), s.aecMode);
    SpeechEnhance_SetNsMode(se_.get(), s.nsMode);
    SpeechEnhance_SetAudioRoute(se_.get(), s.routeFlag, s.routeAdaptive);
}

void PrepSpeechEnhance::SetNsMode(int mode)
{
    std::lock_guard<std::mutex> lock(seLock_);
    SpeechEnhance_SetNsMode(se_.get(), mode);
}

void PrepSpeechEnhance::SetAecMode(int mode)
{
    std::lock_guard<std::mutex> lock(seLock_);
    SpeechEnhance_SetAecMode(se_.get(), mode);
}

void PrepSpeechEnhance::SetDeviceLatency(int ms)
{
    std::lock_guard<std::mutex> lock(seLock_);
    SpeechEnhance_SetDeviceLatency(se_.get(), ms);
}

int PrepSpeechEnhance::Process(const int16_t* in, int n, int channels, int16_t* out, int32_t* outN,
                               int32_t* outChannels, const Switches& sw)
{
    *outN = n;
    *outChannels = channels;
    int ret = 0;
    {
        std::lock_guard<std::mutex> lock(seLock_);
        if (se_ != nullptr) {
            // The length is narrowed to 16 bits, so n must not exceed 32767 per channel.
            ret = SpeechEnhance_Process(se_.get(), in, static_cast<int16_t>(n), channels, out, outN,
                                        outChannels, sw.aec, sw.ns, 0, sw.delayEstimation, sw.echoShape);
        } else {
            // Counts samples over all channels: 160 per channel in stereo is 320 samples, 640
            // bytes. The buffers must not overlap.
            std::memcpy(out, in, sizeof(int16_t) * static_cast<size_t>(n * channels));
        }
    }
    // Runs after the lock is released, since only the caller's buffers are touched.
    if (ret != 0) {
        // A refused frame would leave the previous frame's samples in the output.
        std::memcpy(out, in, sizeof(int16_t) * static_cast<size_t>(n * channels));
        *outN = n;
        *outChannels = channels;
    }
    return ret;
}

int PrepSpeechEnhance::Delay(int channel)
{
    int delay = -1, second = 0;
    std::lock_guard<std::mutex> lock(seLock_);
    if (se_ != nullptr) SpeechEnhance_GetDelay(se_.get(), &delay, &second, channel);
    return delay;
}

void PrepSpeechEnhance::FarEnd(const int16_t* pcm, int n, int channels, float renderLevel)
{
    std::lock_guard<std::mutex> lock(seLock_);
    // Returns before the counter, so frames arriving without an instance are not counted.
    if (se_ == nullptr) return;
    SpeechEnhance_FarEnd(se_.get(), pcm, static_cast<int16_t>(n), static_cast<int16_t>(channels),
                         renderLevel);
    // Relaxed is enough for a plain count that FarEndFrames reads without the lock.
    farEndFrames_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace VAV
