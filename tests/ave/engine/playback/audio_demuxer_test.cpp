#include "ave/engine/playback/audio_demuxer.h"

#include "ave/engine/playback/adts_duration.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ave/framework/audio_format_record.h"
#include "ave/framework/data_buffer.h"
#include "tests/support/log_capture.h"
#include "tests/support/media.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"

namespace {

using qeptest::Pcm;

// Both output ports of a demuxer, recorded.
struct Ports {
    std::vector<std::pair<int32_t, int64_t>> port1;  // opened / ended
    std::vector<int32_t> port0Events;                // begin / end of the stream
    std::vector<VAV::AudioFormatRecord> formats;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint32_t> flags;

    int OnPort1(VAV::EventRecord* e, intptr_t)
    {
        VAV::DemuxerEvent ev;
        std::memcpy(&ev, static_cast<const void*>(e), sizeof(ev));
        port1.emplace_back(ev.type, ev.value);
        return 0;
    }
    int OnPort0Event(VAV::EventRecord* e, intptr_t)
    {
        VAV::DemuxerEvent ev;
        std::memcpy(&ev, static_cast<const void*>(e), sizeof(ev));
        port0Events.push_back(ev.type);
        return 0;
    }
    int OnFormat(VAV::AudioFormatRecord* f)
    {
        formats.push_back(*f);
        return 0;
    }
    int OnData(VAV::IDataBuffer* p, intptr_t)
    {
        packets.emplace_back(p->plane[0], p->plane[0] + p->planeLength[0]);
        flags.push_back(p->flags);
        return 0;
    }
    void Wire(VAV::CAudioDemuxer& d)
    {
        VAV::SinkRecord p0;
        p0.data = VAV::DataDelegate::Bind(this, &Ports::OnData);
        p0.format = VAV::FormatDelegate::Bind(this, &Ports::OnFormat);
        p0.event = VAV::EventDelegate::Bind(this, &Ports::OnPort0Event);
        VAV::SinkRecord p1;
        p1.event = VAV::EventDelegate::Bind(this, &Ports::OnPort1);
        d.SetSink(0, p0);
        d.SetSink(1, p1);
        d.StartModule();
    }
};

using qeptest::SetAdtsLength;

void ReadAll(VAV::CAudioDemuxer& d)
{
    for (int i = 0; i < 100000; ++i) {
        const int r = d.ReadPacket();
        while (d.DeliverPacket() == 0) {}
        if (r != 0 && r != 2) break;
    }
    d.DeliverPacket();
}

class AudioDemuxerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dirOwner_ = new qeptest::TempDir();
        const auto tone = qeptest::Sine(44100, 1.0, 1000.0, -15.0);
        qeptest::EncodeWithFfmpeg(tone, 44100, 1, "-c:a aac -b:a 64k", dirOwner_->File("a.m4a"));
        qeptest::EncodeWithFfmpeg(tone, 44100, 1, "-c:a aac -b:a 64k -f adts", dirOwner_->File("a.aac"));
        qeptest::EncodeWithFfmpeg(tone, 44100, 1, "-c:a libmp3lame -b:a 64k", dirOwner_->File("a.mp3"));
    }
    static void TearDownTestSuite()
    {
        delete dirOwner_;
        dirOwner_ = nullptr;
    }
    static qeptest::TempDir* dirOwner_;
    qeptest::TempDir& dir_ = *dirOwner_;
};

qeptest::TempDir* AudioDemuxerTest::dirOwner_ = nullptr;

