/*
 * Runs encoded audio through a real reader and checks what reaches its sink. The file-based tests
 * push a whole file from a demuxer through the reader, while the Opus test hands packets to the
 * reader directly. In both cases a recorder wired to the reader's output and error delegates keeps
 * the formats, byte and block counts and error kinds that the assertions read. The encoded
 * fixtures are made once and shared by the whole suite.
 */
#include "ave/engine/playback/audio_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ave/engine/playback/audio_demuxer.h"
#include "ave/framework/audio_format_record.h"
#include "ave/framework/data_buffer.h"
#include "tests/support/log_capture.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"

namespace {

// The reader's output and error delegate, recorded.
struct Out {
    std::vector<VAV::AudioFormatRecord> formats;
    int64_t bytes = 0;
    int blocks = 0;
    std::vector<int> errors;
    int OnData(VAV::IDataBuffer* f, intptr_t)
    {
        bytes += f->planeLength[0];
        ++blocks;
        return 0;
    }
    int OnFormat(VAV::AudioFormatRecord* f)
    {
        // Stores a copy of the record, so the tests can read it after the callback has returned.
        formats.push_back(*f);
        return 0;
    }
    int OnError(int, int kind)
    {
        errors.push_back(kind);
        return 0;
    }
    // The delegates are bound to this object's address, so it must not be moved or copied once
    // wired.
    void Wire(VAV::CAudioReader& r)
    {
        VAV::SinkRecord s;
        s.data = VAV::DataDelegate::Bind(this, &Out::OnData);
        s.format = VAV::FormatDelegate::Bind(this, &Out::OnFormat);
        r.SetSink(0, s);
        r.errorDelegate = VAV::CAudioReader::ErrorDelegate::Bind(this, &Out::OnError);
    }
};

// Feeds a whole file through a demuxer into the reader.
void Play(VAV::CAudioReader& reader, const std::string& path)
{
    // The demuxer lives for one call only, so a second Play on the same reader continues with that
    // reader's existing state.
    VAV::CAudioDemuxer d;
    d.SetSink(0, reader.GetSink(0));
    d.StartModule();
    // A fatal assertion returns from Play alone; the calling test carries on with its own checks.
    ASSERT_EQ(d.Open(path.c_str()), 0);
    for (;;) {
        const int r = d.ReadPacket();
        // Draining comes before the exit check, so packets queued by the last read are delivered
        // too. Results 0 and 2 both keep the loop going.
        while (d.DeliverPacket() == 0) {}
        if (r != 0 && r != 2) break;
    }
    reader.Flush();
    d.DeliverPacket();
}

class AudioReaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dirOwner_ = new qeptest::TempDir();
        const auto tone = qeptest::Sine(44100, 1.0, 1000.0, -15.0);
        const auto stereo = qeptest::Interleave(tone, tone);
        qeptest::EncodeWithFfmpeg(stereo, 44100, 2, "-c:a libmp3lame -b:a 128k", dirOwner_->File("s.mp3"));
        qeptest::EncodeWithFfmpeg(tone, 44100, 1, "-c:a aac -b:a 64k", dirOwner_->File("a.m4a"));
        // Differs from a.m4a in bitrate alone, which the decoder reuse test depends on.
        qeptest::EncodeWithFfmpeg(tone, 44100, 1, "-c:a aac -b:a 32k", dirOwner_->File("b.m4a"));
        qeptest::EncodeWithFfmpeg(tone, 44100, 1, "-c:a libopus -b:a 32k", dirOwner_->File("o.ogg"));
    }
    static void TearDownTestSuite()
    {
        delete dirOwner_;
        dirOwner_ = nullptr;
    }
    static qeptest::TempDir* dirOwner_;
    // Binding here is valid because gtest runs SetUpTestSuite before it constructs any fixture
    // object.
    qeptest::TempDir& dir_ = *dirOwner_;
};

qeptest::TempDir* AudioReaderTest::dirOwner_ = nullptr;

