// The pre-processing module's hand-offs, switched on the way their binders would switch them
// on: the capture-side and encoder-side external processors, the background voice-changer
// worker, the in-ear loopback after processing, the pre-send delegate and muting. The high-pass
// filter is off, so without a hand-off the output equals the input.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ave/engine/capture/dormant/external_processor.h"
#include "ave/engine/capture/dormant/voice_changer_external.h"
#include "ave/engine/capture/prep.h"
#include "ave/engine/device/audio_loopback.h"
#include "ave/framework/config_store.h"
#include "tests/support/config_key.h"
#include "tests/support/frame_feed.h"
#include "tests/support/log_capture.h"
#include "tests/support/pcm_tap.h"
#include "tests/support/signals.h"

using namespace qeptest;
using VAV::CExternalProcessor;
using VAV::ExternalFrame;
using VAV::ExternalProcessorConfig;

namespace {

// Halves every sample (an arithmetic shift, so the expected stream is easy to build).
int16_t Half(int16_t v)
{
    return static_cast<int16_t>(v >> 1);
}

Pcm Halved(const Pcm& in, size_t count)
{
    Pcm out;
    for (size_t i = 0; i < count && i < in.size(); ++i) out.push_back(Half(in[i]));
    return out;
}

// The external callback: halves its input; records the timestamps (ms) it was given.
struct Halver {
    std::vector<int64_t> ms;
    int Run(int /*id*/, ExternalFrame* in, ExternalFrame* out)
    {
        ms.push_back(in->timestampMs);
        const int values = in->samples * in->channels;
        const int16_t* src = reinterpret_cast<const int16_t*>(in->payload);
        int16_t* dst = reinterpret_cast<int16_t*>(out->payload);
        for (int i = 0; i < values; ++i) dst[i] = Half(src[i]);
        out->format = VAV::kExternalFramePcm;
        out->channels = in->channels;
        out->rate = in->rate;
        out->samples = in->samples;
        out->bytesPerSample = in->channels * 2;
        out->length = values * 2;
        return 0;
    }
    CExternalProcessor::ProcessDelegate Delegate()
    {
        return CExternalProcessor::ProcessDelegate::Bind(this, &Halver::Run);
    }
};

// The background voice changer: halves in place, on the worker thread.
struct WorkerProcess {
    std::atomic<int> calls{0};
    int Run(int16_t* pcm, int bytes, int /*rate*/, int /*channels*/)
    {
        for (int i = 0; i < bytes / 2; ++i) pcm[i] = Half(pcm[i]);
        calls.fetch_add(1);
        return 0;
    }
};

struct Events {
    std::vector<int> seen;
    int On(int /*zero*/, int event)
    {
        seen.push_back(event);
        return 0;
    }
};

struct PreSend {
    int frames = 0;
    int bytes = 0;
    int On(uint8_t* /*payload*/, int n, int /*rate*/, int /*channels*/)
    {
        ++frames;
        bytes += n;
        return 0;
    }
};

struct Harness {
    ConfigKey noHighPass{"prep_high_pass_filter", "false", "true"};
    std::unique_ptr<VAV::CPrep> prep{new VAV::CPrep};
    PcmTap tap;
    PcmFeed feed;

    Harness()
    {
        prep->EnableAec(0);
        prep->EnableNs(false);
        prep->SetSink(2, tap.Sink());
    }
    // InitModule and the capture format, after the binders have run.
    void Start(int rate = 32000, int channels = 1)
    {
        prep->InitModule();
        feed.rate = rate;
        feed.channels = channels;
        feed.nextPts = 100000;  // capture clocks never stamp 0
        feed.SendFormat(prep->GetSink(0));
    }
    void Send(const Pcm& in) { feed.Send(prep->GetSink(0), in); }
};

}  // namespace

TEST(PrepHandOff, ShippedConfigurationEndsInTheOutputStage)
{
    Harness h;
    h.Start();
    const Pcm in = Sine(32000, 0.2, 440.0, -20.0);
    h.Send(in);
    EXPECT_EQ(h.tap.pcm, in);
    EXPECT_FALSE(h.prep->HasCaptureExternal());
    EXPECT_FALSE(h.prep->EncoderExternalActive());
    EXPECT_FALSE(h.prep->VoiceChangerWorker().Active());
}

