// The shortest files the library writes, ADTS files of one or two frames and MP3 files of two
// or three small frames from other encoders, through the C interface over the real engine and
// the simulated device: each plays to its end on the speaker and decodes as FFmpeg decodes the
// same file (read as ADTS or MP3 where its name says so: FFmpeg's probe takes one or two ADTS
// frames for another format or none, which is why the library's own ADTS recordings hold three
// frames at least).
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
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

bool EndsItsRequest(const std::string& name)
{
    return name == "decoderEnded" || name == "decoderFailed" || name == "decoderStopped" ||
           name == "playerEnded" || name == "playerFailed" || name == "playerStopped" ||
           name == "playerInterrupted" || name == "recorderCompleted" || name == "recorderFailed" ||
           name == "recorderCancelled";
}

bool WaitTerminal()
{
    return ApiEvents::Get().WaitUntil([](const std::vector<ApiEvent>& events) {
        for (const ApiEvent& e : events)
            if (EndsItsRequest(e.name)) return true;
        return false;
    });
}

// FFmpeg's probe takes files this short for no format at all.
std::string InputFormatOf(const std::string& path)
{
    const std::string ext = path.size() > 4 ? path.substr(path.size() - 4) : "";
    return ext == ".aac" ? "aac" : ext == ".mp3" ? "mp3" : "";
}

// The format FFmpeg's probe finds in the file, given none; "" when it finds none.
std::string ProbedFormat(const std::string& path)
{
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) return "";
    const std::string name = context->iformat->name;
    avformat_close_input(&context);
    return name;
}

// Sum of squares in dB: what a speaker heard, its duration and level together, whatever
// silence a busy machine put between its blocks.
double EnergyDb(const Pcm& x)
{
    double sum = 1e-9;
    for (int16_t s : x) sum += static_cast<double>(s) * s;
    return 10.0 * std::log10(sum);
}

// Below this a decode is the encoder's priming alone, whose timing and level against another
// decoder's say nothing; the speaker still hears it as loud as FFmpeg decodes it.
constexpr double kAudibleDbfs = -50.0;
constexpr double kSilentDbfs = -90.0;

class ShortestFilesTest : public FramesApiTest {
protected:
    void SetUp() override
    {
        FramesApiTest::SetUp();
        // A tone, whose two-frame ADTS recording FFmpeg's probe takes for MPEG-TS, and noise
        // under it, so that a lag of one period of the tone does not look like none.
        qepsim_capture_signal_clear(0);
        qepsim_capture_add_sine(1000.0, -20.0);
        qepsim_capture_add_noise(QEPSIM_NOISE_PINK, -30.0, 7);
    }
    // Records `path` for at most `maxMs`, or (0) completed right after its first encoded
    // frame; the completed total, -1 when the recording did not complete.
    int Record(const std::string& path, int maxMs)
    {
        ApiEvents::Get().Clear();
        if (maxMs > 0) {
            qepsim_set_pacing(20.0);
            qep_audio_start_record(path.c_str(), maxMs);
        } else {
            // At the device's own pace the completion comes before the next frame is encoded.
            qepsim_set_pacing(1.0);
            qep_audio_start_record(path.c_str(), 60000);
            if (!WaitEvent("recorderProgress")) return -1;
            qep_audio_complete_record();
        }
        if (!WaitTerminal()) {
            wedged_ = true;
            return -1;
        }
        Barrier();
        const std::vector<ApiEvent> completed = ApiEvents::Get().Named("recorderCompleted");
        return completed.empty() ? -1 : completed[0].args[0];
    }
    // Decodes and plays `path` through the library: decoded frames as FFmpeg decodes the file
    // (16 kHz mono), the same total in both started events, and the speaker hearing the decode.
    void CheckPlaysAndDecodes(const std::string& path)
    {
        const DecodedAudio reference = DecodeWithFfmpeg(path, 16000, 1, InputFormatOf(path));
        ASSERT_TRUE(reference.ok);
        ASSERT_FALSE(reference.samples.empty());
        const double referenceMs = reference.Seconds() * 1000.0;
        // Noise coded as noise (PNS) no two decoders fill alike: the decodes are compared in
        // time and level, not sample by sample.
        const double referenceDbfs = RmsDbfs(reference.samples);
        const bool audible = referenceDbfs > kAudibleDbfs;

        ApiEvents::Get().Clear();
        Frames::Get().Clear();
        qep_audio_start_decode(path.c_str(), 20, 0);
        ASSERT_TRUE(WaitTerminal());
        Barrier();
        std::vector<std::string> names = ApiEvents::Get().Names();
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.front(), "decoderStarted");
        EXPECT_EQ(names.back(), "decoderEnded");
        for (const ApiEvent& e : ApiEvents::Get().Named("decoderFailed"))
            ADD_FAILURE() << "decoder failed " << e.args.at(1);
        for (size_t k = 1; k + 1 < names.size(); ++k) EXPECT_EQ(names[k], "decoderFrame") << k;
        const std::vector<ApiEvent> started = ApiEvents::Get().Named("decoderStarted");
        const int32_t total = started.empty() ? -1 : started[0].args[1];
        const Pcm decoded = Frames::Get().Of(0);
        const DecodeComparison d = CompareDecodes(reference, decoded);
        std::printf("  decoder started %d ms, decoded %.1f ms, FFmpeg decodes %.1f ms; %s\n", total,
                    decoded.size() / 16.0, referenceMs, d.Describe().c_str());
        EXPECT_NEAR(total, referenceMs, 1.0);
        EXPECT_NEAR(d.lengthDiffMs, 0.0, 1.0) << d.Describe();
        if (audible) {
            // Three quarters in: the start of a file this short is mostly the encoder's priming.
            EXPECT_NEAR(d.endLagMs, 0.0, 1.0) << d.Describe();
            EXPECT_NEAR(d.levelDiffDb, 0.0, 0.5) << d.Describe();
            EXPECT_NEAR(d.headDiffDb, 0.0, 1.0) << d.Describe();
            EXPECT_NEAR(d.tailDiffDb, 0.0, 1.0) << d.Describe();
        }

