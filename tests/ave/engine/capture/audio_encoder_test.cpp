/*
 * Runs the AAC and MP3 encoders through their common CAudioEncoder interface and checks the
 * formats, packets, times and voice marks they deliver. A Capture is bound to both delegates
 * before Init, because Init already announces the format; FeedEncoder then pushes 10 ms frames,
 * and Flush brings out what the codec still holds. Depending on the test, the packets are compared
 * with expected values, with the output of the AAC library driven directly, or with the tone that
 * went in after decoding. The audio profile sits in a ConfigStore shared by all tests, so a test
 * that depends on it sets it before Init.
 */
#include "ave/engine/capture/audio_encoder_factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "ave/engine/capture/aac_bandwidth.h"
#include "ave/engine/capture/aac_encoder.h"
#include "ave/engine/capture/mp3_encoder.h"
#include "ave/framework/audio_format_record.h"
#include "ave/framework/config_store.h"
#include "ave/framework/data_buffer.h"
#include "tests/support/log_capture.h"
#include "tests/support/media.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"

namespace {

using qeptest::Pcm;

// Collects what an encoder delivers. The delegates are bound to this object's address, so it has
// to stay in place for as long as the encoder may call back.
struct Capture {
    struct Packet {
        std::vector<uint8_t> bytes;
        int64_t pts;
        int voiceMark;
        // Number of the Encode call, counted from 1, during which the packet came out. Packets
        // from Flush carry the number of the last call.
        int call;
    };
    std::vector<VAV::AudioFormatRecord> formats;
    std::vector<Packet> packets;
    int call = 0;

    int OnPacket(VAV::IDataBuffer* p, intptr_t)
    {
        // The payload is copied, so the record does not depend on the encoder's buffer once the
        // callback returns.
        packets.push_back(
            {std::vector<uint8_t>(p->plane[0], p->plane[0] + p->planeLength[0]), p->pts, p->voiceMark, call});
        return 0;
    }
    int OnFormat(VAV::AudioFormatRecord* f)
    {
        // One entry is added per announcement, which lets a test count how often the encoder was
        // opened.
        formats.push_back(*f);
        return 0;
    }
    // Has to run before Init, or the format announced there is missed.
    void Bind(VAV::CAudioEncoder& e)
    {
        e.dataDelegate = VAV::DataDelegate::Bind(this, &Capture::OnPacket);
        e.formatDelegate = VAV::FormatDelegate::Bind(this, &Capture::OnFormat);
    }
    std::vector<std::vector<uint8_t>> Payloads() const
    {
        std::vector<std::vector<uint8_t>> v;
        for (const auto& p : packets) v.push_back(p.bytes);
        return v;
    }
};

// Feeds interleaved PCM in 10 ms frames stamped like the capture clock (100000 per 10 ms).
void FeedEncoder(VAV::CAudioEncoder& e, Capture& cap, const Pcm& pcm, int rate, int channels,
                 int voiceMark = 1)
{
    // Counts interleaved samples: 44100 Hz stereo gives 882 per frame, or 1764 bytes.
    const size_t step = static_cast<size_t>(rate / 100 * channels);
    for (size_t i = 0, n = 0; i < pcm.size(); i += step, ++n) {
        VAV::CDataBufferImpl f;
        // The last frame may be shorter than 10 ms; it is sent as it is, so no input is lost.
        size_t len = std::min(step, pcm.size() - i);
        f.plane[0] = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(pcm.data() + i));
        f.planeLength[0] = static_cast<int32_t>(len * 2);
        // The plane points into the caller's vector, which keeps ownership of the samples.
        f.externalMemory = 1;
        f.pts = static_cast<int64_t>(n) * 100000;
        f.voiceMark = voiceMark;
        // Raised before Encode, since packets are delivered from inside that call and take their
        // number from here.
        ++cap.call;
        e.Encode(&f);
        f.FreeMemory();
    }
}

class EncoderTest : public ::testing::Test {
protected:
    // The profile outlives a test in the shared store, so it is put back both before and after
    // each one.
    void SetUp() override { VAV::ConfigStore::Instance().SetConfig("audio_profile=high"); }
    void TearDown() override { VAV::ConfigStore::Instance().SetConfig("audio_profile=high"); }
};

