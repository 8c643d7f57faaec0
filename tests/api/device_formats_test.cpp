// Whatever format the platform grants the speaker or the microphone, through the C interface
// over the real engine and the simulated device: the message plays at its level, the recording
// holds the microphone at its level, or the request fails at once with its code. Every request
// ends with exactly one terminal event.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/api/sim_engine_fixture.h"
#include "tests/support/media.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/test_selection.h"
#include "tests/support/tone_fit.h"
#include "tests/support/wav.h"

namespace qeptest {
namespace {

constexpr double kToneHz = 1000.0;

struct GrantedFormat {
    int rate;
    int channels;
    bool usable;  // false: the request fails at once
};

// Rates from 8 to 96 kHz, the two a 10 ms block does not divide among them, with 1 to 4
// channels; and formats nothing can be done with.
const GrantedFormat kFormats[] = {
    {8000, 1, true},  {11025, 2, true}, {11025, 4, true}, {12000, 1, true},   {16000, 4, true},
    {22050, 1, true}, {22050, 3, true}, {24000, 2, true}, {32000, 1, true},   {44100, 2, true},
    {48000, 3, true}, {96000, 2, true}, {1000, 1, false}, {384000, 2, false},
};

// The messages played: AAC-LC from FFmpeg's encoder, MP3 from LAME, HE-AAC v2 from fdkaac.
const char* const kMessages[] = {"lc16k.m4a", "lame44k.mp3", "hev2_48k.m4a"};

const char* const kTerminal[] = {"recorderCompleted", "recorderCancelled", "recorderFailed", "playerEnded",
                                 "playerStopped",     "playerInterrupted", "playerFailed"};

bool IsTerminal(const std::string& name)
{
    for (const char* t : kTerminal)
        if (name == t) return true;
    return false;
}

// Waits until one more terminal event than `before` arrived.
bool WaitTerminal(size_t before)
{
    return ApiEvents::Get().WaitUntil([before](const std::vector<ApiEvent>& events) {
        size_t n = 0;
        for (const auto& e : events) n += IsTerminal(e.name) ? 1 : 0;
        return n > before;
    });
}

size_t TerminalCount()
{
    size_t n = 0;
    for (const auto& e : ApiEvents::Get().All()) n += IsTerminal(e.name) ? 1 : 0;
    return n;
}

// The events of one request in order; its terminal event last and nothing after it (a late
// event would open the next request's list).
void ExpectOneRequest(const std::vector<ApiEvent>& events, const char* started, const char* progress,
                      const char* ended, const char* failed, int failCode, bool usable)
{
    ASSERT_FALSE(events.empty());
    size_t terminals = 0;
    for (const auto& e : events) terminals += IsTerminal(e.name) ? 1 : 0;
    EXPECT_EQ(terminals, 1u);
    EXPECT_TRUE(IsTerminal(events.back().name)) << events.back().name;
    // Started first when it starts, progress in between.
    if (events.size() > 1) {
        EXPECT_EQ(events.front().name, started);
    }
    for (size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].name, progress) << i;
    if (usable) {
        EXPECT_EQ(events.front().name, started);
        EXPECT_EQ(events.back().name, ended);
    } else {
        // Neither a playback nor a recording starts.
        EXPECT_EQ(events.size(), 1u) << events.front().name;
        EXPECT_EQ(events.back().name, failed);
        if (events.back().name == failed) {
            EXPECT_EQ(events.back().args[0], failCode);
        }
    }
}

// Every other row asks for or delivers chunks of random sizes instead of 10 ms.
void SpeakerChunks(size_t row)
{
    if (row % 2 == 0) {
        qepsim_set_chunk_ms(QEPSIM_RENDERER, 10);
    } else {
        qepsim_set_chunk_random(QEPSIM_RENDERER, 2, 4000, static_cast<uint32_t>(row));
    }
}
void MicrophoneChunks(size_t row)
{
    if (row % 2 == 0) {
        qepsim_set_chunk_ms(QEPSIM_CAPTURER, 10);
    } else {
        qepsim_set_chunk_random(QEPSIM_CAPTURER, 2, 4000, static_cast<uint32_t>(row));
    }
}

// The tone's frequency between `begin` and `end`: the median of 50 ms windows, leaving out the
// ends (a coded tone's onset and end carry the codec's pre-echo) and the few windows a busy
// machine put a gap into (the converter's ringing at its edges crosses zero).
double MedianWindowHz(const Pcm& x, int rate, size_t begin, size_t end)
{
    const size_t window = static_cast<size_t>(rate / 20);
    std::vector<double> hz;
    for (size_t at = begin + window; at + 2 * window <= end; at += window) {
        hz.push_back(ZeroCrossingHz(x, rate, at, at + window));
    }
    if (hz.empty()) return 0;
    std::nth_element(hz.begin(), hz.begin() + static_cast<long>(hz.size() / 2), hz.end());
    return hz[hz.size() / 2];
}

size_t EntriesIn(const std::string& dir)
{
    size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            n += name != "." && name != ".." ? 1 : 0;
        }
        closedir(d);
    }
    return n;
}