        SpeakerTap speaker;
        speaker.Install();
        qepsim_set_granted_format(QEPSIM_RENDERER, 16000, 1);
        qepsim_set_pacing(20.0);
        ApiEvents::Get().Clear();
        qep_audio_start_play(path.c_str(), 0);
        const bool ended = WaitTerminal();
        Barrier();
        SpeakerTap::Remove();
        qepsim_set_granted_format(QEPSIM_RENDERER, 0, 0);
        ASSERT_TRUE(ended);
        names = ApiEvents::Get().Names();
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.front(), "playerStarted");
        EXPECT_EQ(names.back(), "playerEnded");
        for (const ApiEvent& e : ApiEvents::Get().Named("playerFailed"))
            ADD_FAILURE() << "player failed " << e.args.at(0);
        const std::vector<ApiEvent> playing = ApiEvents::Get().Named("playerStarted");
        if (!playing.empty()) {
            EXPECT_EQ(playing[0].args[0], total);
        }
        const Pcm heard = speaker.Take(0, SIZE_MAX);
        const double heardDb = EnergyDb(heard) - EnergyDb(reference.samples);
        std::printf("  played: the speaker heard %+.2f dB of FFmpeg's decode\n", heardDb);
        if (referenceDbfs > kSilentDbfs) {
            EXPECT_NEAR(heardDb, 0.0, 1.0);
        }
    }
};

struct ShortestCase {
    const char* ext;
    const char* profile;  // "audio_profile"
    int maxMs;            // 0: completed right after its first encoded frame
};

// Every format and profile at the maxima that give one codec frame, two, or a frame and a bit,
// and completed right after the first frame (the encoder's flush ends the file).
std::vector<ShortestCase> ShortestCases()
{
    std::vector<ShortestCase> cases;
    for (const char* profile : {"low", "medium", "high"}) {
        // AAC frames of 1024 samples at 44.1 kHz (23.2 ms).
        for (const char* ext : {".aac", ".m4a"})
            for (int ms : {1, 23, 24, 46, 47, 0}) cases.push_back({ext, profile, ms});
        // MP3 frames of 576 samples at 8 and 16 kHz (72, 36 ms), 1152 at 44.1 kHz (26.1 ms).
        // 46 ms at 44.1 kHz: 2028 samples, 45.99 ms.
        for (int ms : {1, 26, 27, 35, 36, 37, 46, 72, 73, 0}) cases.push_back({".mp3", profile, ms});
    }
    return cases;
}

