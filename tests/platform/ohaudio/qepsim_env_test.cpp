// Environment control of the simulated device (what black-box runs and the demo use).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/platform/ohaudio/sim_client.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"

using simtest::LastStream;
using simtest::SimClient;

namespace {

// The names that are cleared around each test. A variable a test sets but that is not listed here
// would stay set for the tests after it, unless the test unsets it itself.
const char* const kVariables[] = {
    "QEPSIM_CAPTURE_FILE",   "QEPSIM_CAPTURE_SIGNAL",    "QEPSIM_CAPTURE_SECONDS", "QEPSIM_CAPTURE_END",
    "QEPSIM_CAPTURE_FORMAT", "QEPSIM_CAPTURE_CHUNK",     "QEPSIM_RENDER_FILE",     "QEPSIM_RENDER_FORMAT",
    "QEPSIM_RENDER_CHUNK",   "QEPSIM_RENDER_NEVER_PULL", "QEPSIM_PACING",          "QEPSIM_TRACE",
};

// Tests set variables first and then call qepsim_reset or qepsim_apply_env, which is when the
// simulator reads them; setting one alone changes nothing yet. Clearing before a test also removes
// variables the test program itself was started with.
class QepsimEnv : public ::testing::Test {
protected:
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    // The variables go first, because the reset reads the environment again. In the other order it
    // would apply the old values once more.
    static void Clear()
    {
        for (const char* v : kVariables) unsetenv(v);
        qepsim_reset();
    }
};

// Plays a file through a capturer that asked for another rate and expects the file's samples back
// byte for byte. That works because the granted format, 48000 Hz mono, is the file's own, so
// nothing has to be converted.
TEST_F(QepsimEnv, CaptureFileFormatChunkAndEnd)
{
    qeptest::TempDir dir;
    const std::string path = dir.File("in.wav");
    // Noise does not repeat, so a lost, doubled or shifted chunk shows in the comparison, which a
    // steady tone could hide.
    const qeptest::Pcm pcm = qeptest::WhiteNoise(48000, 0.5, -10.0, 4);
    ASSERT_TRUE(qeptest::WriteWav(path, pcm, 48000, 1));
    setenv("QEPSIM_CAPTURE_FILE", path.c_str(), 1);
    setenv("QEPSIM_CAPTURE_FORMAT", "48000:1", 1);
    setenv("QEPSIM_CAPTURE_CHUNK", "25ms", 1);
    // With stall no data follows the end of the file. The other endings, loop and silence, would
    // go on delivering and the sizes could not be equal.
    setenv("QEPSIM_CAPTURE_END", "stall", 1);
    setenv("QEPSIM_PACING", "0", 1);
    qepsim_reset();

    SimClient c(QEPSIM_CAPTURER);
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Build(16000, 1));  // asked 16000, granted 48000
    EXPECT_EQ(48000, c.Rate());
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Start());
    ASSERT_TRUE(c.WaitBytes(pcm.size() * 2, std::chrono::seconds(10)));
    // The whole file has arrived by now. The extra time lets anything sent after its end show up
    // in the size check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Stop());
    const std::vector<uint8_t> got = c.Bytes();
    ASSERT_EQ(pcm.size() * 2, got.size());
    EXPECT_EQ(0, std::memcmp(pcm.data(), got.data(), got.size()));
    // 25 ms at 48000 Hz are 1200 frames, 2400 bytes in 16-bit mono.
    EXPECT_EQ(2400, c.Sizes().front());
}

