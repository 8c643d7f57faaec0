// Transient (key-click) suppression: the wavelet detector's parts, the core's gate and lag,
// and the adapter at the capture module's rates, on clicks over voice and voice alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ave/dsp/speech/tns.h"
#include "ave/dsp/speech/transient_detector.h"
#include "ave/dsp/speech/transient_suppressor.h"
#include "ave/dsp/speech/wavelet_packet_tree.h"
#include "ave/framework/pcm/pcm_resampler.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/log_capture.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"

using namespace qeptest;

namespace {

// Runs a mono or stereo planar signal (per channel vectors) through an adapter in frames of
// `frame` samples per channel; returns the per-channel output.
std::vector<Pcm> RunTns(Tns& tns, const std::vector<Pcm>& in, int frame)
{
    const int c = static_cast<int>(in.size());
    std::vector<Pcm> out(c, Pcm(in[0].size(), 0));
    std::vector<int16_t> buf(static_cast<size_t>(frame) * c);
    for (size_t at = 0; at + frame <= in[0].size(); at += frame) {
        for (int ch = 0; ch < c; ++ch) std::memcpy(&buf[ch * frame], &in[ch][at], sizeof(int16_t) * frame);
        EXPECT_EQ(tns.Process(buf.data(), frame * c, c, 1.0f), 0);
        for (int ch = 0; ch < c; ++ch) std::memcpy(&out[ch][at], &buf[ch * frame], sizeof(int16_t) * frame);
    }
    return out;
}

double EnergyDb(const std::vector<double>& x)
{
    double e = 1e-9;
    for (double v : x) e += v * v;
    return 10.0 * std::log10(e);
}

// Energy of (signal - reference) inside (or outside) windows of +-10 ms around each click,
// the signal taken `lag` samples late.
struct ClickSplit {
    double inside = 0.0;   // dB
    double outside = 0.0;  // dB
};
ClickSplit Split(const Pcm& signal, const Pcm& reference, size_t lag, const std::vector<size_t>& starts,
                 int rate, size_t begin)
{
    const size_t half = static_cast<size_t>(rate / 100);
    std::vector<bool> near(reference.size(), false);
    for (size_t s : starts) {
        for (size_t i = s > half ? s - half : 0; i < std::min(reference.size(), s + half); ++i)
            near[i] = true;
    }
    std::vector<double> in, out;
    for (size_t i = begin; i + lag < signal.size() && i < reference.size(); ++i) {
        const double d = static_cast<double>(signal[i + lag]) - reference[i];
        (near[i] ? in : out).push_back(d);
    }
    return {EnergyDb(in), EnergyDb(out)};
}

// Level of a signal (taken `lag` samples late) over the samples away from the clicks.
double LevelAwayFromClicks(const Pcm& x, size_t lag, const std::vector<size_t>& starts, int rate,
                           size_t begin, size_t end)
{
    const size_t half = static_cast<size_t>(rate / 50);
    std::vector<bool> near(end, false);
    for (size_t s : starts) {
        for (size_t i = s > half ? s - half : 0; i < std::min(end, s + half); ++i) near[i] = true;
    }
    std::vector<double> v;
    for (size_t i = begin; i < end && i + lag < x.size(); ++i) {
        if (!near[i]) v.push_back(x[i + lag]);
    }
    return EnergyDb(v) - 10.0 * std::log10(static_cast<double>(v.size()));
}

}  // namespace

// ---- Detector parts ----

TEST(WaveletPacketTree, NodeAtRefusesOutsideTheTree)
{
    VAV::WaveletPacketTree tree(160, VAV::kDaubechies8HighPass, VAV::kDaubechies8LowPass, 16, 3);
    ASSERT_TRUE(tree.ok());
    EXPECT_NE(tree.NodeAt(3, 7), nullptr);
    EXPECT_EQ(tree.NodeAt(3, 8), nullptr);
    EXPECT_EQ(tree.NodeAt(4, 0), nullptr);
    EXPECT_EQ(tree.NodeAt(-1, 0), nullptr);
    std::vector<float> x(160, 1.0f);
    EXPECT_EQ(tree.Update(nullptr, 160), -1);
    EXPECT_EQ(tree.Update(x.data(), 159), -1);
    EXPECT_EQ(tree.Update(x.data(), 160), 0);
}

