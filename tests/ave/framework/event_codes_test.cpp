// Device state events keep their wire values and record layout, and the type accessor reads
// the first word of any event record layout. (Mux types, mux events and codec ids are names
// within the engine; the recorder, muxer and demuxer tests use them by name.)
#include "ave/framework/event_codes.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace {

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
    // A device state record carries its code's wire value in the type word, and reads back as
    // a device state event.
    struct Wire {
        int32_t code;
        int32_t value;
    };
    for (const Wire& w : {Wire{VAV::kEventCaptureRunning, 9}, Wire{VAV::kEventCaptureStopped, 10},
                          Wire{VAV::kEventRenderRunning, 11}, Wire{VAV::kEventRenderStopped, 12}}) {
        VAV::DeviceStateEvent s;
        s.code = w.code;
        s.value = -3;
        EXPECT_EQ(VAV::EventType(s.AsRecord()), w.value);
        EXPECT_TRUE(VAV::IsDeviceStateEvent(VAV::EventType(s.AsRecord()))) << w.value;
    }
    VAV::DeviceStateEvent e;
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
