// The C interface over the real engine: a voice message recorded through qep_audio_* with the
// callbacks in order on "qep_audio_mt", the file on disk, and the log lines it leaves. The
// voice reaches the encoder through the engine test kit's PCM source, standing in for the
// capture chain.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "tests/api/api_fixture.h"
#include "tests/api/sim_engine_fixture.h"
#include "tests/ave/engine/engine_listener.h"
#include "tests/support/media.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"
#include "qepsim/qepsim.h"

namespace qeptest {
namespace {

std::atomic<VAV::CAudioToolBox*> g_real{nullptr};

VAV::CAudioToolBox* CreateReal()
{
    VAV::CAudioToolBox* engine = ::CreateInstance();
    g_real.store(engine);
    return engine;
}

void DestroyReal(VAV::CAudioToolBox* engine)
{
    g_real.store(nullptr);
    ::DestroyInstance(engine);
}

class RealEngineTest : public ApiTest {
protected:
    void SetUp() override
    {
        ApiTest::SetUp();
        SetEngineFactoryForTest(EngineFactory{&CreateReal, &DestroyReal});
        qep_audio_init(nullptr);
        Barrier();
        ASSERT_NE(g_real.load(), nullptr);
        ApiEvents::Get().Clear();
    }
    void TearDown() override
    {
        ApiTest::TearDown();
        InstallFakeEngineFactory();
    }
    VAV::CAudioToolBoxImpl& Impl() { return *static_cast<VAV::CAudioToolBoxImpl*>(g_real.load()); }
};

TEST_F(RealEngineTest, VoiceMessageRecordedThroughTheCInterface)
{
    Wav voice;
    ASSERT_TRUE(ReadWav(SourceDir() + "/tests/data/voice_16k.wav", voice));
    const std::string path = TestHome() + "/message.m4a";
    std::remove(path.c_str());
    const size_t log_before = CountLogLines("AVE_OnRecordEnd called.");

    qep_audio_start_record(path.c_str(), 60000);
    EXPECT_FALSE(qep_audio_is_recording());
    enginetest::PcmSource source(Impl());
    source.StartLoop(voice.samples);
    ASSERT_TRUE(ApiEvents::Get().WaitFor("recorderStarted"));
    EXPECT_TRUE(qep_audio_is_recording());
    // At least half a second of voice before the message is ended.
    for (size_t n = 1;; ++n) {
        ASSERT_TRUE(ApiEvents::Get().WaitFor("recorderProgress", n));
        if (ApiEvents::Get().Named("recorderProgress").back().args[0] >= 500) break;
    }
    qep_audio_complete_record();
    ASSERT_TRUE(ApiEvents::Get().WaitFor("recorderCompleted"));
    source.StopLoop();
    EXPECT_FALSE(qep_audio_is_recording());

    std::vector<std::string> names = ApiEvents::Get().Names();
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names.front(), "recorderStarted");
    EXPECT_EQ(names.back(), "recorderCompleted");
    for (size_t i = 1; i + 1 < names.size(); ++i) EXPECT_EQ(names[i], "recorderProgress");
    for (const auto& e : ApiEvents::Get().All()) EXPECT_EQ(e.thread, "qep_audio_mt");
    const int32_t total = ApiEvents::Get().Named("recorderCompleted")[0].args[0];
    EXPECT_GE(total, 500);

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 1000);

    EXPECT_TRUE(WaitForLogCount("AVE_OnRecordEnd called.", log_before + 1));
    EXPECT_TRUE(WaitForLogLine("[api]:qep_audio_start_record, path: " + path + ", max duration: 60000"));
    EXPECT_TRUE(WaitForLogLine("StartRecord, ve error: 0, path: " + path + ", max duration: 60000"));
    EXPECT_TRUE(WaitForLogLine("[ve]:AVE_OnRecordBegin called."));
    EXPECT_TRUE(WaitForLogLine("[callback]:OnRecorderCompleted. total duration: " + std::to_string(total)));
    // Engine lines are relayed into the same file.
    EXPECT_TRUE(WaitForLogLine("[engine:"));
    EXPECT_TRUE(WaitForLogLine("] [INFO] engine -- start record."));
}

TEST_F(RealEngineTest, EngineRefusalsBecomePublicCodes)
{
    qep_audio_start_record((TestHome() + "/message.wav").c_str(), 1000);
    qep_audio_start_record(nullptr, 1000);
    Barrier();
    std::vector<ApiEvent> failed = ApiEvents::Get().Named("recorderFailed");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].args[0], 31);
    EXPECT_EQ(failed[1].args[0], 31);
    qep_audio_set_ans_param(9);
    Barrier();
    ASSERT_EQ(ApiEvents::Get().Named("error").size(), 1u);
    EXPECT_EQ(ApiEvents::Get().Named("error")[0].message, "ate error: -1");
}

