// Render sink of the simulated device: WAV output, request sizes, never-pull mode and tap.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include <mutex>

#include "tests/platform/ohaudio/sim_client.h"
#include "tests/support/wav.h"

using simtest::LastStream;
using simtest::SimClient;

namespace {

// Checks what the simulated renderer asks of a client and where the pulled audio goes. The client
// supplies a byte pattern and records it, and the tests compare that record with the WAV file or
// the tap. Requests run unpaced unless a test switches to manual steps, where the number of
// callbacks made can be counted exactly. File, tap, chunk and app state are global to the
// simulator, so it is reset around each test.
class OhAudioRender : public ::testing::Test {
protected:
    void SetUp() override
    {
        qepsim_reset();
        qepsim_set_pacing(0.0);
    }
    void TearDown() override { qepsim_reset(); }
};

// Returns the samples of a WAV file as raw bytes for comparison with the client's record. If the
// file can't be read the result is empty and the outputs stay untouched, so callers start them at
// 0 and the format checks then fail.
std::vector<uint8_t> FileBytes(const std::string& path, int* rate, int* channels)
{
    qeptest::Wav wav;
    if (!qeptest::ReadWav(path, wav)) return {};
    *rate = wav.rate;
    *channels = wav.channels;
    std::vector<uint8_t> bytes(wav.samples.size() * 2);
    std::memcpy(bytes.data(), wav.samples.data(), bytes.size());
    return bytes;
}

TEST_F(OhAudioRender, FileHoldsExactlyWhatTheClientSupplied)
{
    qeptest::TempDir dir;
    // Zeros mean "not used": a zero grant leaves the requested format in force, and the first
    // nonzero entry among ms and bytes selects the request size, with the random range as the
    // fallback.
    const struct {
        const char* what;
        int rate, channels, grantRate, grantChannels;
        int ms, bytes, minBytes, maxBytes;
    } cases[] = {
        {"10 ms", 16000, 1, 0, 0, 10, 0, 0, 0},
        {"20 ms granted 48000 stereo", 16000, 1, 48000, 2, 20, 0, 0, 0},
        {"1024 bytes", 48000, 1, 0, 0, 0, 1024, 0, 0},
        {"random 100-4000", 48000, 1, 0, 0, 0, 0, 100, 4000},
        {"random 1-3 stereo", 44100, 2, 0, 0, 0, 0, 1, 3},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string path = dir.File("out.wav");
        // Setting the path again starts the file afresh even for an unchanged format. The third
        // and fourth cases, both 48000 mono, need this for their sizes to match.
        ASSERT_EQ(0, qepsim_set_render_file(path.c_str()));
        // Set in every case, since the 48000 stereo grant of the second would otherwise still
        // apply to the third.
        ASSERT_EQ(0, qepsim_set_granted_format(QEPSIM_RENDERER, k.grantRate, k.grantChannels));
        if (k.ms)
            ASSERT_EQ(0, qepsim_set_chunk_ms(QEPSIM_RENDERER, k.ms));
        else if (k.bytes)
            ASSERT_EQ(0, qepsim_set_chunk_bytes(QEPSIM_RENDERER, k.bytes));
        else
            ASSERT_EQ(0, qepsim_set_chunk_random(QEPSIM_RENDERER, k.minBytes, k.maxBytes, 7));
        SimClient c(QEPSIM_RENDERER);
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Build(k.rate, k.channels));
        const int rate = k.grantRate ? k.grantRate : k.rate;
        const int channels = k.grantChannels ? k.grantChannels : k.channels;
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Start());
        // Half a second of audio, or a twentieth of a second where each pull is a frame or two
        // (every pull is a write and a header update of the file). The waits are hang guards.
        const size_t first =
            static_cast<size_t>(rate) * channels / (k.maxBytes > 0 && k.maxBytes < 16 ? 10 : 1);
        ASSERT_TRUE(c.WaitBytes(first, std::chrono::seconds(120)));
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Stop());
        // Stopped and started again: the file goes on.
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Start());
        // The target is counted from the present total, so it can be met only by pulls made after
        // the restart.
        ASSERT_TRUE(c.WaitBytes(c.Total() + 1000, std::chrono::seconds(120)));
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Stop());

        const std::vector<uint8_t> supplied = c.Bytes();
        int fileRate = 0, fileChannels = 0;
        const std::vector<uint8_t> written = FileBytes(path, &fileRate, &fileChannels);
        EXPECT_EQ(rate, fileRate);
        EXPECT_EQ(channels, fileChannels);
        ASSERT_EQ(supplied.size(), written.size());
        EXPECT_TRUE(supplied == written);
        // The pattern index runs on across the stop and restart, so a buffer lost or supplied
        // twice would shift the bytes. ASSERT ends the loop at the first mismatch.
        for (size_t i = 0; i < supplied.size(); ++i) ASSERT_EQ(SimClient::PatternByte(i), supplied[i]) << i;
        for (int s : c.Sizes()) {
            EXPECT_EQ(0, s % (2 * channels));
            if (k.ms) {
                // Sizes follow the granted format, not the requested one: 20 ms at 48000 stereo is
                // 960 frames * 4 = 3840 bytes, although the client asked for 16000 mono.
                EXPECT_EQ(rate * k.ms / 1000 * channels * 2, s);
            } else if (k.bytes) {
                EXPECT_EQ(k.bytes, s);
            } else {
                // A request is never less than one frame. For stereo that is 4 bytes, more than
                // the range's maximum of 3, hence the larger of the two as the limit.
                EXPECT_LE(s, std::max(k.maxBytes, 2 * channels));
            }
        }
        EXPECT_EQ(static_cast<int64_t>(supplied.size()), LastStream(QEPSIM_RENDERER).bytes);
        EXPECT_EQ(0, c.Violations());
        EXPECT_EQ(AUDIOSTREAM_SUCCESS, c.Release());
    }
}

