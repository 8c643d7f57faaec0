/*
 * Fills and reads a stream description whose configuration area serves two views. A sender applies
 * the defaults and then the audio values; the audio getter hands them back with a pointer into the
 * record. The video getter takes some values from their own fields and the rest from the first
 * three words of the same configuration area. Neither getter checks the kind, so the receiver must
 * pick the matching one.
 */
#include "ave/framework/audio_format_record.h"

#include <algorithm>
#include <cstring>

namespace VAV {

namespace {

// Copies the word out because a byte pointer promises no alignment for int32_t. Index 2 reads
// bytes 8 to 11, in the machine's own byte order.
int32_t ConfigWord(const uint8_t* config, int index)
{
    int32_t word = 0;
    std::memcpy(&word, config + index * static_cast<int>(sizeof(word)), sizeof(word));
    return word;
}

}  // namespace

int AudioFormatRecord::Init()
{
    kind = kFormatKindNone;
    codecId = 0;
    initialised = 1;
    videoValue0 = 0;
    videoValue64 = 0;
    videoValue32 = 0;
    sampleRate = 16000;
    channels = 1;
    // 160 samples at 16000 Hz make 10 ms of sound.
    samplesPerFrame = 160;
    std::memset(config, 0, sizeof(config));
    configLength = 0;
    reserved0 = 0;
    initialPadding = 0;
    return 0;
}

int AudioFormatRecord::SetAudio(int codec, int rate, int channelCount, int frameSamples,
                                const void* configData, int configBytes, int api)
{
    kind = kFormatKindAudio;
    codecId = codec;
    sampleRate = rate;
    channels = channelCount;
    samplesPerFrame = frameSamples;
    captureApi = api;
    if (configData != nullptr && configBytes > 0) {
        // Codec data can come from a media file: never more than the area holds.
        const int n = std::min(configBytes, kAudioFormatConfigBytes);
        // Bytes past the new length keep their earlier content: 2 bytes set after 5 leave old
        // bytes 2 to 4 in place, so readers must go by the length.
        std::memcpy(config, configData, static_cast<size_t>(n));
        configLength = n;
    } else {
        configLength = 0;
    }
    return 0;
}

int AudioFormatRecord::GetAudio(int* codec, int* rate, int* channelCount, int* frameSamples,
                                const uint8_t** configData, int* configBytes, int* api) const
{
    if (codec != nullptr) {
        *codec = codecId;
    }
    if (rate != nullptr) {
        *rate = sampleRate;
    }
    if (channelCount != nullptr) {
        *channelCount = channels;
    }
    if (frameSamples != nullptr) {
        *frameSamples = samplesPerFrame;
    }
    if (configData != nullptr) {
        *configData = config;
    }
    // Clamped again because the field is public and can be set without SetAudio.
    if (configBytes != nullptr) {
        *configBytes = std::clamp(configLength, 0, kAudioFormatConfigBytes);
    }
    if (api != nullptr) {
        *api = captureApi;
    }
    return 0;
}

int AudioFormatRecord::GetVideo(int* codec, int* width, int* height, VideoFormatValues* values,
                                int* initialisedOut) const
{
    if (codec != nullptr) {
        *codec = codecId;
    }
    if (width != nullptr) {
        *width = ConfigWord(config, 1);
    }
    if (height != nullptr) {
        *height = ConfigWord(config, 2);
    }
    if (values != nullptr) {
        values->value0 = videoValue0;
        std::memcpy(values->bytes, videoBytes, sizeof(videoBytes));
        values->value64 = videoValue64;
        values->value32 = videoValue32;
        values->fourth = ConfigWord(config, 0);
    }
    if (initialisedOut != nullptr) {
        *initialisedOut = initialised;
    }
    return 0;
}

}  // namespace VAV
