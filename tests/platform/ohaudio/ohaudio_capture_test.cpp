// Capture sources of the simulated device: files, memory clips and generated signals, format
// conversion, what follows the end of a source and delivery sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/platform/ohaudio/sim_client.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"

using simtest::LastStream;
using simtest::SimClient;

namespace {

// Checks what simulated capture sources hand to a client. A test sets up a source (a file, a
// memory clip or a generated signal), an end mode and a delivery size in the simulator's global
// state, then builds a client, runs it and compares the bytes it received with the source or
// measures level and pitch. Because that state is shared by the whole process, it is reset before
// and after each test. Settings persist within a test, so loops over cases set again whatever
// differs between them.
class OhAudioCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        qepsim_reset();
        qepsim_set_pacing(0.0);  // as fast as possible: content, not timing, is checked here
    }
    void TearDown() override { qepsim_reset(); }
};

// Reinterprets delivered bytes as 16-bit samples in host byte order. An odd trailing byte is
// dropped by the integer division, and copying avoids reading samples through a byte pointer that
// may be misaligned.
qeptest::Pcm AsPcm(const std::vector<uint8_t>& bytes)
{
    qeptest::Pcm out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

// Captures until `bytes` arrived (or the source stalls), then stops.
std::vector<uint8_t> Capture(SimClient& c, size_t bytes)
{
    // These are EXPECT checks because gtest's ASSERT macros return without a value and so can't be
    // used in a function that returns one. After a failure or timeout the bytes received so far
    // are still returned, so callers check the size themselves.
    EXPECT_EQ(AUDIOSTREAM_SUCCESS, c.Start());
    EXPECT_TRUE(c.WaitBytes(bytes, std::chrono::seconds(30)));
    EXPECT_EQ(AUDIOSTREAM_SUCCESS, c.Stop());
    return c.Bytes();
}

TEST_F(OhAudioCapture, WholeFileArrivesUnchangedWhateverTheChunkSize)
{
    qeptest::TempDir dir;
    const struct {
        const char* chunk;
        int rate, channels;
    } cases[] = {
        {"10ms", 48000, 1},          {"20ms", 16000, 1},
        {"25ms", 48000, 1},          {"1000", 44100, 2},
        {"999", 16000, 1},  // rounded down to whole samples
        {"random:1-5000", 48000, 1}, {"random:100-4000", 32000, 2},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.chunk);
        // A file that does not end on a chunk boundary, with distinct content everywhere.
        qeptest::Pcm pcm = qeptest::WhiteNoise(k.rate, 1.2345 * k.channels, -12.0, 3);
        // Rounds down to whole frames, so a stereo count of 108883 samples becomes 108882. Without
        // this the file could end in half a frame and the exact size comparison below would have
        // no valid answer.
        pcm.resize(pcm.size() / static_cast<size_t>(k.channels) * static_cast<size_t>(k.channels));
        const std::string path = dir.File("in.wav");
        ASSERT_TRUE(qeptest::WriteWav(path, pcm, k.rate, k.channels));
        ASSERT_EQ(0, qepsim_set_capture_file(path.c_str()));
        // Stalling adds nothing after the source, which is what lets the received size be compared
        // for equality. Looping or silence would append samples for as long as the client runs.
        ASSERT_EQ(0, qepsim_set_capture_end(QEPSIM_END_STALL));
        std::string chunk = k.chunk;
        // The text form selects the setter: a range, a duration or a plain byte count. atoi stops
        // at the first non-digit, so "25ms" yields 25.
        if (chunk.rfind("random:", 0) == 0) {
            int lo = 0, hi = 0;
            ASSERT_EQ(2, std::sscanf(chunk.c_str(), "random:%d-%d", &lo, &hi));
            ASSERT_EQ(0, qepsim_set_chunk_random(QEPSIM_CAPTURER, lo, hi, 42));
        } else if (chunk.find("ms") != std::string::npos) {
            ASSERT_EQ(0, qepsim_set_chunk_ms(QEPSIM_CAPTURER, std::atoi(k.chunk)));
        } else {
            ASSERT_EQ(0, qepsim_set_chunk_bytes(QEPSIM_CAPTURER, std::atoi(k.chunk)));
        }

        SimClient c(QEPSIM_CAPTURER);
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Build(k.rate, k.channels));
        const std::vector<uint8_t> got = Capture(c, pcm.size() * 2);
        ASSERT_EQ(pcm.size() * 2, got.size());
        EXPECT_EQ(0, std::memcmp(pcm.data(), got.data(), got.size()));
        // Every delivery is whole frames; fixed sizes are exact except the last one.
        const std::vector<int> sizes = c.Sizes();
        const int block = 2 * k.channels;
        // Starts above any size used here, so the first delivery replaces it.
        int smallest = 1 << 30, largest = 0;
        for (int s : sizes) {
            EXPECT_EQ(0, s % block);
            smallest = std::min(smallest, s);
            largest = std::max(largest, s);
        }
        if (chunk == "10ms") {
            // 10 ms at 48000 is 480 mono frames of 2 bytes, 960 in all; 25 ms gives 1200 frames or
            // 2400 bytes, and 999 bytes hold 499 whole samples or 998 bytes. The first delivery is
            // checked since the last may be a short rest.
            EXPECT_EQ(960, sizes.front());
        } else if (chunk == "25ms") {
            EXPECT_EQ(2400, sizes.front());
        } else if (chunk == "999") {
            EXPECT_EQ(998, sizes.front());
        } else if (chunk.rfind("random:", 0) == 0) {
            // A spread of more than two to one shows that sizes really vary and that the range was
            // not reduced to one fixed size.
            EXPECT_LT(smallest * 2, largest);
        }
        // The simulator's own counters must agree with what the client recorded, so a delivery
        // lost or counted twice on either side shows up.
        EXPECT_EQ(static_cast<int64_t>(got.size()), LastStream(QEPSIM_CAPTURER).bytes);
        EXPECT_EQ(static_cast<int64_t>(sizes.size()), LastStream(QEPSIM_CAPTURER).callbacks);
        EXPECT_EQ(0, c.Violations());
    }
}

