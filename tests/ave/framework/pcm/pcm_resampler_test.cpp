/*
 * Tests sample-rate and channel conversion of 16-bit PCM, for interleaved and planar buffers. A
 * PcmResampler holds the stream's history between calls, so each independent stream needs its own
 * reset state, which Fresh provides. Calls take the output capacity in bytes through a pointer and
 * replace it with the bytes written. The tests cover that contract, the state kept or restarted
 * between calls, tone quality, and exact agreement between the scalar and the sixteen-lane filter.
 */
#include "ave/framework/pcm/pcm_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "ave/framework/wide_lanes.h"
#include "tests/support/tone_fit.h"
#include "tests/support/signals.h"

namespace {

using Pcm = std::vector<int16_t>;
using qeptest::kPi;

// The amplitude has to stay within 16 bits, because the rounded value is cast without clamping.
Pcm Tone(int rate, int frames, double hz, double amplitude)
{
    Pcm x(frames);
    for (int i = 0; i < frames; ++i) {
        x[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * kPi * hz * i / rate)));
    }
    return x;
}

// The length comes from l, so r must be at least as long.
Pcm Interleave(const Pcm& l, const Pcm& r)
{
    Pcm x(2 * l.size());
    for (size_t i = 0; i < l.size(); ++i) {
        x[2 * i] = l[i];
        x[2 * i + 1] = r[i];
    }
    return x;
}

// Index 0 picks the left samples and 1 the right.
Pcm Channel(const Pcm& x, int index)
{
    Pcm y(x.size() / 2);
    for (size_t i = 0; i < y.size(); ++i) {
        y[i] = x[2 * i + index];
    }
    return y;
}

// Resets the state on construction, so a test never starts from uninitialised history.
struct Fresh {
    Fresh() { PcmResampler::Reset(&r); }
    PcmResampler r;
};

TEST(PcmResampler, ByteCountsAndErrors)
{
    // The last field is the byte count after the call. A capacity that is too small turns it into
    // 0, while a bad rate, a bad channel count or an overlong downmix leaves the caller's number
    // in place. For a valid case, 441 frames at 44100 Hz become 160 at 16000 Hz, which is 320
    // bytes of mono. The downmix limit lies between 3840 frames (15360 bytes) and 3841 (15364
    // bytes).
    struct Case {
        const char* name;
        int inFrames, inRate, inCh, capacity, outRate, outCh;
        int result, outBytes;
    } cases[] = {
        {"44.1k stereo 10 ms to 16k mono", 441, 44100, 2, 4000, 16000, 1, 0, 320},
        {"16k mono 10 ms to 48k stereo", 160, 16000, 1, 4000, 48000, 2, 0, 1920},
        {"48k stereo to 48k stereo", 480, 48000, 2, 1920, 48000, 2, 0, 1920},
        {"capacity one byte short", 160, 16000, 1, 1919, 48000, 2, -1, 0},
        {"in rate above 192000", 160, 192001, 1, 4000, 16000, 1, -1, 4000},
        {"out rate above 192000", 160, 16000, 1, 4000, 192001, 1, -1, 4000},
        {"in rate below 2000", 160, 1000, 1, 4000, 16000, 1, -1, 4000},
        {"negative rate", 160, -16000, 1, 4000, 16000, 1, -1, 4000},
        {"three channels in", 160, 16000, 3, 4000, 16000, 1, -1, 4000},
        {"three channels out", 160, 16000, 1, 4000, 16000, 3, -1, 4000},
        {"zero channels", 160, 16000, 0, 4000, 16000, 1, -1, 4000},
        {"stereo to mono, 3840 frames", 3840, 48000, 2, 100000, 48000, 1, 0, 7680},
        {"stereo to mono, above 15361 bytes", 3841, 48000, 2, 100000, 48000, 1, -1, 100000},
        {"empty input", 0, 48000, 2, 100, 16000, 1, 0, 0},
    };
    for (const auto& c : cases) {
        Fresh f;
        // The zero-channel case is sized as mono, so that it still passes a real buffer and a
        // non-zero byte count.
        const Pcm in(static_cast<size_t>(c.inFrames) * std::max(1, c.inCh), 1000);
        // 50000 samples are 100000 bytes, the largest capacity in the table. The fill value
        // reveals a write by a refused call.
        Pcm out(50000, 0x1234);
        int outBytes = c.capacity;
        const int inBytes = c.inFrames * 2 * std::max(1, c.inCh);
        EXPECT_EQ(c.result, PcmResampler::Process(&f.r, in.data(), inBytes, c.inRate, c.inCh, out.data(),
                                                  &outBytes, c.outRate, c.outCh))
            << c.name;
        EXPECT_EQ(c.outBytes, outBytes) << c.name;
        if (c.result != 0) {
            EXPECT_EQ(int16_t{0x1234}, out[0]) << c.name << ": wrote on failure";
        }
    }
}