TEST_F(EncoderTest, AacLcPacketsComeOnTheExpectedCallsWithFrameSpacedTimes)
{
    std::unique_ptr<VAV::CAudioEncoder> enc(VAV::CreateAudioEncoder(1));
    ASSERT_NE(enc, nullptr);
    Capture cap;
    cap.Bind(*enc);
    enc->Init(44100, 1, 48000);
    ASSERT_EQ(cap.formats.size(), 1u);
    const auto& f = cap.formats[0];
    EXPECT_EQ(f.codecId, 4099);
    EXPECT_EQ(f.sampleRate, 44100);
    EXPECT_EQ(f.channels, 1);
    EXPECT_EQ(f.samplesPerFrame, 1024);
    ASSERT_EQ(f.configLength, 2);
    EXPECT_EQ(f.config[0], 0x12);
    EXPECT_EQ(f.config[1], 0x08);
    // 1024 samples in 100 ns units: 1024 * 10000000 / 44100 = 232199.5, cut to a whole number.
    EXPECT_EQ(enc->GetFrameDuration(), 232199);

    // 0.2 s makes 20 calls of 441 samples. A codec frame completes when the running total passes a
    // multiple of 1024: call 3 reaches 1323, call 5 reaches 2205, call 7 reaches 3087, and call 10
    // is the first past 4096.
    FeedEncoder(*enc, cap, qeptest::Sine(44100, 0.2, 1000, -20), 44100, 1);
    std::vector<int> calls;
    for (const auto& p : cap.packets) calls.push_back(p.call);
    // Codec frames complete on calls 3, 5, 7, 10, ...; the first one's access unit codes only
    // the encoder's look-ahead and is dropped (lossless), so packets start on call 5, with the
    // second frame's time.
    EXPECT_EQ(calls, (std::vector<int>{5, 7, 10, 12, 14, 17, 19}));
    // 1024 samples at 44100 Hz; the start of each call's buffered PCM is rounded to 100 ns.
    for (size_t i = 1; i < cap.packets.size(); ++i)
        EXPECT_NEAR(cap.packets[i].pts - cap.packets[i - 1].pts, 232199, 1);
    EXPECT_NEAR(cap.packets[0].pts, 232199, 1);
}

