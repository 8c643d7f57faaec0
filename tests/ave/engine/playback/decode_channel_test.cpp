#include "ave/engine/playback/decode_channel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ave/engine/capture/enc_module.h"
#include "ave/engine/capture/mux_output.h"
#include "ave/engine/capture/recorder.h"
#include "ave/engine/playback/audio_decoder.h"
#include "ave/framework/audio_format_record.h"
#include "ave/framework/config_store.h"
#include "ave/framework/data_buffer.h"
#include "tests/support/decode_events.h"
#include "tests/support/frame_feed.h"
#include "tests/support/log_capture.h"
#include "tests/support/media.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/own_recording.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/thread_probe.h"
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

void PrintTo(const FileCase& c, std::ostream* os)
{
    *os << c.name;
}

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
        ASSERT_TRUE(qeptest::RecordOwnFile(mono, path, fc.ownMux, fc.ownCodec));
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
    const double expected =
        fc.undeclaredPriming >= 0 ? fc.seconds + fc.undeclaredPriming : qeptest::DecodeFile(path).Seconds();
    EXPECT_NEAR(seconds, expected, 0.030) << fc.name;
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
    // HE-AAC frames hold 2048 samples per channel: more than the container's frame size says.
    // Its encoder delay is not declared either; FFmpeg's own decoder gives the length to expect.
    {"own_heaac_m4a", 32000, 1, 2.0, "", VAV::MUX_TYPE_MP4, 0, -1},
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