TEST(PcmResampler, MonoToStereoDuplicatesAndStereoToMonoAverages)
{
    Fresh f;
    const Pcm mono = Tone(16000, 160, 500, 9000);
    Pcm out(960 * 2);
    int outBytes = static_cast<int>(out.size() * 2);
    ASSERT_EQ(0, PcmResampler::Process(&f.r, mono.data(), 320, 16000, 1, out.data(), &outBytes, 48000, 2));
    // 160 frames at 16 kHz become 480 at 48 kHz, and two channels of two bytes make 1920.
    ASSERT_EQ(1920, outBytes);
    for (int i = 0; i < 480; ++i) {
        ASSERT_EQ(out[2 * i], out[2 * i + 1]);
    }

    // Equal rates: exact copy, and (L + R) >> 1 for the downmix.
    const Pcm left = {-3, 32767, -32768, 5, -1, 100};
    const Pcm right = {0, 32767, -32768, 6, 0, -101};
    // The shift floors: -3 + 0 gives -2, 5 + 6 gives 5 and 100 - 101 gives -1.
    const Pcm expected = {-2, 32767, -32768, 5, -1, -1};
    const Pcm stereo = Interleave(left, right);
    Fresh g;
    Pcm copy(stereo.size());
    outBytes = static_cast<int>(copy.size() * 2);
    // outBytes serves both as input size and as capacity, 24 bytes each, since equal rates and
    // layouts need the same room.
    ASSERT_EQ(
        0, PcmResampler::Process(&g.r, stereo.data(), outBytes, 16000, 2, copy.data(), &outBytes, 16000, 2));
    EXPECT_EQ(stereo, copy);
    Pcm down(left.size());
    outBytes = static_cast<int>(down.size() * 2);
    // Reuses the state from the stereo copy, so the output layout changes in mid-stream while the
    // rates stay equal.
    ASSERT_EQ(0, PcmResampler::Process(&g.r, stereo.data(), static_cast<int>(stereo.size() * 2), 16000, 2,
                                       down.data(), &outBytes, 16000, 1));
    EXPECT_EQ(expected, down);
    Pcm planar = left;
    planar.insert(planar.end(), right.begin(), right.end());
    outBytes = static_cast<int>(down.size() * 2);
    ASSERT_EQ(0, PcmResampler::ProcessPlanar(&g.r, planar.data(), static_cast<int>(planar.size() * 2), 16000,
                                             2, down.data(), &outBytes, 16000, 1));
    EXPECT_EQ(expected, down);
}

TEST(PcmResampler, KeepsChannelsApartAndPlanarMatchesInterleaved)
{
    const int frames = 48000;
    const Pcm left = Tone(48000, frames, 1000, 16384);
    const Pcm right(frames, 0);
    const Pcm stereo = Interleave(left, right);
    Pcm planar = left;
    planar.insert(planar.end(), right.begin(), right.end());

    // The two paths run side by side on separate states, because a shared one would mix their
    // histories.
    Fresh a, b;
    Pcm outI, outL, outR;
    for (int done = 0; done < frames; done += 480) {
        Pcm block(960 * 2);
        int bytes = static_cast<int>(block.size() * 2);
        ASSERT_EQ(0, PcmResampler::Process(&a.r, stereo.data() + 2 * done, 1920, 48000, 2, block.data(),
                                           &bytes, 16000, 2));
        block.resize(bytes / 2);
        outI.insert(outI.end(), block.begin(), block.end());

        // Planes lie back to back within each block, not within the whole signal. The right one
        // starts at sample 480 on input and at 160 on output.
        Pcm in(960);
        std::copy(left.begin() + done, left.begin() + done + 480, in.begin());
        std::copy(right.begin() + done, right.begin() + done + 480, in.begin() + 480);
        Pcm p(960);
        bytes = static_cast<int>(p.size() * 2);
        ASSERT_EQ(0,
                  PcmResampler::ProcessPlanar(&b.r, in.data(), 1920, 48000, 2, p.data(), &bytes, 16000, 2));
        ASSERT_EQ(640, bytes);
        outL.insert(outL.end(), p.begin(), p.begin() + 160);
        outR.insert(outR.end(), p.begin() + 160, p.begin() + 320);
    }
    EXPECT_EQ(Channel(outI, 0), outL);
    EXPECT_EQ(Channel(outI, 1), outR);
    // The silent channel must stay exactly zero, so even the smallest leak from the left tone
    // fails.
    EXPECT_EQ(Pcm(outR.size(), 0), outR);
    const auto fit = qeptest::FitTone(outL, 16000, 1000, 800);
    EXPECT_GE(fit.snrDb, 45.0);
}

