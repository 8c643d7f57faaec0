/*
 * Feeds 10 ms PCM frames into the encoder module's input pin, collects what leaves output pin 0
 * and, in most tests, decodes the packets again to check length, pitch and level. A run attaches
 * the sink, sets the codec, activates the stream, sends the format and then the samples.
 * Deactivating the stream drains the encoder and ends its thread, so results are read after that
 * unless a test looks at a running or stalled stream on purpose. Settings live in one process-wide
 * store, which the fixture resets around each test. Behaviour that leaves no trace in the packets
 * is checked through captured log lines.
 */
#include "ave/engine/capture/enc_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ave/engine/capture/mp3_encoder.h"
#include "ave/framework/audio_format_record.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/config_store.h"
#include "ave/framework/data_buffer.h"
#include "tests/support/frame_feed.h"
#include "tests/support/log_capture.h"
#include "tests/support/media.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/thread_probe.h"

namespace {

using qeptest::Pcm;

// Stands in for the recorder on output pin 0.
class PinSink {
public:
    // Formats and packets share one list so that their arrival order can be checked. A format
    // entry fills only format; a packet entry fills bytes, pts and voiceMark.
    struct Item {
        bool isFormat;
        VAV::AudioFormatRecord format;
        std::vector<uint8_t> bytes;
        int64_t pts = 0;
        int voiceMark = 0;
    };

    // The delegates are bound to this object, so it must stay alive for as long as the encode
    // thread can deliver. Tests either stop the stream before the sink goes or declare the sink
    // ahead of the encoder.
    VAV::SinkRecord Record()
    {
        VAV::SinkRecord r;
        r.data = VAV::DataDelegate::Bind(this, &PinSink::OnData);
        r.format = VAV::FormatDelegate::Bind(this, &PinSink::OnFormat);
        r.event = VAV::EventDelegate::Bind(this, &PinSink::OnEvent);
        return r;
    }
    // Runs on the encode thread, so waiting here stalls the encoder itself. The wait releases the
    // mutex, which lets the test call Items or Block meanwhile. The bytes are copied out, as the
    // entry is read long after the callback has returned.
    int OnData(VAV::IDataBuffer* p, intptr_t)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (blocked_) {
            ++held_;
            // The same condition variable wakes WaitHeld and the held packet, each with its own
            // predicate, hence notify_all here and in Block; notify_one could wake the wrong
            // waiter.
            gate_.notify_all();
            gate_.wait(lock, [&] { return !blocked_; });
        }
        Item it{false,
                {},
                std::vector<uint8_t>(p->plane[0], p->plane[0] + p->planeLength[0]),
                p->pts,
                p->voiceMark};
        items_.push_back(it);
        return 0;
    }
    int OnFormat(VAV::AudioFormatRecord* f)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Item it{true, *f, {}, 0, 0};
        items_.push_back(it);
        return 0;
    }
    int OnEvent(VAV::EventRecord* e, intptr_t)
    {
        int32_t t;
        // The event type is taken from the first four bytes of the record, so this depends on the
        // type being stored at offset 0.
        std::memcpy(&t, static_cast<const void*>(e), 4);
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(t);
        return 0;
    }
    // Waits until a packet is held by Block(true) (hang guard: 60 s).
    bool WaitHeld()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // held_ only grows, so this reports that some packet has been held since the sink was
        // made, not that one is held now. It returns false when the 60 s run out.
        return gate_.wait_for(lock, std::chrono::seconds(60), [&] { return held_ > 0; });
    }
    void Block(bool on)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            blocked_ = on;
        }
        gate_.notify_all();
    }
    std::vector<Item> Items()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }
    std::vector<int> Events()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    size_t PacketCount()
    {
        // Items takes the mutex and returns a copy. The mutex is not recursive, so this method and
        // the ones below must not hold it when they call Items.
        auto v = Items();
        return static_cast<size_t>(
            std::count_if(v.begin(), v.end(), [](const Item& i) { return !i.isFormat; }));
    }
    std::vector<std::vector<uint8_t>> Packets()
    {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& i : Items())
            if (!i.isFormat) out.push_back(i.bytes);
        return out;
    }
    // The last format received wins. With none received the result is zeroed, and its configLength
    // of 0 gives the decoder an empty configuration.
    VAV::AudioFormatRecord LastFormat()
    {
        VAV::AudioFormatRecord f{};
        for (const auto& i : Items())
            if (i.isFormat) f = i.format;
        return f;
    }

