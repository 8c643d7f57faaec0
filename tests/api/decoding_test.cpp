// Files through the C interface over the real engine and the simulated device: decoded frames
// line up with FFmpeg's decode of the same file and never come before their started event;
// every message starts from a clean decoder; codecs the engine does not decode are refused;
// the totals in the started and completed events are the audio that plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "qepsim/qepsim.h"
#include "tests/api/sim_engine_fixture.h"
#include "tests/support/decode_compare.h"
#include "tests/support/media.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/meters.h"
#include "tests/support/own_recording.h"
#include "tests/support/signals.h"
#include "tests/support/test_selection.h"
#include "tests/support/wav.h"

namespace qeptest {
namespace {

// The decoder-frame callback: every block's PCM per channel, and a "decoderFrame" event in
// the order of all other events.
class Frames {
public:
    static Frames& Get()
    {
        static Frames* frames = new Frames();
        return *frames;
    }
    static void Callback(int32_t channel, const uint8_t* data, uint32_t length, qep_audio_format)
    {
        Frames& f = Get();
        {
            std::lock_guard<std::mutex> lock(f.mutex_);
            if (channel >= 0 && channel < kChannels && data != nullptr) {
                const auto* pcm = reinterpret_cast<const int16_t*>(data);
                f.pcm_[channel].insert(f.pcm_[channel].end(), pcm, pcm + length / 2);
            }
            ++f.count_;
        }
        f.cv_.notify_all();
        ApiEvents::Get().Add({"decoderFrame", {channel, static_cast<int32_t>(length)}, "", ""});
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& p : pcm_) p.clear();
        count_ = 0;
    }
    Pcm Of(int channel)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return pcm_[channel];
    }
    // Waits until a frame arrived or `other` holds, checking `other` every few milliseconds
    // (hang guard: 20 s). True when a frame arrived.
    template <typename F>
    bool WaitForFrameOr(F other)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::unique_lock<std::mutex> lock(mutex_);
        while (count_ == 0 && std::chrono::steady_clock::now() < until) {
            lock.unlock();
            if (other()) return false;
            lock.lock();
            cv_.wait_for(lock, std::chrono::milliseconds(5));
        }
        return count_ > 0;
    }

private:
    static constexpr int kChannels = 12;
    std::mutex mutex_;
    std::condition_variable cv_;
    Pcm pcm_[kChannels];
    size_t count_ = 0;
};

std::vector<std::string> NamesWithout(const std::string& dropped)
{
    std::vector<std::string> out;
    for (const auto& n : ApiEvents::Get().Names())
        if (n != dropped) out.push_back(n);
    return out;
}

// The files decoded against FFmpeg: AAC-LC from FFmpeg's encoder, HE-AAC from the project's own
// (ADTS and MP4) and from fdkaac (priming in the core rate's time scale: an edit list, iTunSMPB),
// MP3, and a message shorter than one AAC frame.
const char* const kLinedUp[] = {"stereo44k.m4a", "own_he16k.aac", "own_he48k.m4a", "fdk_he44k.m4a",
                                "fdk_ps44k.m4a", "vbr22k.mp3",    "30ms.m4a"};

// Files whose container's duration is not the audio that plays: a video track that lasts
// longer, MP3 frames that count the encoder's delay and padding, iTunSMPB priming.
struct TotalCase {
    const char* name;
    int rate;
    const char* command;  // nullptr: the project's own MP3 recorder
    int frameSamples;     // one codec frame, the tolerance
};
const TotalCase kTotals[] = {
    {"video20s.m4a", 44100,
     "ffmpeg -nostdin -v error -y -f lavfi -i color=c=black:s=32x32:r=2:d=20 -i {in} -map 0:v -map 1:a "
     "-c:v mpeg4 -c:a aac -b:a 64k {out}",
     1024},
    {"lame_cbr.mp3", 44100, "lame --quiet -b 64 {in} {out}", 1152},
    {"lame_vbr.mp3", 44100, "lame --quiet -V 4 {in} {out}", 1152},
    {"ff_cover.mp3", 44100,
     "ffmpeg -nostdin -v error -y -i {in} -f lavfi -i color=c=red:s=256x256:d=1 -map 0:a -map 1:v -frames:v "
     "1 "
     "-c:v png -disposition:v attached_pic -c:a libmp3lame -b:a 64k -id3v2_version 3 -metadata title=Tone "
     "{out}",
     1152},
    {"own.mp3", 16000, nullptr, 1152},
    {"fdk_lc8k_smpb.m4a", 8000, "fdkaac -S -p 2 -b 16 -o {out} {in}", 1024},
    {"fdk_he44k_smpb.m4a", 44100, "fdkaac -S -p 5 -b 48 -o {out} {in}", 2048},
    {"fdk_he44k_elst.m4a", 44100, "fdkaac -S -p 5 -b 48 --gapless-mode 1 -o {out} {in}", 2048},
};