// The dropped access unit codes only look-ahead: decoding what the encoder hands on gives the
// library's complete output, sample for sample, less its first 1024 (silent) samples.
TEST_F(EncoderTest, AacLcLeadingDropIsLossless)
{
    struct Case {
        int rate, channels;
    };
    for (Case c : {Case{44100, 1}, Case{48000, 2}, Case{16000, 1}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch");
        const Pcm mono = qeptest::Sine(c.rate, 0.5, 1000, -12);
        const Pcm pcm = c.channels == 1 ? mono : qeptest::Interleave(mono, mono);
        std::unique_ptr<VAV::CAudioEncoder> enc(VAV::CreateAudioEncoder(1));
        Capture cap;
        cap.Bind(*enc);
        enc->Init(c.rate, c.channels, 48000);
        FeedEncoder(*enc, cap, pcm, c.rate, c.channels);
        // Without the flush the tail would be missing here, while the direct run below drains the
        // library to its end.
        enc->Flush();

        // The same settings driven through the library directly, keeping every access unit.
        VAV::CAACEncoder whole(2);
        // The wrapper only applies the settings; the loop encodes through its handle and so gets
        // around the dropping of the first access unit.
        whole.Init(c.rate, c.channels, 48000);
        std::vector<std::vector<uint8_t>> all;
        std::vector<uint8_t> out(8192);
        for (size_t at = 0;;) {
            // Offers up to 1024 samples per channel and falls to 0 once the input is used up,
            // which switches the loop to flushing.
            const int n = static_cast<int>(std::min<size_t>(1024 * c.channels, pcm.size() - at));
            void* inPtr = const_cast<int16_t*>(pcm.data() + at);
            void* outPtr = out.data();
            INT inId = IN_AUDIO_DATA, inSize = n * 2, inElSize = 2;
            INT outId = OUT_BITSTREAM_DATA, outSize = static_cast<INT>(out.size()), outElSize = 1;
            AACENC_BufDesc inDesc = {1, &inPtr, &inId, &inSize, &inElSize};
            AACENC_BufDesc outDesc = {1, &outPtr, &outId, &outSize, &outElSize};
            // An input count of -1 asks the library to drain its delay line. When nothing is left
            // it returns a code other than AACENC_OK, and that ends the loop.
            AACENC_InArgs inArgs = {n > 0 ? n : -1, 0};
            AACENC_OutArgs outArgs = {};
            if (aacEncEncode(whole.Handle(), n > 0 ? &inDesc : nullptr, &outDesc, &inArgs, &outArgs) !=
                AACENC_OK)
                break;
            // Calls that merely fill the library's buffer return no bytes and add no access unit.
            if (outArgs.numOutBytes > 0) all.emplace_back(out.begin(), out.begin() + outArgs.numOutBytes);
            // Advances by what the library consumed, which may be less than it was offered.
            at += static_cast<size_t>(outArgs.numInSamples);
        }
        ASSERT_EQ(all.size(), cap.packets.size() + 1);

        std::vector<uint8_t> asc(cap.formats[0].config, cap.formats[0].config + cap.formats[0].configLength);
        qeptest::DecodedAudio kept = qeptest::DecodePackets("aac", asc, cap.Payloads());
        qeptest::DecodedAudio full = qeptest::DecodePackets("aac", asc, all);
        ASSERT_TRUE(kept.ok);
        ASSERT_TRUE(full.ok);
        // Decoded samples are interleaved, so a stereo lead is 2048 values.
        const size_t lead = 1024 * static_cast<size_t>(c.channels);
        ASSERT_EQ(full.samples.size(), kept.samples.size() + lead);
        EXPECT_TRUE(
            std::all_of(full.samples.begin(), full.samples.begin() + lead, [](int16_t v) { return v == 0; }));
        EXPECT_TRUE(std::equal(kept.samples.begin(), kept.samples.end(), full.samples.begin() + lead));
        // All of the tone is there: it starts 1024 samples in and ends before the last packet does.
        EXPECT_GE(kept.samples.size(), pcm.size() + lead);
    }
}

TEST_F(EncoderTest, InitCornerCases)
{
    qeptest::LogCapture log;
    {
        VAV::CAACEncoder e(2);
        e.Init(8000, 1, 48000);
        // A request for 8000 Hz still opens the encoder, at 44100 Hz.
        EXPECT_EQ(e.GetSampleRate(), 44100);
        EXPECT_TRUE(e.IsOpen());
    }
    {
        VAV::CAACEncoder e(2);
        Capture cap;
        cap.Bind(e);
        e.Init(44100, 3, 96000);
        EXPECT_TRUE(e.IsOpen());
        // The 0.6 s mono tone is 26460 samples, read here as 0.2 s of three interleaved channels.
        // The sound is no longer a clean tone, but only the number of packets matters.
        FeedEncoder(e, cap, qeptest::Sine(44100, 0.2 * 3, 440, -20), 44100, 3);
        EXPECT_GT(cap.packets.size(), 4u);  // three channels fit the PCM buffer
    }
    {
        VAV::CAACEncoder e(2);
        Capture cap;
        cap.Bind(e);
        e.Init(44100, 7, 48000);
        EXPECT_TRUE(log.Contains("Unsupported WAV channels 7"));
        EXPECT_FALSE(e.IsOpen());
        // Encoding on an encoder that did not open must do nothing, without a packet or a format.
        FeedEncoder(e, cap, qeptest::Sine(44100, 0.1, 440, -20), 44100, 1);
        EXPECT_TRUE(cap.packets.empty());
        EXPECT_TRUE(cap.formats.empty());
        EXPECT_EQ(e.BandwidthForBitrate(48000), 0);
    }
    struct Case {
        int asked, got;
    };
    for (Case c : {Case{5000, 10000}, Case{300000, 192000}, Case{64000, 64000}}) {
        // The log is shared by the cases; without clearing it, the warning from an earlier clamp
        // would also be found for 64000.
        log.Clear();
        VAV::CAACEncoder e(2);
        e.Init(44100, 1, c.asked);
        EXPECT_EQ(e.GetBitrate(), c.got);
        // The warning has to appear exactly when the bitrate was changed: 5000 rises to 10000,
        // 300000 falls to 192000, and 64000 passes silently.
        EXPECT_EQ(log.Contains("[Warning] enc -- CAACEncoder support bitrate[10k---192k]"), c.asked != c.got);
    }
    // The lower limit for MP3 is 32000 rather than 10000. Both requests lie outside the range, so
    // both must warn.
    for (Case c : {Case{8000, 32000}, Case{400000, 192000}}) {
        log.Clear();
        VAV::CMp3Encoder e;
        e.Init(16000, 1, c.asked);
        EXPECT_EQ(e.GetBitrate(), c.got);
        EXPECT_TRUE(log.Contains("[Warning] enc -- CMP3Encoder support bitrate[32k---192k]"));
    }
}

TEST_F(EncoderTest, Mp3RateFollowsAudioProfile)
{
    struct Case {
        const char* profile;
        int requested;
        int rate;
        int spf;
    };
    // A known profile overrides the requested rate, so "high" turns 16000 into 44100, while an
    // unknown one such as "xyz" leaves 22050 alone. Frames hold 1152 samples at 44100 Hz and 576
    // at the lower rates.
    for (Case c :
         {Case{"low", 44100, 8000, 576}, Case{"medium", 44100, 16000, 576}, Case{"high", 16000, 44100, 1152},
          Case{"xyz", 22050, 22050, 576}, Case{nullptr, 32000, 44100, 1152}}) {
        SCOPED_TRACE(c.profile != nullptr ? c.profile : "(absent)");
        if (c.profile != nullptr) {
            VAV::ConfigStore::Instance().SetConfig((std::string("audio_profile=") + c.profile).c_str());
        } else {
            VAV::ConfigStore::Instance().SetConfig("audio_profile=high");  // absent reads as "high"
        }
        VAV::CMp3Encoder e;
        Capture cap;
        cap.Bind(e);
        e.Init(c.requested, 1, 48000);
        EXPECT_EQ(e.GetSampleRate(), c.rate);
        EXPECT_EQ(e.GetSamplesPerFrame(), c.spf);
        ASSERT_EQ(cap.formats.size(), 1u);
        EXPECT_EQ(cap.formats[0].codecId, 4107);
        EXPECT_EQ(cap.formats[0].samplesPerFrame, c.spf);
        EXPECT_EQ(cap.formats[0].configLength, 0);
        // LAME's priming and the decoder's 529 samples: what a gapless player skips.
        EXPECT_EQ(cap.formats[0].initialPadding, 576 + 529);
        if (c.rate == 16000) {
            // 576 samples at 16000 Hz last 36 ms, or 360000 units of 100 ns.
            EXPECT_EQ(e.GetFrameDuration(), 360000);
        }
    }
}

TEST_F(EncoderTest, Mp3SetBitrateReopensOnlyOnChange)
{
    // Keeps the encoder at 16000 Hz, which the frame length checked at the end depends on.
    VAV::ConfigStore::Instance().SetConfig("audio_profile=medium");
    VAV::CMp3Encoder e;
    Capture cap;
    cap.Bind(e);
    e.Init(16000, 1, 48000);
    ASSERT_EQ(cap.formats.size(), 1u);
    // Asking for the bitrate already in use must not reopen the encoder, so no second format
    // arrives.
    e.SetBitrate(48000);
    EXPECT_EQ(cap.formats.size(), 1u);
    e.SetBitrate(64000);
    EXPECT_EQ(cap.formats.size(), 2u);
    EXPECT_EQ(e.GetBitrate(), 64000);
    FeedEncoder(e, cap, qeptest::Sine(16000, 0.5, 1000, -20), 16000, 1);
    ASSERT_FALSE(cap.packets.empty());
    // 64 kbit/s MPEG-2 Layer III at 16 kHz: 288-byte frames.
    EXPECT_EQ(VAV::Mp3FrameLength(cap.packets[0].bytes.data(), static_cast<int>(cap.packets[0].bytes.size())),
              288);
}

TEST_F(EncoderTest, BandwidthRuleMatchesTheLibrary)
{
    struct Case {
        int rate, channels, bitrate, mode;
    };
    const Case cases[] = {
        {44100, 1, 48000, 0},  {44100, 1, 64000, 0},  {44100, 1, 80000, 0}, {44100, 2, 64000, 0},
        {44100, 2, 80000, 0},  {44100, 2, 128000, 0}, {16000, 1, 32000, 0}, {48000, 1, 24000, 0},
        {48000, 2, 192000, 0}, {32000, 1, 20000, 0},  {44100, 1, 48000, 3}, {44100, 2, 96000, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.rate << " Hz, " << c.channels << " ch, " << c.bitrate << " bit/s, mode " << c.mode);
        VAV::CAACEncoder e(2);
        e.Init(c.rate, c.channels, c.bitrate);
        ASSERT_TRUE(e.IsOpen());
        HANDLE_AACENCODER h = e.Handle();
        if (c.mode != 0) {
            e.SetRcMode(c.mode + 1);  // takes effect when the library re-initialises
            // A call with all arguments null makes the library apply pending parameters without
            // encoding anything.
            ASSERT_EQ(aacEncEncode(h, nullptr, nullptr, nullptr, nullptr), AACENC_OK);
        }
        // Computed while the encoder's own settings are in force, before the bandwidth is handed
        // back to the library.
        int ours = e.BandwidthForBitrate(c.bitrate);
        // Re-initialise the library with the same settings and let it choose.
        aacEncoder_SetParam(h, AACENC_BANDWIDTH, 0);
        // The 0 set above takes effect only on this re-initialisation; the value read afterwards
        // is the library's own choice.
        ASSERT_EQ(aacEncEncode(h, nullptr, nullptr, nullptr, nullptr), AACENC_OK);
        int library = static_cast<int>(aacEncoder_GetParam(h, AACENC_BANDWIDTH));
        EXPECT_EQ(ours, library);
        // Zero is the answer when no bandwidth can be computed, so equality alone could pass on
        // two zeros.
        EXPECT_GT(ours, 0);
    }
    VAV::CAACEncoder mono(2);
    mono.Init(44100, 1, 48000);
    EXPECT_EQ(mono.BandwidthForBitrate(48000), 12060);
    EXPECT_EQ(aacEncoder_BandwidthForBitrate(nullptr, 48000), 0);
}

struct RoundTrip {
    const char* name;
    int codecId;
    const char* decoder;
    // The rate asked for at Init, not always the one used: mp3_16k asks for 48000 and runs at
    // 16000 under "medium".
    int inputRate;
    const char* profile;
};

// Found by GoogleTest through argument lookup, so a failing case is shown by its name and not as
// raw bytes.
void PrintTo(const RoundTrip& c, std::ostream* os)
{
    *os << c.name;
}

// Does not inherit the profile reset of EncoderTest, so each case sets the profile it needs first.
class EncoderRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// A tone goes in, FFmpeg's decoder gets it back at the right frequency, level and length:
// the flush keeps the tail that the codec's delay line still held.
TEST_P(EncoderRoundTrip, ToneSurvivesWithStartAndTail)
{
    const RoundTrip& p = GetParam();
    VAV::ConfigStore::Instance().SetConfig((std::string("audio_profile=") + p.profile).c_str());
    std::unique_ptr<VAV::CAudioEncoder> enc(VAV::CreateAudioEncoder(p.codecId));
    Capture cap;
    cap.Bind(*enc);
    enc->Init(p.inputRate, 1, 48000);
    // Read back after Init because the profile may have replaced the requested rate; the tone is
    // then generated at the real one.
    const int rate = enc->GetSampleRate();
    const double seconds = 1.0;
    const double hz = 1000.0, level = -12.0;
    FeedEncoder(*enc, cap, qeptest::Sine(rate, seconds, hz, level), rate, 1);
    const size_t beforeFlush = cap.packets.size();
    int flushed = enc->Flush();
    EXPECT_GT(flushed, 0);
    // Flush returns the number of packets it delivered, and each must have reached the delegate.
    EXPECT_EQ(cap.packets.size(), beforeFlush + static_cast<size_t>(flushed));
    // Covers the flushed packets too, whose times must carry on from the encoded ones.
    for (size_t i = 1; i < cap.packets.size(); ++i) EXPECT_GT(cap.packets[i].pts, cap.packets[i - 1].pts);

    std::vector<uint8_t> asc(cap.formats[0].config, cap.formats[0].config + cap.formats[0].configLength);
    qeptest::DecodedAudio d = qeptest::DecodePackets(p.decoder, asc, cap.Payloads());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.rate, rate);
    // FFmpeg's decoder may render HE-AAC with implicit parametric stereo as two equal channels.
    ASSERT_GE(d.channels, 1);
    const Pcm x = d.channels == 1 ? d.samples : qeptest::Channel(d.samples, d.channels, 0);
    // Measuring from the first to the last loud sample leaves out the codec's silent delay, while
    // a tail lost in the flush would make the tone too short.
    long first = qeptest::FirstLoudSample(x, rate, -40);
    long last = qeptest::LastLoudSample(x, rate, -40);
    ASSERT_GE(first, 0);
    const double toneSeconds = double(last - first) / rate;
    EXPECT_NEAR(toneSeconds, seconds, 0.02) << "tone from sample " << first << " to " << last;
    // The middle of the tone: frequency and level.
    const size_t mid0 = static_cast<size_t>(first + rate / 5), mid1 = static_cast<size_t>(last - rate / 5);
    double dominant = qeptest::DominantHz(Pcm(x.begin() + mid0, x.begin() + mid1), rate, 200, 4000, 5);
    EXPECT_NEAR(dominant, hz, 10);
    EXPECT_NEAR(qeptest::ToneDbfs(x, rate, hz, mid0, mid1), level, 1.0);
    ::testing::Test::RecordProperty(std::string(p.name) + "_tone_seconds", std::to_string(toneSeconds));
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncoderRoundTrip,
                         ::testing::Values(RoundTrip{"aac_lc", 1, "aac", 44100, "high"},
                                           RoundTrip{"he_aac", 0, "aac", 44100, "high"},
                                           RoundTrip{"mp3_16k", 5, "mp3", 48000, "medium"},
                                           RoundTrip{"mp3_44k", 5, "mp3", 44100, "high"}),
                         [](const testing::TestParamInfo<RoundTrip>& i) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names.
                             return std::string(i.param.name);
                         });