// The capture-side processor takes each processed frame instead of the output stage, and its
// results come back through the output stage with the frame's timestamps. With a 20 ms target
// the 10 ms frames are collected in pairs and the results come back as 10 ms frames.
TEST(PrepHandOff, CaptureExternalProcessorTakesTheFrames)
{
    for (const int target : {0, 640}) {
        SCOPED_TRACE(target);
        Harness h;
        Halver halver;
        ExternalProcessorConfig config;
        config.samplesPerFrame = target;
        h.prep->SetCaptureExternal(halver.Delegate(), config);
        h.Start();
        ASSERT_TRUE(h.prep->HasCaptureExternal());
        const Pcm in = Sine(32000, 0.5, 440.0, -10.0);
        h.Send(in);
        ASSERT_EQ(h.tap.frames.size(), 50u);
        EXPECT_EQ(h.tap.pcm, Halved(in, in.size()));
        EXPECT_EQ(halver.ms.size(), target == 0 ? 50u : 25u);
        for (size_t i = 1; i < halver.ms.size(); ++i)
            EXPECT_EQ(halver.ms[i] - halver.ms[i - 1], target == 0 ? 10 : 20);
        for (size_t i = 1; i < h.tap.frames.size(); ++i)
            EXPECT_EQ(h.tap.frames[i].pts - h.tap.frames[i - 1].pts, 100000);
        ASSERT_FALSE(h.tap.formats.empty());
        EXPECT_EQ(h.tap.formats[0].rate, 32000);
        EXPECT_EQ(h.tap.formats[0].samplesPerFrame, 320);
        h.prep->UninitModule();
        EXPECT_FALSE(h.prep->HasCaptureExternal());
    }
}

// A result the callback spoils is dropped (asynchronous use), with the processor's log line.
TEST(PrepHandOff, CaptureExternalDropsARefusedResult)
{
    LogCapture log;
    Harness h;
    ExternalProcessorConfig config;
    config.rate = 24000;  // results at 24000 Hz are refused
    Halver halver;
    h.prep->SetCaptureExternal(halver.Delegate(), config);
    h.Start();
    h.Send(Sine(32000, 0.1, 440.0, -10.0));
    EXPECT_EQ(halver.ms.size(), 10u);
    EXPECT_TRUE(h.tap.frames.empty());
    EXPECT_EQ(log.Count("[ERROR] CPrepExternal -- outframe sample rate 24000."), 10u);
}

// The encoder-side processor replaces each outgoing frame while requested; withdrawing the
// request tears it down and the frames go out unchanged again.
TEST(PrepHandOff, EncoderExternalProcessorReplacesTheOutgoingFrames)
{
    Harness h;
    Halver halver;
    PreSend preSend;
    h.prep->SetEncoderExternal(halver.Delegate(), ExternalProcessorConfig{});
    h.prep->SetPreSendDelegate(VAV::CPrep::PreSendDelegate::Bind(&preSend, &PreSend::On));
    h.Start();
    const Pcm in = Sine(32000, 0.2, 440.0, -10.0);
    h.Send(in);  // not requested yet
    EXPECT_FALSE(h.prep->EncoderExternalActive());
    h.prep->RequestEncoderExternal(true);
    h.Send(in);
    EXPECT_TRUE(h.prep->EncoderExternalActive());
    h.prep->RequestEncoderExternal(false);
    h.Send(in);
    EXPECT_FALSE(h.prep->EncoderExternalActive());
    ASSERT_EQ(h.tap.pcm.size(), in.size() * 3);
    EXPECT_EQ(Pcm(h.tap.pcm.begin(), h.tap.pcm.begin() + in.size()), in);
    EXPECT_EQ(Pcm(h.tap.pcm.begin() + in.size(), h.tap.pcm.begin() + 2 * in.size()), Halved(in, in.size()));
    EXPECT_EQ(Pcm(h.tap.pcm.begin() + 2 * in.size(), h.tap.pcm.end()), in);
    EXPECT_EQ(halver.ms.size(), 20u);
    EXPECT_EQ(preSend.frames, 60);
    EXPECT_EQ(preSend.bytes, static_cast<int>(in.size() * 3 * 2));
}

// The worker takes each processed frame; its thread runs the changer and the frames come back
// through the output stage on the next capture frame, in order. Switched off, it hands back
// what it holds unprocessed and the chain returns to the output stage.
TEST(PrepHandOff, VoiceChangerWorkerTakesTheFramesAndHandsThemBack)
{
    WorkerProcess process;
    Events events;
    Harness h;
    h.Start();
    ASSERT_EQ(h.prep->EnableVoiceChangerWorker(
                  VAV::VoiceChangerExternal::ProcessDelegate::Bind(&process, &WorkerProcess::Run),
                  VAV::VoiceChangerExternal::EventDelegate::Bind(&events, &Events::On)),
              0);
    VAV::VoiceChangerExternal& worker = h.prep->VoiceChangerWorker();
    ASSERT_TRUE(worker.Active());
    const Pcm in = Sine(32000, 0.3, 440.0, -10.0);
    const size_t frame = 320;
    for (size_t at = 0; at < in.size(); at += frame) {
        h.Send(Pcm(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + frame)));
        // Pace by the worker: wait until it has returned this frame, which the next capture
        // frame delivers (or this one did, when the worker was quicker). Hang guard only.
        const int expected = static_cast<int>(at / frame) + 1;
        for (int spin = 0; spin < 20000000 && (process.calls.load() < expected ||
                                               (worker.ProcessedDepth() < 1 &&
                                                h.tap.frames.size() < static_cast<size_t>(expected)));
             ++spin)
            std::this_thread::yield();
        ASSERT_EQ(process.calls.load(), expected);
    }
    // Every frame is out, processed, but perhaps the last, which waits for the next frame.
    const bool lastHeld = worker.ProcessedDepth() == 1;
    const size_t out = lastHeld ? 29 : 30;
    ASSERT_EQ(h.tap.frames.size(), out);
    EXPECT_EQ(h.tap.pcm, Halved(in, out * frame));
    for (size_t i = 1; i < h.tap.frames.size(); ++i) EXPECT_GT(h.tap.frames[i].pts, h.tap.frames[i - 1].pts);
    EXPECT_TRUE(events.seen.empty());

    h.prep->DisableVoiceChangerWorker();
    const Pcm more = Sine(32000, 0.05, 440.0, -10.0);
    h.Send(more);
    EXPECT_FALSE(worker.Active());
    // A last frame still held goes out unprocessed (its kept copy), then the new frames as
    // they are.
    ASSERT_EQ(h.tap.frames.size(), 35u);
    const Pcm last(in.end() - static_cast<long>(frame), in.end());
    EXPECT_EQ(Pcm(h.tap.pcm.begin() + 29 * frame, h.tap.pcm.begin() + 30 * frame),
              lastHeld ? last : Halved(last, frame));
    EXPECT_EQ(Pcm(h.tap.pcm.end() - static_cast<long>(more.size()), h.tap.pcm.end()), more);
    for (size_t i = 1; i < h.tap.frames.size(); ++i) EXPECT_GT(h.tap.frames[i].pts, h.tap.frames[i - 1].pts);
}