const int kDriftRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
constexpr double kDriftHz = 1000.0;

// A speaker starved on a busy machine plays digital silence: a window holding such a gap would
// count fewer cycles over the same time, so only gap-free windows are measured. A rate error
// shows inside every one of them.
bool HasDigitalSilence(const Pcm& mono, size_t begin, size_t end)
{
    size_t run = 0;
    for (size_t i = begin; i < end; ++i) {
        run = mono[i] == 0 ? run + 1 : 0;
        if (run >= 8) return true;
    }
    return false;
}

// A steady tone's frequency, the median of its gap-free 100 ms windows.
double MedianToneHz(const Pcm& mono, int rate)
{
    std::vector<double> hz;
    const size_t window = static_cast<size_t>(rate / 10);
    for (size_t at = 0; at + window <= mono.size(); at += window) {
        if (RmsDbfs(mono, at, at + window) < -40.0 || HasDigitalSilence(mono, at, at + window)) continue;
        hz.push_back(ZeroCrossingHz(mono, rate, at, at + window));
    }
    if (hz.empty()) return 0;
    std::nth_element(hz.begin(), hz.begin() + static_cast<long>(hz.size() / 2), hz.end());
    return hz[hz.size() / 2];
}

class DecodingTest : public SimEngineApiTest {
protected:
    // The files of the selected tests, and FFmpeg's decodes of them.
    static void SetUpTestSuite()
    {
        dir_ = new TempDir();
        references_ = new std::vector<DecodedAudio>();
        const bool frames = SelectedInSuite("FramesLineUpWithFfmpegsDecode");
        const bool order = SelectedInSuite("NoFrameBeforeItsStartedEvent");
        const bool refused = SelectedInSuite("CodecsWithoutADecoderAreRefused");
        const bool clean = SelectedInSuite("EveryMessageStartsFromACleanDecoder");
        const bool adts = SelectedInSuite("AdtsTotalsAreWhatPlays");
        const bool totals = SelectedInSuite("TotalsAreTheAudioThatPlays");
        const bool drift = SelectedInSuite("PlaybackKeepsTheFilesRate");
        std::vector<EncodeJob> jobs;
        if (frames || order) {
            jobs.push_back({Interleave(Sweep(44100, 1.0, 150, 3000, -16), Sweep(44100, 1.0, 3000, 150, -19)),
                            44100, 2, "-c:a aac -b:a 96k", File("stereo44k.m4a")});
        }
        if (frames) {
            // A message shorter than one AAC frame.
            jobs.push_back(
                {Sweep(48000, 0.030, 300, 3000, -16), 48000, 1, "-c:a aac -b:a 64k", File("30ms.m4a")});
        }
        if (frames || clean) {
            jobs.push_back(
                {Sweep(22050, 1.0, 150, 3000, -16), 22050, 1, "-c:a libmp3lame -q:a 4", File("vbr22k.mp3")});
        }
        if (adts) {
            // Quiet first seconds make small first frames, and FFmpeg's bit-rate estimate of an
            // ADTS file's duration runs long.
            jobs.push_back({Concat(Silence(44100, 2.0), Sweep(44100, 1.2, 200.0, 3000.0, -16.0)), 44100, 1,
                            "-c:a aac -q:a 1.0 -f adts", File("vbr.aac")});
        }
        if (clean) {
            jobs.push_back({Sweep(44100, 0.4, 300.0, 3000.0, -6.0), 44100, 1, "-c:a aac -b:a 64k -f adts",
                            File("loud.aac")});
            jobs.push_back({Silence(44100, 0.4), 44100, 1, "-c:a aac -b:a 64k -f adts", File("quiet.aac")});
        }
        if (refused) {
            jobs.push_back({Sine(44100, 0.5, 440.0, -20.0), 44100, 1, "-c:a flac", File("tone.flac")});
            WriteWav(File("tone.wav"), Sine(16000, 0.5, 440.0, -20.0), 16000, 1);
        }
        if (!jobs.empty()) EncodeWithFfmpeg(jobs);
        if (clean) {
            // A message cut short ends loud: its last frame leaves loud audio in the decoder.
            TruncateCopy(File("loud.aac"), File("cut.aac"), ReadFileBytes(File("loud.aac")).size() / 2);
        }
        if (frames) {
            RecordOwnFile(Sweep(32000, 1.0, 150, 3000, -16), File("own_he16k.aac"), VAV::MUX_TYPE_AAC, 0,
                          16000);
            RecordOwnFile(Sweep(32000, 1.0, 150, 3000, -16), File("own_he48k.m4a"), VAV::MUX_TYPE_MP4, 0,
                          48000);
            EncodeWithCommand(Sweep(44100, 1.0, 150, 3000, -16), 44100, 1,
                              "fdkaac -S -p 5 -b 48 --gapless-mode 1 -o {out} {in}", File("fdk_he44k.m4a"));
            EncodeWithCommand(
                Interleave(Sweep(44100, 1.0, 150, 3000, -16), Sweep(44100, 1.0, 3000, 150, -19)), 44100, 2,
                "fdkaac -S -p 29 -b 32 -o {out} {in}", File("fdk_ps44k.m4a"));
            std::vector<std::string> paths;
            for (const char* name : kLinedUp) paths.push_back(File(name));
            *references_ = DecodeWithFfmpeg(paths, 16000, 1);
        }
        if (adts) vbrAacSeconds_ = DecodeWithFfmpeg(File("vbr.aac")).Seconds();
        if (drift) {
            for (int rate : kDriftRates) {
                jobs.push_back({Sine(rate, 10.0, kDriftHz, -16), rate, 1, "-c:a aac -b:a 48k",
                                File("drift" + std::to_string(rate) + ".m4a")});
            }
            EncodeWithFfmpeg(jobs);
        }
        if (totals) {
            const Pcm tone = Sweep(44100, 1.5, 150, 3000, -16);
            for (const TotalCase& c : kTotals) {
                if (c.command != nullptr) {
                    EncodeWithCommand(c.rate == 8000 ? Sweep(8000, 1.5, 150, 3000, -16) : tone, c.rate, 1,
                                      c.command, File(c.name));
                } else {
                    RecordOwnFile(Sweep(32000, 1.5, 150, 3000, -16), File(c.name), VAV::MUX_TYPE_MP3, 5);
                }
            }
        }
    }
    static void TearDownTestSuite()
    {
        delete references_;
        references_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    static std::string File(const std::string& name) { return dir_->File(name); }

    void SetUp() override
    {
        SimEngineApiTest::SetUp();
        qep_audio_register_on_decoder_frame_event(&Frames::Callback);
        Frames::Get().Clear();
    }
    void TearDown() override
    {
        SimEngineApiTest::TearDown();
        qep_audio_register_on_decoder_frame_event(nullptr);
    }
    // Decodes `path` on `channel` to its end; the frames' PCM.
    Pcm DecodeToEnd(const std::string& path, int channel)
    {
        Frames::Get().Clear();
        const size_t ended = ApiEvents::Get().Named("decoderEnded").size();
        qep_audio_start_decode(path.c_str(), 20, channel);
        EXPECT_TRUE(ApiEvents::Get().WaitFor("decoderEnded", ended + 1));
        return Frames::Get().Of(channel);
    }

    static TempDir* dir_;
    static std::vector<DecodedAudio>* references_;
    static double vbrAacSeconds_;
};

TempDir* DecodingTest::dir_ = nullptr;
std::vector<DecodedAudio>* DecodingTest::references_ = nullptr;
double DecodingTest::vbrAacSeconds_ = 0;

// 16 kHz mono frames against FFmpeg's decode of the same file converted to 16 kHz mono.
TEST_F(DecodingTest, FramesLineUpWithFfmpegsDecode)
{
    const char* const* names = kLinedUp;
    for (size_t i = 0; i < sizeof(kLinedUp) / sizeof(kLinedUp[0]); ++i) {
        const DecodedAudio& reference = (*references_)[i];
        ASSERT_TRUE(reference.ok) << names[i];
        const Pcm frames = DecodeToEnd(File(names[i]), 0);
        const DecodeComparison c = CompareDecodes(reference, frames);
        std::printf("%-14s %s\n", names[i], c.Describe().c_str());
        EXPECT_NEAR(c.lagMs, 0.0, 1.0) << names[i] << ": " << c.Describe();
        EXPECT_NEAR(c.endLagMs, 0.0, 1.0) << names[i] << ": " << c.Describe();
        // Two resamplers: the project's and FFmpeg's, each rounding its own last sample.
        EXPECT_NEAR(c.lengthDiffMs, 0.0, 1.0) << names[i] << ": " << c.Describe();
        EXPECT_NEAR(c.levelDiffDb, 0.0, 0.5) << names[i] << ": " << c.Describe();
        EXPECT_NEAR(c.headDiffDb, 0.0, 1.0) << names[i] << ": " << c.Describe();
        EXPECT_NEAR(c.tailDiffDb, 0.0, 1.0) << names[i] << ": " << c.Describe();
    }
}

// "qep_audio_mt" busy in a callback while a decode begins: the decode thread holds its frames
// until the started event has gone out.
TEST_F(DecodingTest, NoFrameBeforeItsStartedEvent)
{
    const std::string waiting = "decoder frames of channel 0 wait for the decoder started event";
    const size_t waitedBefore = CountLogLines(waiting);
    std::atomic<bool> held{false};
    const std::string path = File("stereo44k.m4a");
    ApiEvents::Get().SetHook([&](const ApiEvent& e) {
        if (e.name != "error" || held.exchange(true)) return;
        // Started from this callback, the request runs at once; its started event is queued
        // behind the callback. Wait until a frame overtakes it, or the decode thread says it
        // waits for it.
        qep_audio_start_decode(path.c_str(), 20, 0);
        Frames::Get().WaitForFrameOr([&] { return CountLogLines(waiting) > waitedBefore; });
    });
    qep_audio_set_ans_param(9);  // refused: an error callback on "qep_audio_mt"
    ASSERT_TRUE(ApiEvents::Get().WaitFor("decoderEnded"));
    ApiEvents::Get().SetHook(nullptr);
    const std::vector<std::string> names = NamesWithout("error");
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names.front(), "decoderStarted");
    EXPECT_EQ(names.back(), "decoderEnded");
    for (size_t i = 1; i + 1 < names.size(); ++i) EXPECT_EQ(names[i], "decoderFrame") << i;
}