TEST(WaveletPacketTree, LeafEnergyEqualsInputEnergy)
{
    // db8 is orthonormal: the leaves of white noise carry the input's energy.
    VAV::WaveletPacketTree tree(160, VAV::kDaubechies8HighPass, VAV::kDaubechies8LowPass, 16, 3);
    const Pcm noise = WhiteNoise(16000, 10.0, -20.0);
    double in = 0.0, leaves = 0.0;
    std::vector<float> block(160);
    for (size_t at = 0; at + 160 <= noise.size(); at += 160) {
        for (int i = 0; i < 160; ++i) block[i] = noise[at + i];
        ASSERT_EQ(tree.Update(block.data(), 160), 0);
        for (float v : block) in += static_cast<double>(v) * v;
        for (int k = 0; k < 8; ++k) {
            const VAV::WaveletPacketNode* leaf = tree.NodeAt(3, k);
            for (size_t j = 0; j < leaf->length(); ++j)
                leaves += static_cast<double>(leaf->data()[j]) * leaf->data()[j];
        }
    }
    EXPECT_NEAR(leaves / in, 1.0, 0.01);
}

TEST(FirFilter, MatchesScalarConvolutionAlignedAndNot)
{
    std::vector<float> taps(VAV::kDaubechies8LowPass, VAV::kDaubechies8LowPass + 16);
    const Pcm noise = WhiteNoise(16000, 0.1, -10.0);
    for (size_t offset : {size_t{0}, size_t{1}, size_t{3}}) {
        SCOPED_TRACE(offset);
        std::unique_ptr<VAV::FIRFilter> f(VAV::FIRFilter::Create(taps.data(), 16, 200));
        ASSERT_NE(f, nullptr);
        std::vector<float> storage(offset + 1000);
        float* x = storage.data() + offset;
        for (int i = 0; i < 1000; ++i) x[i] = noise[i];
        std::vector<float> out(1000);
        for (int at = 0; at < 1000; at += 200) f->Filter(x + at, 200, out.data() + at);
        for (int i = 0; i < 1000; ++i) {
            double ref = 0.0;
            for (int k = 0; k < 16 && k <= i; ++k) ref += static_cast<double>(taps[k]) * x[i - k];
            ASSERT_NEAR(out[i], ref, 1e-6 * 32768.0) << i;
        }
    }
    EXPECT_EQ(VAV::FIRFilter::Create(nullptr, 16, 10), nullptr);
    EXPECT_EQ(VAV::FIRFilter::Create(taps.data(), 0, 10), nullptr);
}

TEST(AllocateAligned, HonoursAlignmentAndRefusesBadArguments)
{
    for (size_t a : {size_t{16}, size_t{32}, size_t{64}}) {
        void* p = VAV::AllocateAligned(100, a);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % a, 0u);
        std::memset(p, 0xab, 100);
        VAV::FreeAligned(p);
    }
    EXPECT_EQ(VAV::AllocateAligned(0, 16), nullptr);
    EXPECT_EQ(VAV::AllocateAligned(100, 24), nullptr);
    VAV::FreeAligned(nullptr);
}

