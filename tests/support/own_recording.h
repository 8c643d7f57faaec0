// Files written by the project's own encoders and muxer: the encode module feeding the recorder,
// as the tail of the capture graph does. Header-only: it needs the engine core, which the test
// kit library does not link.
#pragma once

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "ave/engine/capture/enc_module.h"
#include "ave/engine/capture/recorder.h"
#include "ave/framework/config_store.h"
#include "tests/support/frame_feed.h"

namespace qeptest {

// Records 32 kHz mono PCM (the capture chain's rate) into `path` with encoder `codec` (0 HE-AAC,
// 1 AAC-LC, 5 MP3) and container `muxType`. `encoderRate` 0 keeps the encoder's own choice.
inline bool RecordOwnFile(const std::vector<int16_t>& pcm32k, const std::string& path, int muxType, int codec,
                          int encoderRate = 0)
{
    const std::string rate = "audio_encoder_samplerate=" + std::to_string(encoderRate);
    for (const char* kv : {"app_name=", rate.c_str(), "audio_encoder_rc_mode=0", "save_stream=false",
                           "audio_profile=medium", "record_drop_mute_audio=false"}) {
        VAV::ConfigStore::Instance().SetConfig(kv);
    }
    VAV::CEnc enc;
    VAV::CRecorder rec;
    PcmFeed feed;
    rec.Muxer().SetId(0);
    enc.SetSink(0, rec.GetSink(0));
    rec.InitModule();
    const bool started = rec.StartRecord(path.c_str(), 1, static_cast<uint8_t>(muxType), 0, 0, 1, 48000) == 0;
    if (started) {
        enc.SetCodecId(codec, 1);
        enc.ActiveStream(true);
        feed.SendFormat(enc.GetSink(0));
        const size_t step = static_cast<size_t>(feed.rate / 100);
        for (size_t i = 0; i < pcm32k.size(); i += step) {
            feed.Send(
                enc.GetSink(0),
                std::vector<int16_t>(pcm32k.begin() + i, pcm32k.begin() + std::min(pcm32k.size(), i + step)));
            // The encode queue drops beyond its bound: let the encoder catch up.
            while (enc.QueuedFrames() > 64) std::this_thread::yield();
        }
        enc.ActiveStream(false);
        rec.StopRecord();
    }
    VAV::ConfigStore::Instance().SetConfig("audio_encoder_samplerate=0");
    return started;
}

}  // namespace qeptest