class DeviceFormatsTest : public SimEngineApiTest {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir();
        levels_ = new std::vector<LoudSpan>();
        if (!SelectedInSuite("EverySpeakerFormatPlaysTheMessageOrFailsAtOnce") &&
            !SelectedInSuite("ASpeakerThatCannotStartFailsThePlaybackBeforeItStarts"))
            return;
        const Pcm tone16 = Sine(16000, 0.6, kToneHz, -16.0);
        const Pcm tone44 = Sine(44100, 0.6, kToneHz, -16.0);
        const Pcm tone48 = Sine(48000, 0.6, kToneHz, -16.0);
        EncodeWithFfmpeg(tone16, 16000, 1, "-c:a aac -b:a 48k", File(kMessages[0]));
        EncodeWithCommand(Interleave(tone44, tone44), 44100, 2, "lame --quiet -b 96 {in} {out}",
                          File(kMessages[1]));
        EncodeWithCommand(Interleave(tone48, tone48), 48000, 2, "fdkaac -S -p 29 -b 32 -o {out} {in}",
                          File(kMessages[2]));
        for (const char* name : kMessages) {
            const DecodedAudio file = DecodeWithFfmpeg(File(name));
            levels_->push_back(file.ok ? MeasureLoudSpan(Channel(file.samples, file.channels, 0), file.rate)
                                       : LoudSpan{});
        }
    }
    static void TearDownTestSuite()
    {
        delete levels_;
        levels_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    static std::string File(const std::string& name) { return dir_->File(name); }

    static TempDir* dir_;
    static std::vector<LoudSpan>* levels_;
};

TempDir* DeviceFormatsTest::dir_ = nullptr;
std::vector<LoudSpan>* DeviceFormatsTest::levels_ = nullptr;