TEST_F(AudioDemuxerTest, M4aFirstPacketCarriesTheContainersConfiguration)
{
    Ports ports;  // outlives the demuxer, which reports its close
    VAV::CAudioDemuxer d;
    ports.Wire(d);
    ASSERT_EQ(d.Open(dir_.File("a.m4a").c_str()), 0);
    ASSERT_EQ(ports.port1.size(), 1u);
    EXPECT_EQ(ports.port1[0].first, VAV::kDemuxerEventBegin);
    EXPECT_NEAR(d.GetDuration(), 1000, 30);
    ReadAll(d);
    const qeptest::RawPackets raw = qeptest::ReadPackets(dir_.File("a.m4a"));
    ASSERT_TRUE(raw.ok);
    ASSERT_FALSE(raw.extradata.empty());
    ASSERT_EQ(ports.formats.size(), 1u);
    int codec = 0, rate = 0, channels = 0, spf = 0, cfgLen = 0;
    const uint8_t* cfg = nullptr;
    ports.formats[0].GetAudio(&codec, &rate, &channels, &spf, &cfg, &cfgLen);
    EXPECT_EQ(codec, 4099);
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(spf, 1024);
    ASSERT_EQ(cfgLen, static_cast<int>(raw.extradata.size()));
    EXPECT_EQ(0, std::memcmp(cfg, raw.extradata.data(), raw.extradata.size()));
    ASSERT_EQ(ports.packets.size(), raw.packets.size());
    // FFmpeg's encoder primes one whole frame: the first packet lies before the edit list's start.
    EXPECT_EQ(ports.flags[0], VAV::kPacketFlagWithConfig | VAV::kPacketFlagDiscard);
    std::vector<uint8_t> first(raw.extradata);
    first.insert(first.end(), raw.packets[0].begin(), raw.packets[0].end());
    EXPECT_EQ(ports.packets[0], first);
    for (size_t i = 1; i < ports.packets.size(); ++i) {
        ASSERT_EQ(ports.flags[i], 1u);
        ASSERT_EQ(ports.packets[i], raw.packets[i]);
    }
    EXPECT_EQ(ports.port0Events, (std::vector<int32_t>{VAV::kDemuxerEventBegin, VAV::kDemuxerEventEnd}));
    EXPECT_EQ(ports.port1.back(), std::make_pair(VAV::kDemuxerEventEnd, int64_t{0}));
}

TEST_F(AudioDemuxerTest, AdtsGetsItsConfigurationFromTheFilterAndLosesItsHeaders)
{
    Ports ports;  // outlives the demuxer, which reports its close
    VAV::CAudioDemuxer d;
    ports.Wire(d);
    ASSERT_EQ(d.Open(dir_.File("a.aac").c_str()), 0);
    int cfgLen = -1;
    d.Format().GetAudio(nullptr, nullptr, nullptr, nullptr, nullptr, &cfgLen);
    EXPECT_EQ(cfgLen, 0);
    ReadAll(d);
    ASSERT_GE(ports.formats.size(), 1u);
    const uint8_t* cfg = nullptr;
    ports.formats[0].GetAudio(nullptr, nullptr, nullptr, nullptr, &cfg, &cfgLen);
    ASSERT_EQ(cfgLen, 2);
    EXPECT_EQ(cfg[0], 0x12);  // AAC-LC, 44100 Hz
    EXPECT_EQ(cfg[1], 0x08);  // mono
    ASSERT_GT(ports.packets.size(), 10u);
    EXPECT_EQ(ports.flags[0], 33u);
    EXPECT_EQ(ports.packets[0][0], 0x12);
    for (size_t i = 1; i < ports.packets.size(); ++i) {
        const auto& p = ports.packets[i];
        ASSERT_FALSE(p.size() >= 2 && p[0] == 0xff && (p[1] & 0xf0) == 0xf0)
            << "ADTS header left in packet " << i;
    }
}

TEST_F(AudioDemuxerTest, OpenResults)
{
    qeptest::WriteText(dir_.File("text.mp3"), "not audio at all\n");
    qeptest::TruncateCopy(dir_.File("a.m4a"), dir_.File("cut.m4a"), 600);
    struct Case {
        std::string path;
        std::vector<int> results;
    };
    const Case cases[] = {
        {dir_.File("a.mp3"), {0}},
        {dir_.File("missing.mp3"), {VAV::CAudioDemuxer::kNoSuchFile}},
        {dir_.File("text.mp3"), {VAV::CAudioDemuxer::kOpenFailed, VAV::CAudioDemuxer::kNoCodecParameters}},
        {dir_.File("cut.m4a"), {VAV::CAudioDemuxer::kOpenFailed, VAV::CAudioDemuxer::kNoCodecParameters}},
    };
    for (const Case& c : cases) {
        Ports ports;  // outlives the demuxer, which reports its close
        VAV::CAudioDemuxer d;
        ports.Wire(d);
        const int r = d.Open(c.path.c_str());
        EXPECT_NE(std::find(c.results.begin(), c.results.end(), r), c.results.end()) << c.path << " " << r;
        ASSERT_EQ(ports.port1.size(), 1u);
        if (r == 0) {
            EXPECT_EQ(d.Format().codecId, 4107);
            EXPECT_EQ(d.Open(c.path.c_str()), -1);  // already open: no event
            EXPECT_EQ(ports.port1.size(), 1u);
        } else {
            EXPECT_EQ(ports.port1[0], std::make_pair(VAV::kDemuxerEventEnd, int64_t{r}));
        }
    }
}