TEST_F(RealEngineTest, CancelBeforeTheBeginLeavesNoFile)
{
    Wav voice;
    ASSERT_TRUE(ReadWav(SourceDir() + "/tests/data/voice_16k.wav", voice));
    const std::string path = TestHome() + "/cancelled.m4a";
    qep_audio_start_record(path.c_str(), 60000);
    qep_audio_cancel_record();
    Barrier();
    enginetest::PcmSource source(Impl());
    source.StartLoop(voice.samples);
    ASSERT_TRUE(ApiEvents::Get().WaitFor("recorderCancelled"));
    source.StopLoop();
    // Never started; progress the muxer reported before the cancel took hold may come first.
    EXPECT_TRUE(ApiEvents::Get().Named("recorderStarted").empty());
    EXPECT_EQ(ApiEvents::Get().Names().back(), "recorderCancelled");
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);
}

// Interleaved samples folded to their first channel.
Pcm FirstChannel(const std::vector<int16_t>& interleaved, int channels)
{
    Pcm mono;
    for (size_t i = 0; channels > 0 && i + channels <= interleaved.size(); i += channels)
        mono.push_back(interleaved[i]);
    return mono;
}

// The microphone is the voice WAV on the simulated device; the message it makes is then played
// to the simulated speaker, whose WAV must hold the same voice as the file.
TEST_F(RealEngineTest, RecordedMessagePlaysThroughTheSimulatedSpeaker)
{
    qepsim_reset();
    ASSERT_EQ(qepsim_set_capture_file((SourceDir() + "/tests/data/voice_16k.wav").c_str()), 0);
    qepsim_set_capture_end(QEPSIM_END_SILENCE);
    qepsim_set_pacing(4.0);
    const std::string message = TestHome() + "/played.m4a";
    const std::string rendered = TestHome() + "/rendered.wav";
    std::remove(message.c_str());
    std::remove(rendered.c_str());

    qep_audio_start_record(message.c_str(), 60000);
    ASSERT_TRUE(ApiEvents::Get().WaitFor("recorderStarted"));
    for (size_t n = 1;; ++n) {
        ASSERT_TRUE(ApiEvents::Get().WaitFor("recorderProgress", n));
        if (ApiEvents::Get().Named("recorderProgress").back().args[0] >= 2500) break;
    }
    qep_audio_complete_record();
    ASSERT_TRUE(ApiEvents::Get().WaitFor("recorderCompleted"));
    const DecodedAudio file = DecodeFile(message);
    ASSERT_TRUE(file.ok);
    const LoudSpan inFile =
        MeasureLoudSpan(WithoutSilentRuns(FirstChannel(file.samples, file.channels), file.rate), file.rate);
    ASSERT_GT(inFile.seconds, 2.0);

    // The speaker is pulled with the engine ahead of each pull: a busy machine inserts no silence.
    ApiEvents::Get().Clear();
    qepsim_set_render_file(rendered.c_str());
    qepsim_set_chunk_ms(QEPSIM_RENDERER, 20);
    qepsim_set_manual(1);
    qep_audio_start_play(message.c_str(), 0);
    ASSERT_TRUE(PlayOutWithEngineAhead(Impl(), 0, 3000 / 20 + 100));
    ASSERT_TRUE(ApiEvents::Get().WaitFor("playerEnded"));
    qepsim_set_manual(0);
    qepsim_set_render_file(nullptr);
    Barrier();

    std::vector<std::string> names = ApiEvents::Get().Names();
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names.front(), "playerStarted");
    EXPECT_EQ(names.back(), "playerEnded");
    for (size_t i = 1; i + 1 < names.size(); ++i) EXPECT_EQ(names[i], "playerProgress") << i;
    const int32_t total = ApiEvents::Get().Named("playerStarted")[0].args[0];
    EXPECT_NEAR(total, file.Seconds() * 1000.0, 50.0);
    std::vector<ApiEvent> progress = ApiEvents::Get().Named("playerProgress");
    ASSERT_FALSE(progress.empty());
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].args[0], progress[i - 1].args[0]);
    EXPECT_LE(progress.back().args[0], total);

    Wav played;
    ASSERT_TRUE(ReadWav(rendered, played));
    const LoudSpan onSpeaker = MeasureLoudSpan(
        WithoutSilentRuns(FirstChannel(played.samples, played.channels), played.rate), played.rate);
    std::printf("file: %.3f s loud at %.2f dBFS; speaker (%d Hz, %d ch): %.3f s at %.2f dBFS; total %d ms\n",
                inFile.seconds, inFile.dbfs, played.rate, played.channels, onSpeaker.seconds, onSpeaker.dbfs,
                total);
    EXPECT_NEAR(onSpeaker.seconds, inFile.seconds, 0.050);
    EXPECT_NEAR(onSpeaker.dbfs, inFile.dbfs, 1.0);
    qepsim_reset();
}