TEST_F(ShortestFilesTest, ShortestRecordingsPlayAndDecode)
{
    TempDir dir;
    std::string profile;
    for (const ShortestCase& c : ShortestCases()) {
        if (profile != c.profile) {
            // Set after the init, which stores its own default.
            profile = c.profile;
            qep_audio_uninit();
            qep_audio_init(nullptr);
            qep_audio_set_advanced_config("audio_profile", c.profile);
            Barrier();
        }
        const std::string name =
            std::string(c.profile) + "_" + (c.maxMs > 0 ? std::to_string(c.maxMs) : "first_frame") + c.ext;
        SCOPED_TRACE(name);
        const std::string path = dir.File(name);
        const int recorded = Record(path, c.maxMs);
        const std::string probed = ProbedFormat(path);
        std::printf("%s: recorder completed %d ms; FFmpeg's probe finds \"%s\"\n", name.c_str(), recorded,
                    probed.c_str());
        ASSERT_GT(recorded, 0);
        if (std::string(c.ext) == ".mp3") {
            // The file says where its audio ends: the total is that, rounded as FFmpeg rounds it.
            const DecodedAudio plays = DecodeWithFfmpeg(path);
            ASSERT_TRUE(plays.ok);
            std::printf("  FFmpeg decodes %.2f ms\n", plays.Seconds() * 1000.0);
            EXPECT_EQ(recorded, std::lround(plays.Seconds() * 1000.0));
        }
        // What `ffmpeg -i` opens the file as, with no format given.
        const std::string ext = c.ext;
        EXPECT_EQ(probed, ext == ".aac" ? "aac" : ext == ".mp3" ? "mp3" : "mov,mp4,m4a,3gp,3g2,mj2");
        CheckPlaysAndDecodes(path);
        if (HasFatalFailure() || wedged_) return;
    }
}

// At "high" (44.1 kHz) a maximum in whole milliseconds is seldom whole samples, and a
// recording completed at any moment holds any number of them: the file ends a fraction of a
// millisecond off. Its total is told alike when it is recorded and when it plays, as FFmpeg's
// decode of the file rounds to the nearest millisecond (149 ms for 6570 samples, 148.98 ms).
TEST_F(ShortestFilesTest, AHighMp3sTotalIsOneRecordedAndPlayedAsFfmpegReadsIt)
{
    TempDir dir;
    qep_audio_uninit();
    qep_audio_init(nullptr);
    qep_audio_set_advanced_config("audio_profile", "high");
    Barrier();
    for (int maxMs : {27, 53, 101, 149, 150, 233, 487, 1001, 0}) {
        const std::string name = "high_" + (maxMs > 0 ? std::to_string(maxMs) : "first_frame") + ".mp3";
        SCOPED_TRACE(name);
        const std::string path = dir.File(name);
        const int recorded = Record(path, maxMs);
        ASSERT_GT(recorded, 0);
        const DecodedAudio decoded = DecodeWithFfmpeg(path);
        ASSERT_TRUE(decoded.ok);

        ApiEvents::Get().Clear();
        qepsim_set_pacing(20.0);
        qep_audio_start_play(path.c_str(), 0);
        ASSERT_TRUE(WaitTerminal());
        Barrier();
        const std::vector<ApiEvent> started = ApiEvents::Get().Named("playerStarted");
        ASSERT_EQ(started.size(), 1u);
        const int played = started[0].args[0];
        std::printf("%s: recorder completed %d ms, player started %d ms, FFmpeg decodes %.2f ms\n",
                    name.c_str(), recorded, played, decoded.Seconds() * 1000.0);
        EXPECT_EQ(recorded, std::lround(decoded.Seconds() * 1000.0));
        EXPECT_EQ(played, recorded);
    }
}