TEST_F(OhAudioCapture, FileIsConvertedToTheGrantedFormat)
{
    qeptest::TempDir dir;
    const std::string path = dir.File("tone16k.wav");
    const qeptest::Pcm tone = qeptest::Sine(16000, 1.0, 1000.0, -20.0);
    ASSERT_TRUE(qeptest::WriteWav(path, tone, 16000, 1));
    ASSERT_EQ(0, qepsim_set_capture_file(path.c_str()));
    ASSERT_EQ(0, qepsim_set_capture_end(QEPSIM_END_STALL));
    const struct {
        int rate, channels;
    } cases[] = {{48000, 1}, {44100, 2}, {8000, 1}, {32000, 2}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.rate) + "/" + std::to_string(k.channels));
        // The grant overrides what the client asks for, and it has to be in place before Build,
        // after which the client already reports the granted rate.
        ASSERT_EQ(0, qepsim_set_granted_format(QEPSIM_CAPTURER, k.rate, k.channels));
        SimClient c(QEPSIM_CAPTURER);
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Build(16000, 1));  // asked 16000 mono
        EXPECT_EQ(k.rate, c.Rate());
        // The source lasts one second, so conversion must yield exactly one second at the new
        // rate: 44100 stereo gives 44100 * 2 * 2 = 176400 bytes, with the stall mode keeping
        // anything further out.
        const size_t frames = static_cast<size_t>(k.rate);  // one second
        const qeptest::Pcm got = AsPcm(Capture(c, frames * k.channels * 2));
        ASSERT_EQ(frames * k.channels, got.size());
        for (int ch = 0; ch < k.channels; ++ch) {
            const qeptest::Pcm one = qeptest::Channel(got, k.channels, ch);
            // Level and pitch survive; away from the edges nothing but the tone is left.
            EXPECT_NEAR(-20.0, qeptest::ToneDbfs(one, k.rate, 1000.0, frames / 10, frames * 9 / 10), 0.3);
            // The total level equals the level of the tone alone only if conversion added no
            // noticeable noise or distortion. Skipping a tenth at both ends, frames 4800 to 43200
            // at 48000, leaves out the edges.
            EXPECT_NEAR(-20.0, qeptest::RmsDbfs(one, frames / 10, frames * 9 / 10), 0.3);
            EXPECT_NEAR(1000.0, qeptest::DominantHz(one, k.rate, 200.0, 3000.0, 10.0), 10.0);
        }
    }
}