TEST(TransientDetector, StartupQuietToneAndClick)
{
    VAV::TransientDetector d(16000);
    ASSERT_TRUE(d.ok());
    std::vector<float> loud(160, 20000.0f);
    EXPECT_EQ(d.Detect(loud.data(), 160, 0.5f), 0.0f);
    EXPECT_EQ(d.Detect(loud.data(), 160, 0.5f), 0.0f);
    EXPECT_EQ(d.Detect(nullptr, 160, 0.0f), -1.0f);
    EXPECT_EQ(d.Detect(loud.data(), 100, 0.0f), -1.0f);  // shorter than a chunk

    // Quiet noise, then one click in block t0: seen two blocks late and held one more.
    VAV::TransientDetector e(16000);
    const Pcm noise = WhiteNoise(16000, 1.0, -50.0);
    std::vector<size_t> starts;
    const Pcm click = KeyClicks(16000, 1.0, 10.0, -6.0, starts, 0.3005);
    const Pcm x = Mix(noise, click);
    const int t0 = static_cast<int>(starts[0] / 160);
    std::vector<float> block(160);
    for (int b = 0; b < 60; ++b) {
        for (int i = 0; i < 160; ++i) block[i] = x[b * 160 + i];
        const float r = e.Detect(block.data(), 160, 0.0f);
        if (b < t0 + 2 || b >= t0 + 5) {
            EXPECT_LE(r, 0.05f) << b;
        } else if (b <= t0 + 3) {
            EXPECT_GE(r, 0.9f) << b;
        }
    }

    // A steady tone gives nothing.
    VAV::TransientDetector f(16000);
    const Pcm tone = Sine(16000, 1.0, 1000.0, -10.0);
    for (int b = 0; b < 100; ++b) {
        for (int i = 0; i < 160; ++i) block[i] = tone[b * 160 + i];
        EXPECT_EQ(f.Detect(block.data(), 160, 0.0f), 0.0f) << b;
    }
}

// ---- Core ----

TEST(TransientSuppressor, RefusesRatesChannelsAndWrongBlocks)
{
    VAV::TransientSuppressor s;
    for (int rate : {48000, 44100, 11025}) EXPECT_EQ(s.Initialize(rate, rate, 1), -1) << rate;
    EXPECT_EQ(s.Initialize(16000, 16000, 3), -1);
    ASSERT_EQ(s.Initialize(16000, 16000, 1), 0);
    std::vector<float> d(160, 123.0f);
    EXPECT_EQ(s.Suppress(d.data(), 80, 1, nullptr, 0, nullptr, 0, true), -1);
    EXPECT_EQ(s.Suppress(d.data(), 160, 2, nullptr, 0, nullptr, 0, true), -1);
    EXPECT_EQ(s.Suppress(d.data(), 160, 1, d.data(), 100, nullptr, 0, true), -1);
    EXPECT_EQ(s.Suppress(nullptr, 160, 1, nullptr, 0, nullptr, 0, true), -1);
    for (float v : d) EXPECT_EQ(v, 123.0f);
    EXPECT_EQ(s.Delay(), 256u + 160u);
}