TEST_F(OhAudioRender, NeverPullModeStartsButAsksForNothing)
{
    qepsim_set_render_never_pull(1);
    SimClient c(QEPSIM_RENDERER);
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Build(48000, 1));
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Start());
    EXPECT_EQ(AUDIOSTREAM_STATE_RUNNING, c.State());
    // Unpaced requests would come at once, so this pause is ample for a wrong one to be seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, c.Calls());
    // Switching it off lets the running renderer pull.
    qepsim_set_render_never_pull(0);
    EXPECT_TRUE(c.WaitBytes(960, std::chrono::seconds(10)));
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Stop());
}

// The app in the background: the platform holds its renderers (started, asked for nothing)
// until it is back in the foreground; capturers go on. Listeners hear each change once, in
// order, from the present state on; a reset brings the app back and tells them.
TEST_F(OhAudioRender, ABackgroundAppsRenderersAreHeldUntilItIsBackInTheForeground)
{
    // Records the states in the order heard. The callback is static so that it fits a plain
    // function pointer and finds its object through the user pointer; the mutex lets notification
    // and reading happen on different threads.
    struct Heard {
        std::mutex mutex;
        std::vector<int> states;
        static void On(void* user, int state)
        {
            auto* h = static_cast<Heard*>(user);
            std::lock_guard<std::mutex> lock(h->mutex);
            h->states.push_back(state);
        }
        std::vector<int> Get()
        {
            std::lock_guard<std::mutex> lock(mutex);
            return states;
        }
    } heard;
    using States = std::vector<int>;
    // Each step call returns how many callbacks it made, so a held renderer shows up as 0 out of 3
    // without any waiting.
    qepsim_set_manual(1);
    EXPECT_EQ(-1, qepsim_add_app_state_listener(nullptr, &heard));
    ASSERT_EQ(0, qepsim_add_app_state_listener(&Heard::On, &heard));
    EXPECT_EQ(States{QEPSIM_APP_FOREGROUND}, heard.Get());  // told the present state at once
    SimClient renderer(QEPSIM_RENDERER);
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, renderer.Build(48000, 1));
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, renderer.Start());
    SimClient capturer(QEPSIM_CAPTURER);
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, capturer.Build(16000, 1));
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, capturer.Start());
    EXPECT_EQ(2, qepsim_step(QEPSIM_RENDERER, 2));

    ASSERT_EQ(0, qepsim_set_app_state(QEPSIM_APP_BACKGROUND));
    ASSERT_EQ(0, qepsim_set_app_state(QEPSIM_APP_BACKGROUND));  // no change: nobody is told
    EXPECT_EQ(QEPSIM_APP_BACKGROUND, qepsim_app_state());
    EXPECT_EQ((States{0, 1}), heard.Get());
    EXPECT_EQ(0, qepsim_step(QEPSIM_RENDERER, 3));
    EXPECT_EQ(2, renderer.Calls());
    EXPECT_EQ(AUDIOSTREAM_STATE_RUNNING, renderer.State());
    EXPECT_EQ(2, qepsim_step(QEPSIM_CAPTURER, 2));  // capturers are not held
    // An unknown state is refused and listeners hear nothing of it, as the list checked after the
    // next change shows.
    EXPECT_EQ(-1, qepsim_set_app_state(2));

    ASSERT_EQ(0, qepsim_set_app_state(QEPSIM_APP_FOREGROUND));
    EXPECT_EQ((States{0, 1, 0}), heard.Get());
    EXPECT_EQ(3, qepsim_step(QEPSIM_RENDERER, 3));  // goes on where it was
    // 2 + 3 calls: the three steps asked for while the renderer was held are not made up later.
    EXPECT_EQ(5, renderer.Calls());

    ASSERT_EQ(0, qepsim_set_app_state(QEPSIM_APP_BACKGROUND));
    // Resetting while in the background counts as a change to the foreground, which adds the fifth
    // entry to the list.
    qepsim_reset();
    EXPECT_EQ(QEPSIM_APP_FOREGROUND, qepsim_app_state());
    EXPECT_EQ((States{0, 1, 0, 1, 0}), heard.Get());
    // Function and user pointer together name the registration. It has to go before the local
    // record does, because TearDown resets the simulator after this body has ended.
    qepsim_remove_app_state_listener(&Heard::On, &heard);
    ASSERT_EQ(0, qepsim_set_app_state(QEPSIM_APP_BACKGROUND));
    EXPECT_EQ((States{0, 1, 0, 1, 0}), heard.Get());  // removed: told nothing more
    ASSERT_EQ(0, qepsim_set_app_state(QEPSIM_APP_FOREGROUND));
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, renderer.Stop());
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, capturer.Stop());
}