// Drives a capturer and a renderer by hand, so the amount of audio on both sides is exact and does
// not depend on timing. The capture is checked by level, the render file by its format and length.
TEST_F(QepsimEnv, GeneratedSignalRenderFileAndManualPacing)
{
    qeptest::TempDir dir;
    const std::string out = dir.File("out.wav");
    // The '+' mixes two parts: a 1000 Hz tone at -20 dBFS and noise at -50 dBFS.
    setenv("QEPSIM_CAPTURE_SIGNAL", "sine:1000:-20+noise:-50", 1);
    // 0.2 s is 3200 samples at 16000 Hz. From there on the end setting below delivers silence.
    setenv("QEPSIM_CAPTURE_SECONDS", "0.2", 1);
    setenv("QEPSIM_CAPTURE_END", "silence", 1);
    setenv("QEPSIM_RENDER_FILE", out.c_str(), 1);
    setenv("QEPSIM_RENDER_FORMAT", "48000x2", 1);
    // A plain number is a size in bytes, unlike the 25ms form.
    setenv("QEPSIM_RENDER_CHUNK", "1024", 1);
    // With manual pacing the streams move just when qepsim_step tells them to.
    setenv("QEPSIM_PACING", "manual", 1);
    qepsim_reset();

    SimClient cap(QEPSIM_CAPTURER);
    SimClient rnd(QEPSIM_RENDERER);
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, cap.Build(16000, 1));
    // Asks for 16000 Hz mono but is granted the 48000 Hz stereo of QEPSIM_RENDER_FORMAT. The
    // capturer has no format variable set and gets what it asked for.
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, rnd.Build(16000, 1));
    EXPECT_EQ(48000, rnd.Rate());
    EXPECT_EQ(2, rnd.Channels());
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, cap.Start());
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, rnd.Start());
    // Returns the number of steps made. 40 steps of 160 samples make the 6400 samples checked
    // below.
    EXPECT_EQ(40, qepsim_step(QEPSIM_CAPTURER, 40));  // 0.4 s at 10 ms
    EXPECT_EQ(3, qepsim_step(QEPSIM_RENDERER, 3));
    cap.Stop();
    rnd.Stop();

    std::vector<uint8_t> bytes = cap.Bytes();
    qeptest::Pcm got(bytes.size() / 2);
    std::memcpy(got.data(), bytes.data(), bytes.size());
    ASSERT_EQ(6400u, got.size());
    // Measured over the first 3200 samples, where the signal is on. The noise lies 30 dB below the
    // tone and hardly moves its level, so 0.2 dB of tolerance is enough.
    EXPECT_NEAR(-20.0, qeptest::ToneDbfs(got, 16000, 1000.0, 0, 3200), 0.2);
    // Exactly zero: the noise part ends together with the tone.
    EXPECT_EQ(0, qeptest::PeakAbs(qeptest::Pcm(got.begin() + 3200, got.end())));

    qeptest::Wav wav;
    ASSERT_TRUE(qeptest::ReadWav(out, wav));
    EXPECT_EQ(48000, wav.rate);
    EXPECT_EQ(2, wav.channels);
    // Three pulls of 1024 bytes, each 512 samples of 16 bits counted over both channels, make
    // 1536.
    EXPECT_EQ(3u * 512, wav.samples.size());
}

// Covers a speed factor, random chunk sizes and a renderer that is started but never asked for
// data, and then checks that a bad value makes the reading of the environment report -1.
TEST_F(QepsimEnv, PacingFactorNeverPullAndBadValues)
{
    setenv("QEPSIM_PACING", "100", 1);
    setenv("QEPSIM_RENDER_NEVER_PULL", "1", 1);
    setenv("QEPSIM_CAPTURE_CHUNK", "random:100-200", 1);
    qepsim_reset();
    SimClient cap(QEPSIM_CAPTURER);
    SimClient rnd(QEPSIM_RENDERER);
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, cap.Build(16000, 1));
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, rnd.Build(16000, 1));
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, cap.Start());
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, rnd.Start());
    // 2 s of audio at 100 times real time.
    EXPECT_TRUE(cap.WaitBytes(2 * 16000 * 2, std::chrono::seconds(10)));
    // Both ends of the range 100-200 are allowed sizes.
    for (int s : cap.Sizes()) {
        EXPECT_GE(s, 100);
        EXPECT_LE(s, 200);
    }
    // Two seconds of captured audio have gone by, so a renderer that was being pulled would have
    // had callbacks by now.
    EXPECT_EQ(0, rnd.Calls());
    cap.Stop();
    rnd.Stop();

    // Bad values are reported and leave that knob alone.
    const struct {
        const char* name;
        const char* value;
    } bad[] = {
        {"QEPSIM_CAPTURE_FILE", "/nonexistent.wav"}, {"QEPSIM_CAPTURE_SIGNAL", "saw:100:-3"},
        {"QEPSIM_CAPTURE_END", "forever"},           {"QEPSIM_CAPTURE_FORMAT", "fast"},
        {"QEPSIM_RENDER_CHUNK", "random:9-1"},       {"QEPSIM_PACING", "-2"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        // Each bad value is tried alone; without this, the one before it would be enough to give
        // -1.
        Clear();
        setenv(b.name, b.value, 1);
        EXPECT_EQ(-1, qepsim_apply_env());
    }
    Clear();
    // With none of the variables set there is nothing to report, so the -1 results above came from
    // the values.
    EXPECT_EQ(0, qepsim_apply_env());
}

}  // namespace

