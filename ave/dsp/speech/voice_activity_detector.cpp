/*
 * Turns one PCM block into a voice or silence verdict, converting it first when its format is not
 * already 8 kHz mono. Process carries one status through conversion and classification, so a
 * failed conversion skips the classifier and still ends as voice. The resampler and the last
 * result persist between calls, so the blocks of one stream must go in order through one object.
 */
#include "ave/dsp/speech/voice_activity_detector.h"

#include "ave/dsp/speech/webrtc_vad_api.h"
#include "ave/framework/ave_log.h"

namespace {

constexpr int kVadRate = 8000;
constexpr int kBufferBytes = 640;  // 40 ms at 8 kHz mono
constexpr int kVoice = 100;
constexpr int kSilence = 0;

}  // namespace

VoiceActivityDetector::VoiceActivityDetector() : vad(nullptr), lastResult(kVoice)
{
    PcmResampler::Reset(&resampler);
    vad = WebRtcVad_Create();
    if (vad != nullptr) {
        WebRtcVad_Init(vad);
        WebRtcVad_set_mode(vad, 1);
    }
}

VoiceActivityDetector::~VoiceActivityDetector()
{
    if (vad != nullptr) {
        WebRtcVad_Free(vad);
        vad = nullptr;
    }
}

int VoiceActivityDetector::SetMode(int mode)
{
    if (vad != nullptr) {
        WebRtcVad_set_mode(vad, mode);
    }
    return 0;
}

int VoiceActivityDetector::Reset()
{
    lastResult = kVoice;
    return 0;
}

int VoiceActivityDetector::Process(const int16_t* pcm, int bytes, int rate, int channels, int* previous)
{
    // Copied before anything can fail, because lastResult is overwritten at the end of each call,
    // even for null input.
    if (previous != nullptr) {
        *previous = lastResult;
    }
    int16_t converted[kBufferBytes / 2];
    const int16_t* samples = pcm;
    int length = bytes;
    int r = -1;
    if (pcm != nullptr && bytes > 0) {
        r = 0;
        if (rate != kVadRate || channels != 1) {
            length = kBufferBytes;
            // A failed conversion leaves the buffer unwritten: never classify it.
            r = PcmResampler::Process(&resampler, pcm, bytes, rate, channels, converted, &length, kVadRate,
                                      1);
            samples = converted;
        }
    }
    if (r == 0) {
        r = vad != nullptr ? WebRtcVad_Process(vad, kVadRate, samples, static_cast<size_t>(length / 2)) : -1;
    }
    // Only status 0 gives silence; 1 is voice, and other values are logged and reported as voice.
    int result = kVoice;
    if (r == 0) {
        result = kSilence;
    } else if (r != 1) {
        AveLog("[WARN] vad -- process error: %d\n", r);
    }
    lastResult = result;
    return result;
}