// Collects what the tap was given. The mutex guards the fields because the tap may run on a
// different thread from the test.
struct TapLog {
    std::mutex mutex;
    std::vector<uint8_t> bytes;
    int rate = 0, channels = 0, streamId = 0;
};

// Copies the buffer during the call, so nothing depends on the pointer afterwards. Bytes
// accumulate over calls, while rate, channels and stream id hold the values of the latest one.
void Tap(void* user, int streamId, const void* data, int bytes, int rate, int channels)
{
    auto* log = static_cast<TapLog*>(user);
    std::lock_guard<std::mutex> lock(log->mutex);
    const auto* p = static_cast<const uint8_t*>(data);
    log->bytes.insert(log->bytes.end(), p, p + bytes);
    log->rate = rate;
    log->channels = channels;
    log->streamId = streamId;
}

TEST_F(OhAudioRender, TapSeesEveryPulledBuffer)
{
    // Declared before the client, so it is destroyed after it and outlives the stream that writes
    // to it.
    TapLog log;
    qepsim_set_render_tap(&Tap, &log);
    SimClient c(QEPSIM_RENDERER);
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Build(32000, 2));
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Start());
    ASSERT_TRUE(c.WaitBytes(12800, std::chrono::seconds(10)));
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Stop());
    std::lock_guard<std::mutex> lock(log.mutex);
    // Compared after Stop and over the full length, so a pull that was missed, repeated or out of
    // order would fail.
    EXPECT_TRUE(log.bytes == c.Bytes());
    EXPECT_EQ(32000, log.rate);
    EXPECT_EQ(2, log.channels);
    EXPECT_EQ(LastStream(QEPSIM_RENDERER).id, log.streamId);
}

TEST_F(OhAudioRender, AnotherFormatStartsTheFileAgain)
{
    qeptest::TempDir dir;
    const std::string path = dir.File("out.wav");
    ASSERT_EQ(0, qepsim_set_render_file(path.c_str()));
    // The second 16000 run adds to the file of the first; the change to 48000 then discards both.
    for (int rate : {16000, 16000, 48000}) {
        SimClient c(QEPSIM_RENDERER);
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Build(rate, 1));
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Start());
        ASSERT_TRUE(c.WaitBytes(static_cast<size_t>(rate / 10), std::chrono::seconds(10)));
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Stop());
        int fileRate = 0, fileChannels = 0;
        const std::vector<uint8_t> written = FileBytes(path, &fileRate, &fileChannels);
        EXPECT_EQ(rate, fileRate);
        const std::vector<uint8_t> supplied = c.Bytes();
        // Two renderers of one format share the file; the first of a new format starts it.
        ASSERT_GE(written.size(), supplied.size());
        // After the second run the file also holds the first run's audio, so the supplied bytes
        // are compared with its end. The size check above must stop the test when the file is
        // shorter, or this iterator would point before the beginning.
        EXPECT_TRUE(
            std::equal(supplied.begin(), supplied.end(), written.end() - static_cast<long>(supplied.size())));
        if (rate == 48000) {
            EXPECT_EQ(supplied.size(), written.size());
        }
    }
}

}  // namespace