TEST_F(EncoderTest, AacVoiceMarkCarriesAcrossBufferedFrames)
{
    VAV::CAACEncoder e(2);
    Capture cap;
    cap.Bind(e);
    e.Init(44100, 1, 48000);
    // Call 4 voiced, the others not: the packet of call 5 still holds voiced PCM. (Call 3's
    // packet, the first, codes only look-ahead and is dropped.)
    Pcm tone = qeptest::Sine(44100, 0.01, 500, -20);
    // Call 4 brings samples 1323 to 1763. The codec frame finished on call 5 covers 1024 to 2047
    // and includes them; the one finished on call 7 starts at 2048 and holds unvoiced PCM only.
    int marks[] = {0, 0, 0, 1, 0, 0, 0};
    for (int i = 0; i < 7; ++i) {
        VAV::CDataBufferImpl f;
        f.plane[0] = reinterpret_cast<uint8_t*>(tone.data());
        f.planeLength[0] = static_cast<int32_t>(tone.size() * 2);
        f.externalMemory = 1;
        f.pts = i * 100000;
        f.voiceMark = marks[i];
        // Set by hand, since FeedEncoder gives one mark to all its frames and cannot vary it per
        // call.
        cap.call = i + 1;
        e.Encode(&f);
        f.FreeMemory();
    }
    ASSERT_EQ(cap.packets.size(), 2u);  // calls 5, 7
    EXPECT_EQ(cap.packets[0].voiceMark, 1);
    EXPECT_EQ(cap.packets[1].voiceMark, 0);
}

TEST_F(EncoderTest, FactoryRefusesUnknownCodec)
{
    qeptest::LogCapture log;
    EXPECT_EQ(VAV::CreateAudioEncoder(3), nullptr);
    EXPECT_TRUE(log.Contains("[ERROR] AudioEncoder --- Create audio encoder failed:3."));
    // The factory hands ownership to the caller. Id 0 is a real codec, so it cannot stand for
    // "none".
    std::unique_ptr<VAV::CAudioEncoder> he(VAV::CreateAudioEncoder(0));
    EXPECT_EQ(he->GetCodecId(), 0);
    EXPECT_TRUE(log.Contains("[INFO] AudioEncoder --- Create audio encoder:0."));
}

}  // namespace
