// External audio processor: re-framing and its timestamps, synchronous and asynchronous
// results, and the validation of what the callback returns.
#include "ave/engine/capture/dormant/external_processor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/log_capture.h"

using namespace qeptest;
using VAV::AudioFormatRecord;
using VAV::CExternalProcessor;
using VAV::ExternalFrame;

namespace {

// Echoes the input, optionally negated, or returns a scripted malformed frame.
struct FakeCallback {
    // The times the callback was given, in milliseconds; the processor's own calls use 100 ns
    // units, so 10000 of those make one of these.
    std::vector<int64_t> timestamps;
    std::vector<int16_t> processed;  // everything it produced, in order
    int calls = 0;
    int format = VAV::kExternalFramePcm;
    int channels = -1;  // -1: as the input
    int rate = -1;
    // Added only to the sample count that is reported. The payload and its length still follow the
    // input, so a nonzero value makes the description disagree with the data.
    int samplesDelta = 0;

    // Writes the result straight into the buffer that out->payload already points to, so the
    // caller must supply one at least as large as the input. The scripted fields change only how
    // the frame is described; the samples are negated in every case, and the return value is 0
    // even for a malformed frame, which leaves detection to the processor's validation.
    int Run(int /*id*/, ExternalFrame* in, ExternalFrame* out)
    {
        ++calls;
        timestamps.push_back(in->timestampMs);
        // Samples are counted per channel and are 16 bits wide: 480 stereo samples give 480 * 2 *
        // 2 = 1920 bytes.
        const int bytes = in->samples * in->channels * 2;
        const int16_t* src = reinterpret_cast<const int16_t*>(in->payload);
        int16_t* dst = reinterpret_cast<int16_t*>(out->payload);
        for (int i = 0; i < bytes / 2; ++i) {
            dst[i] = static_cast<int16_t>(-src[i]);
            processed.push_back(dst[i]);
        }
        out->format = format;
        out->channels = channels < 0 ? in->channels : channels;
        out->rate = rate < 0 ? in->rate : rate;
        out->samples = in->samples + samplesDelta;
        out->bytesPerSample = out->channels * 2;
        out->length = bytes;
        out->timestampMs = in->timestampMs;
        return 0;
    }
};

// Collects asynchronous results. Samples are appended to one continuous stream, while timestamps
// and rates gain one entry per delivery, so the tests can check content and framing separately.
struct Sink {
    std::vector<int16_t> pcm;
    std::vector<int64_t> timestamps;
    std::vector<int> rates;
    int Receive(const uint8_t* payload, int bytes, int64_t timestamp, const AudioFormatRecord* format)
    {
        const int16_t* p = reinterpret_cast<const int16_t*>(payload);
        pcm.insert(pcm.end(), p, p + bytes / 2);
        timestamps.push_back(timestamp);
        rates.push_back(format->sampleRate);
        return 0;
    }
};

// The sample count is per channel and sets the frame's duration: 640 at 32000 Hz is 20 ms, 480 at
// 48000 Hz is 10 ms, whatever the number of channels.
AudioFormatRecord Format(int rate, int channels, int samples)
{
    AudioFormatRecord f;
    f.Init();
    f.SetAudio(VAV::kExternalFramePcm, rate, channels, samples, nullptr, 0, 0);
    return f;
}

// Consecutive values make a lost, repeated or reordered sample visible at its index, which a
// constant signal would hide.
std::vector<int16_t> Ramp(int n, int start)
{
    std::vector<int16_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[i] = static_cast<int16_t>(start + i);
    return v;
}

// The delegate is bound to the address of cb, so cb has to outlive the processor. The tests
// declare it first, which means it is destroyed last.
CExternalProcessor::ProcessDelegate Bind(FakeCallback& cb)
{
    return CExternalProcessor::ProcessDelegate::Bind(&cb, &FakeCallback::Run);
}

}  // namespace

