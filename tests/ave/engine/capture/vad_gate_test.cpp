// Speech-presence gate: speech present until more than 75 % of the last 3 s were silent, and a
// history re-sized for other frame durations.
#include "ave/engine/capture/vad_gate.h"

#include <gtest/gtest.h>

#include "tests/support/signals.h"

using namespace qeptest;

namespace {

int FeedGate(VAV::VadGate& g, const Pcm& pcm, int rate, int frameMs, int* firstSilentFrame = nullptr)
{
    const size_t n = static_cast<size_t>(rate / 1000 * frameMs);
    int result = 1, frames = 0;
    for (size_t at = 0; at + n <= pcm.size(); at += n, ++frames) {
        result = g.Process(pcm.data() + at, static_cast<int>(n * 2), rate, 1);
        if (firstSilentFrame != nullptr && result == 0 && *firstSilentFrame < 0) *firstSilentFrame = frames;
    }
    return result;
}

}  // namespace

TEST(VadGate, SpeechStaysPresentUntilThreeQuartersOfTheHistoryIsSilent)
{
    VAV::VadGate g;
    g.SetMode(3);
    EXPECT_EQ(300, g.HistoryLength());
    EXPECT_EQ(225, g.SilentThreshold());
    int first = -1;
    EXPECT_EQ(0, FeedGate(g, Silence(16000, 4.0), 16000, 10, &first));
    EXPECT_EQ(225, first) << "the 226th silent frame ends speech presence";

    SpeechLikeOptions o;
    o.pauseEvery = 0.0;
    EXPECT_EQ(1, FeedGate(g, SpeechLike(16000, 1.0, o), 16000, 10));
    g.Reset();
    EXPECT_EQ(1, FeedGate(g, Silence(16000, 1.0), 16000, 10));
}

TEST(VadGate, HistorySpansTheSameTimeAtOtherFrameDurations)
{
    VAV::VadGate g;
    FeedGate(g, Silence(32000, 0.02), 32000, 20);
    EXPECT_EQ(150, g.HistoryLength());
    EXPECT_EQ(112, g.SilentThreshold());
    int first = -1;
    EXPECT_EQ(0, FeedGate(g, Silence(32000, 4.0), 32000, 20, &first));
    EXPECT_EQ(111, first) << "with the first silent frame, the 113th ends speech presence";
    // Stereo frames are mixed down.
    const Pcm stereo = Interleave(Silence(32000, 0.02), Silence(32000, 0.02));
    EXPECT_EQ(0, g.Process(stereo.data(), static_cast<int>(stereo.size() * 2), 32000, 2));

    // The duration is re-measured only when the byte count changes: 640-byte frames (20 ms at
    // 16 kHz) keep the start length of 300.
    VAV::VadGate h;
    FeedGate(h, Silence(16000, 0.2), 16000, 20);
    EXPECT_EQ(300, h.HistoryLength());
}
