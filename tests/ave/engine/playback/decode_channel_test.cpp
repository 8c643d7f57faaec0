#include "ave/engine/playback/decode_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "ave/engine/capture/enc_module.h"
#include "ave/engine/capture/mux_output.h"
#include "ave/engine/capture/recorder.h"
#include "ave/framework/audio_format_record.h"
#include "ave/framework/config_store.h"
#include "ave/framework/data_buffer.h"
#include "tests/support/decode_events.h"
#include "tests/support/frame_feed.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"

namespace {

using qeptest::Pcm;

constexpr double kToneHz = 1000.0;
constexpr double kToneDbfs = -15.0;

// A channel as the engine wires it: created, started, events to a probe.
struct Channel {
    VAV::CDecodeChannel ch;
    qeptest::DecodeEvents events;
    explicit Channel(int index)
    {
        ch.SetChannelIndex(index);
        ch.SetNotify(&events);
        ch.OnCreate();
        ch.InitModule();
        ch.StartModule();
    }
    ~Channel()
    {
        ch.RequestStop();
        ch.StopModule();
        ch.UninitModule();
    }
};

// Mono 16 kHz PCM of a whole decode run.
struct Decoded {
    qeptest::Pcm pcm;
    std::vector<qeptest::DecodeEvents::Block> blocks;
    std::vector<int32_t> errors;
    std::vector<std::string> order;
    std::string thread;
    bool finished = false;
};

Decoded DecodeToMono16k(const std::string& path, int periodMs = 20, int index = 0)
{
    Channel c(index);
    c.ch.SetPeriod(periodMs);
    Decoded d;
    if (c.ch.Start(path.c_str(), false, 16000, 1) != 0) return d;
    d.finished = c.events.WaitFinished(120);
    c.events.Locked([&](qeptest::DecodeEvents& e) {
        d.pcm = e.samples;
        d.blocks = e.blocks;
        d.errors = e.errors;
        d.order = e.order;
        d.thread = e.frameThread;
        return 0;
    });
    return d;
}

// The project's own recorder: encode module into recorder, as the capture graph's tail.
bool RecordOwnFile(const Pcm& pcm32k, const std::string& path, int muxType, int codec)
{
    for (const char* kv : {"app_name=", "audio_encoder_samplerate=0", "audio_encoder_rc_mode=0",
                           "save_stream=false", "audio_profile=medium", "record_drop_mute_audio=false"}) {
        VAV::ConfigStore::Instance().SetConfig(kv);
    }
    VAV::CEnc enc;
    VAV::CRecorder rec;
    qeptest::PcmFeed feed;
    rec.Muxer().SetId(0);
    enc.SetSink(0, rec.GetSink(0));
    rec.InitModule();
    if (rec.StartRecord(path.c_str(), 1, static_cast<uint8_t>(muxType), 0, 0, 1, 48000) != 0) return false;
    enc.SetCodecId(codec, 1);
    enc.ActiveStream(true);
    feed.SendFormat(enc.GetSink(0));
    const size_t step = static_cast<size_t>(feed.rate / 100);
    for (size_t i = 0; i < pcm32k.size(); i += step) {
        feed.Send(enc.GetSink(0),
                  Pcm(pcm32k.begin() + i, pcm32k.begin() + std::min(pcm32k.size(), i + step)));
        while (enc.QueuedFrames() > 64) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    enc.ActiveStream(false);
    rec.StopRecord();
    return true;
}

struct FileCase {
    const char* name;
    int rate;
    int channels;
    double seconds;
    const char* ffmpegArgs;  // empty: the project's own recorder
    int ownMux;
    int ownCodec;
    // Seconds a player plays beyond the source: encoder priming the file does not declare
    // (ADTS carries no gapless information; the project's AAC files keep one frame of it).
    double undeclaredPriming = 0;
};

std::string PrintName(const ::testing::TestParamInfo<FileCase>& info)
{
    return info.param.name;
}

class DecodesToMono16k : public ::testing::TestWithParam<FileCase> {
protected:
    qeptest::TempDir dir_;
};

TEST_P(DecodesToMono16k, DurationLevelBlocksAndThread)
{
    const FileCase& fc = GetParam();
    const std::string ext = std::string(fc.name).substr(std::string(fc.name).rfind('_') + 1);
    const std::string path = dir_.File(std::string("f.") + ext);
    Pcm mono = qeptest::Sine(fc.rate, fc.seconds, kToneHz, kToneDbfs);
    if (fc.ffmpegArgs[0] == '\0') {
        ASSERT_TRUE(RecordOwnFile(mono, path, fc.ownMux, fc.ownCodec));
    } else {
        Pcm src = fc.channels == 2 ? qeptest::Interleave(mono, mono) : mono;
        ASSERT_TRUE(qeptest::EncodeWithFfmpeg(src, fc.rate, fc.channels, fc.ffmpegArgs, path));
    }

    const Decoded d = DecodeToMono16k(path, 20, 3);
    ASSERT_TRUE(d.finished);
    EXPECT_TRUE(d.errors.empty());
    ASSERT_FALSE(d.blocks.empty());
    EXPECT_EQ(d.thread, "decode_driver3");
    ASSERT_GE(d.order.size(), 3u);
    EXPECT_EQ(d.order.front(), "begin");
    EXPECT_EQ(d.order[1], "frames");
    EXPECT_EQ(d.order.back(), "end");

    // 20 ms blocks of 16 kHz mono: 640 bytes, positions n x 20 ms; only the last is shorter.
    for (size_t i = 0; i + 1 < d.blocks.size(); ++i) {
        ASSERT_EQ(d.blocks[i].bytes, 640) << i;
        ASSERT_EQ(d.blocks[i].positionMs, static_cast<int64_t>(20 * (i + 1))) << i;
    }
    EXPECT_LE(d.blocks.back().bytes, 640);

    const double seconds = d.pcm.size() / 16000.0;
    EXPECT_NEAR(seconds, fc.seconds + fc.undeclaredPriming, 0.030) << fc.name;
    EXPECT_NEAR(d.blocks.back().positionMs / 1000.0, seconds, 0.001);
    // Level of the steady middle against the source's.
    const size_t a = d.pcm.size() / 4;
    const size_t b = d.pcm.size() * 3 / 4;
    const double want = qeptest::RmsDbfs(mono, mono.size() / 4, mono.size() * 3 / 4);
    EXPECT_NEAR(qeptest::RmsDbfs(d.pcm, a, b), want, 1.0) << fc.name;
    EXPECT_NEAR(qeptest::DominantHz(Pcm(d.pcm.begin() + a, d.pcm.begin() + b), 16000, 500, 2000, 10), kToneHz,
                20);
}

// Own recordings are fed at 32 kHz, the capture chain's rate.
const FileCase kFiles[] = {
    {"own_m4a", 32000, 1, 2.0, "", VAV::MUX_TYPE_MP4, 1, 1024 / 44100.0},
    {"own_aac", 32000, 1, 2.0, "", VAV::MUX_TYPE_AAC, 1, 1024 / 44100.0},
    {"own_mp3", 32000, 1, 2.0, "", VAV::MUX_TYPE_MP3, 5},
    {"ffaac_mono44k_moovend_m4a", 44100, 1, 1.5, "-c:a aac -b:a 64k", 0, 0},
    {"ffaac_stereo48k_moovstart_m4a", 48000, 2, 1.5, "-c:a aac -b:a 96k -movflags +faststart", 0, 0},
    {"ffaac_stereo44k_moovstart_m4a", 44100, 2, 1.5, "-c:a aac -b:a 96k -movflags +faststart", 0, 0},
    {"ffaac_mono48k_moovend_m4a", 48000, 1, 1.5, "-c:a aac -b:a 64k", 0, 0},
    {"ffaac_mono44k_adts_aac", 44100, 1, 1.5, "-c:a aac -b:a 64k -f adts", 0, 0, 1024 / 44100.0},
    {"ffaac_stereo48k_adts_aac", 48000, 2, 1.5, "-c:a aac -b:a 96k -f adts", 0, 0, 1024 / 48000.0},
    {"lame_cbr16k_id3_mp3", 16000, 1, 1.5, "-c:a libmp3lame -b:a 32k -metadata title=Tone -id3v2_version 3",
     0, 0},
    {"lame_vbr22k_id3_mp3", 22050, 1, 1.5, "-c:a libmp3lame -q:a 4 -metadata artist=Someone", 0, 0},
    {"lame_cbr44k_stereo_mp3", 44100, 2, 1.5, "-c:a libmp3lame -b:a 128k -metadata title=Tone", 0, 0},
    {"lame_vbr44k_noid3_mp3", 44100, 1, 1.5, "-c:a libmp3lame -q:a 2 -id3v2_version 0", 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Files, DecodesToMono16k, ::testing::ValuesIn(kFiles), PrintName);

}  // namespace
