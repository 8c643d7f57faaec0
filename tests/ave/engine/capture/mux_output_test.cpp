#include "ave/engine/capture/mux_output.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "ave/engine/capture/audio_encoder_factory.h"
#include "ave/engine/capture/muxer.h"
#include "ave/framework/audio_format_record.h"
#include "ave/framework/config_store.h"
#include "ave/framework/data_buffer.h"
#include "tests/support/log_capture.h"
#include "tests/support/media.h"
#include "tests/support/packet_collector.h"
#include "tests/support/signals.h"
#include "tests/support/tone_fit.h"
#include "tests/support/wav.h"

namespace {

using Coded = qeptest::PacketCollector;

// Encodes a tone with the system's encoders and keeps format and packets.
Coded EncodeTone(int codecId, double seconds)
{
    Coded c;
    std::unique_ptr<VAV::CAudioEncoder> e(VAV::CreateAudioEncoder(codecId));
    e->dataDelegate = VAV::DataDelegate::Bind(&c, &Coded::OnPacket);
    e->formatDelegate = VAV::FormatDelegate::Bind(&c, &Coded::OnFormat);
    e->Init(44100, 1, 48000);
    const int rate = e->GetSampleRate();
    qeptest::Pcm pcm = qeptest::Sine(rate, seconds, 1000, -12);
    const size_t step = static_cast<size_t>(rate / 100);
    for (size_t i = 0; i < pcm.size(); i += step) {
        VAV::CDataBufferImpl f;
        f.plane[0] = reinterpret_cast<uint8_t*>(pcm.data() + i);
        f.planeLength[0] = static_cast<int32_t>(std::min(step, pcm.size() - i) * 2);
        f.externalMemory = 1;
        f.pts = static_cast<int64_t>(i / step) * 100000;
        e->Encode(&f);
        f.FreeMemory();
    }
    e->Flush();
    return c;
}

VAV::MuxAudioParams ParamsFor(const Coded& c, int muxType)
{
    VAV::MuxAudioParams p;
    p.codec = c.format.codecId;
    p.audioKind = c.format.codecId == 4107 ? 5 : 1;
    p.channels = c.format.channels;
    p.sampleRate = c.format.sampleRate;
    p.samplesPerFrame = c.format.samplesPerFrame;
    p.timeBaseDen = VAV::MuxTimeBaseDen(muxType, c.format.sampleRate);
    p.bitrate = 48000;
    return p;
}

// Writes the packets the way the muxer does: times relative to the first packet, durations
// from the frame length.
int WriteAll(VAV::CMuxOutput& out, const Coded& c, int muxType)
{
    if (out.OpenOutput(muxType, ParamsFor(c, muxType)) != 0) return -1;
    if (out.WriteHeader(c.format.config, c.format.configLength, muxType == VAV::MUX_TYPE_MP4) != 0) return -2;
    const AVRational tb{out.TimeBaseNum(), out.TimeBaseDen()};
    const int64_t duration = av_rescale_q(c.format.samplesPerFrame, AVRational{1, c.format.sampleRate}, tb);
    for (size_t i = 0; i < c.packets.size(); ++i) {
        int64_t t = av_rescale_rnd(c.pts[i] - c.pts[0], tb.den, 10000000LL * tb.num, AV_ROUND_NEAR_INF);
        out.WritePacket(c.packets[i].data(), static_cast<int>(c.packets[i].size()), t, duration, nullptr, 0);
        if (out.HasError()) return -3;
    }
    return 0;
}

TEST(MuxOutput, WritesReadableContainers)
{
    qeptest::TempDir dir;
    struct Case {
        const char* file;
        int codec;
        int muxType;
        const char* format;
        const char* codecName;
        int rate;
    };
    VAV::ConfigStore::Instance().SetConfig("audio_profile=medium");
    for (Case c : {Case{"a.m4a", 1, VAV::MUX_TYPE_MP4, "mov,mp4,m4a,3gp,3g2,mj2", "aac", 44100},
                   Case{"a.aac", 1, VAV::MUX_TYPE_AAC, "aac", "aac", 44100},
                   Case{"a.mp3", 5, VAV::MUX_TYPE_MP3, "mp3", "mp3", 16000}}) {
        SCOPED_TRACE(c.file);
        Coded coded = EncodeTone(c.codec, 1.0);
        VAV::CMuxOutput out;
        const std::string path = dir.File(c.file);
        ASSERT_EQ(out.OpenFile(path.c_str(), "wb"), 0);
        ASSERT_EQ(WriteAll(out, coded, c.muxType), 0);
        out.Close();
        EXPECT_FALSE(out.HasError());
        auto probe = qeptest::Probe(path);
        EXPECT_EQ(probe["format.format_name"], c.format);
        EXPECT_EQ(probe["stream.codec_name"], c.codecName);
        EXPECT_EQ(probe["stream.sample_rate"], std::to_string(c.rate));
        EXPECT_EQ(probe["stream.channels"], "1");
        qeptest::DecodedAudio d = qeptest::DecodeFile(path);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.rate, c.rate);
    }
    VAV::ConfigStore::Instance().SetConfig("audio_profile=high");
}