TEST(PcmResampler, BadRateDoesNotPoisonLaterCalls)
{
    Fresh f;
    const Pcm in = Tone(48000, 480, 1000, 8000);
    Pcm out(400, 0);
    int bytes = 800;
    ASSERT_EQ(0, PcmResampler::Process(&f.r, in.data(), 960, 48000, 1, out.data(), &bytes, 16000, 1));
    // The successful call above set bytes to 320, so the capacity has to be restored. The refused
    // call leaves it at 800, which is why the next one needs no reset.
    bytes = 800;
    EXPECT_EQ(-1, PcmResampler::Process(&f.r, in.data(), 960, 1000, 1, out.data(), &bytes, 16000, 1));
    EXPECT_EQ(800, bytes);
    EXPECT_EQ(0, PcmResampler::Process(&f.r, in.data(), 960, 48000, 1, out.data(), &bytes, 16000, 1));
    EXPECT_EQ(320, bytes);
    bytes = 800;
    // Switching to a new valid pair also works: 882 bytes are 441 frames, again 10 ms, and give
    // 160 frames.
    EXPECT_EQ(0, PcmResampler::Process(&f.r, in.data(), 882, 44100, 1, out.data(), &bytes, 16000, 1));
    EXPECT_EQ(320, bytes);
}

// A call refused for its output capacity changes nothing: not the rate pair, not the stream
// position, not the right channel's alignment.
TEST(PcmResampler, RefusedCallLeavesTheStateAsItWas)
{
    struct Case {
        const char* name;
        int inRate, inCh, outRate, outCh;
    };
    const Pcm tone = Tone(48000, 4800, 1000, 8000);
    for (Case c : {Case{"another pair", 44100, 1, 16000, 1}, Case{"the same pair", 48000, 1, 16000, 1},
                   Case{"stereo after mono", 48000, 2, 16000, 2}}) {
        SCOPED_TRACE(c.name);
        // Both states get the same good blocks, but only the first also gets a refused call after
        // each. If that call moved anything, the next block would differ.
        Fresh with, without;
        Pcm a(160), b(160);
        for (int block = 0; block < 10; ++block) {
            const int16_t* in = tone.data() + 480 * block;
            int bytesA = 320, bytesB = 320;
            ASSERT_EQ(0, PcmResampler::Process(&with.r, in, 960, 48000, 1, a.data(), &bytesA, 16000, 1));
            ASSERT_EQ(0, PcmResampler::Process(&without.r, in, 960, 48000, 1, b.data(), &bytesB, 16000, 1));
            ASSERT_EQ(a, b);
            // The raw bytes are compared, so a change to any field is caught, even one that would
            // not be audible yet.
            std::vector<unsigned char> before(sizeof(PcmResampler));
            std::memcpy(before.data(), &with.r, before.size());
            Pcm big(1920, 0), small(8);
            int bytes = 16;  // far too small for 10 ms of anything
            // The shift gives bytes for 10 ms: 441 << 1 = 882 for mono and 480 << 2 = 1920 for
            // stereo. It works for one or two channels only.
            EXPECT_EQ(-1, PcmResampler::Process(&with.r, big.data(), (c.inRate / 100) << c.inCh, c.inRate,
                                                c.inCh, small.data(), &bytes, c.outRate, c.outCh));
            EXPECT_EQ(0, bytes);
            EXPECT_EQ(0, std::memcmp(before.data(), &with.r, before.size())) << "block " << block;
        }
    }
}