TEST(TransientSuppressor, GateAndLag)
{
    // Without suppression the output is the input delayed by N + dataLength, bit for bit;
    // two presses in a row switch suppression on; 400 blocks later it is bit-exact again.
    const int rate = 16000, b = 160;
    const size_t lag = 256 + 160;
    std::vector<size_t> starts;
    const Pcm x = Mix(SpeechLike(rate, 8.0), KeyClicks(rate, 8.0, 0.15, -6.0, starts));
    struct Case {
        const char* name;
        std::vector<int> presses;
        bool bitExact;
    };
    const Case cases[] = {{"never", {}, true}, {"once", {5}, true}, {"twice", {5, 6}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VAV::TransientSuppressor s;
        ASSERT_EQ(s.Initialize(rate, rate, 1), 0);
        Pcm out(x.size());
        std::vector<float> block(b);
        for (size_t k = 0; k * b + b <= x.size(); ++k) {
            for (int i = 0; i < b; ++i) block[i] = x[k * b + i];
            bool press = false;
            for (int p : c.presses) press = press || p == static_cast<int>(k);
            ASSERT_EQ(s.Suppress(block.data(), b, 1, nullptr, 0, nullptr, 0, press), 0);
            for (int i = 0; i < b; ++i) out[k * b + i] = static_cast<int16_t>(block[i]);
        }
        size_t differ = 0;
        for (size_t i = 0; i + lag < x.size(); ++i) differ += out[i + lag] != x[i];
        if (c.bitExact) {
            EXPECT_EQ(differ, 0u);
        } else {
            EXPECT_GT(differ, 0u);
        }
        if (!c.presses.empty()) {
            EXPECT_FALSE(s.DetectionEnabled());  // 800 blocks > 400 after the press
        }
    }
}

TEST(TransientSuppressor, SteadyToneWithSuppressionOnIsTheDelayedInput)
{
    VAV::TransientSuppressor s;
    ASSERT_EQ(s.Initialize(16000, 16000, 1), 0);
    const Pcm x = Sine(16000, 2.0, 1000.0, -10.0);
    const size_t lag = s.Delay();
    std::vector<float> block(160);
    Pcm out(x.size());
    for (size_t k = 0; k * 160 + 160 <= x.size(); ++k) {
        for (int i = 0; i < 160; ++i) block[i] = x[k * 160 + i];
        ASSERT_EQ(s.Suppress(block.data(), 160, 1, nullptr, 0, nullptr, 0, true), 0);
        for (int i = 0; i < 160; ++i) out[k * 160 + i] = static_cast<int16_t>(std::lround(block[i]));
    }
    EXPECT_TRUE(s.SuppressionEnabled());
    int worst = 0;
    for (size_t i = 2000; i + lag < x.size(); ++i) worst = std::max(worst, std::abs(out[i + lag] - x[i]));
    EXPECT_LE(worst, 1);
}

// ---- Adapter ----

TEST(Tns, RatesAndChannelsOfTheCaptureModuleWithInitLineAndLag)
{
    // 10 ms frames of a different steady tone on each channel come back delayed by the core's
    // N + dataLength (26 ms), planes unmixed.
    for (int rate : {8000, 16000, 32000, 44100}) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << rate << " Hz x" << channels);
            LogCapture log;
            Tns tns;
            ASSERT_EQ(tns.Init(rate, channels), 0);
            char line[80];
            std::snprintf(line, sizeof(line), "[INFO] TNS Init Ok!! sr:%d, channeles:%d\n", rate, channels);
            EXPECT_EQ(log.Count(line), 1u);
            // The analysis transform is set up like every other FFT caller's.
            EXPECT_EQ(log.Count("[Info] NEON OPT OPEN, But Arch not suport! FFT Init with C,fft_size="), 1u);
            EXPECT_EQ(log.Count("NEON OPT Close!"), 0u);
            const int lag = tns.Delay();
            EXPECT_NEAR(lag * 1000.0 / rate, 26.0, 0.05);
            std::vector<Pcm> in = {Sine(rate, 1.0, 440.0, -20.0), Sine(rate, 1.0, 660.0, -26.0)};
            if (rate == 44100) {
                // Two resamplers: compare voices (a tone's correlation is ambiguous); they add
                // a few samples of their own.
                SpeechLikeOptions other;
                other.seed = 11;
                in = {SpeechLike(rate, 2.0), SpeechLike(rate, 2.0, other)};
            }
            in.resize(channels);
            const std::vector<Pcm> out = RunTns(tns, in, rate / 100);
            for (int ch = 0; ch < channels; ++ch) {
                if (rate != 44100) {
                    int worst = 0;
                    for (size_t i = 0; i + lag < in[ch].size(); ++i) {
                        worst = std::max(worst, std::abs(out[ch][i + lag] - in[ch][i]));
                    }
                    EXPECT_LE(worst, 2) << ch;
                } else {
                    const long found = CrossCorrelationLag(in[ch], out[ch], 2 * lag);
                    EXPECT_LE(std::abs(found - lag), 12) << ch;
                    EXPECT_GT(SnrDb(in[ch], out[ch], found), 30.0) << ch;
                }
            }
        }
    }
}

