// What callers bind to the capture chain's dormant parts (the external processors and the
// background voice-changer worker): the frames and configuration they exchange and the
// delegates they bind. Live code reaches those parts through these types and forward
// declarations only, so the parts themselves stay apart.
#pragma once

#include <cstdint>

#include "ave/framework/codec_ids.h"
#include "ave/framework/delegate.h"

namespace VAV {

constexpr int32_t kExternalFramePcm = kCodecPcmS16;
constexpr int32_t kExternalFrameAac = kCodecAac;

// One frame as the callback sees it (input) and fills it (output).
struct ExternalFrame {
    int32_t format = kExternalFramePcm;
    int32_t samples = 0;         // per channel
    int32_t bytesPerSample = 0;  // channels * 2
    int32_t channels = 0;
    int32_t rate = 0;
    int64_t timestampMs = 0;
    uint8_t* payload = nullptr;
    int32_t length = 0;        // capacity on the way in, bytes written on the way out
    int32_t configLength = 0;  // codec configuration at the head of the payload
};

// Nonzero rate, channels or samples per frame fix that value of the target format.
struct ExternalProcessorConfig {
    int32_t spare = 0;
    int32_t rate = 0;
    int32_t channels = 0;
    int32_t samplesPerFrame = 0;
};

// (input, output): 0, or non-zero when the frame could not be processed.
using ExternalProcessDelegate = Delegate<int, ExternalFrame*, ExternalFrame*>;
// (payload in place, bytes, rate, channels) -> 0 on success.
using VoiceChangerProcessDelegate = Delegate<int16_t*, int, int, int>;
// (0, event): 1 background insufficient, 2 foreground insufficient, 3 worker unavailable.
using VoiceChangerEventDelegate = Delegate<int, int>;

class AudioDump;
class CExternalProcessor;
class NtpOffsetTracker;
class VoiceChangerExternal;
class CMediaSideInfoSender;

}  // namespace VAV
