// The shared event and codec codes keep their wire values, and the type accessor reads the
// first word of any event record layout.
#include "ave/framework/event_codes.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace {

TEST(EventCodes, ValuesAreFixed)
{
    EXPECT_EQ(VAV::kEventCaptureRunning, 9);
    EXPECT_EQ(VAV::kEventCaptureStopped, 10);
    EXPECT_EQ(VAV::kEventRenderRunning, 11);
    EXPECT_EQ(VAV::kEventRenderStopped, 12);
    EXPECT_EQ(VAV::kMuxEventStarted, 0);
    EXPECT_EQ(VAV::kMuxEventBegin, 5);
    EXPECT_EQ(VAV::kMuxEventEnd, 6);
    EXPECT_EQ(VAV::kMuxEventIoError, 9);
    EXPECT_EQ(VAV::MUX_TYPE_MP4, 2);
    EXPECT_EQ(VAV::MUX_TYPE_MP3, 3);
    EXPECT_EQ(VAV::MUX_TYPE_AAC, 4);
    EXPECT_EQ(VAV::MUX_TYPE_OGG, 8);
    EXPECT_EQ(VAV::kAudioCodecHeAac, 0);
    EXPECT_EQ(VAV::kAudioCodecAacLc, 1);
    EXPECT_EQ(VAV::kAudioCodecMp3, 5);
    EXPECT_EQ(VAV::kCodecAac, 4099);
    EXPECT_EQ(VAV::kCodecMp3, 4107);
}

TEST(EventCodes, DeviceStateRange)
{
    struct Case {
        int type;
        bool state;
    };
    for (const Case& c : {Case{8, false}, Case{9, true}, Case{10, true}, Case{11, true}, Case{12, true},
                          Case{13, false}, Case{0, false}, Case{-1, false}}) {
        EXPECT_EQ(VAV::IsDeviceStateEvent(c.type), c.state) << c.type;
    }
}

TEST(EventCodes, TypeOfARecord)
{
    EXPECT_EQ(VAV::EventType(nullptr), -1);
    VAV::DeviceStateEvent e;
    e.code = VAV::kEventCaptureStopped;
    e.value = -3;
    EXPECT_EQ(VAV::EventType(e.AsRecord()), 10);
    // The record keeps the {int32 code, int64 value, int32 0} layout peers read.
    EXPECT_EQ(offsetof(VAV::DeviceStateEvent, code), 0u);
    EXPECT_EQ(offsetof(VAV::DeviceStateEvent, value), 8u);
    EXPECT_EQ(offsetof(VAV::DeviceStateEvent, extra), 16u);
    EXPECT_EQ(e.extra, 0);
    // Any layout that starts with the type word.
    unsigned char raw[12] = {};
    const int32_t type = 77;
    std::memcpy(raw, &type, sizeof(type));
    EXPECT_EQ(VAV::EventType(reinterpret_cast<const VAV::EventRecord*>(raw)), 77);
}

}  // namespace