TEST(Tns, RefusalsReinitAndShortFrames)
{
    LogCapture log;
    Tns tns;
    EXPECT_EQ(tns.Init(48000, 1), -1);
    EXPECT_EQ(tns.Init(16000, 3), -1);
    Pcm frame = Sine(48000, 0.01, 440.0, -20.0);
    const Pcm copy = frame;
    EXPECT_EQ(tns.Process(frame.data(), 480, 1, 1.0f), 0);
    EXPECT_EQ(frame, copy);
    EXPECT_EQ(log.Count("TNS Init Ok"), 0u);

    // Oversize frames and a wrong channel count are refused unchanged, with one line.
    ASSERT_EQ(tns.Init(32000, 2), 0);
    Pcm big(2 * 1000, 5);
    const Pcm bigCopy = big;
    EXPECT_EQ(tns.Process(big.data(), 2000, 2, 1.0f), -1);
    EXPECT_EQ(tns.Process(big.data(), 1000, 1, 1.0f), -1);
    EXPECT_EQ(big, bigCopy);
    EXPECT_EQ(log.Count("TNS Process refused"), 1u);
    ASSERT_EQ(tns.Init(44100, 2), 0);
    Pcm big44(2 * 900, 5);
    EXPECT_EQ(tns.Process(big44.data(), 1800, 2, 1.0f), -1);  // more than the 2560-byte scratch

    // Same parameters keep the state; 5 ms and 7 ms frames run continuously after the lead.
    for (int ms : {5, 7}) {
        SCOPED_TRACE(ms);
        Tns t;
        ASSERT_EQ(t.Init(16000, 1), 0);
        ASSERT_EQ(t.Init(16000, 1), 0);
        const std::vector<Pcm> in = {Sine(16000, 2.0, 440.0, -20.0)};
        const int frame = 16 * ms;
        const std::vector<Pcm> out = RunTns(t, in, frame);
        const int lead = ms == 5 ? 80 : 160 - 16;  // blockLength - gcd
        const size_t lag = 416 + lead;
        int worst = 0;
        for (size_t i = 0; i + lag < (in[0].size() / frame) * frame; ++i) {
            worst = std::max(worst, std::abs(out[0][i + lag] - in[0][i]));
        }
        EXPECT_LE(worst, 2);
    }
}

// At 44.1 kHz the stream runs at 32 kHz between two resamplers, whose counts move by a sample
// from call to call when frames are not 10 ms. Frames of every accepted size come back whole:
// after the lag no output frame is silent, and the voice returns at one fixed lag, mono and
// stereo.
TEST(Tns, FramesOfAnySizeAt44100HzComeBackWhole)
{
    const int rate = 44100;
    SpeechLikeOptions other;
    other.seed = 11;
    const Pcm noise = WhiteNoise(rate, 3.0, -60.0, 5);
    const std::vector<Pcm> voices = {Mix(SpeechLike(rate, 3.0), noise),
                                     Mix(SpeechLike(rate, 3.0, other), noise)};
    for (int frame : {100, 220, 300, 441, 500}) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << frame << " samples x" << channels);
            Tns tns;
            ASSERT_EQ(tns.Init(rate, channels), 0);
            const std::vector<Pcm> in(voices.begin(), voices.begin() + channels);
            const std::vector<Pcm> out = RunTns(tns, in, frame);
            const size_t frames = in[0].size() / frame;
            const size_t lead = static_cast<size_t>(4 * rate / 100) / frame + 1;  // beyond the longest lag
            for (int ch = 0; ch < channels; ++ch) {
                size_t silent = 0;
                for (size_t f = lead; f < frames; ++f) {
                    const auto first = out[ch].begin() + static_cast<long>(f * frame);
                    silent += std::all_of(first, first + frame, [](int16_t v) { return v == 0; }) ? 1 : 0;
                }
                // The lag is the core's, plus a queueing lead of at most one block.
                long lag = 0;
                double best = -1e9;
                const Pcm excerpt(in[ch].begin() + rate, in[ch].begin() + rate * 3 / 2);
                for (long k = tns.Delay(); k <= tns.Delay() + rate / 100 + 12; ++k) {
                    const double fit =
                        SnrDb(excerpt, Pcm(out[ch].begin() + rate + k, out[ch].begin() + rate * 3 / 2 + k));
                    if (fit > best) {
                        best = fit;
                        lag = k;
                    }
                }
                // One lag holds throughout: nothing dropped or repeated.
                const long end = static_cast<long>(frames * frame);
                const double snr = SnrDb(Pcm(in[ch].begin() + rate / 10, in[ch].begin() + end - lag),
                                         Pcm(out[ch].begin() + rate / 10 + lag, out[ch].begin() + end));
                std::printf(
                    "  %3d-sample frames x%d ch%d: %zu silent frames of %zu, lag %.1f ms, SNR %.1f dB\n",
                    frame, channels, ch, silent, frames - lead, lag * 1000.0 / rate, snr);
                EXPECT_EQ(0u, silent);
                EXPECT_GT(snr, 25.0);
            }
        }
    }
}