TEST(PcmResampler, RateChangeRestartsFromSilence)
{
    // Alternating pairs every 10 ms: each switch re-initialises, so its first output starts
    // from silence (no history of the other pair leaks in).
    Fresh f;
    // Both inputs are a constant 20000 lasting 10 ms at their own rate. Leftover history would put
    // the first output near 20000, while an empty one keeps it under 2000. By the last sample the
    // filter has filled and the level is back above 15000.
    const Pcm a = Pcm(480, 20000), b = Pcm(441, 20000);
    for (int i = 0; i < 6; ++i) {
        const bool first = i % 2 == 0;
        Pcm out(200);
        int bytes = 400;
        ASSERT_EQ(0, PcmResampler::Process(&f.r, first ? a.data() : b.data(), first ? 960 : 882,
                                           first ? 48000 : 44100, 1, out.data(), &bytes, 16000, 1));
        ASSERT_EQ(320, bytes);
        EXPECT_LT(std::abs(out[0]), 2000) << "switch " << i;
        EXPECT_GT(std::abs(out[159]), 15000) << "switch " << i;
    }
}

TEST(PcmResampler, ReportedCountIsExactlyWhatIsWritten)
{
    // Random block lengths over every rate/channel pair, into exact-size heap buffers (so
    // AddressSanitizer sees any write past the reported count), and 64-bit counts.
    const int rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000, 192000};
    std::mt19937 rng(9);
    for (int inRate : rates) {
        for (int outRate : rates) {
            for (int layout = 0; layout < 8; ++layout) {
                // The three bits of layout choose the input channels, the output channels and
                // planar order. Layout 5 is stereo to mono, planar.
                const int inCh = 1 + (layout & 1), outCh = 1 + ((layout >> 1) & 1);
                const bool planar = layout >= 4;
                Fresh f;
                for (int call = 0; call < 3; ++call) {
                    // Ranges from 1 to 3840 frames, so a stereo block is at most 15360 bytes and
                    // stays within the downmix limit.
                    const int frames = 1 + static_cast<int>(rng() % 3840);
                    const int inBytes = frames * 2 * inCh;
                    if (inCh == 2 && outCh == 1 && inBytes > 15361) {
                        continue;
                    }
                    // Asked on the current state right before each call, because the count can
                    // depend on where the previous block ended in the stream.
                    const int64_t outFrames = PcmResampler::OutputFrames(&f.r, frames, inRate, outRate);
                    ASSERT_GE(outFrames, 0);
                    // The count may differ from the plain ratio by 2 frames plus the output of one
                    // input frame. From 8000 to 192000 Hz that is 2 + 24 = 26 frames.
                    const double exact = double(frames) * outRate / inRate;
                    ASSERT_LE(std::fabs(outFrames - exact), 2.0 + double(outRate) / inRate)
                        << inRate << " -> " << outRate;
                    std::unique_ptr<int16_t[]> in(new int16_t[size_t(frames) * inCh]);
                    for (int i = 0; i < frames * inCh; ++i) {
                        in[i] = static_cast<int16_t>(rng());
                    }
                    const size_t outSamples = size_t(outFrames) * outCh;
                    std::unique_ptr<int16_t[]> out(new int16_t[std::max<size_t>(outSamples, 1)]);
                    // The capacity is exactly the predicted size. A prediction that is too low
                    // makes the call fail, and one that is too high breaks the equality below.
                    int bytes = static_cast<int>(outSamples * 2);
                    const int r = planar ? PcmResampler::ProcessPlanar(&f.r, in.get(), inBytes, inRate, inCh,
                                                                       out.get(), &bytes, outRate, outCh)
                                         : PcmResampler::Process(&f.r, in.get(), inBytes, inRate, inCh,
                                                                 out.get(), &bytes, outRate, outCh);
                    ASSERT_EQ(0, r) << inRate << " -> " << outRate << " layout " << layout;
                    ASSERT_EQ(int64_t(outSamples * 2), bytes);
                }
            }
        }
    }
    // A long mono block whose frames x rate product exceeds 32 bits.
    Fresh f;
    // 144000 frames times 48000 is 6912000000, beyond the 4294967296 values of 32 bits, so the
    // count needs 64-bit arithmetic.
    const int frames = 48000 * 3;
    Pcm in(frames, 0);
    const int64_t outFrames = PcmResampler::OutputFrames(&f.r, frames, 48000, 48000);
    ASSERT_EQ(frames, outFrames);
    Pcm out(frames);
    int bytes = frames * 2;
    EXPECT_EQ(0, PcmResampler::Process(&f.r, in.data(), frames * 2, 48000, 1, out.data(), &bytes, 48000, 1));
    EXPECT_EQ(frames * 2, bytes);
}