// A value that cannot be used says which variable is wrong and why, in one line when it is read,
// and the streams it sets up fail to start (a device failure) instead of running without it,
// with no line of their own: capturers for the capture variables, renderers for the render
// ones, both for the pacing. The qepsim_* call that sets the same knob replaces it. A QEPSIM_*
// name the simulator does not know gets the same line and fails nothing. (What an application
// sees of it, its recorder and player events and one line per process, is
// SimulatorVariablesTest's.)
TEST_F(QepsimEnv, UnusableValuesFailTheStreamsTheySetUp)
{
    qeptest::TempDir dir;
    const std::string notWav = dir.File("not.wav");
    {
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before the simulator opens it.
        std::ofstream(notWav) << "plain text, no RIFF header";
    }
    // Never created, so that opening it fails.
    const std::string missing = dir.File("missing.wav");
    const auto setPacing = [] { qepsim_set_pacing(1); };
    // Clearing the capture signal replaces the source as a whole, so it serves the file, signal,
    // seconds and end variables alike.
    const auto setSource = [] { qepsim_capture_signal_clear(0); };
    // For unknown names, which set no knob and so have nothing to be replaced.
    const auto nothing = [] {};
    const std::string rates = "a rate from 2000 to 192000 Hz and 1 to 16 channels (0: as asked)";
    struct Case {
        const char* variable;
        std::string value;
        // A part of the expected message and not all of it; the fixed beginning is checked
        // separately.
        std::string reason;
        // Which stream types must fail to start while the bad value stands: one for a capture or
        // render variable, both for the pacing, none for the trace and for unknown names.
        bool capturerFails, rendererFails;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*replace)();  // the qepsim_* call that sets the knob instead
    };
    // Several rows sit just past a limit: 1999 Hz is one below the lowest rate, 192001 one above
    // the highest, and 17 channels one too many.
    const std::vector<Case> cases = {
        {"QEPSIM_CAPTURE_SIGNAL", "sine:nan:-20", "\"sine:nan:-20\": the frequency", true, false, setSource},
        {"QEPSIM_CAPTURE_SIGNAL", "sine:1000:inf", "\"sine:1000:inf\": the level", true, false, setSource},
        {"QEPSIM_CAPTURE_SIGNAL", "noise:1e308", "\"noise:1e308\": the level", true, false, setSource},
        {"QEPSIM_CAPTURE_SIGNAL", "sine:1000:-20+hum", "\"hum\" is none of", true, false, setSource},
        {"QEPSIM_CAPTURE_SIGNAL", "saw:100:-3", "\"saw:100:-3\" is none of", true, false, setSource},
        // Set but empty, and a level written with a '+', which mixes parts.
        {"QEPSIM_CAPTURE_SIGNAL", "", "empty: give sine:HZ:DBFS", true, false, setSource},
        {"QEPSIM_CAPTURE_SIGNAL", "sine:1000:+10+noise:-50",
         "'+' mixes parts, so a level carries no '+' sign: write sine:1000:10+noise:-50", true, false,
         setSource},
        {"QEPSIM_CAPTURE_SECONDS", "nan", "a number of seconds", true, false, setSource},
        {"QEPSIM_CAPTURE_SECONDS", "-1", "a number of seconds from 0 to 10000000", true, false, setSource},
        {"QEPSIM_CAPTURE_END", "forever", "must be loop, silence or stall", true, false, setSource},
        {"QEPSIM_CAPTURE_FILE", missing, "No such file or directory", true, false, setSource},
        {"QEPSIM_CAPTURE_FILE", notWav, "not a RIFF WAVE file", true, false, setSource},
        {"QEPSIM_CAPTURE_FORMAT", "abc", "must be RATE or RATE:CHANNELS, " + rates, true, false,
         [] { qepsim_set_granted_format(QEPSIM_CAPTURER, 0, 0); }},
        // Rates a device never grants: every stream given one would fail.
        {"QEPSIM_CAPTURE_FORMAT", "1000:1", rates, true, false,
         [] { qepsim_set_granted_format(QEPSIM_CAPTURER, 0, 0); }},
        {"QEPSIM_CAPTURE_FORMAT", "1999", rates, true, false,
         [] { qepsim_set_granted_format(QEPSIM_CAPTURER, 0, 0); }},
        {"QEPSIM_CAPTURE_FORMAT", "48000:17", rates, true, false,
         [] { qepsim_set_granted_format(QEPSIM_CAPTURER, 0, 0); }},
        {"QEPSIM_CAPTURE_CHUNK", "zz", "must be a duration such as 10ms", true, false,
         [] { qepsim_set_chunk_ms(QEPSIM_CAPTURER, 10); }},
        {"QEPSIM_CAPTURE_CHUNK", "0ms", "from 1 to 10000 ms", true, false,
         [] { qepsim_set_chunk_ms(QEPSIM_CAPTURER, 10); }},
        {"QEPSIM_CAPTURE_CHUNK", "random:9-1", "1 <= MIN <= MAX", true, false,
         [] { qepsim_set_chunk_bytes(QEPSIM_CAPTURER, 640); }},
        {"QEPSIM_RENDER_FORMAT", "48000:", "must be RATE or RATE:CHANNELS", false, true,
         [] { qepsim_set_granted_format(QEPSIM_RENDERER, 48000, 2); }},
        {"QEPSIM_RENDER_FORMAT", "192001:2", rates, false, true,
         [] { qepsim_set_granted_format(QEPSIM_RENDERER, 0, 0); }},
        {"QEPSIM_RENDER_CHUNK", "10s", "must be a duration such as 10ms", false, true,
         [] { qepsim_set_chunk_random(QEPSIM_RENDERER, 100, 200, 1); }},
        {"QEPSIM_RENDER_CHUNK", "random:1-x", "1 <= MIN <= MAX", false, true,
         [] { qepsim_set_chunk_ms(QEPSIM_RENDERER, 10); }},
        {"QEPSIM_RENDER_NEVER_PULL", "true", "must be 0 or 1", false, true,
         [] { qepsim_set_render_never_pull(0); }},
        {"QEPSIM_PACING", "fast", "must be manual or a speed factor", true, true, setPacing},
        {"QEPSIM_PACING", "-2", "must be manual or a speed factor", true, true, [] { qepsim_set_manual(1); }},
        {"QEPSIM_TRACE", "yes", "must be 0 or 1", false, false, setPacing},
        // Names that are none of the simulator's: the nearest is named when one is close.
        {"QEPSIM_CAPTUR_SIGNAL", "sine:440:-20", "no such variable; did you mean QEPSIM_CAPTURE_SIGNAL?",
         false, false, nothing},
        {"QEPSIM_PACEING", "8", "no such variable; did you mean QEPSIM_PACING?", false, false, nothing},
        // The start of a name is near it, nearer than a name a letter or two away.
        {"QEPSIM_PACE", "0", "no such variable; did you mean QEPSIM_PACING?", false, false, nothing},
        {"QEPSIM_CAPTURE_S", "1",
         "no such variable; did you mean QEPSIM_CAPTURE_SIGNAL or QEPSIM_CAPTURE_SECONDS?", false, false,
         nothing},
        {"QEPSIM_RENDERFILE", "", "no such variable; did you mean QEPSIM_RENDER_FILE?", false, false,
         nothing},
        {"QEPSIM_SPEED", "2",
         "no such variable; the simulator reads QEPSIM_CAPTURE_FILE, QEPSIM_CAPTURE_SIGNAL, "
         "QEPSIM_CAPTURE_SECONDS, QEPSIM_CAPTURE_END, QEPSIM_CAPTURE_FORMAT, QEPSIM_CAPTURE_CHUNK, "
         "QEPSIM_RENDER_FILE, QEPSIM_RENDER_FORMAT, QEPSIM_RENDER_CHUNK, QEPSIM_PACING, "
         "QEPSIM_RENDER_NEVER_PULL, QEPSIM_TRACE",
         false, false, nothing},
    };
    for (const Case& c : cases) {
        const std::string setting = std::string(c.variable) + "=" + c.value;
        SCOPED_TRACE(setting);
        Clear();
        setenv(c.variable, c.value.c_str(), 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(-1, qepsim_apply_env());
        const std::string err = testing::internal::GetCapturedStderr();
        // Unset straight after it was read. The failure must last without the variable, and the
        // misspelt names are not in kVariables, so Clear would leave them set for the next case.
        unsetenv(c.variable);
        // Searching backwards from position 0 can match just at the start, so this tests that the
        // message begins with the text.
        EXPECT_EQ(err.rfind("qepsim: " + setting + " cannot be used: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        // Exactly one newline means exactly one line.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // The first round runs with the bad value in force, the second after the call that
        // replaces it, where both stream types must start.
        for (int round = 0; round < 2; ++round) {
            // Then the qepsim_* call: every stream starts.
            const bool replaced = round == 1;
            if (replaced) c.replace();
            for (int type : {QEPSIM_CAPTURER, QEPSIM_RENDERER}) {
                const bool fails = !replaced && (type == QEPSIM_CAPTURER ? c.capturerFails : c.rendererFails);
                SCOPED_TRACE(type == QEPSIM_CAPTURER ? "capturer" : "renderer");
                SimClient client(type);
                // Build succeeds even with a bad value; the failure shows at Start.
                ASSERT_EQ(AUDIOSTREAM_SUCCESS, client.Build(16000, 1));
                testing::internal::CaptureStderr();
                EXPECT_EQ(fails ? AUDIOSTREAM_ERROR_SYSTEM : AUDIOSTREAM_SUCCESS, client.Start());
                // The value was named when it was read.
                EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
                // The result is ignored, because in the failing cases the stream never started and
                // has nothing to stop.
                client.Stop();
            }
        }
    }
}

// A render file that cannot be written leaves the renderer pulling, and a render file set
// again is tried again. (What is said of the unwritable one, once however many pulls, is
// SimulatorVariablesTest.AnUnwritableRenderFileIsReportedOnce's.)
TEST_F(QepsimEnv, ARenderFileSetAgainAfterAnUnwritableOneIsWritten)
{
    qeptest::TempDir dir;
    // Two ways to be unwritable: the first path lies in a directory that does not exist, so the
    // file cannot be opened, while /dev/full can be opened but refuses the data as if the disk
    // were full.
    for (const std::string& path : {dir.File("missing/out.wav"), std::string("/dev/full")}) {
        SCOPED_TRACE(path);
        Clear();
        setenv("QEPSIM_RENDER_FILE", path.c_str(), 1);
        setenv("QEPSIM_PACING", "manual", 1);
        qepsim_reset();
        SimClient rnd(QEPSIM_RENDERER);
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, rnd.Build(16000, 1));
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, rnd.Start());
        testing::internal::CaptureStderr();
        // The full 60 steps are made although the file cannot be written, so the failure does not
        // stop the stream.
        EXPECT_EQ(60, qepsim_step(QEPSIM_RENDERER, 60));
        EXPECT_NE(testing::internal::GetCapturedStderr(), "");

        const std::string good = dir.File("good.wav");
        // Set while the stream is running: the new file is taken up by the next pulls, without a
        // Stop and Start.
        ASSERT_EQ(0, qepsim_set_render_file(good.c_str()));
        testing::internal::CaptureStderr();
        EXPECT_EQ(2, qepsim_step(QEPSIM_RENDERER, 2));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        rnd.Stop();
        qeptest::Wav wav;
        ASSERT_TRUE(qeptest::ReadWav(good, wav));
        // 2 pulls of 10 ms at 16000 Hz mono, 160 samples each; the 60 pulls before the new path
        // are not in it. The second pass uses the same path again and expects the same count, so
        // the file is begun anew and not appended to.
        EXPECT_EQ(2u * 160, wav.samples.size());
    }
}