TEST(Tns, ClicksOverVoiceAreLoweredAndTheVoiceKept)
{
    // Clicks every 150 ms over a voice: their energy drops by at least 10 dB, while the voice
    // between them changes by less than 1 dB. Table over rates and channel counts.
    for (int rate : {8000, 16000, 32000}) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << rate << " Hz x" << channels);
            const double seconds = 8.0;
            std::vector<size_t> starts;
            const Pcm clicks = KeyClicks(rate, seconds, 0.15, -6.0, starts);
            SpeechLikeOptions voiceOptions;
            voiceOptions.dbfs = -30.0;
            const Pcm voice = Mix(SpeechLike(rate, seconds, voiceOptions), WhiteNoise(rate, seconds, -60.0));
            std::vector<Pcm> in(channels, Mix(voice, clicks));
            Tns tns;
            ASSERT_EQ(tns.Init(rate, channels), 0);
            const size_t lag = static_cast<size_t>(tns.Delay());
            const std::vector<Pcm> out = RunTns(tns, in, rate / 100);
            const size_t begin = static_cast<size_t>(rate);  // after the first second
            for (int ch = 0; ch < channels; ++ch) {
                const ClickSplit before = Split(in[ch], voice, 0, starts, rate, begin);
                const ClickSplit after = Split(out[ch], voice, lag, starts, rate, begin);
                const double reduction = before.inside - after.inside;
                const double voiceChange =
                    LevelAwayFromClicks(out[ch], lag, starts, rate, begin, voice.size() - lag) -
                    LevelAwayFromClicks(voice, 0, starts, rate, begin, voice.size() - lag);
                std::printf("  %5d Hz x%d ch%d: clicks lowered by %.1f dB, voice between clicks %+.2f dB\n",
                            rate, channels, ch, reduction, voiceChange);
                EXPECT_GE(reduction, 10.0);
                EXPECT_LT(std::fabs(voiceChange), 1.0);
            }
        }
    }
}