TEST_F(AudioReaderTest, PassThroughOrConvertedPerFrame)
{
    struct Case {
        int rate, channels;
        int wantRate, wantChannels;
    };
    // Zeros leave the source's 44100 Hz stereo as it is; the second case asks for conversion to 16
    // kHz mono.
    for (const Case& c : {Case{0, 0, 44100, 2}, Case{16000, 1, 16000, 1}}) {
        VAV::CAudioReader reader;
        Out out;
        out.Wire(reader);
        reader.SetOutputSampleRate(c.rate);
        reader.SetOutputChannels(c.channels);
        Play(reader, dir_.File("s.mp3"));
        ASSERT_EQ(out.formats.size(), 1u);
        int codec = 0, rate = 0, channels = 0;
        out.formats[0].GetAudio(&codec, &rate, &channels, nullptr);
        EXPECT_EQ(codec, 4107);
        EXPECT_EQ(rate, c.wantRate);
        EXPECT_EQ(channels, c.wantChannels);
        // One output block per decoded frame; 1 s of audio within a frame.
        EXPECT_GT(out.blocks, 30);
        // Two bytes per sample: one second is 44100 x 2 x 2 = 176400 bytes unconverted, or 16000 x
        // 1 x 2 = 32000 converted.
        EXPECT_NEAR(static_cast<double>(out.bytes) / (c.wantRate * c.wantChannels * 2), 1.0, 0.03);
        EXPECT_TRUE(out.errors.empty());
    }
}

TEST_F(AudioReaderTest, SameStreamShapeKeepsTheDecoder)
{
    VAV::CAudioReader reader;
    Out out;
    out.Wire(reader);
    Play(reader, dir_.File("a.m4a"));
    const VAV::CAudioDecoder* first = reader.Decoder();
    ASSERT_NE(first, nullptr);
    Play(reader, dir_.File("b.m4a"));  // same kind, rate and channels; another bitrate
    EXPECT_EQ(reader.Decoder(), first);
    EXPECT_EQ(out.formats.size(), 1u);  // no new output format either
    Play(reader, dir_.File("s.mp3"));   // another kind: a new decoder and format record
    EXPECT_EQ(reader.DecoderKind(), VAV::kDecoderKindMp3);
    // The recorder is never reset, so this counts all three plays: one format from the first, none
    // from the second, one from the third.
    EXPECT_EQ(out.formats.size(), 2u);
}

TEST_F(AudioReaderTest, OpusHasNoDecoderAndSaysSoForEveryPacket)
{
    // The demuxer refuses such a stream at its open; a reader handed one anyway says so for
    // every packet.
    qeptest::LogCapture log;
    VAV::CAudioReader reader;
    Out out;
    out.Wire(reader);
    const qeptest::RawPackets raw = qeptest::ReadPackets(dir_.File("o.ogg"));
    ASSERT_TRUE(raw.ok);
    VAV::AudioFormatRecord format;
    format.Init();
    format.SetAudio(4106, 48000, 1, 960, nullptr, 0, 0);
    reader.OnInputFormat(&format);
    for (const auto& p : raw.packets) {
        VAV::CDataBufferImpl frame;
        // The frame only borrows the packet's bytes, hence the external memory mark and the
        // pointer cleared before the frame is destroyed.
        frame.plane[0] = const_cast<uint8_t*>(p.data());
        frame.planeLength[0] = static_cast<int32_t>(p.size());
        frame.flags = VAV::kPacketFlagPlain;
        frame.externalMemory = 1;
        EXPECT_EQ(reader.OnPacket(&frame, 0), -1);
        frame.plane[0] = nullptr;
    }
    // Without this minimum, the loop below would pass on an empty list.
    ASSERT_GT(out.errors.size(), 10u);
    for (int kind : out.errors) EXPECT_EQ(kind, VAV::CAudioReader::kErrorNoDecoder);
    EXPECT_EQ(log.Count("[INFO] adec -- failed to create decoder[8]"), out.errors.size());
    EXPECT_EQ(out.bytes, 0);
}

}  // namespace