namespace {

// Files that are not playable: the channel's error codes, never a crash or hang. A file that
// opens reports its begin and, after the error, its end; one that does not open reports
// only the error.
struct BadCase {
    const char* name;
    std::vector<int32_t> codes;  // any of these
    bool opens;
};

void PrintTo(const BadCase& c, std::ostream* os)
{
    *os << c.name;
}

class BadFiles : public ::testing::TestWithParam<BadCase> {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new qeptest::TempDir();
        const Pcm tone = qeptest::Sine(44100, 2.0, kToneHz, kToneDbfs);
        // One ffmpeg command for every coded fixture.
        std::vector<qeptest::EncodeJob> jobs;
        for (const auto& [args, name] : std::vector<std::pair<std::string, std::string>>{
                 {"-c:a aac -b:a 64k", "end.m4a"},
                 {"-c:a aac -b:a 64k -movflags +faststart", "start.m4a"},
                 {"-c:a libmp3lame -b:a 64k", "ok.mp3"},
                 {"-c:a aac -b:a 64k -f adts", "ok.aac"},
                 {"-c:a libopus -b:a 32k", "voice.ogg"},
                 {"-c:a flac", "tone.flac"}}) {
            jobs.push_back({tone, 44100, 1, args, dir_->File(name)});
        }
        qeptest::EncodeWithFfmpeg(jobs);
        qeptest::WriteWav(dir_->File("tone.wav"), tone, 44100, 1);
        // A WAV behind a name the engine records to.
        qeptest::WriteWav(dir_->File("wav_inside.m4a"), tone, 44100, 1);
        qeptest::RunFfmpeg("-f lavfi -i testsrc=size=64x64:rate=10:duration=1 -c:v mpeg4 '" +
                           dir_->File("video.mp4") + "'");
        const auto size = [](const std::string& p) { return qeptest::ReadFileBytes(p).size(); };
        qeptest::TruncateCopy(dir_->File("end.m4a"), dir_->File("truncated_end.m4a"),
                              size(dir_->File("end.m4a")) / 2);
        qeptest::TruncateCopy(dir_->File("start.m4a"), dir_->File("truncated_start.m4a"),
                              size(dir_->File("start.m4a")) / 2);
        qeptest::TruncateCopy(dir_->File("ok.mp3"), dir_->File("truncated.mp3"),
                              size(dir_->File("ok.mp3")) / 3);
        qeptest::CorruptCopy(dir_->File("ok.mp3"), dir_->File("corrupt.mp3"), 2000, 6000);
        qeptest::CorruptCopy(dir_->File("ok.aac"), dir_->File("corrupt.aac"), 1500, 5000);
        qeptest::CorruptCopy(dir_->File("start.m4a"), dir_->File("corrupt.m4a"), 3000, 8000);
        qeptest::WriteText(dir_->File("empty.m4a"), "");
        qeptest::WriteText(dir_->File("text.mp3"), "This is a text file, not an MP3.\n");
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    static qeptest::TempDir* dir_;
};

qeptest::TempDir* BadFiles::dir_ = nullptr;

TEST_P(BadFiles, ReportTheirErrorAndFinish)
{
    const BadCase& bc = GetParam();
    const std::string path = std::string(bc.name) == "directory" ? dir_->path() : dir_->File(bc.name);
    const Decoded d = DecodeToMono16k(path, 20);
    ASSERT_TRUE(d.finished) << bc.name;
    if (bc.codes.empty()) {
        // Damaged but readable: it plays what it can and ends.
        EXPECT_EQ(d.order.front(), "begin");
        EXPECT_EQ(d.order.back(), "end");
        return;
    }
    ASSERT_EQ(d.errors.size(), 1u) << bc.name;
    EXPECT_NE(std::find(bc.codes.begin(), bc.codes.end(), d.errors[0]), bc.codes.end())
        << bc.name << " gave " << d.errors[0];
    if (bc.opens) {
        EXPECT_EQ(d.order.front(), "begin");
        EXPECT_EQ(d.order.back(), "end");
    } else {
        EXPECT_EQ(d.order, std::vector<std::string>{"error"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadFiles,
    ::testing::Values(BadCase{"missing.m4a", {VAV::kDecodeErrorNoFile}, false},
                      BadCase{"directory", {VAV::kDecodeErrorOpen, VAV::kDecodeErrorNoDecoder}, false},
                      BadCase{"empty.m4a", {VAV::kDecodeErrorOpen, VAV::kDecodeErrorNoDecoder}, false},
                      BadCase{"text.mp3", {VAV::kDecodeErrorOpen, VAV::kDecodeErrorNoDecoder}, false},
                      BadCase{"video.mp4", {VAV::kDecodeErrorOpen}, false},
                      BadCase{
                          "truncated_end.m4a", {VAV::kDecodeErrorOpen, VAV::kDecodeErrorNoDecoder}, false},
                      BadCase{"voice.ogg", {VAV::kDecodeErrorNoDecoder}, false},
                      // Codecs the engine does not decode are refused at the open.
                      BadCase{"tone.wav", {VAV::kDecodeErrorNoDecoder}, false},
                      BadCase{"tone.flac", {VAV::kDecodeErrorNoDecoder}, false},
                      BadCase{"wav_inside.m4a", {VAV::kDecodeErrorNoDecoder}, false},
                      BadCase{"truncated_start.m4a", {}, true}, BadCase{"truncated.mp3", {}, true},
                      BadCase{"corrupt.mp3", {}, true}, BadCase{"corrupt.aac", {}, true},
                      BadCase{"corrupt.m4a", {}, true}),
    [](const ::testing::TestParamInfo<BadCase>& info) {
        std::string n = info.param.name;
        std::replace(n.begin(), n.end(), '.', '_');
        return n;
    });

class DecodeChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const Pcm tone = qeptest::Sine(44100, 1.5, kToneHz, kToneDbfs);
        const Pcm stereo = qeptest::Interleave(tone, tone);
        ASSERT_TRUE(qeptest::EncodeWithFfmpeg(
            {{stereo, 44100, 2, "-c:a libmp3lame -b:a 128k", dir_.File("stereo44k.mp3")},
             {stereo, 44100, 2, "-c:a aac -b:a 96k -f adts", dir_.File("stereo44k.aac")}}));
    }
    qeptest::TempDir dir_;
};

TEST_F(DecodeChannelTest, StartWhileRunningIsRefusedAndStopEndsTheFrames)
{
    Channel c(0);
    c.ch.SetPeriod(10);
    const std::string path = dir_.File("stereo44k.mp3");
    ASSERT_EQ(c.ch.Start(path.c_str(), false, 16000, 1), 0);
    EXPECT_EQ(c.ch.Start(path.c_str(), false, 16000, 1), -1);
    ASSERT_TRUE(c.events.WaitFor([](const qeptest::DecodeEvents& e) { return e.blocks.size() >= 5; }));
    EXPECT_TRUE(c.ch.RequestStop());
    const size_t atStop = c.events.Locked([](qeptest::DecodeEvents& e) { return e.blocks.size(); });
    ASSERT_TRUE(c.events.WaitFinished());
    const size_t atEnd = c.events.Locked([](qeptest::DecodeEvents& e) { return e.blocks.size(); });
    // One block may have been on its way when the stop came.
    EXPECT_LE(atEnd, atStop + 1);
    EXPECT_LT(atEnd, 140u);  // far from the whole file
    EXPECT_EQ(c.events.order.back(), "end");
    // Stopped and ended: the channel takes a new file.
    EXPECT_EQ(c.ch.Start(path.c_str(), false, 16000, 1), 0);
    ASSERT_TRUE(c.events.WaitFor([](const qeptest::DecodeEvents& e) { return e.ends == 2; }));
}

TEST_F(DecodeChannelTest, EngineStopWhileDecodingClosesSafelyAndEnds)
{
    for (int round = 0; round < 3; ++round) {
        Channel c(1);
        c.ch.SetPeriod(10);
        const std::string path = dir_.File("stereo44k.mp3");
        ASSERT_EQ(c.ch.Start(path.c_str(), false, 16000, 1), 0);
        ASSERT_TRUE(c.events.WaitFor([](const qeptest::DecodeEvents& e) { return e.blocks.size() >= 2; }));
        // As the engine's Stop does: stop, then uninit, while the loop is reading.
        c.ch.StopModule();
        c.ch.UninitModule();
        ASSERT_TRUE(c.events.WaitFinished());
        EXPECT_EQ(c.events.ends, 1);
        EXPECT_FALSE(c.ch.Demuxer().IsOpen());
        // Started again, it plays a whole file.
        c.ch.InitModule();
        c.ch.StartModule();
        ASSERT_EQ(c.ch.Start(path.c_str(), false, 16000, 1), 0);
        ASSERT_TRUE(c.events.WaitFor([](const qeptest::DecodeEvents& e) { return e.ends == 2; }));
    }
}

// What the device proxy receives from the play channel.
struct PlaySink {
    std::vector<VAV::AudioFormatRecord> formats;
    std::vector<int32_t> blockBytes;
    Pcm pcm;
    int OnData(VAV::IDataBuffer* frame, intptr_t)
    {
        blockBytes.push_back(frame->planeLength[0]);
        const auto* s = reinterpret_cast<const int16_t*>(frame->plane[0]);
        pcm.insert(pcm.end(), s, s + frame->planeLength[0] / 2);
        return 0;
    }
    int OnFormat(VAV::AudioFormatRecord* f)
    {
        formats.push_back(*f);
        return 0;
    }
    VAV::SinkRecord Record()
    {
        VAV::SinkRecord r;
        r.data = VAV::DataDelegate::Bind(this, &PlaySink::OnData);
        r.format = VAV::FormatDelegate::Bind(this, &PlaySink::OnFormat);
        return r;
    }
};

TEST_F(DecodeChannelTest, PlayChannelIdleTickSendsFormatAndSilence)
{
    Channel c(-1);
    PlaySink sink;
    c.ch.SetSink(0, sink.Record());
    c.ch.OnTick();
    c.ch.OnTick();
    ASSERT_EQ(sink.formats.size(), 1u);
    int codec = 0, rate = 0, channels = 0, spf = 0;
    sink.formats[0].GetAudio(&codec, &rate, &channels, &spf);
    EXPECT_EQ(codec, 4097);
    EXPECT_EQ(rate, 16000);
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(spf, 160);
    EXPECT_EQ(sink.blockBytes, (std::vector<int32_t>{320, 320}));
    EXPECT_EQ(qeptest::PeakAbs(sink.pcm), 0);
}

TEST_F(DecodeChannelTest, PlayChannelReadsAheadSixteenAndTicksDeliverTheFile)
{
    Channel c(-1);
    PlaySink sink;
    c.ch.SetSink(0, sink.Record());
    c.ch.SetPeriod(10);
    ASSERT_EQ(c.ch.Start(dir_.File("stereo44k.mp3").c_str(), true, 0, 0), 0);
    ASSERT_TRUE(c.events.WaitFor([](const qeptest::DecodeEvents& e) { return !e.order.empty(); }));
    EXPECT_EQ(c.events.beginThread, "decode_driver-1");
    // No tick: the read-ahead fills the queue to 16 packets and stops there.
    EXPECT_TRUE(qeptest::PollUntil([&] { return c.ch.Demuxer().QueuedCount() >= 16; }));
    EXPECT_EQ(c.ch.Demuxer().QueuedCount(), 16);
    // The render thread's ticks: one block each, never more than 16 packets ahead.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // hang guard
    while (c.events.Locked([](qeptest::DecodeEvents& e) { return e.ends; }) == 0 &&
           std::chrono::steady_clock::now() < guard) {
        ASSERT_LE(c.ch.Demuxer().QueuedCount(), 16);
        c.ch.OnTick();
        if (c.ch.Demuxer().QueuedCount() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_GT(c.events.ends, 0);
    // Played at the file's own rate and channels, without conversion.
    bool sawFileFormat = false;
    for (const auto& f : sink.formats) {
        int codec = 0, rate = 0, channels = 0, spf = 0;
        f.GetAudio(&codec, &rate, &channels, &spf);
        EXPECT_EQ(codec, 4097);
        if (rate == 44100 && channels == 2 && spf == 441) sawFileFormat = true;
    }
    EXPECT_TRUE(sawFileFormat);
    const auto blocks = c.events.Locked([](qeptest::DecodeEvents& e) { return e.blocks; });
    ASSERT_FALSE(blocks.empty());
    const double seconds = blocks.back().positionMs / 1000.0;
    EXPECT_NEAR(seconds, 1.5, 0.030);
    for (size_t i = 1; i < blocks.size(); ++i) ASSERT_GT(blocks[i].positionMs, blocks[i - 1].positionMs);
    for (size_t i = 0; i + 1 < blocks.size(); ++i) ASSERT_EQ(blocks[i].bytes, 1764);
}

// A stop throws away what the play channel read ahead: a render tick under a stop, and the
// engine's stop of the channel, end the stream without decoding one queued packet (the decoder
// made for the blocks played before decodes nothing more; none is made for the queue).
TEST_F(DecodeChannelTest, AStopEndsThePlayChannelWithoutDecodingItsReadAhead)
{
    for (const bool engineStop : {false, true}) {
        SCOPED_TRACE(engineStop ? "engine stop" : "ticks under a stop");
        Channel c(-1);
        PlaySink sink;
        c.ch.SetSink(0, sink.Record());
        c.ch.SetPeriod(10);
        ASSERT_EQ(c.ch.Start(dir_.File("stereo44k.aac").c_str(), true, 0, 0), 0);
        ASSERT_TRUE(qeptest::PollUntil([&] { return c.ch.Demuxer().QueuedCount() == 16; }));
        if (engineStop) {
            qeptest::LogCapture log;
            c.ch.StopModule();
            ASSERT_TRUE(c.events.WaitFinished());
            EXPECT_FALSE(log.Contains("Create audio decoder"));
        } else {
            // This thread is the render thread: a few blocks played, then the stop.
            for (int i = 0; i < 3; ++i) c.ch.OnTick();
            const auto* aac = dynamic_cast<const VAV::CAacDecoder*>(c.ch.Reader().Decoder());
            ASSERT_NE(aac, nullptr);
            ASSERT_TRUE(qeptest::PollUntil([&] { return c.ch.Demuxer().QueuedCount() == 16; }));
            const int64_t before = aac->Decodes();
            ASSERT_TRUE(c.ch.RequestStop());
            const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // hang guard
            while (c.events.Locked([](qeptest::DecodeEvents& e) { return e.ends; }) == 0 &&
                   std::chrono::steady_clock::now() < guard) {
                c.ch.OnTick();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_EQ(aac->Decodes(), before);
        }
        EXPECT_EQ(c.events.Locked([](qeptest::DecodeEvents& e) { return e.ends; }), 1);
        EXPECT_EQ(c.ch.Demuxer().QueuedCount(), 0);
    }
}

TEST_F(DecodeChannelTest, PlayChannelBeginPosition)
{
    struct Case {
        const char* file;
        int64_t beginMs;
        bool error;
        double remainsS;  // what plays after the begin position (an ADTS stream keeps its priming)
    };
    for (const Case& cs : {Case{"stereo44k.mp3", 5000, true, 0}, Case{"stereo44k.mp3", 500, false, 1.0},
                           Case{"stereo44k.aac", 5000, true, 0}, Case{"stereo44k.aac", 500, false, 1.04}}) {
        SCOPED_TRACE(cs.file);
        Channel c(-1);
        PlaySink sink;
        c.ch.SetSink(0, sink.Record());
        c.ch.SetBeginPosition(cs.beginMs);
        ASSERT_EQ(c.ch.Start(dir_.File(cs.file).c_str(), true, 0, 0), 0);
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // hang guard
        while (!c.events.Locked([](qeptest::DecodeEvents& e) { return e.ends > 0 || !e.errors.empty(); }) &&
               std::chrono::steady_clock::now() < guard) {
            c.ch.OnTick();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (cs.error) {
            EXPECT_EQ(c.events.errors, std::vector<int32_t>{VAV::kDecodeErrorBeginBeyondEnd});
            EXPECT_FALSE(c.events.Began());
        } else {
            EXPECT_TRUE(c.events.errors.empty());
            const auto blocks = c.events.Locked([](qeptest::DecodeEvents& e) { return e.blocks; });
            ASSERT_FALSE(blocks.empty());
            // What remains after the begin position.
            EXPECT_NEAR(blocks.back().positionMs / 1000.0, cs.remainsS, 0.06);
        }
    }
}

TEST_F(DecodeChannelTest, OnlyRegularFilesAreOpened)
{
    // A FIFO no one writes would block the open for ever, a device like /dev/zero never ends,
    // and a directory is no file: each is refused at once with the open failure, no begin.
    const std::string fifo = dir_.File("pipe.aac");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero"), dir_.File("")}) {
        SCOPED_TRACE(path);
        for (bool play : {true, false}) {
            Channel c(play ? -1 : 0);
            ASSERT_EQ(c.ch.Start(path.c_str(), play, play ? 0 : 16000, play ? 0 : 1), 0);
            ASSERT_TRUE(c.events.WaitFinished(20));
            c.events.Locked([](qeptest::DecodeEvents& e) {
                EXPECT_EQ(e.errors, (std::vector<int32_t>{VAV::kDecodeErrorOpen}));
                EXPECT_FALSE(e.Began());
                return 0;
            });
        }
    }
}

TEST_F(DecodeChannelTest, LongFilePositionsStayPositiveAndIncreasing)
{
    // 60 s at 44.1 kHz stereo: beyond 2^31 / 1000 samples, where 32-bit positions wrap.
    const Pcm tone = qeptest::Sine(44100, 60.0, 440.0, -20.0);
    ASSERT_TRUE(qeptest::EncodeWithFfmpeg(qeptest::Interleave(tone, tone), 44100, 2, "-c:a aac -b:a 96k",
                                          dir_.File("long.m4a")));
    Channel c(-1);
    c.ch.SetPeriod(10);
    ASSERT_EQ(c.ch.Start(dir_.File("long.m4a").c_str(), true, 0, 0), 0);
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // hang guard
    while (c.events.Locked([](qeptest::DecodeEvents& e) { return e.ends; }) == 0 &&
           std::chrono::steady_clock::now() < guard) {
        c.ch.OnTick();
        if (c.ch.Demuxer().QueuedCount() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const auto blocks = c.events.Locked([](qeptest::DecodeEvents& e) { return e.blocks; });
    ASSERT_GT(blocks.size(), 5000u);
    // Whole blocks advance by 10 ms; a last partial block of under 1 ms may share its position.
    for (size_t i = 1; i + 1 < blocks.size(); ++i)
        ASSERT_EQ(blocks[i].positionMs, blocks[i - 1].positionMs + 10) << i;
    ASSERT_GE(blocks.back().positionMs, blocks[blocks.size() - 2].positionMs);
    EXPECT_NEAR(blocks.back().positionMs / 1000.0, 60.0, 0.030);
    EXPECT_EQ(c.events.duration / 1000, 60);
}

}  // namespace