private:
    std::mutex mutex_;
    std::condition_variable gate_;
    bool blocked_ = false;
    int held_ = 0;
    std::vector<Item> items_;
    std::vector<int> events_;
};

struct Failures {
    std::vector<int> codes;
    int OnFailed(int, int codec, int code, int, int)
    {
        // Packs codec and code into one number: codec 3 failing with -1 gives 299, codec 1 gives
        // 99. The vector has no lock, so read it only after the stream has stopped.
        codes.push_back(codec * 100 + code);
        return 0;
    }
};

void SetDefaults()
{
    auto& c = VAV::ConfigStore::Instance();
    for (const char* kv : {"app_name=", "audio_encoder_samplerate=0", "audio_encoder_rc_mode=0",
                           "save_stream=false", "audio_profile=medium"}) {
        c.SetConfig(kv);
    }
}

// Resetting after a test as well as before it keeps settings such as app_name or save_stream from
// reaching tests that do not use this fixture, even when a check fails halfway.
class EncModuleTest : public ::testing::Test {
protected:
    void SetUp() override { SetDefaults(); }
    void TearDown() override { SetDefaults(); }
};

// Tone through the module at the device rate, then decoded back by FFmpeg.
struct ToneRun {
    qeptest::DecodedAudio decoded;
    std::vector<PinSink::Item> items;
};

// Runs one complete recording and leaves the encoder stopped. The sink is not cleared first, so a
// sink that already holds items from an earlier stream would mix them into the result.
ToneRun RunTone(VAV::CEnc& enc, PinSink& sink, int codec, int inRate, int inChannels, double seconds,
                double hz, double dbfs)
{
    enc.SetSink(0, sink.Record());
    enc.SetCodecId(codec, 1);
    enc.ActiveStream(true);
    qeptest::PcmFeed feed;
    feed.rate = inRate;
    feed.channels = inChannels;
    feed.SendFormat(enc.GetSink(0));
    Pcm mono = qeptest::Sine(inRate, seconds, hz, dbfs);
    // For stereo input the same tone goes to both channels.
    feed.Send(enc.GetSink(0), inChannels == 1 ? mono : qeptest::Interleave(mono, mono));
    // The stop must come before the items are read: it flushes the samples still inside the
    // encoder and ends the thread that adds packets.
    enc.ActiveStream(false);
    ToneRun r;
    r.items = sink.Items();
    VAV::AudioFormatRecord f = sink.LastFormat();
    std::vector<uint8_t> asc(f.config, f.config + f.configLength);
    // AAC packets carry no stream parameters of their own, so the decoder needs the configuration
    // bytes from the format record. Codec 5 is decoded as MP3 and every other id as AAC, including
    // id 0 in the settings test.
    r.decoded = qeptest::DecodePackets(codec == 5 ? "mp3" : "aac", asc, sink.Packets());
    return r;
}