// A WAV or FLAC file: refused at the open with the decoder's failure code; no started event,
// no end, no frame, and no second of silence played as if the file had played.
TEST_F(DecodingTest, CodecsWithoutADecoderAreRefused)
{
    qep_audio_start_decode(File("tone.wav").c_str(), 20, 0);
    ASSERT_TRUE(ApiEvents::Get().WaitFor("decoderFailed"));
    qep_audio_start_play(File("tone.flac").c_str(), 0);
    ASSERT_TRUE(ApiEvents::Get().WaitFor("playerFailed"));
    Barrier();
    const std::vector<ApiEvent> all = ApiEvents::Get().All();
    ASSERT_EQ(all.size(), 2u) << ApiEvents::Get().Names().size();
    EXPECT_EQ(all[0].name, "decoderFailed");
    EXPECT_EQ(all[0].args, (std::vector<int32_t>{0, 12}));
    EXPECT_EQ(all[1].name, "playerFailed");
    EXPECT_EQ(all[1].args, (std::vector<int32_t>{12}));
    EXPECT_FALSE(qep_audio_is_playing());
}

// One message after another on the same channel and on the player: nothing of the last one
// comes out with the next, and a file decoded again decodes the same.
TEST_F(DecodingTest, EveryMessageStartsFromACleanDecoder)
{
    const Pcm first = DecodeToEnd(File("vbr22k.mp3"), 0);
    const Pcm again = DecodeToEnd(File("vbr22k.mp3"), 0);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(again.size(), first.size());
    EXPECT_EQ(again, first);
    DecodeToEnd(File("cut.aac"), 0);
    const Pcm quiet = DecodeToEnd(File("quiet.aac"), 0);
    ASSERT_FALSE(quiet.empty());
    EXPECT_LT(PeakDbfs(quiet), -60.0);

    qepsim_set_pacing(20.0);
    qep_audio_start_play(File("cut.aac").c_str(), 0);
    ASSERT_TRUE(ApiEvents::Get().WaitFor("playerEnded", 1));
    const std::string rendered = dir_->File("quiet_played.wav");
    qepsim_set_render_file(rendered.c_str());
    qep_audio_start_play(File("quiet.aac").c_str(), 0);
    ASSERT_TRUE(ApiEvents::Get().WaitFor("playerEnded", 2));
    qepsim_set_render_file(nullptr);
    Wav played;
    ASSERT_TRUE(ReadWav(rendered, played));
    ASSERT_FALSE(played.samples.empty());
    EXPECT_LT(PeakDbfs(played.samples), -60.0) << "the loud message's end played again";
}