// Noise alone, which the encoder codes in a few bytes a frame: ADTS recordings at the shortest
// maxima open in ffprobe as AAC (no format given), hold three frames at least, and last what
// the recorder reported, in FFmpeg's decode and the library's alike.
TEST_F(ShortestFilesTest, ShortestAdtsRecordingsOpenInFfprobe)
{
    qepsim_capture_signal_clear(0);
    qepsim_capture_add_noise(QEPSIM_NOISE_PINK, -30.0, 11);
    TempDir dir;
    constexpr int kRate = 44100;
    constexpr int kFrame = 1024;
    for (int maxMs : {1, 2, 5, 10, 15, 20, 22, 23, 24, 30, 35, 40, 45, 46, 47, 50, 69, 70, 92, 93}) {
        const std::string name = "pink_" + std::to_string(maxMs) + ".aac";
        SCOPED_TRACE(name);
        const std::string path = dir.File(name);
        const int recorded = Record(path, maxMs);
        ASSERT_GT(recorded, 0);
        // Whole frames within the maximum, but never fewer than three.
        const int frames = std::max(3, maxMs * kRate / 1000 / kFrame);
        EXPECT_EQ(recorded, frames * kFrame * 1000 / kRate);
        EXPECT_EQ(AdtsFrames(ReadFileBytes(path)).size(), static_cast<size_t>(frames));
        std::map<std::string, std::string> probe = Probe(path);
        const DecodedAudio probed = DecodeWithFfmpeg(path, 16000, 1);
        std::printf(
            "%s: recorder completed %d ms, %zu bytes; ffprobe finds \"%s\" \"%s\", %s s; FFmpeg "
            "decodes %.1f ms\n",
            name.c_str(), recorded, ReadFileBytes(path).size(), probe["format.format_name"].c_str(),
            probe["stream.codec_name"].c_str(), probe["format.duration"].c_str(), probed.Seconds() * 1000.0);
        EXPECT_EQ(probe["format.format_name"], "aac");
        EXPECT_EQ(probe["stream.codec_name"], "aac");
        if (!probe["format.duration"].empty()) {
            EXPECT_NEAR(std::stod(probe["format.duration"]) * 1000.0, recorded, 1.0);
        }
        ASSERT_TRUE(probed.ok);
        EXPECT_NEAR(probed.Seconds() * 1000.0, recorded, 1.0);
        CheckPlaysAndDecodes(path);
        if (HasFatalFailure() || wedged_) return;
    }
}

// ADTS streams of one and two frames from FFmpeg's encoder (its probe takes the two-frame one
// at 16 kHz for no format at all) and the first frames of fdkaac's.
TEST_F(ShortestFilesTest, AdtsFilesOfOneAndTwoFramesPlayAndDecode)
{
    TempDir dir;
    std::vector<std::string> paths;
    // A tone at these rates and bit rates makes frames FFmpeg's probe reads as no format.
    struct FfmpegCase {
        int rate;
        int kbps;
    };
    for (const FfmpegCase c : {FfmpegCase{16000, 64}, FfmpegCase{44100, 24}}) {
        for (int frames : {1, 2}) {
            const std::string path =
                dir.File("ff" + std::to_string(c.rate) + "_" + std::to_string(frames) + ".aac");
            ASSERT_TRUE(RunFfmpeg("-f lavfi -i sine=f=1000:r=" + std::to_string(c.rate) +
                                  ":d=1 -c:a aac -b:a " + std::to_string(c.kbps) + "k -frames:a " +
                                  std::to_string(frames) + " -f adts '" + path + "'"));
            paths.push_back(path);
        }
    }
    const std::string fdk = dir.File("fdk16000.aac");
    ASSERT_TRUE(EncodeWithCommand(Sweep(16000, 0.02, 300, 3000, -16), 16000, 1,
                                  "fdkaac -S -p 2 -b 32 -f 2 -o {out} {in}", fdk));
    const std::vector<AdtsFrameSpan> spans = AdtsFrames(ReadFileBytes(fdk));
    ASSERT_GE(spans.size(), 2u);
    for (size_t frames : {1, 2}) {
        paths.push_back(dir.File("fdk16000_" + std::to_string(frames) + ".aac"));
        ASSERT_TRUE(TruncateCopy(fdk, paths.back(), spans[frames - 1].offset + spans[frames - 1].bytes));
    }
    int misprobed = 0;
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const std::string probed = ProbedFormat(path);
        std::printf("%s: FFmpeg's probe finds \"%s\"\n", path.substr(dir.path().size() + 1).c_str(),
                    probed.c_str());
        if (probed != "aac") ++misprobed;
        CheckPlaysAndDecodes(path);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(misprobed, 0) << "no file left that FFmpeg's probe does not read as ADTS";
}