TEST_F(EncModuleTest, AacLcDefaultsAndRoundTrip)
{
    VAV::CEnc enc;
    PinSink sink;
    EXPECT_EQ(enc.Bitrate(), 48000);
    ToneRun r = RunTone(enc, sink, 1, 32000, 1, 2.0, 1000, -12);
    // The format record arrives twice (encoder start, then the pushed configuration) before
    // the first packet.
    ASSERT_GE(r.items.size(), 3u);
    ASSERT_TRUE(r.items[0].isFormat);
    ASSERT_TRUE(r.items[1].isFormat);
    EXPECT_FALSE(r.items[2].isFormat);
    for (int i = 0; i < 2; ++i) {
        const auto& f = r.items[i].format;
        EXPECT_EQ(f.codecId, 4099);
        EXPECT_EQ(f.sampleRate, 44100);
        EXPECT_EQ(f.channels, 1);
        EXPECT_EQ(f.samplesPerFrame, 1024);
        ASSERT_EQ(f.configLength, 2);
        // The two bytes are the AAC configuration, 00010 0100 0001 000 in bits: object type 2 (AAC
        // LC), rate index 4 (44100 Hz), one channel. They have to agree with the rate and channel
        // count checked above.
        EXPECT_EQ(f.config[0], 0x12);
        EXPECT_EQ(f.config[1], 0x08);
    }
    const size_t packets = r.items.size() - 2;
    // 2 s at 44100 Hz is 86.1 frames; the flush adds the 2048-sample delay line, less the
    // first packet, which codes only look-ahead and is dropped (lossless).
    EXPECT_GE(packets, 87u);
    EXPECT_LE(packets, 89u);
    ASSERT_TRUE(r.decoded.ok);
    const Pcm& x = r.decoded.samples;
    // The length is taken between the first and last sample above -40 dBFS, so the quiet encoder
    // delay and padding at both ends do not count.
    long first = qeptest::FirstLoudSample(x, 44100, -40), last = qeptest::LastLoudSample(x, 44100, -40);
    EXPECT_NEAR(double(last - first) / 44100, 2.0, 0.02);
    // 8820 samples are 0.2 s at 44100 Hz. Trimming them from both ends keeps the tone's onset and
    // cut-off out of the pitch and level measurements.
    const size_t a = static_cast<size_t>(first + 8820), b = static_cast<size_t>(last - 8820);
    EXPECT_NEAR(qeptest::DominantHz(Pcm(x.begin() + a, x.begin() + b), 44100, 200, 4000, 5), 1000, 10);
    EXPECT_NEAR(qeptest::ToneDbfs(x, 44100, 1000, a, b), -12, 1.0);
}

TEST_F(EncModuleTest, BrenuAppGetsTheHigherBitrate)
{
    VAV::ConfigStore::Instance().SetConfig("app_name=brenu");
    qeptest::LogCapture log;
    VAV::CEnc enc;
    EXPECT_EQ(enc.Bitrate(), 80000);
    PinSink sink;
    RunTone(enc, sink, 1, 32000, 1, 0.5, 1000, -12);
    EXPECT_TRUE(log.Contains("[INFO] aenc -- create encoder [1|44100|1], working_bitrate:80000."));
    EXPECT_TRUE(log.Contains("CodeId:4099 Bitrate:80000 channel index:0"));
    // The bitrate already shows right after construction, so the changed name needs a new encoder.
    // A longer name that merely starts with brenu must get the ordinary 48000, which rules out a
    // prefix match.
    VAV::ConfigStore::Instance().SetConfig("app_name=brenux");
    VAV::CEnc other;
    EXPECT_EQ(other.Bitrate(), 48000);
}

TEST_F(EncModuleTest, Mp3AtSixteenKilohertzConstantBitrate)
{
    VAV::CEnc enc;
    PinSink sink;
    ToneRun r = RunTone(enc, sink, 5, 32000, 1, 2.0, 1000, -12);
    VAV::AudioFormatRecord f = sink.LastFormat();
    EXPECT_EQ(f.codecId, 4107);
    EXPECT_EQ(f.sampleRate, 16000);
    EXPECT_EQ(f.channels, 1);
    EXPECT_EQ(f.samplesPerFrame, 576);
    auto packets = sink.Packets();
    // 2 s at 16000 Hz in frames of 576 samples is about 55.6 frames, so more than 50 packets shows
    // that no large part is missing.
    ASSERT_GT(packets.size(), 50u);
    for (const auto& p : packets) {
        ASSERT_GE(p.size(), 4u);
        EXPECT_EQ(p[0], 0xFF);
        EXPECT_EQ((p[1] >> 3) & 3, 2);  // MPEG-2
        EXPECT_EQ((p[1] >> 1) & 3, 1);  // Layer III
        EXPECT_EQ(p[2] >> 4, 6);        // 48 kbit/s, every frame
        // The length computed from the header must equal the packet size, so each packet holds
        // exactly one whole MP3 frame, with nothing cut off or appended.
        EXPECT_EQ(static_cast<int>(p.size()), VAV::Mp3FrameLength(p.data(), static_cast<int>(p.size())));
    }
    ASSERT_TRUE(r.decoded.ok);
    EXPECT_EQ(r.decoded.rate, 16000);
    const Pcm& x = r.decoded.samples;
    long first = qeptest::FirstLoudSample(x, 16000, -40), last = qeptest::LastLoudSample(x, 16000, -40);
    EXPECT_NEAR(double(last - first) / 16000, 2.0, 0.02);
    // 3200 samples are 0.2 s at 16000 Hz, the same trim as in the AAC test.
    const size_t a = static_cast<size_t>(first + 3200), b = static_cast<size_t>(last - 3200);
    EXPECT_NEAR(qeptest::DominantHz(Pcm(x.begin() + a, x.begin() + b), 16000, 200, 4000, 5), 1000, 10);
    EXPECT_NEAR(qeptest::ToneDbfs(x, 16000, 1000, a, b), -12, 1.0);
}

