// MP3 files joined and damaged, through the C interface over the real engine and the simulated
// device, against FFmpeg's decode of the same file (16 kHz mono): a short part of a few small
// frames after a part of another rate, with nothing, zeros, an ID3v2 tag or junk between them,
// decodes whole; a burst of random bytes over a file, in which FFmpeg's parser finds syncs that
// are no frames, costs the frames it covers and no more, and what follows stays in place, though
// the first frames after it find their bit reservoir gone. Every file decodes and plays.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qepsim/qepsim.h"
#include "tests/api/decoder_frames.h"
#include "tests/api/sim_engine_fixture.h"
#include "tests/support/decode_compare.h"
#include "tests/support/media.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/speaker_tap.h"
#include "tests/support/wav.h"

namespace qeptest {
namespace {

// What stands between two joined parts.
enum class Between { kNothing, kZeros, kId3v2, kJunk };

struct Mp3Case {
    const char* name;
    // Joined: a second part of `secondMs` at 24 kHz, 8 kbit/s, after 3 s at 44.1 kHz stereo,
    // 128 kbit/s (LAME both), `between` them. 0: a burst instead.
    int secondMs;
    Between between;
    // A burst: `burstBytes` random bytes of `seed` over the file `encoded` names, `burstAtPercent`
    // of its length in (seeds whose bytes hold syncs of other formats, or a frame of the stream's
    // own just before the burst's end; bursts after which the next frames' main data begins in
    // frames the burst took).
    int burstSeed;
    int burstBytes;
    int burstAtPercent;
    const char* encoded;
    // How far the decodes may drift apart (ms): FFmpeg's command starts its rate converter
    // again at a change of format (~1 ms a change).
    double slackMs;
    // The least SNR against FFmpeg's decode, lined up within a millisecond (a joined file's
    // second part alone, lined up within the slack): a tone sweeping to 3 kHz, which two
    // resamplers a fraction of a sample apart leave at about 18 dB, and frames out of place at
    // none.
    double snrDb;
};

const Mp3Case kMp3Cases[] = {
    {"short_24k_after_44k_100ms.mp3", 100, Between::kNothing, 0, 0, 0, nullptr, 3, 12},
    {"short_24k_after_44k_120ms.mp3", 120, Between::kNothing, 0, 0, 0, nullptr, 3, 12},
    {"short_24k_after_44k_150ms.mp3", 150, Between::kNothing, 0, 0, 0, nullptr, 3, 12},
    {"short_24k_after_zeros.mp3", 120, Between::kZeros, 0, 0, 0, nullptr, 3, 12},
    {"short_24k_after_id3v2.mp3", 150, Between::kId3v2, 0, 0, 0, nullptr, 3, 12},
    {"short_24k_after_junk.mp3", 150, Between::kJunk, 0, 0, 0, nullptr, 3, 12},
    {"burst_lame_cbr128_44k_3.mp3", 0, Between::kNothing, 3, 4096, 50, "lame_cbr128_44k.mp3", 1, 12},
    {"burst_lame_cbr128_44k_8.mp3", 0, Between::kNothing, 8, 4096, 50, "lame_cbr128_44k.mp3", 1, 12},
    {"burst_lame_cbr32_16k_3.mp3", 0, Between::kNothing, 3, 4096, 50, "lame_cbr32_16k.mp3", 1, 12},
    {"burst_lame_cbr32_16k_8.mp3", 0, Between::kNothing, 8, 4096, 50, "lame_cbr32_16k.mp3", 1, 12},
    {"burst_ff_cbr64_32k_3.mp3", 0, Between::kNothing, 3, 4096, 50, "ff_cbr64_32k.mp3", 1, 12},
    {"burst_ff_cbr64_32k_8.mp3", 0, Between::kNothing, 8, 4096, 50, "ff_cbr64_32k.mp3", 1, 12},
    {"burst_ff_cbr64_32k_9.mp3", 0, Between::kNothing, 9, 4096, 50, "ff_cbr64_32k.mp3", 1, 12},
    {"burst_lame_vbr_44k_1.mp3", 0, Between::kNothing, 1, 512, 30, "lame_vbr_44k.mp3", 1, 12},
    {"burst_ff_cbr128_48k_speech_1.mp3", 0, Between::kNothing, 1, 8192, 30, "ff_cbr128_48k_speech.mp3", 1,
     12},
};

// Bytes of a fixed seed, the same on every run.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> out(n);
    uint32_t state = seed * 2654435761u + 1;
    for (uint8_t& b : out) b = static_cast<uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
    return out;
}

std::vector<uint8_t> Id3v2Tag(size_t bytes)
{
    std::vector<uint8_t> tag = {'I', 'D', '3', 3, 0, 0, 0, 0, 0,   0,   'T', 'I', 'T',
                                '2', 0,   0,   0, 5, 0, 0, 0, 'T', 'o', 'n', 'e'};
    tag.resize(bytes, 0);
    const size_t body = tag.size() - 10;
    for (int i = 0; i < 4; ++i) tag[6 + i] = static_cast<uint8_t>(body >> (21 - 7 * i) & 0x7F);
    return tag;
}

class Mp3JoinsAndDamageTest : public FramesApiTest {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir();
        references_ = new std::vector<DecodedAudio>();
        const auto file = [](const std::string& name) { return dir_->File(name); };
        const Pcm left = Concat(Sweep(44100, 1.5, 150, 3000, -16), Sweep(44100, 1.5, 150, 3000, -16));
        const Pcm right = Concat(Sweep(44100, 1.5, 3000, 200, -19), Sweep(44100, 1.5, 3000, 200, -19));
        EncodeWithCommand(Interleave(left, right), 44100, 2, "lame --quiet -b 128 {in} {out}",
                          file("first.mp3"));
        for (const Mp3Case& c : kMp3Cases) {
            if (c.secondMs <= 0) continue;
            const std::string second = file("second_" + std::to_string(c.secondMs) + ".mp3");
            if (ReadFileBytes(second).empty())
                EncodeWithCommand(Mix(Sweep(24000, c.secondMs / 1000.0, 3000, 150, -16),
                                      WhiteNoise(24000, c.secondMs / 1000.0, -40)),
                                  24000, 1, "lame --quiet -b 8 --resample 24 {in} {out}", second);
            std::vector<uint8_t> bytes = ReadFileBytes(file("first.mp3"));
            std::vector<uint8_t> gap;
            if (c.between == Between::kZeros) gap.assign(512, 0);
            if (c.between == Between::kId3v2) gap = Id3v2Tag(300);
            if (c.between == Between::kJunk) gap = RandomBytes(512, 7);
            bytes.insert(bytes.end(), gap.begin(), gap.end());
            const std::vector<uint8_t> more = ReadFileBytes(second);
            bytes.insert(bytes.end(), more.begin(), more.end());
            WriteFileBytes(file(c.name), bytes);
        }
        EncodeWithCommand(Interleave(Sweep(44100, 6, 150, 3000, -16), Sweep(44100, 6, 3000, 200, -19)), 44100,
                          2, "lame --quiet -b 128 {in} {out}", file("lame_cbr128_44k.mp3"));
        EncodeWithCommand(Sweep(16000, 6, 150, 3000, -16), 16000, 1, "lame --quiet -b 32 {in} {out}",
                          file("lame_cbr32_16k.mp3"));
        EncodeWithFfmpeg(Sweep(32000, 6, 150, 3000, -16), 32000, 1, "-c:a libmp3lame -b:a 64k",
                         file("ff_cbr64_32k.mp3"));
        EncodeWithCommand(Interleave(Sweep(44100, 6, 150, 3000, -16), Sweep(44100, 6, 3000, 200, -19)), 44100,
                          2, "lame --quiet -V 2 {in} {out}", file("lame_vbr_44k.mp3"));
        EncodeWithFfmpeg(SpeechLike(48000, 6), 48000, 1, "-c:a libmp3lame -b:a 128k",
                         file("ff_cbr128_48k_speech.mp3"));
        for (const Mp3Case& c : kMp3Cases) {
            if (c.burstSeed <= 0) continue;
            std::vector<uint8_t> bytes = ReadFileBytes(file(c.encoded));
            const std::vector<uint8_t> burst =
                RandomBytes(static_cast<size_t>(c.burstBytes), static_cast<uint32_t>(c.burstSeed));
            const size_t at = bytes.size() * static_cast<size_t>(c.burstAtPercent) / 100;
            if (at + burst.size() <= bytes.size()) std::copy(burst.begin(), burst.end(), bytes.begin() + at);
            WriteFileBytes(file(c.name), bytes);
        }
        std::vector<std::string> paths;
        for (const Mp3Case& c : kMp3Cases) paths.push_back(file(c.name));
        *references_ = DecodeWithFfmpeg(paths, 16000, 1);
    }
    static void TearDownTestSuite()
    {
        delete references_;
        references_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }

    static TempDir* dir_;
    // FFmpeg's decodes of kMp3Cases, 16 kHz mono.
    static std::vector<DecodedAudio>* references_;
};

TempDir* Mp3JoinsAndDamageTest::dir_ = nullptr;
std::vector<DecodedAudio>* Mp3JoinsAndDamageTest::references_ = nullptr;

TEST_F(Mp3JoinsAndDamageTest, DecodeAndPlayAsFfmpegDecodes)
{
    ASSERT_EQ(references_->size(), sizeof(kMp3Cases) / sizeof(kMp3Cases[0]));
    for (size_t i = 0; i < references_->size(); ++i) {
        const Mp3Case& c = kMp3Cases[i];
        SCOPED_TRACE(c.name);
        const DecodedAudio& reference = (*references_)[i];
        ASSERT_TRUE(reference.ok);
        const double referenceMs = reference.Seconds() * 1000.0;
        const std::string path = dir_->File(c.name);

        ApiEvents::Get().Clear();
        Frames::Get().Clear();
        qep_audio_start_decode(path.c_str(), 20, 0);
        ASSERT_TRUE(ApiEvents::Get().WaitFor("decoderEnded"));
        Barrier();
        EXPECT_TRUE(ApiEvents::Get().Named("decoderFailed").empty());
        const Pcm decoded = Frames::Get().Of(0);
        const DecodeComparison d = CompareDecodes(reference, decoded);
        const double snr = LinedUpSnrDb(reference, decoded);
        std::printf("%-32s FFmpeg %6zu samples, decoded %6zu; %s; lined up %.1f dB\n", c.name,
                    reference.samples.size(), decoded.size(), d.Describe().c_str(), snr);
        EXPECT_NEAR(d.lengthDiffMs, 0.0, c.slackMs) << d.Describe();
        EXPECT_NEAR(d.lagMs, 0.0, 1.0) << d.Describe();
        EXPECT_NEAR(d.endLagMs, 0.0, c.slackMs) << d.Describe();
        EXPECT_NEAR(d.levelDiffDb, 0.0, 0.5) << d.Describe();
        EXPECT_NEAR(d.headDiffDb, 0.0, 1.0) << d.Describe();
        EXPECT_NEAR(d.tailDiffDb, 0.0, 1.0) << d.Describe();
        if (c.secondMs <= 0) {
            EXPECT_GE(snr, c.snrDb);
        }
        if (c.secondMs > 0 && decoded.size() > reference.samples.size() / 2) {
            // The second part alone, from 10 ms in, ends lined up: a decode without it compares
            // the first part's end with it.
            const size_t n = static_cast<size_t>(c.secondMs - 10) * 16;
            DecodedAudio second = reference;
            second.samples.assign(reference.samples.end() - static_cast<long>(n), reference.samples.end());
            const Pcm ours(decoded.end() - static_cast<long>(n), decoded.end());
            const double secondSnr = LinedUpSnrDb(second, ours, c.slackMs);
            std::printf("%-32s the second part lined up %.1f dB\n", "", secondSnr);
            EXPECT_GE(secondSnr, c.snrDb);
        }
        const std::vector<ApiEvent> started = ApiEvents::Get().Named("decoderStarted");
        ASSERT_EQ(started.size(), 1u);
        // Within one frame of the first part (26 ms).
        EXPECT_NEAR(started[0].args[1], referenceMs, 27.0);

        // Played on a 16 kHz speaker: what it hears is the decode, whatever gaps a busy machine
        // leaves between blocks.
        SpeakerTap speaker;
        speaker.Install();
        qepsim_set_granted_format(QEPSIM_RENDERER, 16000, 1);
        qepsim_set_pacing(20.0);
        ApiEvents::Get().Clear();
        qep_audio_start_play(path.c_str(), 0);
        const bool ended = ApiEvents::Get().WaitFor("playerEnded");
        Barrier();
        SpeakerTap::Remove();
        qepsim_set_granted_format(QEPSIM_RENDERER, 0, 0);
        ASSERT_TRUE(ended);
        EXPECT_TRUE(ApiEvents::Get().Named("playerFailed").empty());
        const std::vector<ApiEvent> playing = ApiEvents::Get().Named("playerStarted");
        ASSERT_EQ(playing.size(), 1u);
        EXPECT_EQ(playing[0].args[0], started[0].args[1]);
        const Pcm heard = speaker.Take(0, SIZE_MAX);
        double heardEnergy = 0;
        double decodedEnergy = 0;
        for (int16_t s : heard) heardEnergy += static_cast<double>(s) * s;
        for (int16_t s : decoded) decodedEnergy += static_cast<double>(s) * s;
        ASSERT_GT(decodedEnergy, 0.0);
        EXPECT_NEAR(heardEnergy / decodedEnergy, 1.0, 0.05);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace qeptest