TEST_F(OhAudioCapture, EndOfSourceLoopsFillsWithSilenceOrStalls)
{
    const qeptest::Pcm clip = qeptest::WhiteNoise(16000, 0.1, -10.0, 9);  // 1600 frames
    ASSERT_EQ(0, qepsim_set_capture_pcm(clip.data(), static_cast<int>(clip.size()), 16000, 1));
    // 700 does not divide the clip's 3200 bytes: four deliveries take 2800, so the fifth holds the
    // last 400 bytes. The end of the source thus falls inside a delivery, which must be topped up
    // with 300 bytes when looping or silent, and stays short when stalling.
    ASSERT_EQ(0, qepsim_set_chunk_bytes(QEPSIM_CAPTURER, 700));
    for (int end : {QEPSIM_END_LOOP, QEPSIM_END_SILENCE, QEPSIM_END_STALL}) {
        SCOPED_TRACE(end);
        ASSERT_EQ(0, qepsim_set_capture_end(end));
        SimClient c(QEPSIM_CAPTURER);
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Build(16000, 1));
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Start());
        if (end == QEPSIM_END_STALL) {
            ASSERT_TRUE(c.WaitBytes(clip.size() * 2, std::chrono::seconds(10)));
            // Without pacing, any unwanted delivery would come quickly, so this pause gives it
            // time to be seen before the total is checked.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(AUDIOSTREAM_STATE_RUNNING, c.State());
            EXPECT_EQ(clip.size() * 2, c.Total());  // nothing more came
            ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Stop());
            EXPECT_EQ(700, c.Sizes().front());
            EXPECT_EQ(3200 % 700, c.Sizes().back());  // the short rest of the source
            continue;
        }
        ASSERT_TRUE(c.WaitBytes(clip.size() * 2 * 3, std::chrono::seconds(10)));
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Stop());
        const qeptest::Pcm got = AsPcm(c.Bytes());
        // Whole deliveries may overshoot the 9600 bytes waited for, so just the first three clip
        // lengths are compared.
        for (size_t i = 0; i < clip.size() * 3; ++i) {
            // The condition groups as (inside the clip or looping). Sample 1600 is therefore
            // clip[0] again when looping, and 0 when silence follows.
            const int16_t want = i < clip.size() || end == QEPSIM_END_LOOP ? clip[i % clip.size()] : 0;
            ASSERT_EQ(want, got[i]) << i;
        }
        for (int s : c.Sizes()) EXPECT_EQ(700, s);
    }
}