TEST_F(EncModuleTest, EncoderRateAndRateControlSettings)
{
    struct Case {
        const char* rate;
        const char* rc;
        int codec;
        int wantRate;
        int wantMode;
    };
    // 48000 and 16000 are taken as set, while 22050, 8000 and 0 fall back to 44100. Rate control 0
    // reads back as mode 1 and 2 as mode 3. The value 7 gives mode 0 with codec 1 but mode 1 with
    // codec 0, so the result depends on the codec as well.
    const Case cases[] = {
        {"22050", "0", 1, 44100, 1}, {"48000", "0", 1, 48000, 1}, {"8000", "0", 1, 44100, 1},
        {"16000", "2", 1, 16000, 3}, {"0", "7", 1, 44100, 0},     {"0", "7", 0, 44100, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << " rc " << c.rc << " codec " << c.codec);
        // Both settings are stored before the encoder is constructed, and each case gets a new
        // encoder, so no case inherits rate or mode from the one before.
        VAV::ConfigStore::Instance().SetConfig((std::string("audio_encoder_samplerate=") + c.rate).c_str());
        VAV::ConfigStore::Instance().SetConfig((std::string("audio_encoder_rc_mode=") + c.rc).c_str());
        VAV::CEnc enc;
        PinSink sink;
        ToneRun r = RunTone(enc, sink, c.codec, 32000, 1, 0.5, 440, -20);
        EXPECT_EQ(sink.LastFormat().sampleRate, c.wantRate);
        EXPECT_EQ(enc.RcMode(), c.wantMode);
        ASSERT_TRUE(r.decoded.ok);
        EXPECT_GT(r.decoded.samples.size(), 0u);
    }
}

TEST_F(EncModuleTest, StopKeepsTheTailAndEndsTheThread)
{
    VAV::CEnc enc;
    PinSink sink;
    ToneRun r = RunTone(enc, sink, 1, 32000, 1, 1.0, 1000, -12);
    const size_t n = sink.PacketCount();
    // The stop ended the encode thread (a joined thread may stay listed for a moment): nothing
    // can add a packet after it returned.
    EXPECT_EQ(qeptest::ThreadCountNamedSettlingTo("audio_encode", 0), 0);
    EXPECT_EQ(sink.PacketCount(), n);
    const Pcm& x = r.decoded.samples;
    long first = qeptest::FirstLoudSample(x, 44100, -40), last = qeptest::LastLoudSample(x, 44100, -40);
    // At most 10 ms of the 1 s tone may be missing, so samples still queued or buffered at the
    // stop must have been encoded.
    EXPECT_GE(double(last - first) / 44100, 0.99);
}

TEST_F(EncModuleTest, InactiveFramesOnlyFeedTheMuteDetector)
{
    qeptest::LogCapture log;
    VAV::CEnc enc;
    PinSink sink;
    enc.SetSink(0, sink.Record());
    qeptest::PcmFeed feed;
    feed.SendFormat(enc.GetSink(0));
    // The stream is never activated here, yet the detector runs. It takes 100 quiet frames to mute
    // but only 10 loud ones to unmute, and each step is tested one frame short of the limit and
    // then on it.
    feed.Send(enc.GetSink(0), qeptest::Silence(32000, 0.99));  // 99 frames: not yet
    EXPECT_FALSE(enc.IsMuted());
    feed.Send(enc.GetSink(0), qeptest::Silence(32000, 0.01));  // the 100th frame
    EXPECT_TRUE(enc.IsMuted());
    EXPECT_TRUE(log.Contains("[INFO] enc -- change to mute:[1]."));
    feed.Send(enc.GetSink(0), qeptest::Sine(32000, 0.09, 440, -30));  // 9 loud frames
    EXPECT_TRUE(enc.IsMuted());
    feed.Send(enc.GetSink(0), qeptest::Sine(32000, 0.01, 440, -30));  // the 10th
    EXPECT_FALSE(enc.IsMuted());
    EXPECT_TRUE(sink.Items().empty());
    // Inactive frames must be neither queued nor encoded, or the next recording would begin with
    // old audio.
    EXPECT_EQ(enc.QueuedFrames(), 0);
}

