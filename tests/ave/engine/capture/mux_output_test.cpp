#include "ave/engine/capture/mux_output.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "ave/engine/capture/audio_encoder_factory.h"
#include "ave/framework/audio_format_record.h"
#include "ave/framework/config_store.h"
#include "ave/framework/data_buffer.h"
#include "tests/support/log_capture.h"
#include "tests/support/media.h"
#include "tests/support/packet_collector.h"
#include "tests/support/signals.h"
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