// The owner's side of out type 2: a file in memory that takes every write where its position
// is, and seeks like fseeko unless told to fail.
struct MemoryStream {
    std::vector<uint8_t> bytes;
    int64_t position = 0;
    std::vector<int> writes;  // each write's length, in order
    bool failSeeks = false;
    int seeks = 0;

    int Write(const uint8_t* data, int length)
    {
        writes.push_back(length);
        const size_t end = static_cast<size_t>(position) + static_cast<size_t>(length);
        if (bytes.size() < end) bytes.resize(end);
        std::copy(data, data + length, bytes.begin() + position);
        position = static_cast<int64_t>(end);
        return length;
    }
    int64_t Seek(int64_t offset, int whence)
    {
        ++seeks;
        if (failSeeks) return -1;
        const int64_t base = whence == SEEK_CUR ? position : whence == SEEK_END ? int64_t(bytes.size()) : 0;
        if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
        position = base + offset;
        return position;
    }
    VAV::CMuxOutput::WriteDelegate WriteTo()
    {
        return VAV::CMuxOutput::WriteDelegate::Bind(this, &MemoryStream::Write);
    }
    VAV::CMuxOutput::SeekDelegate SeekIn()
    {
        return VAV::CMuxOutput::SeekDelegate::Bind(this, &MemoryStream::Seek);
    }
};

size_t CountBox(const std::vector<uint8_t>& bytes, const char* type)
{
    size_t n = 0;
    for (size_t i = 4; i + 4 <= bytes.size(); ++i) n += std::memcmp(&bytes[i], type, 4) == 0 ? 1 : 0;
    return n;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

// Fragmented MP4: the index up front, then one fragment per second; FFmpeg reads it whole.
TEST(MuxOutput, FragmentedM4aIsReadWhole)
{
    qeptest::TempDir dir;
    Coded coded = EncodeTone(1, 3.0);
    struct Case {
        const char* file;
        int fragmentSeconds;
    };
    std::vector<qeptest::DecodedAudio> decoded;
    for (Case c : {Case{"plain.m4a", 0}, Case{"frag.m4a", 1}}) {
        SCOPED_TRACE(c.file);
        const std::string path = dir.File(c.file);
        VAV::CMuxOutput out;
        ASSERT_EQ(out.OpenFile(path.c_str(), "wb"), 0);
        out.SetHeaderOptions(c.fragmentSeconds, "");
        ASSERT_EQ(WriteAll(out, coded, VAV::MUX_TYPE_MP4), 0);
        out.Close();
        EXPECT_FALSE(out.HasError());
        const std::vector<uint8_t> bytes = qeptest::ReadFileBytes(path);
        const size_t moofs = CountBox(bytes, "moof");
        if (c.fragmentSeconds == 0) {
            EXPECT_EQ(moofs, 0u);
        } else {
            // 3 s of audio in fragments of 1 s (the last may be short).
            EXPECT_GE(moofs, 3u);
            EXPECT_LE(moofs, 4u);
            EXPECT_GE(CountBox(bytes, "mvex"), 1u);
        }
        decoded.push_back(qeptest::DecodeFile(path));
        ASSERT_TRUE(decoded.back().ok);
        EXPECT_EQ(decoded.back().rate, 44100);
        EXPECT_NEAR(decoded.back().Seconds(), 3.0, 0.05);
        const auto fit = qeptest::FitTone(decoded.back().samples, 44100, 1000.0, 8820, 8820 + 88200);
        EXPECT_NEAR(fit.levelDbfs, -12.0, 0.5);
        EXPECT_GT(fit.snrDb, 30.0);
    }
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[0].samples.size(), decoded[1].samples.size());
}