// The same on recorded speech (the 16 kHz voice fixture, converted to each rate, at the synthetic
// voice's level): clicks every 150 ms come down by 7-8 dB, and the speech between them loses
// 1.2-2.6 dB, where the synthetic voice above loses under 0.5 dB. Without clicks the speech passes
// unchanged: what it loses goes with the suppression of the clicks.
TEST(Tns, ClicksOverRecordedSpeech)
{
    Wav wav;
    ASSERT_TRUE(ReadWav(SourceDir() + "/tests/data/voice_16k.wav", wav));
    ASSERT_EQ(16000, wav.rate);
    ASSERT_EQ(1, wav.channels);
    for (int rate : {8000, 16000, 32000, 44100}) {
        SCOPED_TRACE(rate);
        Pcm voice = wav.samples;
        if (rate != 16000) {
            PcmResampler resampler;
            PcmResampler::Reset(&resampler);
            voice.assign(wav.samples.size() * rate / 16000 + 16, 0);
            int bytes = static_cast<int>(voice.size() * 2);
            ASSERT_EQ(0, PcmResampler::Process(&resampler, wav.samples.data(),
                                               static_cast<int>(wav.samples.size() * 2), 16000, 1,
                                               voice.data(), &bytes, rate, 1));
            voice.resize(static_cast<size_t>(bytes / 2));
        }
        voice = Scale(voice, -30.0 - RmsDbfs(voice));  // as loud as the synthetic voice above
        const double seconds = static_cast<double>(voice.size()) / rate;
        std::vector<size_t> starts;
        const Pcm clicks = KeyClicks(rate, seconds, 0.15, -6.0, starts);
        Pcm in = Mix(voice, Pcm(clicks.begin(), clicks.begin() + static_cast<long>(voice.size())));
        Tns tns;
        ASSERT_EQ(tns.Init(rate, 1), 0);
        const std::vector<Pcm> out = RunTns(tns, {in}, rate / 100);
        // At 44100 Hz the two resamplers add a few samples to the core's lag.
        size_t lag = static_cast<size_t>(tns.Delay());
        double best = -1e9;
        for (size_t k = lag; k <= static_cast<size_t>(tns.Delay()) + 16; ++k) {
            const double fit = SnrDb(in, out[0], k);
            if (fit > best) {
                best = fit;
                lag = k;
            }
        }
        const size_t begin = static_cast<size_t>(rate);
        const ClickSplit before = Split(in, voice, 0, starts, rate, begin);
        const ClickSplit after = Split(out[0], voice, lag, starts, rate, begin);
        const double reduction = before.inside - after.inside;
        const double voiceChange = LevelAwayFromClicks(out[0], lag, starts, rate, begin, voice.size() - lag) -
                                   LevelAwayFromClicks(voice, 0, starts, rate, begin, voice.size() - lag);
        std::printf("  recorded speech, %5d Hz: clicks lowered by %.1f dB, speech between clicks %+.2f dB\n",
                    rate, reduction, voiceChange);
        EXPECT_GE(reduction, 6.0);
        EXPECT_LT(std::fabs(voiceChange), 3.0);
        Tns alone;
        ASSERT_EQ(alone.Init(rate, 1), 0);
        const std::vector<Pcm> plain = RunTns(alone, {voice}, rate / 100);
        EXPECT_LT(std::fabs(RmsDbfs(plain[0], lag, voice.size()) - RmsDbfs(voice, 0, voice.size() - lag)),
                  0.2);
    }
}

TEST(Tns, VoiceWithoutClicksPassesNearlyUnchanged)
{
    const int rate = 16000;
    const Pcm voice = SpeechLike(rate, 10.0);
    Tns tns;
    ASSERT_EQ(tns.Init(rate, 1), 0);
    const size_t lag = static_cast<size_t>(tns.Delay());
    const std::vector<Pcm> out = RunTns(tns, {voice}, 160);
    const double total = RmsDbfs(out[0], lag, voice.size()) - RmsDbfs(voice, 0, voice.size() - lag);
    double worst = 0.0;
    const size_t step = rate / 10;
    for (size_t at = 0; at + step + lag <= voice.size(); at += step) {
        const double inDb = RmsDbfs(voice, at, at + step);
        if (inDb < -60.0) continue;
        worst = std::min(worst, RmsDbfs(out[0], at + lag, at + lag + step) - inDb);
    }
    std::printf("  voice alone: total %+.2f dB, worst 100 ms stretch %+.2f dB, SNR %.1f dB\n", total, worst,
                SnrDb(voice, out[0], lag));
    EXPECT_LT(std::fabs(total), 1.0);
    EXPECT_GT(worst, -3.0);
}

TEST(Tns, ProcessAllocatesNothing)
{
    for (int rate : {16000, 44100}) {
        SCOPED_TRACE(rate);
        Tns tns;
        ASSERT_EQ(tns.Init(rate, 2), 0);
        std::vector<size_t> starts;
        const Pcm x = Mix(SpeechLike(rate, 2.0), KeyClicks(rate, 2.0, 0.15, -6.0, starts));
        const int n = rate / 100;
        std::vector<int16_t> frame(2 * static_cast<size_t>(n));
        size_t count = 0;
        {
            AllocationCounter counter;
            for (size_t at = 0; at + n <= x.size(); at += n) {
                std::memcpy(frame.data(), &x[at], sizeof(int16_t) * n);
                std::memcpy(frame.data() + n, &x[at], sizeof(int16_t) * n);
                tns.Process(frame.data(), 2 * n, 2, 1.0f);
            }
            count = counter.Count();
        }
        EXPECT_EQ(count, 0u);
    }
}