TEST_F(AudioDemuxerTest, RingHoldsSixteenAndEndsOnce)
{
    Ports ports;  // outlives the demuxer, which reports its close
    VAV::CAudioDemuxer d;
    ports.Wire(d);
    ASSERT_EQ(d.Open(dir_.File("a.mp3").c_str()), 0);
    EXPECT_EQ(d.DeliverPacket(), VAV::CAudioDemuxer::kNothingQueued);  // open, empty: nothing sent
    EXPECT_TRUE(ports.port0Events.empty());
    for (int i = 0; i < 16; ++i) ASSERT_EQ(d.ReadPacket(), 0);
    EXPECT_EQ(d.QueuedCount(), 16);
    EXPECT_EQ(d.ReadPacket(), VAV::CAudioDemuxer::kReadQueueFull);
    ReadAll(d);
    EXPECT_EQ(d.ReadPacket(), VAV::CAudioDemuxer::kReadNotOpen);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d.DeliverPacket(), VAV::CAudioDemuxer::kNothingQueued);
    EXPECT_EQ(ports.port0Events, (std::vector<int32_t>{VAV::kDemuxerEventBegin, VAV::kDemuxerEventEnd}));
}

TEST_F(AudioDemuxerTest, ClosedBeforeAnyPacketStillEndsTheStream)
{
    Ports ports;  // outlives the demuxer, which reports its close
    VAV::CAudioDemuxer d;
    ports.Wire(d);
    ASSERT_EQ(d.Open(dir_.File("a.m4a").c_str()), 0);
    d.Close();
    EXPECT_EQ(d.DeliverPacket(), VAV::CAudioDemuxer::kNothingQueued);
    EXPECT_EQ(ports.port0Events, std::vector<int32_t>{VAV::kDemuxerEventEnd});
    EXPECT_EQ(ports.port1.back(), std::make_pair(VAV::kDemuxerEventEnd, int64_t{0}));
}

// Raw ADTS has no duration field and FFmpeg only estimates one from the bit rate of the first
// frames; the demuxer counts the frames instead, so the duration is what decodes.
TEST_F(AudioDemuxerTest, AdtsDurationIsWhatDecodes)
{
    // Quiet first seconds make small first frames: a bit-rate estimate then runs long.
    const Pcm quietThenLoud =
        qeptest::Concat(qeptest::Silence(44100, 5.0), qeptest::PinkNoise(44100, 55.07, -20.0));
    const std::vector<qeptest::EncodeJob> jobs = {
        {qeptest::Sweep(16000, 3.158, 200, 3000, -16), 16000, 1, "-c:a aac -b:a 24k -f adts",
         dir_.File("short16k.aac")},
        {qeptest::PinkNoise(44100, 60.07, -20.0), 44100, 1, "-c:a aac -b:a 48k -f adts",
         dir_.File("long.aac")},
        {quietThenLoud, 44100, 1, "-c:a aac -q:a 1.0 -f adts", dir_.File("vbr.aac")},
        {qeptest::Sweep(48000, 2.0, 200, 3000, -16), 48000, 1,
         "-c:a aac -b:a 64k -f adts -write_id3v2 1 -metadata title=Tagged", dir_.File("id3.aac")},
    };
    ASSERT_TRUE(qeptest::EncodeWithFfmpeg(jobs));
    // Cut inside a frame: the part frame does not play.
    qeptest::TruncateCopy(dir_.File("short16k.aac"), dir_.File("cut.aac"),
                          qeptest::ReadFileBytes(dir_.File("short16k.aac")).size() * 2 / 3);
    const std::vector<std::string> names = {"short16k.aac", "long.aac", "vbr.aac", "id3.aac", "cut.aac"};
    std::vector<std::string> paths;
    for (const auto& n : names) paths.push_back(dir_.File(n));
    const std::vector<qeptest::DecodedAudio> decoded = qeptest::DecodeWithFfmpeg(paths);
    for (size_t i = 0; i < paths.size(); ++i) {
        ASSERT_TRUE(decoded[i].ok) << names[i];
        Ports ports;  // outlives the demuxer, which reports its close
        VAV::CAudioDemuxer d;
        ports.Wire(d);
        ASSERT_EQ(d.Open(paths[i].c_str()), 0) << names[i];
        const double decodedMs = decoded[i].Seconds() * 1000.0;
        std::printf("%-13s duration %lld ms, FFmpeg decodes %.1f ms\n", names[i].c_str(),
                    static_cast<long long>(d.GetDuration()), decodedMs);
        EXPECT_NEAR(static_cast<double>(d.GetDuration()), decodedMs, 1.0) << names[i];
    }
}