// The configuration text's episode id is the file's, up to ';'; MP4 only.
TEST(MuxOutput, EpisodeIdFromTheConfigurationText)
{
    qeptest::TempDir dir;
    Coded coded = EncodeTone(1, 0.5);
    struct Case {
        const char* config;
        int muxType;
        const char* file;
        const char* expected;  // null: no tag
    };
    for (Case c : {Case{"a=1;episode_id=ep-42;b=2", VAV::MUX_TYPE_MP4, "a.m4a", "ep-42"},
                   Case{"episode_id=last", VAV::MUX_TYPE_MP4, "b.m4a", "last"},
                   Case{"a=1;b=2", VAV::MUX_TYPE_MP4, "c.m4a", nullptr},
                   Case{"episode_id=ep-42", VAV::MUX_TYPE_AAC, "d.aac", nullptr}}) {
        SCOPED_TRACE(c.config);
        const std::string path = dir.File(c.file);
        VAV::CMuxOutput out;
        ASSERT_EQ(out.OpenFile(path.c_str(), "wb"), 0);
        out.SetHeaderOptions(0, c.config);
        ASSERT_EQ(WriteAll(out, coded, c.muxType), 0);
        out.Close();
        EXPECT_FALSE(out.HasError());
        auto probe = qeptest::Probe(path);
        if (c.expected != nullptr) {
            EXPECT_EQ(probe["format.tags.episode_id"], c.expected);
        } else {
            EXPECT_EQ(probe.count("format.tags.episode_id"), 0u);
        }
        EXPECT_TRUE(qeptest::DecodeFile(path).ok);
    }
}