// An ADTS file's total in the started events is what plays, not FFmpeg's bit-rate estimate:
// playback progress moves up to the end and does not stand still at a total reached early.
TEST_F(DecodingTest, AdtsTotalsAreWhatPlays)
{
    const std::string path = File("vbr.aac");
    DecodeToEnd(path, 0);
    const std::vector<ApiEvent> started = ApiEvents::Get().Named("decoderStarted");
    ASSERT_EQ(started.size(), 1u);
    // Within one frame of 1024 samples.
    EXPECT_NEAR(started[0].args[1], vbrAacSeconds_ * 1000.0, 24.0);

    ApiEvents::Get().Clear();
    qepsim_set_pacing(20.0);
    qep_audio_start_play(path.c_str(), 0);
    ASSERT_TRUE(ApiEvents::Get().WaitFor("playerEnded"));
    const int32_t total = ApiEvents::Get().Named("playerStarted").at(0).args[0];
    EXPECT_NEAR(total, vbrAacSeconds_ * 1000.0, 24.0);
    int atTotal = 0;
    for (const ApiEvent& e : ApiEvents::Get().Named("playerProgress")) atTotal += e.args[0] >= total ? 1 : 0;
    EXPECT_LE(atTotal, 1) << "progress stood still at the total";
}

// The totals in the started events are the audio stream's decode, priming and padding removed,
// within one codec frame (what FFmpeg's whole decode of the file measures); playback progress
// never passes the total the player reported.
TEST_F(DecodingTest, TotalsAreTheAudioThatPlays)
{
    for (const TotalCase& c : kTotals) {
        const DecodedAudio plays = DecodeWithFfmpeg(File(c.name));
        ASSERT_TRUE(plays.ok) << c.name;
        const double playsMs = plays.Seconds() * 1000.0;
        const double frameMs = 1000.0 * c.frameSamples / plays.rate;
        ApiEvents::Get().Clear();
        DecodeToEnd(File(c.name), 0);
        const std::vector<ApiEvent> started = ApiEvents::Get().Named("decoderStarted");
        ASSERT_EQ(started.size(), 1u) << c.name;
        std::printf("%-20s decoder started %d ms, FFmpeg decodes %.1f ms\n", c.name, started[0].args[1],
                    playsMs);
        EXPECT_NEAR(started[0].args[1], playsMs, frameMs) << c.name;
    }
    qepsim_set_pacing(20.0);
    for (const char* name : {"video20s.m4a", "lame_cbr.mp3", "fdk_he44k_smpb.m4a"}) {
        ApiEvents::Get().Clear();
        qep_audio_start_play(File(name).c_str(), 0);
        ASSERT_TRUE(ApiEvents::Get().WaitFor("playerEnded")) << name;
        const int32_t total = ApiEvents::Get().Named("playerStarted").at(0).args[0];
        const double playsMs = DecodeWithFfmpeg(File(name)).Seconds() * 1000.0;
        EXPECT_NEAR(total, playsMs, 50.0) << name;
        for (const ApiEvent& e : ApiEvents::Get().Named("playerProgress"))
            EXPECT_LE(e.args[0], total) << name;
    }
}