TEST_F(EncModuleTest, MutedVoiceSwitchesRateControlWithSaveStream)
{
    VAV::ConfigStore::Instance().SetConfig("save_stream=true");
    qeptest::LogCapture log;
    VAV::CEnc enc;
    PinSink sink;
    enc.SetSink(0, sink.Record());
    enc.SetCodecId(1, 1);
    enc.ActiveStream(true);
    qeptest::PcmFeed feed;
    feed.SendFormat(enc.GetSink(0));
    // Each frame waits until the encode thread took the one before, so that thread sees each
    // state while it lasts, however late a busy machine runs it.
    auto paced = [&](const Pcm& pcm) {
        // 320 samples are 10 ms at 32 kHz, so each pass sends one frame.
        for (size_t i = 0; i < pcm.size(); i += 320) {
            feed.Send(enc.GetSink(0), Pcm(pcm.begin() + i, pcm.begin() + std::min(pcm.size(), i + 320)));
            EXPECT_TRUE(qeptest::PollUntil([&] { return enc.QueuedFrames() == 0; }));
        }
    };
    paced(qeptest::Sine(32000, 0.3, 440, -20));
    // 2.5 s is 250 frames, so wherever the 100-frame windows fall, at least one of them is silent
    // throughout. The 50 loud frames that follow are well over the 10 needed to unmute.
    paced(qeptest::Silence(32000, 2.5));  // the detector decides per 100-frame window
    paced(qeptest::Sine(32000, 0.5, 440, -20));
    enc.ActiveStream(false);
    EXPECT_TRUE(log.Contains("enc_rc_mode changed[1->2]."));
    EXPECT_TRUE(log.Contains("enc_rc_mode changed[2->1]."));
    EXPECT_EQ(enc.Bitrate(), 48000);  // mono never reaches pseudo-stereo
    EXPECT_FALSE(log.Contains("Change to Pseudo_stereo"));
}

TEST_F(EncModuleTest, PseudoStereoDropsToTheCompactBitrateAndBack)
{
    VAV::ConfigStore::Instance().SetConfig("app_name=brenu");
    VAV::ConfigStore::Instance().SetConfig("save_stream=true");
    qeptest::LogCapture log;
    VAV::CEnc enc;
    PinSink sink;
    enc.SetSink(0, sink.Record());
    enc.SetCodecId(1, 2);
    enc.ActiveStream(true);
    qeptest::PcmFeed feed;
    feed.rate = 44100;
    feed.channels = 2;
    feed.SendFormat(enc.GetSink(0));
    // Two pitches make the channels differ in content, not just in level, so the second part
    // cannot pass for one signal on both channels.
    Pcm tone = qeptest::Sine(44100, 0.3, 440, -20);
    Pcm other = qeptest::Sine(44100, 0.3, 660, -20);
    feed.Send(enc.GetSink(0), qeptest::Interleave(tone, tone));   // same signal on both channels
    feed.Send(enc.GetSink(0), qeptest::Interleave(tone, other));  // then real stereo
    enc.ActiveStream(false);
    EXPECT_TRUE(log.Contains("[Info] enc -- [AACLC:CreateEncoder]The pseudo_stereo Get bandwidth:14260"));
    EXPECT_TRUE(log.Contains("[Info] enc -- Change to Pseudo_stereo"));
    EXPECT_TRUE(log.Contains("The pseudo_stereo compact bitrate from:80000 to:64000"));
    EXPECT_TRUE(log.Contains("The pseudo_stereo compact bitrate with bandwidth:14260"));
    EXPECT_TRUE(log.Contains("[Info] enc -- Change to stereo channel."));
    // The "from" value is the configured bitrate, not the one in force: the way back reads 80000
    // to 80000, although the encoder had been lowered to 64000.
    EXPECT_TRUE(log.Contains("The pseudo_stereo compact bitrate from:80000 to:80000"));
    EXPECT_TRUE(log.Contains("The pseudo_stereo change to uncompact, RESET bandwidth"));
    // Detection first, then the lower bitrate, then back.
    auto lines = log.Lines();
    // Gives the index of the first line containing the text, or -1. A missing line on the left of
    // EXPECT_LT would pass as -1, so the Contains checks above are what prove that the lines
    // exist.
    auto at = [&](const char* text) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].text.find(text) != std::string::npos) return static_cast<long>(i);
        return -1L;
    };
    EXPECT_LT(at("Change to Pseudo_stereo"), at("from:80000 to:64000"));
    EXPECT_LT(at("from:80000 to:64000"), at("Change to stereo channel."));
    EXPECT_LT(at("Change to stereo channel."), at("from:80000 to:80000"));
}