// Out type 2: the write delegate gets the bytes the file would have held, in pieces of the
// stream's I/O buffer; an MP4 seeks back through the seek delegate for its index.
TEST(MuxOutput, WriteDelegateReceivesTheWholeFile)
{
    qeptest::TempDir dir;
    Coded coded = EncodeTone(1, 2.0);
    struct Case {
        const char* file;
        int muxType;
        int fragmentSeconds;
    };
    for (Case c : {Case{"a.aac", VAV::MUX_TYPE_AAC, 0}, Case{"a.m4a", VAV::MUX_TYPE_MP4, 0},
                   Case{"f.m4a", VAV::MUX_TYPE_MP4, 1}}) {
        SCOPED_TRACE(std::string(c.file) + " fragments " + std::to_string(c.fragmentSeconds));
        const std::string path = dir.File(std::string("file-") + c.file);
        VAV::CMuxOutput file;
        ASSERT_EQ(file.OpenFile(path.c_str(), "wb"), 0);
        file.SetHeaderOptions(c.fragmentSeconds, "");
        ASSERT_EQ(WriteAll(file, coded, c.muxType), 0);
        file.Close();
        const std::vector<uint8_t> expected = qeptest::ReadFileBytes(path);

        MemoryStream stream;
        VAV::CMuxOutput out;
        out.SetOutType(2, stream.WriteTo(), stream.SeekIn());
        out.SetHeaderOptions(c.fragmentSeconds, "");
        ASSERT_EQ(WriteAll(out, coded, c.muxType), 0);
        out.Close();
        EXPECT_FALSE(out.HasError());
        EXPECT_EQ(out.BytesWritten(),
                  std::accumulate(stream.writes.begin(), stream.writes.end(), int64_t{0}));
        ASSERT_EQ(stream.bytes.size(), expected.size());
        if (c.muxType == VAV::MUX_TYPE_AAC) {
            // No time stamp in the stream: the very same bytes, never going back.
            EXPECT_TRUE(stream.bytes == expected);
            EXPECT_EQ(stream.seeks, 0);
        } else {
            // Same boxes; only the creation times may differ.
            size_t differ = 0;
            for (size_t i = 0; i < expected.size(); ++i) differ += stream.bytes[i] != expected[i] ? 1 : 0;
            EXPECT_LE(differ, 24u);
        }
        const std::string copy = dir.File(std::string("stream-") + c.file);
        WriteBytes(copy, stream.bytes);
        const qeptest::DecodedAudio a = qeptest::DecodeFile(path);
        const qeptest::DecodedAudio b = qeptest::DecodeFile(copy);
        ASSERT_TRUE(a.ok);
        ASSERT_TRUE(b.ok);
        EXPECT_TRUE(a.samples == b.samples);
    }
}

// Packets of arbitrary payload (the muxers only frame them), 1.2 MB in all: more than one
// I/O buffer of a stream. 0, or where it failed.
constexpr int kBigPackets = 300;
constexpr int kBigPayload = 4000;
int WriteBig(VAV::CMuxOutput& out, const Coded& coded, int muxType)
{
    if (out.OpenOutput(muxType, ParamsFor(coded, muxType)) != 0) return -1;
    if (out.WriteHeader(coded.format.config, coded.format.configLength, muxType == VAV::MUX_TYPE_MP4) != 0)
        return -2;
    const std::vector<uint8_t> payload(kBigPayload, 0x5a);
    const int64_t step =
        av_rescale_q(1024, AVRational{1, 44100}, AVRational{out.TimeBaseNum(), out.TimeBaseDen()});
    for (int i = 0; i < kBigPackets; ++i) {
        out.WritePacket(payload.data(), kBigPayload, i * step, step, nullptr, 0);
        if (out.HasError()) return -3;
    }
    return 0;
}

// FFmpeg hands each packet over as it is written; a packet larger than the stream's I/O
// buffer reaches the write delegate in pieces of 524288 bytes.
TEST(MuxOutput, StreamIsHandedOverInBufferSizedPieces)
{
    Coded coded = EncodeTone(1, 0.1);
    MemoryStream stream;
    VAV::CMuxOutput out;
    out.SetOutType(2, stream.WriteTo(), stream.SeekIn());
    ASSERT_EQ(out.OpenOutput(VAV::MUX_TYPE_MP4, ParamsFor(coded, VAV::MUX_TYPE_MP4)), 0);
    ASSERT_EQ(out.WriteHeader(coded.format.config, coded.format.configLength, true), 0);
    const std::vector<uint8_t> payload(1200000, 0x5a);
    for (int i = 0; i < 2; ++i) {
        out.WritePacket(payload.data(), static_cast<int>(payload.size()), i * 1024, 1024, nullptr, 0);
    }
    out.Close();
    EXPECT_FALSE(out.HasError());
    EXPECT_EQ(out.BytesWritten(), std::accumulate(stream.writes.begin(), stream.writes.end(), int64_t{0}));
    EXPECT_EQ(*std::max_element(stream.writes.begin(), stream.writes.end()), 524288);
    // Each packet: two full buffers and the rest.
    EXPECT_EQ(std::count(stream.writes.begin(), stream.writes.end(), 524288), 4);
    EXPECT_GT(stream.bytes.size(), 2 * payload.size());
}