// Frames of the largest length whose payload behind their audio is a chain of headers of their
// own format, each chain running to just past the frame's end: every frame is read whole, and
// each chain is followed once, so the headers parsed (at the open and while reading) grow with
// the bytes as for frames padded with zeros.
TEST_F(AudioDemuxerTest, AdtsHeaderChainsInsideFramesCostWorkLinearInTheBytes)
{
    const std::vector<uint8_t> source = qeptest::ReadFileBytes(dir_.File("a.aac"));
    int64_t plainHeaders = 0;
    for (const bool chained : {false, true}) {
        const std::vector<uint8_t> bytes = qeptest::LargestAdtsFrames(source, 1u << 20, chained);
        const std::string path = dir_.File(chained ? "chained.aac" : "padded.aac");
        ASSERT_TRUE(qeptest::WriteFileBytes(path, bytes));
        Ports ports;  // outlives the demuxer, which reports its close
        VAV::CAudioDemuxer d;
        ports.Wire(d);
        ASSERT_EQ(d.Open(path.c_str()), 0) << chained;
        ReadAll(d);
        const size_t frames = bytes.size() / 0x1FFF;
        ASSERT_EQ(ports.packets.size(), frames) << chained;
        int cfgLen = 0;
        ports.formats[0].GetAudio(nullptr, nullptr, nullptr, nullptr, nullptr, &cfgLen);
        for (size_t i = 0; i < frames; ++i)
            ASSERT_EQ(ports.packets[i].size(), 0x1FFFu - 7 + (i == 0 ? cfgLen : 0)) << chained << " " << i;
        const int64_t headers = d.FrameHeadersRead();
        std::printf("%s: %zu bytes, %lld frame headers parsed\n", chained ? "chained" : "padded",
                    bytes.size(), static_cast<long long>(headers));
        // Read at the open and again while reading, a few parses a frame and one at most for
        // each byte inside a payload (a chain crossing each frame's payload is followed once,
        // not again from each of its syncs).
        EXPECT_LE(headers, static_cast<int64_t>(bytes.size())) << chained;
        if (!chained) plainHeaders = headers;
    }
    EXPECT_GT(plainHeaders, 0);
}

TEST_F(AudioDemuxerTest, DurationIsNeverNegative)
{
    // FFmpeg may not tell a duration (then 0, and the file plays from its start); never the
    // negative "no value" mark.
    Ports ports;  // outlives the demuxer, which reports its close
    VAV::CAudioDemuxer d;
    ports.Wire(d);
    ASSERT_EQ(d.Open(dir_.File("a.aac").c_str()), 0);
    EXPECT_GE(d.GetDuration(), 0);
}

}  // namespace