// Each granted speaker format plays a short message, in turn from each encoder: the speaker's
// first two channels carry the tone at the file's level, pitch and length, or the playback fails
// with 51 before it starts. The speaker is pulled with the engine ahead of each pull, so a busy
// machine inserts no silence.
TEST_F(DeviceFormatsTest, EverySpeakerFormatPlaysTheMessageOrFailsAtOnce)
{
    ASSERT_EQ(levels_->size(), 3u);
    for (const LoudSpan& level : *levels_) ASSERT_GT(level.seconds, 0.5);
    qepsim_set_manual(1);
    // Far more pulls than a message of 0.6 s takes in any format, even at a few bytes a pull.
    constexpr int kStuckAfterPulls = 20000;
    std::vector<std::vector<ApiEvent>> requests;
    size_t row = 0;
    for (const GrantedFormat& f : kFormats) {
        const size_t message = row++ % 3;
        SCOPED_TRACE(std::to_string(f.rate) + ":" + std::to_string(f.channels) + " " + kMessages[message]);
        const std::string rendered = File("speaker" + std::to_string(row) + ".wav");
        qepsim_set_granted_format(QEPSIM_RENDERER, f.rate, f.channels);
        SpeakerChunks(row);
        qepsim_set_render_file(rendered.c_str());
        const size_t from = ApiEvents::Get().All().size();
        const size_t before = TerminalCount();
        qep_audio_start_play(File(kMessages[message]).c_str(), 0);
        ASSERT_TRUE(PlayOutWithEngineAhead(Impl(), from, kStuckAfterPulls));
        ASSERT_TRUE(WaitTerminal(before));
        qepsim_set_render_file(nullptr);
        Barrier();
        const std::vector<ApiEvent> all = ApiEvents::Get().All();
        requests.emplace_back(all.begin() + static_cast<long>(from), all.end());
        EXPECT_FALSE(qep_audio_is_playing());
        if (!f.usable) {
            struct stat st {};
            EXPECT_NE(stat(rendered.c_str(), &st), 0) << "the refused speaker was played to";
            continue;
        }

        Wav played;
        ASSERT_TRUE(ReadWav(rendered, played));
        ASSERT_EQ(played.rate, f.rate);
        ASSERT_EQ(played.channels, f.channels);
        const LoudSpan& want = (*levels_)[message];
        for (int ch = 0; ch < std::min(f.channels, 2); ++ch) {
            // What short pulls of a starved speaker inserted (runs of 8 exact zeros or more) is left out.
            const Pcm heard = WithoutSilentRuns(Channel(played.samples, played.channels, ch), played.rate, 8);
            const LoudSpan got = MeasureLoudSpan(heard, played.rate);
            const long first = FirstLoudSample(heard, played.rate, -45.0);
            const long last = LastLoudSample(heard, played.rate, -45.0);
            ASSERT_LT(first, last) << "channel " << ch;
            const double hz =
                MedianWindowHz(heard, played.rate, static_cast<size_t>(first), static_cast<size_t>(last));
            std::printf(
                "speaker %6d Hz %d ch, %s, channel %d: %.1f dBFS for %.1f, %.3f s for %.3f, %.1f Hz\n",
                f.rate, f.channels, kMessages[message], ch, got.dbfs, want.dbfs, got.seconds, want.seconds,
                hz);
            EXPECT_NEAR(got.dbfs, want.dbfs, 1.0) << "channel " << ch;
            EXPECT_NEAR(got.seconds, want.seconds, 0.03) << "channel " << ch;
            EXPECT_NEAR(hz, kToneHz, kToneHz * 0.005) << "channel " << ch;
        }
        for (int ch = 2; ch < f.channels; ++ch) {
            EXPECT_EQ(PeakAbs(Channel(played.samples, played.channels, ch)), 0) << "channel " << ch;
        }
    }
    qepsim_set_granted_format(QEPSIM_RENDERER, 0, 0);
    qepsim_set_manual(0);
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(std::to_string(kFormats[i].rate) + ":" + std::to_string(kFormats[i].channels));
        ExpectOneRequest(requests[i], "playerStarted", "playerProgress", "playerEnded", "playerFailed", 51,
                         kFormats[i].usable);
    }
}

// A speaker that cannot be started (a simulator variable that cannot be used: the format, or
// the pacing of every stream) fails the playback before it starts: player failed 51 and no other
// event, however the device's start and the opening of the file fall, round after round.
TEST_F(DeviceFormatsTest, ASpeakerThatCannotStartFailsThePlaybackBeforeItStarts)
{
    constexpr int kRounds = 40;
    for (const char* variable : {"QEPSIM_RENDER_FORMAT", "QEPSIM_PACING"}) {
        SCOPED_TRACE(variable);
        struct Unset {
            const char* variable;
            ~Unset()
            {
                unsetenv(variable);
                qepsim_reset();
            }
        } unset{variable};
        ASSERT_EQ(setenv(variable, "abc", 1), 0);
        EXPECT_EQ(qepsim_apply_env(), -1);
        int started = 0;
        for (int round = 0; round < kRounds; ++round) {
            ApiEvents::Get().Clear();
            qep_audio_start_play(File(kMessages[round % 3]).c_str(), 0);
            ASSERT_TRUE(WaitTerminal(0));
            Barrier();
            const std::vector<ApiEvent> events = ApiEvents::Get().All();
            started += events.front().name == "playerStarted" ? 1 : 0;
            EXPECT_EQ(events.size(), 1u) << "round " << round << ": " << events.front().name;
            EXPECT_EQ(events.back().name, "playerFailed");
            EXPECT_EQ(events.back().args, std::vector<int32_t>{51});
        }
        std::printf("%s=abc: %d of %d playbacks started before they failed\n", variable, started, kRounds);
    }
}