// An MP4 index goes back to the start once the stream has left the I/O buffer: through the
// seek delegate, which makes the same file; without one the output fails as an I/O error (9);
// a seek delegate that fails is logged with the offset and whence.
TEST(MuxOutput, StreamWithoutAWorkingSeek)
{
    Coded coded = EncodeTone(1, 0.1);
    {
        qeptest::TempDir dir;
        const std::string path = dir.File("big.m4a");
        VAV::CMuxOutput file;
        ASSERT_EQ(file.OpenFile(path.c_str(), "wb"), 0);
        ASSERT_EQ(WriteBig(file, coded, VAV::MUX_TYPE_MP4), 0);
        file.Close();
        const std::vector<uint8_t> expected = qeptest::ReadFileBytes(path);
        MemoryStream stream;
        VAV::CMuxOutput out;
        out.SetOutType(2, stream.WriteTo(), stream.SeekIn());
        ASSERT_EQ(WriteBig(out, coded, VAV::MUX_TYPE_MP4), 0);
        out.Close();
        EXPECT_FALSE(out.HasError());
        EXPECT_GT(stream.seeks, 0);
        ASSERT_EQ(stream.bytes.size(), expected.size());
        size_t differ = 0;
        for (size_t i = 0; i < expected.size(); ++i) differ += stream.bytes[i] != expected[i] ? 1 : 0;
        EXPECT_LE(differ, 24u);  // the creation times
        const std::string copy = dir.File("copy.m4a");
        WriteBytes(copy, stream.bytes);
        EXPECT_EQ(qeptest::Probe(copy)["stream.nb_frames"], std::to_string(kBigPackets));
    }
    {
        qeptest::LogCapture log;
        MemoryStream stream;
        VAV::CMuxOutput out(4);
        out.SetOutType(2, stream.WriteTo(), VAV::CMuxOutput::SeekDelegate{});
        ASSERT_EQ(WriteBig(out, coded, VAV::MUX_TYPE_MP4), 0);
        out.Close();
        EXPECT_TRUE(out.HasError());
        EXPECT_EQ(out.ErrorReason(), VAV::kMuxEventIoError);
        EXPECT_FALSE(stream.bytes.empty());
        EXPECT_FALSE(log.Contains("seek failed"));
    }
    {
        qeptest::LogCapture log;
        MemoryStream stream;
        stream.failSeeks = true;
        VAV::CMuxOutput out(4);
        out.SetOutType(2, stream.WriteTo(), stream.SeekIn());
        ASSERT_EQ(WriteBig(out, coded, VAV::MUX_TYPE_MP4), 0);
        out.Close();
        EXPECT_GT(stream.seeks, 0);
        const auto lines = log.Matching("[WARNING] Muxer -- 4 seek failed: ");
        ASSERT_EQ(lines.size(), static_cast<size_t>(stream.seeks));
        EXPECT_NE(lines[0].text.find(", whence 0\n"), std::string::npos) << lines[0].text;
    }
    {
        // Fragments never go back: no seek delegate is needed.
        MemoryStream stream;
        VAV::CMuxOutput out;
        out.SetOutType(2, stream.WriteTo(), VAV::CMuxOutput::SeekDelegate{});
        out.SetHeaderOptions(1, "");
        ASSERT_EQ(WriteBig(out, coded, VAV::MUX_TYPE_MP4), 0);
        out.Close();
        EXPECT_FALSE(out.HasError());
        EXPECT_GE(CountBox(stream.bytes, "moof"), 1u);
    }
}

