// Stream description passed on a module's format delegate before the first frame. A value:
// senders build it on the stack (Init, then SetAudio), receivers copy what they keep.
#pragma once

#include <cstdint>

#include "ave/framework/codec_ids.h"

namespace VAV {

constexpr int32_t kFormatKindNone = 0;
constexpr int32_t kFormatKindAudio = 1;
constexpr int32_t kFormatKindVideo = 2;
constexpr int kAudioFormatConfigBytes = 64;

// The video paths' view of the record.
struct VideoFormatValues {
    int32_t value0 = 0;
    uint8_t bytes[8] = {};
    int64_t value64 = 0;
    int32_t value32 = 0;
    int32_t fourth = 0;  // first word of the configuration area
};

struct AudioFormatRecord {
    int32_t kind = kFormatKindNone;
    int32_t codecId = 0;
    int32_t initialised = 0;  // 1 after Init; read by the video paths only
    int32_t videoValue0 = 0;
    uint8_t videoBytes[8] = {};  // left alone by Init
    int64_t videoValue64 = 0;
    int32_t videoValue32 = 0;
    int32_t sampleRate = 0;
    int32_t channels = 0;
    int32_t samplesPerFrame = 0;                   // per channel
    uint8_t config[kAudioFormatConfigBytes] = {};  // AudioSpecificConfig for AAC
    int32_t configLength = 0;
    int32_t captureApi = 0;  // audio device interface that produced the stream; left alone by Init
    int32_t reserved0 = 0;
    int32_t reserved1 = 0;  // left alone by Init
    // Leading decoded samples that are codec delay, not signal, as a gapless player skips
    // them (FFmpeg's initial_padding); 0 when the encoder declares none.
    int32_t initialPadding = 0;

    // Defaults: no kind, codec 0, 16000 Hz, 1 channel, 160 samples per frame, no configuration.
    int Init();
    // Audio view. The configuration is clamped to its 64-byte area and its length is what was
    // copied (0 for null data or a length of 0 or less). Returns 0.
    int SetAudio(int codec, int rate, int channelCount, int frameSamples, const void* configData,
                 int configBytes, int api);
    // Any output may be null. The configuration pointer points into this record. Returns 0.
    int GetAudio(int* codec, int* rate, int* channelCount, int* frameSamples,
                 const uint8_t** configData = nullptr, int* configBytes = nullptr, int* api = nullptr) const;
    // Video view: width and height are the second and third words of the configuration area.
    int GetVideo(int* codec, int* width, int* height, VideoFormatValues* values,
                 int* initialisedOut = nullptr) const;
};

}  // namespace VAV