// "audio_loopback_after_prep" and an enabled loopback: the processed frames are pushed into it.
TEST(PrepHandOff, LoopbackAfterPrepIsFedWithTheProcessedFrames)
{
    struct Case {
        bool key, enabled;
        int queued;
    };
    for (const Case c : {Case{true, true, 5}, Case{false, true, 0}, Case{true, false, 0}}) {
        SCOPED_TRACE(std::to_string(c.key) + "/" + std::to_string(c.enabled));
        ConfigKey key("audio_loopback_after_prep", c.key ? "true" : "false", "false");
        Harness h;
        VAV::CAudioLoopback loop(30, 0, 100, true);
        loop.SetEnabled(c.enabled);
        h.prep->SetLoopback(&loop);
        h.Start();
        const Pcm in = Sine(32000, 0.05, 440.0, -10.0);
        h.Send(in);
        EXPECT_EQ(h.tap.pcm, in);
        EXPECT_EQ(loop.QueuedFrames(), c.queued);
        if (c.queued == 0) continue;
        Pcm out(320, 0);
        ASSERT_EQ(loop.Pop(out.data(), 320, 32000, 1), 0);
        EXPECT_EQ(out, Pcm(in.begin(), in.begin() + 320));
    }
}

TEST(PrepHandOff, MutedFramesAreZeroedAndMarked)
{
    Harness h;
    h.Start();
    h.prep->SetMicMute(true);
    h.Send(Sine(32000, 0.05, 440.0, -10.0));
    ASSERT_EQ(h.tap.frames.size(), 5u);
    for (int16_t v : h.tap.pcm) ASSERT_EQ(v, 0);
    for (const auto& f : h.tap.frames) EXPECT_EQ(f.voiceMark, VAV::kVoiceMarkMuted);
}

namespace {

// An external encoder: returns a coded frame with a 2-byte configuration at its head.
struct Coder {
    int Run(int /*id*/, ExternalFrame* in, ExternalFrame* out)
    {
        static const uint8_t coded[12] = {0x12, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        std::memcpy(out->payload, coded, sizeof(coded));
        out->format = VAV::kExternalFrameAac;
        out->channels = in->channels;
        out->rate = in->rate;
        out->samples = 1024;
        out->bytesPerSample = in->channels * 2;
        out->length = sizeof(coded);
        out->configLength = 2;
        return 0;
    }
};

}  // namespace

// Coded results go to the output with their own format record (once), and the chain then
// feeds the loopback itself with the processed PCM.
TEST(PrepHandOff, CodedExternalResultsGoOutWithTheirFormat)
{
    ConfigKey key("audio_loopback_after_prep", "true", "false");
    Coder coder;
    Harness h;
    VAV::CAudioLoopback loop(30, 0, 100, true);
    loop.SetEnabled(true);
    h.prep->SetLoopback(&loop);
    h.prep->SetCaptureExternal(CExternalProcessor::ProcessDelegate::Bind(&coder, &Coder::Run),
                               ExternalProcessorConfig{});
    h.Start();
    h.Send(Sine(32000, 0.05, 440.0, -10.0));
    ASSERT_EQ(h.tap.frames.size(), 5u);
    for (const auto& f : h.tap.frames) EXPECT_EQ(f.bytes, 10);
    ASSERT_EQ(h.tap.formats.size(), 1u);
    EXPECT_EQ(h.tap.formats[0].codec, VAV::kExternalFrameAac);
    EXPECT_EQ(h.tap.formats[0].rate, 32000);
    EXPECT_EQ(h.tap.formats[0].samplesPerFrame, 320);  // 32000 x 320 / 32000
    EXPECT_EQ(loop.QueuedFrames(), 4);                 // from the second frame on
}