// Float samples beyond full scale saturate, however far beyond; they never flip sign.
TEST_F(QepsimEnv, FloatCaptureFileSaturates)
{
    qeptest::TempDir dir;
    const std::string path = dir.File("float.wav");
    // From just at full scale to near the largest float. 1e20 is beyond even a 64-bit integer, so
    // the limit has to be applied before the conversion to an integer.
    const std::vector<float> samples = {0.5f, 2.0f, -2.0f, 1e20f, -1e20f, 3.4e38f, -0.25f, 1.0f};
    {
        std::vector<uint8_t> b;
        // Appends the low n bytes of v, lowest first, as WAV needs it: put(48000, 4) writes 80 BB
        // 00 00 in hex.
        auto put = [&](uint32_t v, int n) {
            for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        };
        const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 4);
        b.insert(b.end(), {'R', 'I', 'F', 'F'});
        // The size of what follows this field: 4 bytes for WAVE, 24 for the format chunk and 8 for
        // the data header make 36, plus 8 samples of 4 bytes, 68 in total.
        put(36 + dataBytes, 4);
        b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
        put(16, 4);
        put(3, 2);  // IEEE float
        put(1, 2);
        put(48000, 4);
        // Bytes per second, then the 4 bytes of one mono frame, then 32 bits per sample. These
        // must agree with the rate and channel count above.
        put(48000 * 4, 4);
        put(4, 2);
        put(32, 2);
        b.insert(b.end(), {'d', 'a', 't', 'a'});
        put(dataBytes, 4);
        for (float f : samples) {
            uint32_t v;
            // Takes the bit pattern of the float; a cast would convert its value instead.
            std::memcpy(&v, &f, 4);
            put(v, 4);
        }
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    setenv("QEPSIM_CAPTURE_FILE", path.c_str(), 1);
    // The file's own format, so that each float becomes one 16-bit sample.
    setenv("QEPSIM_CAPTURE_FORMAT", "48000:1", 1);
    setenv("QEPSIM_CAPTURE_END", "stall", 1);
    setenv("QEPSIM_PACING", "0", 1);
    qepsim_reset();
    SimClient c(QEPSIM_CAPTURER);
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Build(48000, 1));
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Start());
    ASSERT_TRUE(c.WaitBytes(samples.size() * 2, std::chrono::seconds(10)));
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Stop());
    const std::vector<uint8_t> got = c.Bytes();
    ASSERT_GE(got.size(), samples.size() * 2);
    std::vector<int16_t> pcm(samples.size());
    std::memcpy(pcm.data(), got.data(), pcm.size() * 2);
    // Scaled by 32768: 0.5 gives 16384 and -0.25 gives -8192. 1.0 would give 32768, one more than
    // 16 bits hold, so it becomes 32767, as do the larger values, and the large negative ones
    // become -32768.
    EXPECT_EQ(pcm, (std::vector<int16_t>{16384, 32767, -32768, 32767, -32768, 32767, -8192, 32767}));
}