// Records the simulated microphone (`mic`, 16 kHz mono; the platform grants `grantedRate`) into an ".m4a" until `ms` of progress,
// with gain control and noise suppression on or off, and returns the decoded first channel.
Pcm RecordMicrophone(const Pcm& mic, bool processing, int ms, const std::string& path, int* rate,
                     int grantedRate = 0)
{
    qepsim_reset();
    if (grantedRate != 0) qepsim_set_granted_format(QEPSIM_CAPTURER, grantedRate, 1);
    EXPECT_EQ(qepsim_set_capture_pcm(mic.data(), static_cast<int>(mic.size()), 16000, 1), 0);
    qepsim_set_capture_end(QEPSIM_END_SILENCE);
    qepsim_set_pacing(4.0);
    qep_audio_enable_agc(processing);
    qep_audio_enable_ans(processing);
    ApiEvents::Get().Clear();
    std::remove(path.c_str());
    qep_audio_start_record(path.c_str(), 60000);
    EXPECT_TRUE(ApiEvents::Get().WaitFor("recorderStarted"));
    for (size_t n = 1;; ++n) {
        if (!ApiEvents::Get().WaitFor("recorderProgress", n)) break;
        if (ApiEvents::Get().Named("recorderProgress").back().args[0] >= ms) break;
    }
    qep_audio_complete_record();
    EXPECT_TRUE(ApiEvents::Get().WaitFor("recorderCompleted"));
    qep_audio_enable_agc(false);
    qep_audio_enable_ans(false);
    qepsim_reset();
    const DecodedAudio file = DecodeFile(path);
    EXPECT_TRUE(file.ok);
    *rate = file.rate;
    return FirstChannel(file.samples, file.channels);
}

// People press record and talk at once: a voice that starts 100 ms into the capture keeps its
// first words, through gain control and noise suppression, in the recorded message.
TEST_F(RealEngineTest, TheFirstWordOfAMessageIsKept)
{
    Wav voice;
    ASSERT_TRUE(ReadWav(SourceDir() + "/tests/data/voice_16k.wav", voice));
    const Pcm speech = Scale(Pcm(voice.samples.begin() + 480, voice.samples.begin() + 480 + 32000), -10.0);
    Pcm mic = Concat(Silence(16000, 0.1), speech);
    mic = Mix(mic, PinkNoise(16000, static_cast<double>(mic.size()) / 16000.0, -55.0, 4));

    int rate = 0;
    const Pcm plain = RecordMicrophone(mic, false, 1500, TestHome() + "/plain.m4a", &rate);
    const Pcm processed = RecordMicrophone(mic, true, 1500, TestHome() + "/processed.m4a", &rate);
    const long onset = FirstLoudSample(plain, rate, -45.0);
    ASSERT_GE(onset, 0);
    const long lag = CrossCorrelationLag(plain, processed, rate / 20);
    const size_t r = static_cast<size_t>(rate) / 1000;
    const size_t a = static_cast<size_t>(onset), b = static_cast<size_t>(onset + lag);
    ASSERT_GE(processed.size(), b + 900 * r);
    ASSERT_GE(plain.size(), a + 900 * r);
    const double first = RmsDbfs(processed, b, b + 300 * r) - RmsDbfs(plain, a, a + 300 * r);
    const double next =
        RmsDbfs(processed, b + 300 * r, b + 900 * r) - RmsDbfs(plain, a + 300 * r, a + 900 * r);
    std::printf("first 300 ms %+.2f dB, next 600 ms %+.2f dB against the unprocessed message (lag %ld)\n",
                first, next, lag);
    EXPECT_GT(first - next, -3.0) << "the first 300 ms are held down against the rest";
}

// A platform that grants 11025, 22050 or 24000 Hz for the microphone still gets its noise
// suppressed (before, the processing refused those rates and passed the noise unchanged).
TEST_F(RealEngineTest, NoiseIsSuppressedAtEveryGrantedCaptureRate)
{
    const Pcm noise = WhiteNoise(16000, 3.0, -40.0, 8);
    for (int granted : {11025, 22050, 24000}) {
        SCOPED_TRACE(granted);
        int rate = 0;
        const Pcm plain = RecordMicrophone(noise, false, 1500, TestHome() + "/noise.m4a", &rate, granted);
        const Pcm processed = RecordMicrophone(noise, true, 1500, TestHome() + "/quiet.m4a", &rate, granted);
        const size_t from = static_cast<size_t>(rate) / 2, to = static_cast<size_t>(rate) * 14 / 10;
        ASSERT_GE(plain.size(), to);
        ASSERT_GE(processed.size(), to);
        EXPECT_LT(RmsDbfs(processed, from, to), RmsDbfs(plain, from, to) - 10.0);
    }
}

}  // namespace
}  // namespace qeptest