// One header byte changed or one length rewritten: the frame reader yields every other frame
// where it is, and the damaged one with its own extent or not at all. A real change of format
// (two streams joined) is kept, and a last frame cut short is not read.
TEST_F(AudioDemuxerTest, AdtsFrameReaderLosesOnlyTheDamagedFrame)
{
    // fdkaac at a constant bit rate: every multiple of the frame size lands on a frame.
    ASSERT_TRUE(qeptest::EncodeWithCommand(qeptest::Sweep(16000, 1.0, 200, 3000, -16), 16000, 1,
                                           "fdkaac -S -p 2 -b 32 -f 2 -o {out} {in}", dir_.File("cbr.aac")));
    ASSERT_TRUE(qeptest::EncodeWithFfmpeg(qeptest::Sweep(22050, 0.5, 200, 3000, -16), 22050, 1,
                                          "-c:a aac -b:a 48k -f adts", dir_.File("b22k.aac")));
    enum class Damaged { kGone, kKept, kKeptAsTheStream };
    struct Case {
        const char* name;
        const char* file;
        void (*change)(uint8_t* header, size_t frameBytes);
        Damaged damaged;
    };
    const Case cases[] = {
        {"sync byte", "a.aac", [](uint8_t* h, size_t) { h[0] = 0x7F; }, Damaged::kGone},
        {"sync nibble", "a.aac", [](uint8_t* h, size_t) { h[1] = 0x0F; }, Damaged::kGone},
        {"no such rate", "a.aac", [](uint8_t* h, size_t) { h[2] |= 0x3C; }, Damaged::kGone},
        {"length under a header", "a.aac", [](uint8_t* h, size_t) { SetAdtsLength(h, 3); }, Damaged::kGone},
        {"length over the next frames", "a.aac", [](uint8_t* h, size_t n) { SetAdtsLength(h, n + 1312); },
         Damaged::kKept},
        {"length short", "a.aac", [](uint8_t* h, size_t n) { SetAdtsLength(h, n - 4); }, Damaged::kKept},
        {"length past the end", "a.aac", [](uint8_t* h, size_t) { SetAdtsLength(h, 8000); }, Damaged::kKept},
        {"length of four frames", "cbr.aac", [](uint8_t* h, size_t n) { SetAdtsLength(h, 4 * n); },
         Damaged::kKept},
        {"channels", "a.aac", [](uint8_t* h, size_t) { h[3] ^= 0xC0; }, Damaged::kKeptAsTheStream},
        {"profile", "a.aac", [](uint8_t* h, size_t) { h[2] ^= 0x80; }, Damaged::kKeptAsTheStream},
        {"rate", "a.aac", [](uint8_t* h, size_t) { h[2] ^= 0x04; }, Damaged::kKeptAsTheStream},
        // 16 kHz read as 7,350 Hz in the second frame, before the stream has a format.
        {"rate of the second frame", "cbr.aac", [](uint8_t* h, size_t) { h[2] ^= 0x10; },
         Damaged::kKeptAsTheStream},
        {"protection", "a.aac", [](uint8_t* h, size_t) { h[1] ^= 0x01; }, Damaged::kKeptAsTheStream},
        {"block count", "a.aac", [](uint8_t* h, size_t) { h[6] |= 0x03; }, Damaged::kKept},
    };
    const auto readFrames = [](const std::string& path) {
        std::vector<VAV::AdtsFrame> frames;
        VAV::CFileWindow file;
        if (file.Open(path.c_str()) != 0) return frames;
        VAV::CAdtsFrameReader reader(&file, 0);
        VAV::AdtsFrame f;
        while (reader.Next(&f) == 1) frames.push_back(f);
        return frames;
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = qeptest::ReadFileBytes(dir_.File(c.file));
        const std::vector<qeptest::AdtsFrameSpan> spans = qeptest::AdtsFrames(bytes);
        ASSERT_GT(spans.size(), 15u) << c.name;
        // The length past the end is the last frame but one's.
        const std::string name = c.name;
        const size_t k = name == "length past the end"        ? spans.size() - 2
                         : name == "rate of the second frame" ? 1
                                                              : spans.size() / 3;
        std::vector<uint8_t> copy = bytes;
        c.change(&copy[spans[k].offset], spans[k].bytes);
        const std::string path = dir_.File("damaged.aac");
        ASSERT_TRUE(qeptest::WriteFileBytes(path, copy));
        const std::vector<VAV::AdtsFrame> read = readFrames(path);
        const VAV::AdtsFrame* damaged = nullptr;
        size_t next = 0;
        for (const VAV::AdtsFrame& f : read) {
            while (next < spans.size() && spans[next].offset < static_cast<size_t>(f.offset)) {
                EXPECT_EQ(next, k) << c.name << ": frame " << next << " lost";
                ++next;
            }
            ASSERT_LT(next, spans.size()) << c.name;
            ASSERT_EQ(static_cast<size_t>(f.offset), spans[next].offset) << c.name;
            EXPECT_EQ(static_cast<size_t>(f.bytes), spans[next].bytes) << c.name << ": frame " << next;
            if (next == k) damaged = &f;
            ++next;
        }
        EXPECT_EQ(next, spans.size()) << c.name;
        if (c.damaged == Damaged::kGone) {
            EXPECT_EQ(damaged, nullptr) << c.name;
            EXPECT_EQ(read.size(), spans.size() - 1) << c.name;
        } else {
            ASSERT_NE(damaged, nullptr) << c.name;
            EXPECT_EQ(read.size(), spans.size()) << c.name;
            // Read as the stream has it: the first four bytes as the frame before has them but
            // for the length.
            EXPECT_EQ(damaged->repaired, c.damaged == Damaged::kKeptAsTheStream) << c.name;
            // One block, read whole (a count field alone damaged, a CRC field its header alone
            // declares but the frame does not hold).
            EXPECT_EQ(damaged->header.samples, 1024) << c.name;
            EXPECT_EQ(damaged->header.sampleRate, read.front().header.sampleRate) << c.name;
            EXPECT_EQ(damaged->head[0], copy[spans[k - 1].offset]) << c.name;
            EXPECT_EQ(damaged->head[1], copy[spans[k - 1].offset + 1]) << c.name;
            EXPECT_EQ(damaged->head[2], copy[spans[k - 1].offset + 2]) << c.name;
            EXPECT_EQ(damaged->head[3] & 0xC0, copy[spans[k - 1].offset + 3] & 0xC0) << c.name;
        }
    }

    // A frame alone that holds the CRC field its header declares, whatever its bytes, is read
    // behind it: the reading whose block reads holds, not the stream's.
    for (const uint8_t field : {0x00, 0xB7}) {
        const std::vector<uint8_t> bytes = qeptest::ReadFileBytes(dir_.File("a.aac"));
        const std::vector<qeptest::AdtsFrameSpan> spans = qeptest::AdtsFrames(bytes);
        const size_t k = spans.size() / 3;
        std::vector<uint8_t> copy = bytes;
        const size_t at = spans[k].offset;
        copy.insert(copy.begin() + static_cast<long>(at + 7), {field, static_cast<uint8_t>(field ^ 0x4D)});
        copy[at + 1] &= 0xFE;
        SetAdtsLength(&copy[at], spans[k].bytes + 2);
        ASSERT_TRUE(qeptest::WriteFileBytes(dir_.File("crc_alone.aac"), copy));
        const std::vector<VAV::AdtsFrame> read = readFrames(dir_.File("crc_alone.aac"));
        ASSERT_EQ(read.size(), spans.size());
        EXPECT_FALSE(read[k].repaired) << int(field);
        EXPECT_EQ(read[k].header.headerBytes, 9) << int(field);
        EXPECT_EQ(read[k].bytes, static_cast<int32_t>(spans[k].bytes + 2)) << int(field);
    }

    // Junk between frames, longer than any frame, is skipped: the frame before it is not taken
    // to run on to the frame behind it.
    {
        const std::vector<uint8_t> bytes = qeptest::ReadFileBytes(dir_.File("a.aac"));
        const std::vector<qeptest::AdtsFrameSpan> spans = qeptest::AdtsFrames(bytes);
        const size_t k = spans.size() / 3;
        std::vector<uint8_t> copy(bytes.begin(), bytes.begin() + static_cast<long>(spans[k].offset));
        copy.resize(copy.size() + 100000, 0x55);
        const size_t junk = copy.size() - spans[k].offset;
        copy.insert(copy.end(), bytes.begin() + static_cast<long>(spans[k].offset), bytes.end());
        ASSERT_TRUE(qeptest::WriteFileBytes(dir_.File("junk.aac"), copy));
        const std::vector<VAV::AdtsFrame> read = readFrames(dir_.File("junk.aac"));
        ASSERT_EQ(read.size(), spans.size());
        for (size_t i = 0; i < read.size(); ++i) {
            EXPECT_EQ(static_cast<size_t>(read[i].offset), spans[i].offset + (i >= k ? junk : 0)) << i;
            EXPECT_EQ(static_cast<size_t>(read[i].bytes), spans[i].bytes) << i;
        }
    }

    // Two streams joined (44.1 then 22.05 kHz) keep every frame of both; a last frame cut short is
    // not read.
    std::vector<uint8_t> joined = qeptest::ReadFileBytes(dir_.File("a.aac"));
    const std::vector<uint8_t> second = qeptest::ReadFileBytes(dir_.File("b22k.aac"));
    const size_t firstFrames = qeptest::AdtsFrames(joined).size();
    joined.insert(joined.end(), second.begin(), second.end());
    const size_t frames = qeptest::AdtsFrames(joined).size();
    joined.resize(joined.size() - 5);
    ASSERT_TRUE(qeptest::WriteFileBytes(dir_.File("joined.aac"), joined));
    const std::vector<VAV::AdtsFrame> read = readFrames(dir_.File("joined.aac"));
    ASSERT_EQ(read.size(), frames - 1);
    EXPECT_EQ(read[firstFrames - 1].header.sampleRate, 44100);
    EXPECT_EQ(read[firstFrames].header.sampleRate, 22050);
    for (const VAV::AdtsFrame& f : read) EXPECT_FALSE(f.repaired);
}