// Out type 2 with no write delegate: nothing takes the container, so the output fails as an
// I/O error (9) instead of ending normally with every byte dropped.
TEST(MuxOutput, StreamWithoutAWriteDelegateFails)
{
    Coded coded = EncodeTone(1, 0.5);
    struct Case {
        int muxType;
        int fragmentSeconds;
    };
    for (Case c : {Case{VAV::MUX_TYPE_AAC, 0}, Case{VAV::MUX_TYPE_MP4, 0}, Case{VAV::MUX_TYPE_MP4, 1}}) {
        SCOPED_TRACE(::testing::Message() << "type " << c.muxType << " fragments " << c.fragmentSeconds);
        MemoryStream stream;
        VAV::CMuxOutput out;
        out.SetOutType(2, VAV::CMuxOutput::WriteDelegate{}, stream.SeekIn());
        out.SetHeaderOptions(c.fragmentSeconds, "");
        WriteAll(out, coded, c.muxType);
        out.Close();
        EXPECT_TRUE(out.HasError());
        EXPECT_EQ(out.ErrorReason(), VAV::kMuxEventIoError);
        EXPECT_EQ(out.BytesWritten(), 0);
    }
}

// The muxer's own start: out type 2 writes no file and streams the container, with fragments
// and the episode id of the start's configuration text; without a seek delegate a plain MP4
// ends with an I/O error, a fragmented one does not need it; without a write delegate any
// container ends with an I/O error.
TEST(MuxOutput, MuxerStreamsThroughItsDelegates)
{
    qeptest::TempDir dir;
    struct Case {
        int fragmentSeconds;
        bool seekable;
        int end;
        bool writable = true;
    };
    for (Case c : {Case{1, false, VAV::kMuxEventEnd}, Case{0, true, VAV::kMuxEventEnd},
                   Case{0, false, VAV::kMuxEventIoError}, Case{0, true, VAV::kMuxEventIoError, false},
                   Case{1, false, VAV::kMuxEventIoError, false}}) {
        SCOPED_TRACE(::testing::Message() << "fragments " << c.fragmentSeconds << " seekable " << c.seekable
                                          << " writable " << c.writable);
        struct Events {
            std::vector<int> codes;
            int On(int, int code)
            {
                codes.push_back(code);  // the muxer thread, joined by StopMuxer
                return 0;
            }
        } events;
        MemoryStream stream;
        VAV::CMuxer muxer;
        muxer.SetId(0);
        muxer.eventDelegate = VAV::CMuxer::EventDelegate::Bind(&events, &Events::On);
        muxer.SetOutType(2);
        if (c.writable) muxer.writeDelegate = stream.WriteTo();
        if (c.seekable) muxer.seekDelegate = stream.SeekIn();
        const std::string path = dir.File("never.m4a");
        ASSERT_EQ(muxer.StartMuxer(VAV::MUX_STREAM_AUDIO, VAV::MUX_TYPE_MP4, path.c_str(), c.fragmentSeconds,
                                   "x=1;episode_id=s01e02", 0),
                  0);
        VAV::AudioFormatRecord f;
        f.Init();
        const uint8_t asc[2] = {0x12, 0x08};  // AAC LC, 44100 Hz, mono
        f.SetAudio(VAV::kCodecAac, 44100, 1, 1024, asc, 2, 1);
        muxer.SetAudioFormat(&f);
        std::vector<uint8_t> payload(40000, 0x21);  // 3 s in packets big enough to leave the buffer
        for (int i = 0; i < 130; ++i) {
            VAV::CDataBufferImpl p;
            p.plane[0] = payload.data();
            p.planeLength[0] = static_cast<int32_t>(payload.size());
            p.externalMemory = 1;
            p.pts = static_cast<int64_t>(i) * 1024 * 10000000 / 44100;
            muxer.InputAudio(&p);
            p.FreeMemory();
        }
        muxer.StopMuxer();
        EXPECT_NE(access(path.c_str(), F_OK), 0);
        ASSERT_FALSE(events.codes.empty());
        EXPECT_EQ(events.codes.back(), c.end);
        // One end: started and begun before it, nothing after it.
        EXPECT_EQ(std::count_if(events.codes.begin(), events.codes.end(),
                                [](int code) {
                                    return code >= VAV::kMuxEventEnd || code == VAV::kMuxEventOutputFailed;
                                }),
                  1);
        EXPECT_EQ(events.codes.front(), VAV::kMuxEventStarted);
        EXPECT_EQ(CountBox(stream.bytes, "moof") >= 3, c.fragmentSeconds == 1 && c.writable);
        if (c.end == VAV::kMuxEventEnd) {
            const std::string copy = dir.File("stream.m4a");
            WriteBytes(copy, stream.bytes);
            auto probe = qeptest::Probe(copy);
            EXPECT_EQ(probe["format.tags.episode_id"], "s01e02");
            EXPECT_EQ(qeptest::PacketTimes(copy).size(), 130u);
        }
    }
}

