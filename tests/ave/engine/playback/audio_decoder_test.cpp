/*
 * Checks the AAC and MP3 decoders behind one interface: bytes per frame, channel order, error
 * results, log lines and bit-exact output. Each test that needs media encodes synthetic signals
 * into its own temporary folder, reads the packets back and passes them one by one to a decoder.
 * AAC tests that expect sound first pass the container's extradata to SetConfig, while MP3 packets
 * go straight to Decode. The byte count given to Decode carries the buffer's capacity in and the
 * decoded size out, so it is set again before each call. Decoders keep state between packets, so
 * comparisons to the bit use a new decoder for each run.
 */
#include "ave/engine/playback/audio_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"

namespace {

using qeptest::Pcm;

// GoogleTest builds a new fixture for each test, so files encoded by one test are not seen by
// another, even under the same name.
class AudioDecoderTest : public ::testing::Test {
protected:
    qeptest::TempDir dir_;
};

// Decodes every packet; returns the PCM and the per-packet byte counts of the successes.
Pcm DecodeAll(VAV::CAudioDecoder& dec, const qeptest::RawPackets& raw, std::vector<int32_t>* sizes = nullptr,
              int* channels = nullptr)
{
    // A packet that fails adds nothing to the PCM or to `sizes`, so an index into `sizes` counts
    // successes and can differ from the packet's index. `channels` ends with the value of the last
    // success and is left alone if there is none.
    Pcm out;
    std::vector<int16_t> buf(dec.MaxFrameBytes() / 2);
    for (const auto& p : raw.packets) {
        // Set inside the loop because Decode overwrites it: carried over, the last frame's size,
        // or 0 after a failure, would pass as the capacity for the next packet.
        int32_t bytes = dec.MaxFrameBytes();
        VAV::DecodeInfo info;
        if (dec.Decode(p.data(), static_cast<int32_t>(p.size()), buf.data(), &bytes, &info) != 0) continue;
        if (sizes != nullptr) sizes->push_back(bytes);
        if (channels != nullptr) *channels = info.channels;
        out.insert(out.end(), buf.begin(), buf.begin() + bytes / 2);
    }
    return out;
}

TEST_F(AudioDecoderTest, AacLcFramesAndChannelRules)
{
    const Pcm tone = qeptest::Sine(44100, 1.0, 1000.0, -15.0);
    ASSERT_TRUE(qeptest::EncodeWithFfmpeg(tone, 44100, 1, "-c:a aac -b:a 64k", dir_.File("mono.m4a")));
    ASSERT_TRUE(qeptest::EncodeWithFfmpeg(qeptest::Interleave(tone, qeptest::Sine(44100, 1.0, 1000.0, -15.0)),
                                          44100, 2, "-c:a aac -b:a 96k", dir_.File("stereo.m4a")));
    const auto mono = qeptest::ReadPackets(dir_.File("mono.m4a"));
    const auto stereo = qeptest::ReadPackets(dir_.File("stereo.m4a"));
    ASSERT_TRUE(mono.ok && stereo.ok);

    {  // Mono 44.1 kHz: 1024 samples, 2048 bytes a packet, the tone kept.
        VAV::CAacDecoder dec(44100, 1);
        ASSERT_EQ(dec.SetConfig(mono.extradata.data(), static_cast<int32_t>(mono.extradata.size())), 0);
        std::vector<int32_t> sizes;
        const Pcm pcm = DecodeAll(dec, mono, &sizes);
        // Without this check the loop below would pass on a decoder that gave nothing at all.
        ASSERT_FALSE(sizes.empty());
        for (int32_t s : sizes) ASSERT_EQ(s, 2048);
        // Four frames of 1024 samples, about 93 ms, are cut from each end, so that the encoder's
        // delay and the tone's start and stop do not blur the measured frequency.
        EXPECT_NEAR(qeptest::DominantHz(Pcm(pcm.begin() + 4096, pcm.end() - 4096), 44100, 500, 2000, 5), 1000,
                    10);
    }
    {  // Made for mono, the configuration says stereo: stereo comes out.
        VAV::CAacDecoder dec(44100, 1);
        ASSERT_EQ(dec.SetConfig(stereo.extradata.data(), static_cast<int32_t>(stereo.extradata.size())), 0);
        EXPECT_EQ(dec.GetChannels(), 2);
        std::vector<int32_t> sizes;
        int channels = 0;
        DecodeAll(dec, stereo, &sizes, &channels);
        EXPECT_EQ(channels, 2);
        // 1024 samples x 2 channels x 2 bytes = 4096. The second success is looked at, and `at`
        // throws, failing the test, if there are fewer than two.
        EXPECT_EQ(sizes.at(1), 4096);
    }
    {  // Without a configuration fdk-aac cannot decode raw access units: reported, no bytes.
        VAV::CAacDecoder dec(44100, 1);
        std::vector<int16_t> buf(dec.MaxFrameBytes() / 2);
        int32_t bytes = dec.MaxFrameBytes();
        EXPECT_NE(dec.Decode(stereo.packets[1].data(), static_cast<int32_t>(stereo.packets[1].size()),
                             buf.data(), &bytes, nullptr),
                  0);
        EXPECT_EQ(bytes, 0);
    }
    {  // Reset: the next decode runs with the interruption and clear-history flags, then 0.
        VAV::CAacDecoder dec(44100, 1);
        dec.Reset();
        // 12 is 4 + 8, fdk-aac's AACDEC_INTR and AACDEC_CLRHIST. The flags wait here until a
        // decode uses them up; setting the configuration in between is not a decode.
        EXPECT_EQ(dec.NextFlags(), 12);
        dec.SetConfig(mono.extradata.data(), static_cast<int32_t>(mono.extradata.size()));
        std::vector<int16_t> buf(dec.MaxFrameBytes() / 2);
        int32_t bytes = dec.MaxFrameBytes();
        dec.Decode(mono.packets[0].data(), static_cast<int32_t>(mono.packets[0].size()), buf.data(), &bytes,
                   nullptr);
        EXPECT_EQ(dec.NextFlags(), 0);
    }
}

// Bytes behind each access unit's raw data block, whatever they are (padding of any mix, text,
// random bytes, stray bytes), and blocks whose own last bytes look like padding (a data or fill
// element of 0xFF or fill data before the end): each unit costs one decode and decodes as the
// unit without them, to the bit, in streams whose decoder state runs from frame to frame (noise
// coded as noise, SBR and parametric stereo) too, where padding behind one unit mid-stream once
// changed every frame after it.
TEST_F(AudioDecoderTest, AacBytesBehindTheBlockCostOneDecodeAndChangeNothing)
{
    // The sweeps run in opposite directions, so the two channels differ for nearly the whole
    // length and the stereo coding has real work to do.
    const Pcm left = qeptest::Sweep(44100, 6.0, 200.0, 3000.0, -15.0);
    const Pcm right = qeptest::Sweep(44100, 6.0, 3000.0, 200.0, -18.0);
    ASSERT_TRUE(qeptest::EncodeWithFfmpeg(qeptest::Interleave(left, right), 44100, 2, "-c:a aac -b:a 128k",
                                          dir_.File("stereo.m4a")));
    ASSERT_TRUE(qeptest::EncodeWithFfmpeg(
        qeptest::Mix(qeptest::SpeechLike(16000, 10.0), qeptest::WhiteNoise(16000, 10.0, -30)), 16000, 1,
        "-c:a aac -aac_pns 1 -b:a 20k", dir_.File("pns.m4a")));
    ASSERT_TRUE(qeptest::EncodeWithCommand(qeptest::Interleave(left, right), 44100, 2,
                                           "fdkaac -S -p 29 -b 32 -o {out} {in}", dir_.File("hev2.m4a")));
    const std::vector<uint8_t> header = {0xFF, 0xF1, 0x50, 0x80, 0x00, 0xFF, 0xFC};
    // `bytes` is the total with `head` included, and the last copy of `unit` may be cut. With 16
    // zeros, a 7-byte unit and 600 bytes, 584 remain: 83 whole units and 3 bytes of another. A
    // `head` already that long comes back unchanged.
    const auto repeat = [](std::vector<uint8_t> head, const std::vector<uint8_t>& unit, size_t bytes) {
        for (size_t i = 0; head.size() < bytes; ++i) head.push_back(unit[i % unit.size()]);
        return head;
    };
    // Rows may stop early: members left out take the defaults given here, so a row of a name and
    // bytes appends them to every unit and inserts no element.
    struct Case {
        const char* name;
        std::vector<uint8_t> behind;
        // Which units have `behind`: all (0), or the units 20, 50 and 120 only.
        bool mid = false;
        // An element put into every block before its end, with `payload`.
        bool element = false;
        qeptest::AacElement kind = qeptest::AacElement::kData;
        std::vector<uint8_t> payload = {};
    };
    const std::vector<uint8_t> zeros(16, 0);
    const std::vector<uint8_t> ffs(32, 0xFF);
    // Twelve 0xFF and then three more bytes make 15, so the payload ends in FF F1 50 80.
    const std::vector<uint8_t> headerLike = repeat(std::vector<uint8_t>(12, 0xFF), {0xF1, 0x50, 0x80}, 15);
    std::vector<uint8_t> random(600);
    uint32_t seed = 7;
    // Each step feeds the next through `seed`, wrapping at 32 bits, and the fixed start gives the
    // same bytes on every run. The top byte is kept because the low bits of such a generator
    // repeat after short periods.
    for (uint8_t& b : random) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    // The row with nothing behind has to stay first: its output becomes the reference for the rows
    // after it.
    const Case cases[] = {
        {"none", {}},
        {"zero then 0xFF", repeat({0}, {0xFF}, 600)},
        {"zeros then 0xFF", repeat(zeros, {0xFF}, 600)},
        {"zeros then headers", repeat(zeros, header, 600)},
        {"sync fragments", repeat({}, {0xFF, 0xF1, 0xFF, 0xFF}, 600)},
        {"zeros then fragments", repeat(zeros, {0xFF, 0xF1, 0xFF, 0xFF}, 600)},
        {"40 0xFF behind three units", repeat({}, {0xFF}, 40), true},
        {"one 0xFF behind three units", {0xFF}, true},
        {"stray bytes then 0xFF", repeat({0x12, 0x34, 0x56}, {0xFF}, 600)},
        {"text", repeat({}, {'p', 'a', 'd', ' '}, 600)},
        {"random bytes", random},
        {"data element of 0xFF", {}, false, true, qeptest::AacElement::kData, ffs},
        {"fill element of 0xFF, 0xFF behind", repeat({}, {0xFF}, 64), false, true, qeptest::AacElement::kFill,
         ffs},
        {"fill data ending FF FF FF, 0xFF behind",
         repeat({}, {0xFF}, 64),
         false,
         true,
         qeptest::AacElement::kFill,
         {0x1F, 0xFF, 0xFF, 0xFF}},
        {"block ending in one 0xFF, 0xFF behind",
         repeat({}, {0xFF}, 64),
         false,
         true,
         qeptest::AacElement::kFill,
         {0x1F}},
        {"data element ending FF F1 50 80, 0xFF behind", repeat({}, {0xFF}, 64), false, true,
         qeptest::AacElement::kData, headerLike},
    };
    for (const char* source : {"stereo.m4a", "pns.m4a", "hev2.m4a"}) {
        const auto raw = qeptest::ReadPackets(dir_.File(source));
        ASSERT_TRUE(raw.ok) << source;
        // Index 120 is the last unit padded in the `mid` rows, and at least one unit has to follow
        // it, or a change to the decoder's later state would go unseen. Shorter test signals could
        // break this, above all for HE-AAC, where a frame covers 2048 samples: 6 s at 44100 Hz is
        // only about 129 frames.
        ASSERT_GT(raw.packets.size(), 121u) << source;
        Pcm plain;
        for (const Case& c : cases) {
            // Made for 44100 Hz stereo for all three sources, though one is 16 kHz mono; the
            // configuration set next describes the real stream. A new decoder for each case keeps
            // one case's state out of the next.
            VAV::CAacDecoder dec(44100, 2);
            ASSERT_EQ(dec.SetConfig(raw.extradata.data(), static_cast<int32_t>(raw.extradata.size())), 0);
            std::vector<int16_t> buf(dec.MaxFrameBytes() / 2);
            Pcm out;
            int64_t mostDecodes = 0;
            for (size_t i = 0; i < raw.packets.size(); ++i) {
                // A copy, since the packets are shared by all the cases.
                std::vector<uint8_t> unit = raw.packets[i];
                // The element goes in before the extra bytes are added, so it lies inside the
                // block and `behind` stays outside it.
                if (c.element) unit = qeptest::AacBlockWithElement(unit, c.kind, c.payload);
                ASSERT_FALSE(unit.empty()) << c.name;
                if (!c.mid || i == 20 || i == 50 || i == 120)
                    unit.insert(unit.end(), c.behind.begin(), c.behind.end());
                const int64_t before = dec.Decodes();
                int32_t bytes = dec.MaxFrameBytes();
                if (dec.Decode(unit.data(), static_cast<int32_t>(unit.size()), buf.data(), &bytes, nullptr) ==
                    0)
                    out.insert(out.end(), buf.begin(), buf.begin() + bytes / 2);
                // The counter runs over the decoder's life, so the difference is this unit's cost.
                // Keeping the maximum means a single unit that needs a second decode fails the
                // case, even if the rest need one.
                mostDecodes = std::max(mostDecodes, dec.Decodes() - before);
            }
            if (plain.empty()) plain = out;
            std::printf("%-10s %-44s %zu of %zu samples, at most %ld decodes a unit\n", source, c.name,
                        out.size(), plain.size(), static_cast<long>(mostDecodes));
            EXPECT_EQ(mostDecodes, 1) << source << ": " << c.name;
            // A unit that failed leaves its samples out, so this comparison catches lost frames as
            // well as changed ones.
            EXPECT_EQ(out, plain) << source << ": " << c.name;
        }
    }
}

TEST_F(AudioDecoderTest, AacConfigurationThatFdkRefusesIsReported)
{
    VAV::CAacDecoder dec(44100, 1);
    const uint8_t garbage[2] = {0xff, 0xff};
    EXPECT_EQ(dec.SetConfig(garbage, 2), -1);
    // A null pointer with a length that is not zero gives the same -1 as bytes the library
    // refuses.
    EXPECT_EQ(dec.SetConfig(nullptr, 2), -1);
}

TEST_F(AudioDecoderTest, ZeroLengthPacketsFailWithTheirLogLines)
{
    // Made before the decoders, so that it is already listening when they write their lines.
    qeptest::LogCapture log;
    std::vector<int16_t> buf(4096);
    // Gives the AAC call a valid pointer, so the length of 0 alone is what fails; the MP3 call
    // below passes null as well.
    const uint8_t byte = 0;
    {
        VAV::CAacDecoder dec(44100, 1);
        int32_t bytes = 8192;
        EXPECT_EQ(dec.Decode(&byte, 0, buf.data(), &bytes, nullptr), -1);
        EXPECT_EQ(bytes, 0);
        EXPECT_TRUE(log.Contains("[Error] AacDecoder --  data invalid, len: 0\n"));
    }
    {
        VAV::CMp3Decoder dec(16000, 1);
        int32_t bytes = 8192;
        EXPECT_EQ(dec.Decode(nullptr, 0, buf.data(), &bytes, nullptr), -1);
        EXPECT_EQ(bytes, 0);
        EXPECT_TRUE(log.Contains("[Warning] CMp3Decoder -- null packet: "));
    }
}

TEST_F(AudioDecoderTest, Mp3StereoFrameIsInterleavedLeftFirstAndCapacityIsHonoured)
{
    // A tone on one side and silence on the other make the order visible: swapped channels would
    // put the tone on the right, and samples not interleaved would spread it over both.
    const Pcm left = qeptest::Sine(44100, 1.0, 500.0, -12.0);
    const Pcm right = qeptest::Silence(44100, 1.0);
    // Joint stereo is off so that left and right are coded apart and the tone does not leak into
    // the silent side.
    ASSERT_TRUE(qeptest::EncodeWithFfmpeg(qeptest::Interleave(left, right), 44100, 2,
                                          "-c:a libmp3lame -b:a 192k -joint_stereo 0", dir_.File("lr.mp3")));
    const auto raw = qeptest::ReadPackets(dir_.File("lr.mp3"));
    ASSERT_TRUE(raw.ok);
    VAV::CMp3Decoder dec(44100, 2);
    std::vector<int32_t> sizes;
    int channels = 0;
    const Pcm pcm = DecodeAll(dec, raw, &sizes, &channels);
    ASSERT_FALSE(sizes.empty());
    // 1152 samples x 2 channels x 2 bytes = 4608.
    for (int32_t s : sizes) ASSERT_EQ(s, 4608);
    EXPECT_EQ(channels, 2);
    const Pcm l = qeptest::Channel(pcm, 2, 0);
    const Pcm r = qeptest::Channel(pcm, 2, 1);
    EXPECT_GT(qeptest::RmsDbfs(l), -20.0);
    EXPECT_LT(qeptest::RmsDbfs(r), -60.0);

    // A buffer too small for the frame: an error, nothing written past it (ASan watches).
    VAV::CMp3Decoder small(44100, 2);
    int failures = 0;
    for (const auto& p : raw.packets) {
        // 50 samples are 100 bytes, far under the 4608 of a frame. The heap block has exactly that
        // size, so a write even one sample past it is out of bounds and can be caught.
        std::unique_ptr<int16_t[]> tiny(new int16_t[50]);
        int32_t bytes = 100;
        if (small.Decode(p.data(), static_cast<int32_t>(p.size()), tiny.get(), &bytes, nullptr) != 0)
            ++failures;
        EXPECT_EQ(bytes, 0);
    }
    // No packet may count as a success with its frame cut to fit.
    EXPECT_EQ(failures, static_cast<int>(raw.packets.size()));
}

// MP3 decoders at work on several threads at once each decode as one alone, to the bit.
TEST_F(AudioDecoderTest, Mp3DecodersOnSeveralThreadsAtOnceDecodeAsOneAlone)
{
    ASSERT_TRUE(qeptest::EncodeWithFfmpeg(qeptest::Sweep(44100, 2.0, 150.0, 3000.0, -12.0), 44100, 1,
                                          "-c:a libmp3lame -b:a 128k", dir_.File("sweep.mp3")));
    const auto raw = qeptest::ReadPackets(dir_.File("sweep.mp3"));
    ASSERT_TRUE(raw.ok);
    VAV::CMp3Decoder alone(44100, 1);
    // Decoded before any thread starts, so the reference comes from a decoder with no other at
    // work beside it.
    const Pcm expected = DecodeAll(alone, raw);
    ASSERT_FALSE(expected.empty());
    constexpr int kThreads = 6;
    constexpr int kRounds = 20;
    // One element for each thread, sized before they start: each writes only its own and the
    // vector does not grow, so no lock is needed.
    std::vector<int> differing(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is copied because the loop changes it while threads run. The rest is taken by
        // reference and outlives them, as they are joined below; `raw` and `expected` are only
        // read.
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // A new decoder each round makes setup and teardown overlap with decoding on other
                // threads too, over 6 x 20 = 120 runs.
                VAV::CMp3Decoder dec(44100, 1);
                if (DecodeAll(dec, raw) != expected) ++differing[t];
            }
        });
    }
    // Joining comes before the counts are read, so the checks see each thread's final value and
    // run on the test's own thread.
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(differing[t], 0) << "thread " << t << " of " << kRounds << " rounds";
}

TEST_F(AudioDecoderTest, FactoryMakesAacAndMp3Only)
{
    qeptest::LogCapture log;
    // The caller owns what the factory returns. A kind it does not make gives null and an error
    // line with the kind's number, here 8.
    std::unique_ptr<VAV::CAudioDecoder> aac(VAV::CreateAudioDecoder(1, 44100, 1));
    std::unique_ptr<VAV::CAudioDecoder> mp3(VAV::CreateAudioDecoder(9, 16000, 1));
    std::unique_ptr<VAV::CAudioDecoder> opus(VAV::CreateAudioDecoder(8, 48000, 2));
    ASSERT_TRUE(aac && mp3);
    EXPECT_FALSE(opus);
    EXPECT_EQ(aac->GetCodecKind(), 1);
    EXPECT_EQ(mp3->GetCodecKind(), 9);
    EXPECT_EQ(mp3->GetSampleRate(), 16000);
    EXPECT_TRUE(log.Contains("[INFO] AudioDecoder Create audio decoder :9 samplerate:16000 channel:1.\n"));
    EXPECT_TRUE(log.Contains("[ERROR] AudioDecoder Create audio decoder failed:8.\n"));
}

}  // namespace