// Ten seconds of a 1 kHz tone played through the simulated speaker at every file rate, at the
// speaker's default rate (16 kHz) and (for the rates a 10 ms block does not divide) at 32, 44.1 and
// 48 kHz: the tone comes out at the frequency FFmpeg decodes, so the file plays at its own rate.
TEST_F(DecodingTest, PlaybackKeepsTheFilesRate)
{
    struct Run {
        int fileRate;
        int speakerRate;  // 0: the simulator's default
    };
    std::vector<Run> runs;
    for (int rate : kDriftRates) runs.push_back({rate, 0});
    for (int rate : {11025, 22050})
        for (int speaker : {32000, 44100, 48000}) runs.push_back({rate, speaker});
    qepsim_set_pacing(20.0);
    for (const Run& run : runs) {
        qepsim_set_granted_format(QEPSIM_RENDERER, run.speakerRate, 0);
        const std::string path = File("drift" + std::to_string(run.fileRate) + ".m4a");
        const std::string rendered = File("drift_played.wav");
        std::remove(rendered.c_str());
        ApiEvents::Get().Clear();
        qepsim_set_render_file(rendered.c_str());
        qep_audio_start_play(path.c_str(), 0);
        ASSERT_TRUE(ApiEvents::Get().WaitFor("playerEnded")) << path;
        qepsim_set_render_file(nullptr);
        Wav played;
        ASSERT_TRUE(ReadWav(rendered, played)) << path;
        const DecodedAudio reference = DecodeWithFfmpeg(path);
        ASSERT_TRUE(reference.ok);
        const double want = MedianToneHz(reference.samples, reference.rate);
        const double got = MedianToneHz(Channel(played.samples, played.channels, 0), played.rate);
        const double ppm = (got / want - 1.0) * 1e6;
        std::printf("file %5d Hz, speaker %5d Hz: %.3f Hz for %.3f Hz, %+.0f ppm\n", run.fileRate,
                    played.rate, got, want, ppm);
        EXPECT_NEAR(ppm, 0.0, 100.0) << run.fileRate << " Hz at " << played.rate << " Hz";
    }
    qepsim_set_granted_format(QEPSIM_RENDERER, 0, 0);
}