TEST(ExternalProcessor, FramesBeforeSetFormatAreRefused)
{
    FakeCallback cb;
    CExternalProcessor p(0, Bind(cb), {}, "CPrepExternal");
    const auto pcm = Ramp(320, 0);
    EXPECT_EQ(p.Push(reinterpret_cast<const uint8_t*>(pcm.data()), 640, 0), -1);
    std::vector<uint8_t> out(3840);
    // Goes in as the capacity of the output buffer and comes back as the number of bytes produced,
    // so it must be set again before each call.
    int outLength = 3840;
    int64_t ts = 0;
    AudioFormatRecord fmt;
    EXPECT_EQ(
        p.Process(reinterpret_cast<const uint8_t*>(pcm.data()), 640, 0, out.data(), &outLength, &ts, &fmt),
        -1);
    // With no format set there is no frame size to fill with silence, so a refusal reports zero
    // bytes. A rejected callback result, by contrast, still yields 10 ms of zeros.
    EXPECT_EQ(outLength, 0);
    EXPECT_EQ(cb.calls, 0);
}

TEST(ExternalProcessor, TwentyMsFramesAreCutIntoTenMsChunks)
{
    FakeCallback cb;
    Sink sink;
    CExternalProcessor p(0, Bind(cb), {}, "CPrepExternal");
    p.SetResultDelegate(CExternalProcessor::ResultDelegate::Bind(&sink, &Sink::Receive));
    // 640 samples at 32000 Hz last 20 ms, while the default chunk here is 10 ms: 320 samples, 640
    // bytes, 100000 units of 100 ns. The differing durations are what switch re-framing on.
    ASSERT_EQ(p.SetFormat(Format(32000, 1, 640)), 0);
    EXPECT_TRUE(p.Reframing());
    EXPECT_EQ(p.ChunkBytes(), 640);
    EXPECT_EQ(p.ChunkDuration(), 100000);

    std::vector<int16_t> input;
    const int64_t start = 50000000;
    for (int f = 0; f < 5; ++f) {
        const auto pcm = Ramp(640, f * 640);
        input.insert(input.end(), pcm.begin(), pcm.end());
        // Frames start 200000 units (20 ms) apart. Each holds two chunks, and the second chunk's
        // time has to be derived, because the caller gives only the time of the frame's first
        // sample.
        ASSERT_EQ(p.Push(reinterpret_cast<const uint8_t*>(pcm.data()), 1280, start + f * 200000), 0);
        // Both chunks have been processed by the time Push returns, so the test can read the
        // callback's state without waiting.
        EXPECT_EQ(cb.calls, 2 * (f + 1));
    }
    // The callback sees ms; consecutive chunks are 10 ms (100000 units) apart.
    ASSERT_EQ(cb.timestamps.size(), 10u);
    // For i = 3 the chunk starts at 50000000 + 300000 units, which the callback sees as 5030 ms.
    for (size_t i = 0; i < cb.timestamps.size(); ++i)
        EXPECT_EQ(cb.timestamps[i], (start + 100000 * i) / 10000);
    ASSERT_EQ(sink.timestamps.size(), 10u);
    for (size_t i = 1; i < sink.timestamps.size(); ++i)
        EXPECT_EQ(sink.timestamps[i] - sink.timestamps[i - 1], 100000);
    EXPECT_EQ(sink.timestamps[0], start);
    // The delivered stream is exactly the callback's processed stream.
    EXPECT_EQ(sink.pcm, cb.processed);
    // The comparison with the callback's output would also hold if samples were lost before the
    // callback. Checking against the input covers that half of the path.
    for (size_t i = 0; i < input.size(); ++i) ASSERT_EQ(sink.pcm[i], -input[i]);
}

TEST(ExternalProcessor, SameDurationAsynchronousDeliversEachFrame)
{
    FakeCallback cb;
    Sink sink;
    CExternalProcessor p(0, Bind(cb), {}, "CPrepExternal");
    p.SetResultDelegate(CExternalProcessor::ResultDelegate::Bind(&sink, &Sink::Receive));
    // 160 samples at 16000 Hz are already 10 ms, so a frame passes through whole: one push gives
    // one callback and one delivery.
    p.SetFormat(Format(16000, 1, 160));
    EXPECT_FALSE(p.Reframing());
    const auto pcm = Ramp(160, 10);
    EXPECT_EQ(p.Push(reinterpret_cast<const uint8_t*>(pcm.data()), 320, 1230000), 0);
    ASSERT_EQ(sink.pcm.size(), 160u);
    EXPECT_EQ(sink.pcm[5], -15);
    EXPECT_EQ(sink.timestamps[0], 1230000);
    EXPECT_EQ(cb.timestamps[0], 123);
}