TEST_F(OhAudioCapture, GeneratedSignalsHaveTheirLevelAndSpectrum)
{
    const int rate = 48000;
    const size_t n = rate * 2;  // two seconds
    // Records two seconds from a new client. An unpaced source without an end can run past the
    // requested size before Stop, so the surplus is cut off to give the measurements a fixed
    // length.
    auto capture = [&](int channels) {
        SimClient c(QEPSIM_CAPTURER);
        EXPECT_EQ(AUDIOSTREAM_SUCCESS, c.Build(rate, channels));
        qeptest::Pcm all = AsPcm(Capture(c, n * static_cast<size_t>(channels) * 2));
        all.resize(n * static_cast<size_t>(channels));
        return all;
    };

    // The default source is endless silence.
    EXPECT_EQ(0, qeptest::PeakAbs(capture(1)));

    // Added signals are mixed together, as the last part of this test relies on, so each part
    // clears first; otherwise this sine would count towards the noise levels measured later. A
    // length of 0 means the signal does not end.
    qepsim_capture_signal_clear(0);
    ASSERT_EQ(0, qepsim_capture_add_sine(440.0, -12.0));
    qeptest::Pcm sine = capture(2);
    for (int ch = 0; ch < 2; ++ch) {
        const qeptest::Pcm one = qeptest::Channel(sine, 2, ch);
        EXPECT_NEAR(-12.0, qeptest::RmsDbfs(one), 0.1);
        EXPECT_NEAR(-12.0, qeptest::ToneDbfs(one, rate, 440.0), 0.2);
        EXPECT_NEAR(440.0, qeptest::PitchHz(one, rate), 5.0);
    }

    qepsim_capture_signal_clear(0);
    ASSERT_EQ(0, qepsim_capture_add_noise(QEPSIM_NOISE_WHITE, -30.0, 5));
    const qeptest::Pcm white = capture(1);
    EXPECT_NEAR(-30.0, qeptest::RmsDbfs(white), 0.3);

    qepsim_capture_signal_clear(0);
    ASSERT_EQ(0, qepsim_capture_add_noise(QEPSIM_NOISE_PINK, -30.0, 5));
    const qeptest::Pcm pink = capture(1);
    // The tolerance is wider than for white noise because pink noise holds much of its power at
    // low frequencies, where a two-second sample averages out less.
    EXPECT_NEAR(-30.0, qeptest::RmsDbfs(pink), 1.5);
    // Pink noise falls about 3 dB per octave; white noise is flat.
    auto tilt = [&](const qeptest::Pcm& x) {
        double low = 0, high = 0;
        for (double hz = 200; hz < 400; hz += 2) low += std::pow(10.0, qeptest::ToneDbfs(x, rate, hz) / 10);
        for (double hz = 6400; hz < 12800; hz += 64)
            high += std::pow(10.0, qeptest::ToneDbfs(x, rate, hz) / 10);
        return 10 * std::log10(low) - 10 * std::log10(high);
    };
    // The bands lie five octaves apart, as 6400 / 200 = 32, and 5 * 3 dB gives 15.
    EXPECT_NEAR(15.0, tilt(pink), 5.0);
    EXPECT_NEAR(0.0, tilt(white), 3.0);

    // A mix: tone over noise, with a length, then silence.
    qepsim_capture_signal_clear(1.0);
    ASSERT_EQ(0, qepsim_capture_add_sine(1000.0, -20.0));
    ASSERT_EQ(0, qepsim_capture_add_noise(QEPSIM_NOISE_WHITE, -40.0, 1));
    ASSERT_EQ(0, qepsim_set_capture_end(QEPSIM_END_SILENCE));
    const qeptest::Pcm mix = capture(1);
    EXPECT_NEAR(-20.0, qeptest::ToneDbfs(mix, rate, 1000.0, 0, rate), 0.2);
    // Powers add: 0.01 for the tone plus 0.0001 for the noise is 0.0101, or -19.96 dB. The window
    // covers just the first second, where the signal lasts.
    EXPECT_NEAR(-19.96, qeptest::RmsDbfs(mix, 0, rate), 0.2);
    EXPECT_EQ(0, qeptest::PeakAbs(qeptest::Pcm(mix.begin() + rate, mix.end())));

    // Bad arguments are refused with -1: an unknown noise kind, an unknown end mode, a file that
    // can't be opened and a null clip with a nonzero length.
    EXPECT_EQ(-1, qepsim_capture_add_noise(7, -20.0, 1));
    EXPECT_EQ(-1, qepsim_set_capture_end(3));
    EXPECT_EQ(-1, qepsim_set_capture_file("/nonexistent/file.wav"));
    EXPECT_EQ(-1, qepsim_set_capture_pcm(nullptr, 10, 16000, 1));
}

TEST_F(OhAudioCapture, ChangingTheSourceReachesRunningCapturers)
{
    // At 20 times real time the 3200 bytes awaited below, a tenth of a second, take about 5 ms, so
    // the source changes in the middle of a running stream.
    qepsim_set_pacing(20.0);
    qepsim_capture_signal_clear(0);
    ASSERT_EQ(0, qepsim_capture_add_sine(500.0, -6.0));
    SimClient c(QEPSIM_CAPTURER);
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Build(16000, 1));
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Start());
    ASSERT_TRUE(c.WaitBytes(3200, std::chrono::seconds(10)));
    qepsim_capture_signal_clear(0);  // silence from now on
    // Read after the source was cleared, so audio beyond this point can hold the tone only if it
    // was already under way.
    const size_t at = c.Total();
    ASSERT_TRUE(c.WaitBytes(at + 6400, std::chrono::seconds(10)));
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Stop());
    const qeptest::Pcm got = AsPcm(c.Bytes());
    EXPECT_GT(qeptest::RmsDbfs(got, 0, 1600), -7.0);
    // At most one delivery in flight still carries the tone.
    EXPECT_EQ(0, qeptest::PeakAbs(qeptest::Pcm(got.begin() + static_cast<long>(at / 2 + 160), got.end())));
}

}  // namespace