// MP3 files of 20 ms from FFmpeg's encoder (with and without its Xing frame) and LAME's, at
// every rate from 16 to 48 kHz: two or three frames of at most 144 bytes, fewer bytes than
// hip wants behind a first frame before it starts on it.
TEST_F(ShortestFilesTest, Mp3FilesOfTheSmallestFramesPlayAndDecode)
{
    TempDir dir;
    std::vector<std::string> paths;
    std::vector<EncodeJob> jobs;
    for (int rate : {16000, 22050, 24000, 32000, 44100, 48000}) {
        const std::string r = std::to_string(rate);
        const Pcm sweep = Sweep(rate, 0.02, 300, 3000, -16);
        for (const bool xing : {true, false}) {
            // FFmpeg's reader takes a 32 kHz file of two such frames without a Xing frame for none.
            if (!xing && rate == 32000) continue;
            paths.push_back(dir.File("ff" + r + (xing ? "" : "_no_xing") + ".mp3"));
            jobs.push_back({sweep, rate, 1,
                            std::string("-c:a libmp3lame -b:a 32k") + (xing ? "" : " -write_xing 0"),
                            paths.back()});
        }
        // LAME resamples 22.05 kHz at this bit rate to a file FFmpeg's probe does not take.
        if (rate == 22050) continue;
        paths.push_back(dir.File("lame" + r + ".mp3"));
        ASSERT_TRUE(EncodeWithCommand(sweep, rate, 1, "lame --quiet -b 32 {in} {out}", paths.back()));
    }
    ASSERT_TRUE(EncodeWithFfmpeg(jobs));
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        std::printf("%s:\n", path.substr(dir.path().size() + 1).c_str());
        CheckPlaysAndDecodes(path);
        if (HasFatalFailure()) return;
    }
}

// The library's own shortest MP3s with the capture forced to 48 kHz stereo and the speaker to
// 8 kHz mono, "medium" profile: a tag and a few frames of 216 bytes, which FFmpeg's probe may
// score alike as MP3 and as another format, and then opens as none. The library knows what it
// wrote: such recordings, and one kept from a run of the Node module that FFmpeg's probe opens
// as none, play and decode as FFmpeg decodes them read as MP3.
TEST_F(ShortestFilesTest, OwnMp3sThatFfmpegsProbeCannotTellPlayAndDecode)
{
    TempDir dir;
    qep_audio_uninit();
    qep_audio_init(nullptr);
    qep_audio_set_advanced_config("audio_profile", "medium");
    Barrier();
    qepsim_set_granted_format(QEPSIM_CAPTURER, 48000, 2);
    qepsim_set_granted_format(QEPSIM_RENDERER, 8000, 1);
    std::vector<std::string> paths;
    for (int maxMs : {1, 37, 72, 0}) {
        const std::string path = dir.File("medium_" + std::to_string(maxMs) + ".mp3");
        const int recorded = Record(path, maxMs);
        std::printf("%s: recorder completed %d ms, %zu bytes\n", path.substr(dir.path().size() + 1).c_str(),
                    recorded, ReadFileBytes(path).size());
        if (wedged_) break;
        EXPECT_GT(recorded, 0) << maxMs;
        if (recorded > 0) paths.push_back(path);
    }
    qepsim_set_granted_format(QEPSIM_CAPTURER, 0, 0);
    qepsim_set_granted_format(QEPSIM_RENDERER, 0, 0);
    ASSERT_FALSE(wedged_);
    // Kept beside the checkout.
    const std::string kept = SourceDir() + "/../shared/fixtures/own_short_medium.mp3";
    const std::vector<uint8_t> keptBytes = ReadFileBytes(kept);
    ASSERT_FALSE(keptBytes.empty()) << kept;
    paths.push_back(dir.File("kept_short_medium.mp3"));
    ASSERT_TRUE(WriteFileBytes(paths.back(), keptBytes));
    int unprobed = 0;
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const std::string probed = ProbedFormat(path);
        std::printf("%s: FFmpeg's probe finds \"%s\"\n", path.substr(dir.path().size() + 1).c_str(),
                    probed.c_str());
        if (probed != "mp3") ++unprobed;
        CheckPlaysAndDecodes(path);
        if (HasFatalFailure() || wedged_) return;
    }
    EXPECT_GT(unprobed, 0) << "no file left that FFmpeg's probe does not read as MP3";
}

}  // namespace
}  // namespace qeptest