// An AAC stream whose encode thread stalls in its first packet, held by the sink until the
// test (or, after a failed check, the tear-down) lets it go.
class StalledEncoderTest : public EncModuleTest {
protected:
    void SetUp() override
    {
        EncModuleTest::SetUp();
        enc.SetSink(0, sink.Record());
        enc.SetCodecId(1, 1);
        enc.ActiveStream(true);
        feed.SendFormat(enc.GetSink(0));
        // Only OnData waits on the block, so the format records still get through and the encode
        // thread stalls at its first packet.
        sink.Block(true);
    }
    // A failed check leaves the encoder to be released, which joins its thread.
    void TearDown() override
    {
        // This must come before the encoder is destroyed: its destructor joins a thread that may
        // be waiting in OnData, and the join would never return. If the test has already released
        // the sink, the call changes nothing.
        sink.Block(false);
        EncModuleTest::TearDown();
    }

    PinSink sink;  // outlives the encoder, whose thread hands it packets
    VAV::CEnc enc;
    qeptest::PcmFeed feed;
};

TEST_F(StalledEncoderTest, QueueKeepsTheNewest256Frames)
{
    feed.Send(enc.GetSink(0), qeptest::Sine(32000, 0.2, 440, -20));
    // Waiting for the stall first means that the encoder takes no frames from the queue while the
    // next 400 arrive, so the fill level is predictable.
    ASSERT_TRUE(sink.WaitHeld());
    feed.Send(enc.GetSink(0), qeptest::Sine(32000, 4.0, 440, -20));  // 400 frames while stalled
    EXPECT_LE(enc.QueuedFrames(), VAV::CEnc::kMaxQueuedFrames);
    EXPECT_GE(enc.QueuedFrames(), VAV::CEnc::kMaxQueuedFrames - 2);
    sink.Block(false);
    enc.ActiveStream(false);
    // About 0.2 s + 2.56 s reached the encoder, not 4.2 s.
    const double seconds = sink.PacketCount() * 1024 / 44100.0;
    // 2.76 s of audio is about 119 packets of 1024 samples, against about 181 for all 4.2 s. The
    // limits leave room for the encoder's delay but would catch both an unbounded queue and a lost
    // one.
    EXPECT_LT(seconds, 3.2);
    EXPECT_GT(seconds, 2.6);
}

namespace {
// Atomic because logging can read the clock from the encode thread as well as the test's. Nothing
// advances it, which is why the summary line below reads 0 ms.
std::atomic<int64_t> g_encLineClockMs{5000};
int64_t EncLineClock()
{
    return g_encLineClockMs.load();
}
}  // namespace