// No result delegate is set here; the processed frame comes back through the output arguments of
// Process, including its format.
TEST(ExternalProcessor, SameDurationSynchronousReplacesTheFrame)
{
    FakeCallback cb;
    CExternalProcessor p(0, Bind(cb), {}, "CEncpExternal");
    p.SetFormat(Format(48000, 2, 480));
    const auto pcm = Ramp(960, 0);
    std::vector<uint8_t> out(3840);
    int outLength = 3840;
    int64_t ts = 0;
    AudioFormatRecord fmt;
    fmt.Init();
    ASSERT_EQ(
        p.Process(reinterpret_cast<const uint8_t*>(pcm.data()), 1920, 777, out.data(), &outLength, &ts, &fmt),
        0);
    EXPECT_EQ(outLength, 1920);
    // 777 units are less than a millisecond, so the callback is given 0 and echoes 0. Getting 777
    // back shows that the result keeps the caller's timestamp and not the callback's coarser one.
    EXPECT_EQ(ts, 777);
    EXPECT_EQ(fmt.sampleRate, 48000);
    EXPECT_EQ(fmt.channels, 2);
    EXPECT_EQ(fmt.samplesPerFrame, 480);
    const int16_t* o = reinterpret_cast<const int16_t*>(out.data());
    EXPECT_EQ(o[100], -100);
}

TEST(ExternalProcessor, ConfiguredTargetConvertsTheInput)
{
    FakeCallback cb;
    VAV::ExternalProcessorConfig config;
    config.rate = 16000;
    config.channels = 1;
    CExternalProcessor p(0, Bind(cb), config, "CEncpExternal");
    // The input is converted to the configured 16000 Hz mono. The sample count drops from 480 to
    // 160 per channel, but both frames last 10 ms, so no re-framing is needed.
    p.SetFormat(Format(48000, 2, 480));
    EXPECT_EQ(p.TargetRate(), 16000);
    EXPECT_EQ(p.TargetChannels(), 1);
    EXPECT_FALSE(p.Reframing());
    std::vector<int16_t> pcm(960, 1000);
    std::vector<uint8_t> out(3840);
    int outLength = 3840;
    int64_t ts = 0;
    AudioFormatRecord fmt;
    fmt.Init();
    ASSERT_EQ(
        p.Process(reinterpret_cast<const uint8_t*>(pcm.data()), 1920, 0, out.data(), &outLength, &ts, &fmt),
        0);
    EXPECT_EQ(fmt.sampleRate, 16000);
    EXPECT_EQ(fmt.channels, 1);
    // The byte count must match the reported frame exactly, at 2 bytes per mono sample. Only the
    // frame's size itself has a tolerance: 160 samples, or 320 bytes, give or take two samples.
    EXPECT_EQ(outLength, fmt.samplesPerFrame * 2);
    EXPECT_NEAR(outLength, 320, 4);
}