// An MP3 message's completed total is the audio a player plays from the file (its Info frame
// has the encoder delay and padding trimmed), within one frame.
TEST_F(DecodingTest, Mp3RecordingTotalIsWhatPlays)
{
    ToneSource();
    qepsim_set_pacing(20.0);
    for (int ms : {700, 1500}) {
        // Completed by the caller: the encoder's flush ends the file, with its end padding.
        ApiEvents::Get().Clear();
        const std::string path = File("message" + std::to_string(ms) + ".mp3");
        qep_audio_start_record(path.c_str(), 60000);
        ASSERT_TRUE(WaitEvent("recorderStarted"));
        for (size_t n = 1;; ++n) {
            ASSERT_TRUE(WaitEvent("recorderProgress", n));
            if (ApiEvents::Get().Named("recorderProgress").back().args[0] >= ms) break;
        }
        qep_audio_complete_record();
        ASSERT_TRUE(WaitEvent("recorderCompleted"));
        const int32_t total = ApiEvents::Get().Named("recorderCompleted")[0].args[0];
        const Mp3InfoTag tag = ReadMp3InfoTag(path);
        EXPECT_TRUE(tag.found);
        EXPECT_GT(tag.delay, 0);
        EXPECT_GT(tag.padding, 0);
        const DecodedAudio plays = DecodeWithFfmpeg(path);
        ASSERT_TRUE(plays.ok);
        std::printf("mp3 message: total %d ms, FFmpeg decodes %.1f ms (delay %d, padding %d)\n", total,
                    plays.Seconds() * 1000.0, tag.delay, tag.padding);
        // One MP3 frame at the recording's 16 kHz is 36 ms.
        EXPECT_NEAR(total, plays.Seconds() * 1000.0, 36.0);
    }
    // Ended at its maximum: the file holds the whole frames within it, and the total says so.
    ApiEvents::Get().Clear();
    const std::string capped = File("capped.mp3");
    qep_audio_start_record(capped.c_str(), 900);
    ASSERT_TRUE(WaitEvent("recorderCompleted"));
    const int32_t total = ApiEvents::Get().Named("recorderCompleted")[0].args[0];
    const DecodedAudio plays = DecodeWithFfmpeg(capped);
    ASSERT_TRUE(plays.ok);
    std::printf("mp3 message at its maximum: total %d ms, FFmpeg decodes %.1f ms\n", total,
                plays.Seconds() * 1000.0);
    EXPECT_LE(total, 900);
    EXPECT_NEAR(total, plays.Seconds() * 1000.0, 36.0);
}

}  // namespace
}  // namespace qeptest