// Each granted microphone format records a tone up to the maximum duration: the file holds it
// at the microphone's level, pitch and length; or the recording fails with 31 before it starts
// and leaves no file.
TEST_F(DeviceFormatsTest, EveryMicrophoneFormatRecordsOrFailsAtOnce)
{
    constexpr int kMaxMs = 600;
    constexpr double kMicDbfs = -20.0;
    qepsim_capture_signal_clear(0);
    qepsim_capture_add_sine(kToneHz, kMicDbfs);
    qepsim_set_pacing(20.0);
    // The microphone as it is: no gain control or noise suppression between it and the file.
    qep_audio_enable_agc(false);
    qep_audio_enable_ans(false);
    const std::string refusedDir = File("refused");
    ASSERT_EQ(mkdir(refusedDir.c_str(), 0700), 0);
    std::vector<std::vector<ApiEvent>> requests;
    for (const GrantedFormat& f : kFormats) {
        SCOPED_TRACE(std::to_string(f.rate) + ":" + std::to_string(f.channels));
        const std::string name = "mic" + std::to_string(f.rate) + "_" + std::to_string(f.channels) + ".m4a";
        const std::string path = f.usable ? File(name) : refusedDir + "/" + name;
        qepsim_set_granted_format(QEPSIM_CAPTURER, f.rate, f.channels);
        MicrophoneChunks(static_cast<size_t>(&f - kFormats));
        const size_t from = ApiEvents::Get().All().size();
        const size_t before = TerminalCount();
        qep_audio_start_record(path.c_str(), kMaxMs);
        ASSERT_TRUE(WaitTerminal(before));
        Barrier();
        const std::vector<ApiEvent> all = ApiEvents::Get().All();
        requests.emplace_back(all.begin() + static_cast<long>(from), all.end());
        EXPECT_FALSE(qep_audio_is_recording());
        if (!f.usable) {
            // Nothing is left of it, not even the file it would have written beside the path.
            EXPECT_EQ(EntriesIn(refusedDir), 0u);
            continue;
        }
        ASSERT_EQ(requests.back().back().name, "recorderCompleted");
        const int total = requests.back().back().args[0];
        const DecodedAudio file = DecodeFile(path);
        ASSERT_TRUE(file.ok);
        const Pcm mono = Channel(file.samples, file.channels, 0);
        const size_t skip = static_cast<size_t>(file.rate / 10);  // the encoder's start
        const ToneFitResult fit = FitTone(mono, file.rate, kToneHz, skip, mono.size() - skip);
        std::printf("microphone %6d Hz %d ch: file %d Hz, %d ms (total %d), tone %.1f dBFS, SNR %.1f dB\n",
                    f.rate, f.channels, file.rate, static_cast<int>(file.Seconds() * 1000.0), total,
                    fit.levelDbfs, fit.snrDb);
        EXPECT_LE(total, kMaxMs);
        EXPECT_GE(total, kMaxMs - 100);
        EXPECT_NEAR(file.Seconds() * 1000.0, total, 70.0);
        EXPECT_NEAR(fit.levelDbfs, kMicDbfs, 1.5);
        EXPECT_GT(fit.snrDb, 20.0);
    }
    qepsim_set_granted_format(QEPSIM_CAPTURER, 0, 0);
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(std::to_string(kFormats[i].rate) + ":" + std::to_string(kFormats[i].channels));
        ExpectOneRequest(requests[i], "recorderStarted", "recorderProgress", "recorderCompleted",
                         "recorderFailed", 31, kFormats[i].usable);
    }
}

}  // namespace
}  // namespace qeptest