TEST(ExternalProcessor, ValidationTable)
{
    struct Case {
        const char* what;
        int format;
        int channels;
        int rate;
        int samplesDelta;
        const char* line;
    };
    // Each row breaks one property and leaves the others as the input has them, so its log line
    // can come from one check only. In the last row 160 - 10 = 150 samples are reported at 16000
    // Hz, which is 9.375 ms instead of 10.
    const Case cases[] = {
        {"type", 4100, -1, -1, 0, "[ERROR] X -- outframe type 4100.\n"},
        {"coded in sync", VAV::kExternalFrameAac, -1, -1, 0,
         "[ERROR] X -- cannot deal with processed frame in sync.\n"},
        {"channels", VAV::kExternalFramePcm, 3, -1, 0, "[ERROR] X -- outframe channel 3.\n"},
        {"rate", VAV::kExternalFramePcm, -1, 24000, 0, "[ERROR] X -- outframe sample rate 24000.\n"},
        {"duration", VAV::kExternalFramePcm, -1, -1, -10,
         "[ERROR] X -- outframe samples error[16000|160|16000|150].\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCallback cb;
        cb.format = c.format;
        cb.channels = c.channels;
        cb.rate = c.rate;
        cb.samplesDelta = c.samplesDelta;
        // Synchronous: exactly 10 ms of zeros in the target format.
        {
            LogCapture log;
            // The name passed here is the prefix of the expected log lines.
            CExternalProcessor p(0, Bind(cb), {}, "X");
            p.SetFormat(Format(16000, 1, 160));
            const auto pcm = Ramp(160, 100);
            // Filled with a nonzero pattern so that the zeros checked below must have been written
            // by the processor.
            std::vector<uint8_t> out(3840, 0xAB);
            int outLength = 3840;
            int64_t ts = 0;
            AudioFormatRecord fmt;
            fmt.Init();
            EXPECT_EQ(p.Process(reinterpret_cast<const uint8_t*>(pcm.data()), 320, 42, out.data(), &outLength,
                                &ts, &fmt),
                      -1);
            EXPECT_EQ(log.Count(c.line), 1u);
            // The call fails, yet it still yields a full frame: 160 mono samples, 320 bytes, with
            // the caller's timestamp. A caller that goes on using the output keeps its timing and
            // hears a gap.
            EXPECT_EQ(outLength, 320);
            EXPECT_EQ(ts, 42);
            EXPECT_EQ(fmt.sampleRate, 16000);
            EXPECT_EQ(fmt.channels, 1);
            EXPECT_EQ(fmt.samplesPerFrame, 160);
            for (int i = 0; i < 320; ++i) ASSERT_EQ(out[i], 0);
        }
        // Asynchronous: the frame is dropped (a coded frame is fine there).
        if (c.format != VAV::kExternalFrameAac) {
            LogCapture log;
            Sink sink;
            CExternalProcessor p(0, Bind(cb), {}, "X");
            p.SetResultDelegate(CExternalProcessor::ResultDelegate::Bind(&sink, &Sink::Receive));
            p.SetFormat(Format(16000, 1, 160));
            const auto pcm = Ramp(160, 100);
            // The same checks and log lines apply, but no silence stands in for the frame: the
            // error is returned and the result delegate is not called.
            EXPECT_EQ(p.Push(reinterpret_cast<const uint8_t*>(pcm.data()), 320, 42), -1);
            EXPECT_EQ(log.Count(c.line), 1u);
            EXPECT_TRUE(sink.pcm.empty());
        }
    }
}

TEST(ExternalProcessor, SynchronousReframingBeforeTheFirstChunkReturnsPaddedSilence)
{
    FakeCallback cb;
    VAV::ExternalProcessorConfig config;
    config.samplesPerFrame = 320;  // 20 ms chunks for 10 ms input
    // The configured 320 samples at 16000 Hz make a 20 ms chunk, so two 10 ms frames are needed
    // before the callback can run, and the output trails the input.
    CExternalProcessor p(0, Bind(cb), config, "CEncpExternal");
    p.SetFormat(Format(16000, 1, 160));
    ASSERT_TRUE(p.Reframing());
    std::vector<uint8_t> out(3840);
    int64_t ts = 0;
    AudioFormatRecord fmt;
    fmt.Init();
    const auto first = Ramp(160, 1);
    int outLength = 3840;
    ASSERT_EQ(p.Process(reinterpret_cast<const uint8_t*>(first.data()), 320, 100000, out.data(), &outLength,
                        &ts, &fmt),
              0);
    EXPECT_EQ(cb.calls, 0);
    EXPECT_EQ(outLength, 320);
    EXPECT_EQ(ts, 100000);
    for (int i = 0; i < 320; ++i) ASSERT_EQ(out[i], 0);
    // The second frame completes one chunk: 20 ms processed, 10 ms handed out now.
    const auto second = Ramp(160, 161);
    outLength = 3840;
    ASSERT_EQ(p.Process(reinterpret_cast<const uint8_t*>(second.data()), 320, 200000, out.data(), &outLength,
                        &ts, &fmt),
              0);
    EXPECT_EQ(cb.calls, 1);
    EXPECT_EQ(outLength, 320);
    const int16_t* o = reinterpret_cast<const int16_t*>(out.data());
    EXPECT_EQ(o[0], -1);
    // The samples handed out now are those of the first frame, so the timestamp is that frame's
    // 100000 and not the 200000 just passed in.
    EXPECT_EQ(ts, 100000);
    // With 5 ms buffered and nothing processed, the buffered bytes sit at the end of silence.
    const auto third = Ramp(80, 500);
    outLength = 3840;
    p.Process(reinterpret_cast<const uint8_t*>(third.data()), 160, 300000, out.data(), &outLength, &ts, &fmt);
    EXPECT_EQ(o[0], -161);  // the rest of the processed chunk
    outLength = 3840;
    // Two pieces of 80 samples make 160 of the 320 a chunk needs, and the previous call used up
    // the processed chunk. The callback cannot run again, so the output starts with silence.
    p.Process(reinterpret_cast<const uint8_t*>(third.data()), 160, 350000, out.data(), &outLength, &ts, &fmt);
    EXPECT_EQ(outLength, 320);
    EXPECT_EQ(o[0], 0);
}

// The NTP tracker: disabled it maps a timestamp onto itself; enabled, the first timestamp fixes
// the offset to the wall clock, and a drift of more than 30 ms, measured at most once a second
// of stream, is added from then on.
TEST(NtpOffsetTracker, OffsetAndDrift)
{
    LogCapture log;
    VAV::NtpOffsetTracker t("prep", 0);
    EXPECT_EQ(t.Name(), "prep0|ntp");
    EXPECT_EQ(t.Map(123456789, true), 123456789);
    t.SetEnabled(true);
    t.SetUtcOffset(5);
    // 1.6 billion seconds in units of 100 ns. MapAt takes the wall clock as an argument, which
    // keeps the expected values exact.
    const int64_t wall = 16000000000000000;
    EXPECT_EQ(t.MapAt(1000, true, wall), wall + 5);
    EXPECT_TRUE(log.Contains("[INFO] prep0|ntp -- ntp utc 16000000000000000, utc_offset 5, offset"));
    // 0.5 s later, wall clock 100 ms ahead: not checked yet.
    EXPECT_EQ(t.MapAt(1000 + 5000000, true, wall + 6000000), wall + 5 + 5000000);
    // 1 s of stream, 20 ms drift: below the step, kept at 0.
    EXPECT_EQ(t.MapAt(1000 + 10000000, true, wall + 10200000), wall + 5 + 10000000);
    // 2 s of stream, 50 ms drift: taken.
    EXPECT_EQ(t.MapAt(1000 + 20000000, true, wall + 20500000), wall + 5 + 20000000 + 500000);
    EXPECT_TRUE(log.Contains("[INFO] prep0|ntp -- ntp diff 500000, adjust 500000"));
    EXPECT_EQ(t.Drift(), 500000);
    // Without adjust the drift stays.
    EXPECT_EQ(t.MapAt(1000 + 40000000, false, wall + 45000000), wall + 5 + 40000000 + 500000);
}

// The processor hands the callback the mapped time.
TEST(NtpOffsetTracker, ProcessorMapsTheCallbackTimestamps)
{
    FakeCallback cb;
    Sink sink;
    VAV::NtpOffsetTracker t("prep", 0);
    CExternalProcessor p(0, Bind(cb), {}, "CPrepExternal");
    p.SetResultDelegate(CExternalProcessor::ResultDelegate::Bind(&sink, &Sink::Receive));
    p.SetNtpTracker(&t);
    ASSERT_EQ(p.SetFormat(Format(16000, 1, 160)), 0);
    const auto pcm = Ramp(160, 0);
    p.Push(reinterpret_cast<const uint8_t*>(pcm.data()), 320, 420000);
    // Enabling the tracker between two pushes takes effect on the next frame, without another
    // SetFormat.
    t.SetEnabled(true);
    p.Push(reinterpret_cast<const uint8_t*>(pcm.data()), 320, 520000);
    ASSERT_EQ(cb.timestamps.size(), 2u);
    EXPECT_EQ(cb.timestamps[0], 42);
    // The offset comes from the real clock here, so the expected value is built from the tracker.
    // The offset is added in 100 ns units before the division to milliseconds.
    EXPECT_EQ(cb.timestamps[1], (520000 + t.Offset()) / 10000);
    EXPECT_GT(cb.timestamps[1], 1000000000000);  // wall-clock milliseconds
    EXPECT_EQ(sink.timestamps.back(), 520000);   // results keep the capture timestamp
}