TEST(MuxOutput, FullDeviceEndsWithNoSpace)
{
    qeptest::TempDir dir;
    const std::string link = dir.File("full.m4a");
    ASSERT_EQ(symlink("/dev/full", link.c_str()), 0);
    qeptest::LogCapture log;
    Coded coded = EncodeTone(1, 1.0);
    VAV::CMuxOutput out;
    // A device is never recorded into (see the refusal below); the write path is driven into it
    // here only to see a full disk.
    ASSERT_EQ(out.OpenFile(link.c_str(), "wb"), EINVAL);
    ASSERT_EQ(out.OpenFile(link.c_str(), "wb", false), 0);
    int r = WriteAll(out, coded, VAV::MUX_TYPE_MP4);
    out.Close();
    EXPECT_NE(r, 0);
    EXPECT_TRUE(out.HasError());
    EXPECT_EQ(out.ErrorReason(), VAV::kMuxEventNoSpace);
    EXPECT_TRUE(log.Contains("write data error[28]"));
}

TEST(MuxOutput, FileSizeLimitIsAnIoError)
{
    // EFBIG is none of EIO, EBADF and ENOSPC: it still has to end the recording.
    qeptest::TempDir dir;
    const std::string path = dir.File("big.aac");
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    lim.rlim_cur = 2048;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    Coded coded = EncodeTone(1, 1.0);
    VAV::CMuxOutput out;
    ASSERT_EQ(out.OpenFile(path.c_str(), "wb"), 0);
    int r = WriteAll(out, coded, VAV::MUX_TYPE_AAC);
    out.Close();
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_NE(r, 0);
    EXPECT_EQ(out.ErrorReason(), VAV::kMuxEventIoError);
}

TEST(MuxOutput, ErrnoMapping)
{
    EXPECT_EQ(VAV::MuxReasonForErrno(ENOSPC), 7);
    EXPECT_EQ(VAV::MuxReasonForErrno(EBADF), 8);
    EXPECT_EQ(VAV::MuxReasonForErrno(EIO), 9);
    EXPECT_EQ(VAV::MuxReasonForErrno(EDQUOT), 9);
    EXPECT_EQ(VAV::MuxTimeBaseDen(VAV::MUX_TYPE_MP4, 44100), 44100);
    EXPECT_EQ(VAV::MuxTimeBaseDen(VAV::MUX_TYPE_AAC, 44100), 1000);
    EXPECT_EQ(VAV::MuxTimeBaseDen(VAV::MUX_TYPE_MP3, 16000), 1000);
}

TEST(MuxOutput, OtherContainersAreRefused)
{
    qeptest::LogCapture log;
    VAV::CMuxOutput out(3);
    VAV::MuxAudioParams p;
    for (int type : {1, 5, 6, 7, 8}) EXPECT_EQ(out.OpenOutput(type, p), -1);
    EXPECT_TRUE(log.Contains("[ERROR] Muxer -- 3 alloc format context failed:"));
}

}  // namespace