namespace {

// Appends the low bytes of a value, least significant first, as WAV files need: 0x1234 in 2 bytes
// becomes 34 12. The count must not exceed 4, as shifting a 32-bit value further is undefined.
void Put(std::vector<uint8_t>& b, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A WAV of `format` (1 PCM, 3 float, 0xFFFE extensible PCM) with an extra chunk before the data.
std::vector<uint8_t> MakeWav(int format, int bits, int channels, int rate, const std::vector<uint8_t>& data,
                             uint32_t declaredDataBytes)
{
    // The RIFF size stays zero, so the files that are expected to load also show that the reader
    // does not depend on it.
    std::vector<uint8_t> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    const int fmtBytes = format == 0xFFFE ? 40 : 16;
    b.insert(b.end(), {'f', 'm', 't', ' '});
    Put(b, static_cast<uint32_t>(fmtBytes), 4);
    Put(b, static_cast<uint32_t>(format), 2);
    Put(b, static_cast<uint32_t>(channels), 2);
    Put(b, static_cast<uint32_t>(rate), 4);
    Put(b, static_cast<uint32_t>(rate * channels * bits / 8), 4);
    Put(b, static_cast<uint32_t>(channels * bits / 8), 2);
    Put(b, static_cast<uint32_t>(bits), 2);
    if (format == 0xFFFE) {
        // The extension's 22 bytes are the 2 + 4 + 2 + 14 written below; with its own 2-byte size
        // field they bring the 16 basic bytes to 40.
        Put(b, 22, 2);
        Put(b, static_cast<uint32_t>(bits), 2);
        Put(b, 0, 4);
        Put(b, 1, 2);  // PCM sub-format
        for (int i = 0; i < 14; ++i) b.push_back(0);
    }
    // The chunk declares 3 bytes but occupies 4, because RIFF chunks start at even offsets. A
    // reader that skipped only 3 would look for the data chunk one byte early.
    b.insert(b.end(), {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0});  // odd size, padded
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    Put(b, declaredDataBytes, 4);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

TEST_F(OhAudioCapture, WavSampleFormatsAreReadAsSixteenBit)
{
    qeptest::TempDir dir;
    // Each value is a multiple of 256 (the masked one is 32512), so even 8-bit files hold it
    // exactly and one expected list serves all formats.
    const std::vector<int16_t> want = {0, 256, -256, 32767 & ~0xFF, -32768, 12800, -12800, 512};
    const struct {
        const char* what;
        int format, bits;
    } cases[] = {
        {"u8", 1, 8},   {"s16", 1, 16}, {"s24", 1, 24},
        {"s32", 1, 32}, {"f32", 3, 32}, {"extensible s24", 0xFFFE, 24},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<uint8_t> data;
        for (int16_t s : want) {
            if (k.format == 3) {
                const float f = static_cast<float>(s) / 32768.0f;
                uint32_t u;
                std::memcpy(&u, &f, 4);
                Put(data, u, 4);
            } else if (k.bits == 8) {
                // 8-bit WAV samples are unsigned around 128: -32768 becomes 0, 0 becomes 128 and
                // 32512 becomes 255.
                data.push_back(static_cast<uint8_t>(s / 256 + 128));
            } else {
                const uint32_t u = static_cast<uint32_t>(static_cast<int32_t>(s) * 65536);  // left-aligned
                // Keeps the top bits of the left-aligned value: 256 is 0x01000000, which as 24-bit
                // is 0x010000, stored as 00 00 01.
                Put(data, u >> (32 - k.bits), k.bits / 8);
            }
        }
        const std::string path = dir.File("fmt.wav");
        // The declared data size runs past the end of the file: what is there is used.
        const std::vector<uint8_t> file = MakeWav(k.format, k.bits, 1, 16000, data, 0xFFFFFF);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
        ASSERT_EQ(0, qepsim_set_capture_file(path.c_str()));
        ASSERT_EQ(0, qepsim_set_capture_end(QEPSIM_END_STALL));
        SimClient c(QEPSIM_CAPTURER);
        ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Build(16000, 1));
        const qeptest::Pcm got = AsPcm(Capture(c, want.size() * 2));
        EXPECT_EQ(want, got);
    }
    // Not a WAV, or an unsupported encoding: refused.
    const std::string bad = dir.File("bad.wav");
    // The header is well formed and the data size is right, so it is the encoding that gets this
    // file refused.
    const std::vector<uint8_t> adpcm = MakeWav(2, 4, 1, 16000, std::vector<uint8_t>(100), 100);
    std::FILE* f = std::fopen(bad.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    std::fwrite(adpcm.data(), 1, adpcm.size(), f);
    std::fclose(f);
    EXPECT_EQ(-1, qepsim_set_capture_file(bad.c_str()));
    f = std::fopen(bad.c_str(), "wb");
    // Has the RIFF and WAVE marks but neither a format nor a data chunk. Opening with "wb" has
    // emptied the earlier content.
    std::fputs("RIFF....WAVEjunk", f);
    std::fclose(f);
    EXPECT_EQ(-1, qepsim_set_capture_file(bad.c_str()));
}

}  // namespace