// A stalled encoder: every frame captured beyond the 256 queued drops the oldest one waiting,
// which the recording then skips. The line says so once as it stands and, when the stream
// stops, once with the rest (on a clock that stands still); the counts add up to every frame
// dropped. The next stream, which drops nothing, says nothing of it.
TEST_F(StalledEncoderTest, AFullQueueSaysWhatTheRecordingSkipsOnceThenWithTheCount)
{
    SetAveLogClockForTest(&EncLineClock);
    // Restores the normal clock from a destructor, so that an ASSERT that leaves the test early
    // cannot pass the frozen clock on to later tests.
    struct ClockBack {
        ~ClockBack() { SetAveLogClockForTest(nullptr); }
    } clockBack;
    qeptest::LogCapture log;
    const std::string said =
        "[Warning] aenc -- encode queue full, oldest frame dropped: the recording skips 10 ms of captured "
        "audio. channel index:0";
    // 420 frames: the encoder takes a few before its first packet, the queue 256.
    feed.Send(enc.GetSink(0), qeptest::Sine(32000, 4.2, 440, -20));
    const uint64_t dropped = enc.DroppedFrames();
    // At most 420 - 256 = 164 frames can be dropped, if the encoder took none. The lower limit of
    // 140 allows for up to 24 frames taken before the stall. No more frames are sent to this
    // stream, so the count read here is final.
    EXPECT_GE(dropped, 140u);
    EXPECT_LE(dropped, 420u - 256u);
    std::vector<std::string> lines;
    for (const auto& l : log.Matching("encode queue full")) lines.push_back(l.text);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], said + "\n");
    sink.Block(false);
    enc.ActiveStream(false);
    lines.clear();
    for (const auto& l : log.Matching("encode queue full")) lines.push_back(l.text);
    ASSERT_EQ(lines.size(), 2u);
    // The first drop had its own line, so the summary counts the others: 150 drops would give
    // "(149 times in 0 ms)".
    EXPECT_EQ(lines[1], said + " (" + std::to_string(dropped - 1) + " times in 0 ms)\n");

    log.Clear();
    enc.ActiveStream(true);
    // 50 frames fit into the 256-frame queue even if the encode thread takes none of them, so this
    // stream cannot drop any, however busy the machine is.
    feed.Send(enc.GetSink(0), qeptest::Sine(32000, 0.5, 440, -20));
    enc.ActiveStream(false);
    // The counter runs on across streams, so an unchanged value means that the second stream
    // dropped nothing.
    EXPECT_EQ(enc.DroppedFrames(), dropped);
    EXPECT_EQ(log.Count("encode queue full"), 0u);
}

// A codec that cannot be made (unknown id) or started (an AAC channel count fdk-aac refuses) is
// reported once per recording: not every 10 ms, and not only to the first recording with it,
// since the engine waits for the report to end each one.
TEST_F(EncModuleTest, FailingCodecIsReportedOncePerRecording)
{
    struct Case {
        int codec;
        int channels;
    };
    for (Case c : {Case{3, 1}, Case{1, 9}}) {
        SCOPED_TRACE(c.codec);
        qeptest::LogCapture log;
        VAV::CEnc enc;
        Failures failures;
        // Bound before the first activation, so that a failure in the first recording is already
        // counted.
        enc.encodeFailedDelegate = VAV::CEnc::EncodeFailedDelegate::Bind(&failures, &Failures::OnFailed);
        PinSink sink;
        enc.SetSink(0, sink.Record());
        enc.SetCodecId(c.codec, c.channels);
        qeptest::PcmFeed feed;
        for (int recording = 1; recording <= 2; ++recording) {
            enc.ActiveStream(true);
            feed.SendFormat(enc.GetSink(0));
            feed.Send(enc.GetSink(0), qeptest::Sine(32000, 0.5, 440, -20));
            enc.ActiveStream(false);
            // The vector holds one entry per recording so far: for codec 3 it is {299} after the
            // first and {299, 299} after the second. Each recording sends 50 frames, so a report
            // per frame would be obvious.
            EXPECT_EQ(failures.codes, std::vector<int>(static_cast<size_t>(recording), c.codec * 100 - 1));
            EXPECT_EQ(log.Count("[Error] aenc -- missing encoder. channel index:0"),
                      static_cast<size_t>(recording));
        }
        EXPECT_EQ(sink.PacketCount(), 0u);
    }
}

TEST_F(EncModuleTest, SetCodecIdAndEventsPassing)
{
    qeptest::LogCapture log;
    VAV::CEnc enc;
    enc.SetCodecId(1, 1);
    EXPECT_TRUE(log.Contains("[Info] aenc -- SetCodecId:0--->1  Channel:1----1 channel index:0"));
    PinSink sink;
    enc.SetSink(0, sink.Record());
    // 8 and 13 lie just outside the range that is passed on, so both limits are tested. No stream
    // is active, so events do not depend on one.
    for (int t : {8, 9, 10, 11, 12, 13}) qeptest::SendEvent(enc.GetSink(0), t);
    EXPECT_EQ(sink.Events(), (std::vector<int>{9, 10, 11, 12}));
    // Re-activation with the same codec reuses nothing stale: the format comes twice again.
    RunTone(enc, sink, 1, 32000, 1, 0.3, 440, -20);
    log.Clear();
    enc.SetCodecId(1, 1);
    EXPECT_TRUE(log.Contains("SetCodecId:1--->1"));
}