TEST(PcmResampler, InPlacePlanarRoundTrip)
{
    // The transient suppressor's pattern: 44.1k -> 32k into scratch, later 32k -> 44.1k in place.
    Fresh down, up;
    const Pcm x = Tone(44100, 44100, 1000, 16384);
    Pcm y;
    for (size_t done = 0; done + 441 <= x.size(); done += 441) {
        Pcm scratch(1280);
        int bytes = 2560;
        ASSERT_EQ(0, PcmResampler::ProcessPlanar(&down.r, x.data() + done, 882, 44100, 1, scratch.data(),
                                                 &bytes, 32000, 1));
        ASSERT_EQ(640, bytes);
        // Holds 441 samples but starts with only 320 of input, since the output is the longer of
        // the two and lands in the same memory.
        Pcm buffer(441);
        std::copy(scratch.begin(), scratch.begin() + 320, buffer.begin());
        bytes = 882;
        // Input and output start at the same address and the output grows, so the converter must
        // not overwrite input that it has yet to read.
        ASSERT_EQ(0, PcmResampler::ProcessPlanar(&up.r, buffer.data(), 640, 32000, 1, buffer.data(), &bytes,
                                                 44100, 1));
        ASSERT_EQ(882, bytes);
        y.insert(y.end(), buffer.begin(), buffer.end());
    }
    const auto fit = qeptest::FitTone(y, 44100, 1000, 4410);
    // The level may change by at most 0.3 dB over both conversions together.
    EXPECT_NEAR(20 * std::log10(fit.amplitude / 16384), 0.0, 0.3);
    EXPECT_GE(fit.snrDb, 45.0);
}

TEST(PcmResampler, SixteenLaneFirGivesTheScalarSamplesForEveryChannelLayout)
{
    if (!VAV::wide::Available()) {
        GTEST_SKIP() << "no sixteen-lane path on this processor";
    }
    const int rates[] = {8000, 16000, 32000, 44100, 48000};
    std::vector<std::pair<int, int>> pairs;
    for (int in : rates) {
        for (int out : rates) {
            pairs.emplace_back(in, out);
        }
    }
    // Above 96 kHz (4x decimator or interpolator around the main stage) and off the 100 Hz grid.
    pairs.insert(pairs.end(),
                 {{176400, 16000}, {16000, 192000}, {192000, 44100}, {12345, 48000}, {44056, 8000}});
    const int layouts[][2] = {{1, 1}, {2, 2}, {2, 1}, {1, 2}};
    // Uneven lengths, down to a single frame, move the block edges relative to the filter's lanes
    // and history, where the two paths could most easily disagree.
    const int blocks[] = {7, 480, 1, 331, 958};
    std::mt19937 rng(29);
    std::uniform_int_distribution<int> any(-32768, 32767);
    // Room for 12000 stereo frames. Mono runs read just the first 12000 samples.
    Pcm x(2 * 12000);
    for (auto& v : x) {
        v = static_cast<int16_t>(any(rng));
    }
    auto run = [&](int inRate, int outRate, int inCh, int outCh) {
        Fresh f;
        Pcm all;
        // Sized for the longest block, 958 frames, in stereo with two spare frames. From 16000 to
        // 192000 Hz that is 958 * 12 + 2 = 11498 frames.
        Pcm y(static_cast<size_t>(2 * (958 * static_cast<int64_t>(outRate) / inRate + 2)));
        const int frames = static_cast<int>(x.size()) / 2;
        for (int done = 0, b = 0; done < frames; ++b) {
            const int n = std::min(blocks[b % 5], frames - done);
            int outBytes = static_cast<int>(y.size() * sizeof(int16_t));
            // A non-fatal check, because the fatal kind returns nothing and cannot be used in a
            // lambda that returns a value.
            EXPECT_EQ(0, PcmResampler::Process(&f.r, x.data() + done * inCh, n * inCh * 2, inRate, inCh,
                                               y.data(), &outBytes, outRate, outCh));
            all.insert(all.end(), y.begin(), y.begin() + outBytes / 2);
            done += n;
        }
        return all;
    };
    for (const auto& [in, out] : pairs) {
        for (const auto& l : layouts) {
            // The switch is global, so it goes off for the reference run and back on for the
            // second, which also leaves it on after the test. Each run starts from a fresh state,
            // so only the filter path differs, and the samples must match exactly.
            VAV::wide::SetAllowed(false);
            const Pcm scalar = run(in, out, l[0], l[1]);
            VAV::wide::SetAllowed(true);
            EXPECT_EQ(scalar, run(in, out, l[0], l[1]))
                << in << " -> " << out << ", " << l[0] << " to " << l[1];
        }
    }
}

}  // namespace
