/*
 * Checks a sender that queues small byte payloads and later emits them as frames through an output
 * delegate. Flags that do not fit are replaced by valid ones and logged, not refused. Queued
 * payloads wait until Pack, which sends each as its own frame, stamps it with the time passed to
 * Pack and returns how many went out. Reset discards whatever is still waiting.
 */
#include "ave/engine/capture/dormant/media_side_info.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/log_capture.h"

namespace {

// Copies each payload out of plane 0, so the bytes can be compared after Pack has returned. The
// three vectors share one index per frame.
struct SideInfoSink {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int64_t> pts;
    std::vector<uint32_t> flags;
    int OnFrame(VAV::IDataBuffer* f)
    {
        frames.emplace_back(f->plane[0], f->plane[0] + f->planeLength[0]);
        pts.push_back(f->pts);
        flags.push_back(f->flags);
        return 0;
    }
};

TEST(MediaSideInfo, FlagsAreCorrected)
{
    qeptest::LogCapture log;
    VAV::CMediaSideInfoSender s;
    // The second argument selects audio only, where send type 1 is not allowed and becomes 0. The
    // later calls show that the same value is accepted once that flag is off.
    s.SetMediaSideFlags(true, true, 1, 1);
    EXPECT_TRUE(
        log.Contains("[WARNNING] SideInfo -- SetMediaSideFlags invalid nSeiSendType:1 in audio only mode, "
                     "modify to SEI_SEND_SINGLE_FRAME."));
    EXPECT_EQ(s.SendType(), 0u);
    EXPECT_EQ(s.MediaInfoType(), 1u);

    log.Clear();
    s.SetMediaSideFlags(true, false, 5, 3);
    EXPECT_TRUE(log.Contains("invalid nMediaInfoType:5, modify to SEI_VOST_DEFINED."));
    EXPECT_TRUE(log.Contains("invalid nSeiSendType:3, modify to SEI_SEND_IN_VIDEO_FRAME."));
    EXPECT_EQ(s.MediaInfoType(), 1u);
    EXPECT_EQ(s.SendType(), 1u);

    log.Clear();
    s.SetMediaSideFlags(true, false, 1, 1);  // what every recording sets: accepted unchanged
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_TRUE(s.Enabled());
    EXPECT_FALSE(s.AudioOnly());
}

TEST(MediaSideInfo, PackEmitsEachQueuedEntryOnce)
{
    VAV::CMediaSideInfoSender s;
    SideInfoSink sink;
    auto out = VAV::CMediaSideInfoSender::OutputDelegate::Bind(&sink, &SideInfoSink::OnFrame);
    EXPECT_EQ(s.Pack(100, false, out, {}), 0);  // empty queues: nothing
    EXPECT_TRUE(sink.frames.empty());

    const uint8_t a[] = {1, 2, 3}, b[] = {9, 8};
    // Even indices queue b (2 bytes) and odd ones a (3 bytes), so the first frame out must be {9,
    // 8}; the alternation makes a change of order visible.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(s.QueueSingleFrame(i % 2 ? a : b, i % 2 ? 3 : 2, 7), 0);  // beyond 12 records
    EXPECT_EQ(s.SingleFrameCount(), 20);
    EXPECT_EQ(s.Pack(123456, false, out, {}), 20);
    ASSERT_EQ(sink.frames.size(), 20u);
    EXPECT_EQ(sink.frames[0], (std::vector<uint8_t>{9, 8}));
    EXPECT_EQ(sink.frames[1], (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(sink.pts[5], 123456);
    EXPECT_EQ(sink.flags[5], 2051u);
    EXPECT_EQ(s.SingleFrameCount(), 0);
    EXPECT_EQ(s.Pack(1, false, out, {}), 0);
}

TEST(MediaSideInfo, ResetLogsAndEmptiesTheQueues)
{
    qeptest::LogCapture log;
    VAV::CMediaSideInfoSender s;
    const uint8_t a[] = {1};
    s.QueueSingleFrame(a, 1, 0);
    // Reports the queue counts in the log; the one entry queued above appears as input 1.
    s.SendMediaSideInfo();
    EXPECT_TRUE(log.Contains(
        "[INFO] SideInfo -- SendMediaSideInfo input(timming):1 insert:0 send:0|0 channel index:-1"));
    s.Reset();
    EXPECT_TRUE(log.Contains("[Info] SideInfo -- Reset CMediaSideInfoSender data buffer."));
    EXPECT_EQ(s.SingleFrameCount(), 0);
    EXPECT_EQ(s.FakeIdrInterval(), 2000);
}

}  // namespace