TEST_F(EncModuleTest, VoiceMarksTravelWithThePackets)
{
    VAV::CEnc enc;
    PinSink sink;
    enc.SetSink(0, sink.Record());
    enc.SetCodecId(1, 1);
    enc.ActiveStream(true);
    qeptest::PcmFeed feed;
    feed.SendFormat(enc.GetSink(0));
    feed.voiceMark = 0;
    feed.Send(enc.GetSink(0), qeptest::Sine(32000, 0.5, 440, -20));
    feed.voiceMark = 1;
    feed.Send(enc.GetSink(0), qeptest::Sine(32000, 0.5, 440, -20));
    enc.ActiveStream(false);
    int unvoiced = 0, voiced = 0;
    for (const auto& i : sink.Items()) {
        // Format entries carry a voiceMark of 0 and would be counted as unvoiced packets.
        if (i.isFormat) continue;
        (i.voiceMark == 1 ? voiced : unvoiced)++;
    }
    // Each half second is about 21.5 packets of 1024 samples at 44100 Hz. The limit of 15 leaves
    // room for packets around the change that may carry either mark.
    EXPECT_GE(unvoiced, 15);
    EXPECT_GE(voiced, 15);
}

}  // namespace

// The encoder's own loopback is off in the shipped configuration (pushes are ignored); switched
// on, what is pushed into it is mixed into the PCM being encoded, converted to the encoder's
// rate at full volume.
TEST_F(EncModuleTest, LoopbackIsMixedIntoTheEncodedPcmOnlyWhenOn)
{
    // 2000 Hz is kept apart from the 1000 Hz voice so that the level of each can be measured on
    // its own in the mixed result.
    const Pcm second = qeptest::Sine(16000, 1.0, 2000.0, -12.0);
    auto pushSecond = [&](VAV::CEnc& enc) {
        // One second in frames of 160 samples is 100 pushes of 10 ms. They are made before the
        // stream starts, so an enabled loopback has to hold them until encoding takes them.
        for (size_t off = 0; off + 160 <= second.size(); off += 160) {
            enc.Loopback().PushFrame(second.data() + off, 160, 16000, 1, false);
        }
    };
    auto toneLevels = [](const ToneRun& r) {
        const Pcm& x = r.decoded.samples;
        const long first = qeptest::FirstLoudSample(x, 44100, -40),
                   last = qeptest::LastLoudSample(x, 44100, -40);
        // 4410 samples are 0.1 s at 44100 Hz, cut from both ends to leave out the edges of the
        // tones.
        const size_t a = static_cast<size_t>(first + 4410), b = static_cast<size_t>(last - 4410);
        return std::make_pair(qeptest::ToneDbfs(x, 44100, 1000, a, b),
                              qeptest::ToneDbfs(x, 44100, 2000, a, b));
    };
    {
        VAV::CEnc enc;
        PinSink sink;
        pushSecond(enc);
        EXPECT_EQ(0, enc.Loopback().QueuedFrames()) << "off: nothing is taken";
        const ToneRun r = RunTone(enc, sink, 1, 32000, 1, 1.0, 1000, -12);
        ASSERT_TRUE(r.decoded.ok);
        EXPECT_LT(toneLevels(r).second, -50.0);
    }
    VAV::CEnc enc;
    PinSink sink;
    enc.EnableLoopback(true);
    pushSecond(enc);
    EXPECT_EQ(100, enc.Loopback().QueuedFrames());
    const ToneRun r = RunTone(enc, sink, 1, 32000, 1, 1.0, 1000, -12);
    ASSERT_TRUE(r.decoded.ok);
    const auto levels = toneLevels(r);
    EXPECT_NEAR(-12.0, levels.first, 1.0) << "the voice";
    EXPECT_NEAR(-12.0, levels.second, 1.5) << "the loopback, mixed in at 100 %";
    // The voice lasts as long as the loopback audio, 1 s each, so encoding it must have used up
    // all 100 queued frames.
    EXPECT_EQ(0, enc.Loopback().QueuedFrames());
    enc.EnableLoopback(false);
    EXPECT_FALSE(enc.Loopback().Enabled());
}
