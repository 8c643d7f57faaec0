/*
 * Checks a zero-terminated string class: buffer sizes first, then constructors, copies and
 * assignment from its own buffer. The size test walks one object through its table, so each row
 * starts from the buffer the previous row left, and reordering rows changes what they prove.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/strutf8.h"

namespace {

TEST(Strutf8Test, CapacityFollowsTheLengthInPowersOfTwo)
{
    // The rows fit a new buffer of the first power of two above length plus one: "abc" needs 4
    // bytes and gets 8, yet "xyz" stays in an existing 4.
    struct Step {
        const char* text;
        uint32_t capacity;
        uint32_t length;
        bool same_buffer;  // keeps the previous buffer
    } steps[] = {
        {"abc", 8, 3, false},
        {"abcdefgh", 16, 8, false},
        {"a", 4, 1, false},
        {"b", 4, 1, true},
        {"xyz", 4, 3, true},
        {"wxyz", 8, 4, false},    // length reaches the capacity: grow
        {"0123456", 8, 7, true},  // fits below the capacity
        {"01234567", 16, 8, false},
        {"0123456789abcdef0123456789abcdef", 64, 32, false},
        {"0123456789012345678901234567890", 64, 31, true},  // need 32 is not below half of 64
        {"0123456789012345678901234567", 32, 28, false},    // need 29 is: shrink
        {"", 0, 0, false},
        {"abcdefghijklmnop", 32, 16, false},
        {nullptr, 0, 0, false},
    };
    vost::strutf8 s;
    EXPECT_EQ(s.Capacity(), 0u);
    EXPECT_EQ(s.Data(), nullptr);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.text != nullptr ? step.text : "(null)");
        // Only true rows compare addresses, since a new buffer may land where the old one was.
        const char* before = s.Data();
        EXPECT_TRUE(s.Assign(step.text));
        EXPECT_EQ(s.Capacity(), step.capacity);
        EXPECT_EQ(s.Length(), step.length);
        // Empty and null text leave no buffer; skipping ahead avoids building a std::string from
        // null.
        if (step.capacity == 0) {
            EXPECT_EQ(s.Data(), nullptr);
            EXPECT_STREQ(s.CStr(), "");
            continue;
        }
        if (step.same_buffer) {
            EXPECT_EQ(s.Data(), before);
        }
        ASSERT_NE(s.Data(), nullptr);
        EXPECT_EQ(std::string(s.Data()), std::string(step.text));
        EXPECT_EQ(s.Data()[s.Length()], '\0');
    }
}

TEST(Strutf8Test, ExplicitLengthsAndConstruction)
{
    vost::strutf8 cut("abcdef", 3);
    EXPECT_STREQ(cut.CStr(), "abc");
    EXPECT_EQ(cut.Capacity(), 8u);
    vost::strutf8 whole("abcdef", 0);  // 0 means up to the terminating zero
    EXPECT_STREQ(whole.CStr(), "abcdef");
    vost::strutf8 embedded("a\0b", 3);
    EXPECT_EQ(embedded.Length(), 3u);
    // Four bytes take in the terminator after the embedded zero.
    EXPECT_EQ(std::memcmp(embedded.Data(), "a\0b", 4), 0);
    vost::strutf8 none(nullptr);
    EXPECT_TRUE(none.Empty());
    EXPECT_EQ(none.Data(), nullptr);
}

TEST(Strutf8Test, CopiesAndSelfAssignment)
{
    vost::strutf8 a("qep_audio_mt");
    vost::strutf8 b(a);
    EXPECT_STREQ(b.CStr(), "qep_audio_mt");
    EXPECT_NE(b.Data(), a.Data());
    vost::strutf8 c;
    c = a;
    // Changing the source shows that c has a buffer of its own.
    a.Assign("x");
    EXPECT_STREQ(c.CStr(), "qep_audio_mt");
    const vost::strutf8& self = c;  // through a reference, so no compiler refuses the self-assignment
    c = self;
    EXPECT_STREQ(c.CStr(), "qep_audio_mt");
    // Assigning from its own content (shrinking or not) keeps the text intact.
    c.Assign(c.Data() + 4, 5);
    EXPECT_STREQ(c.CStr(), "audio");
    c.Assign(c.Data() + 1);
    EXPECT_STREQ(c.CStr(), "udio");
}

}  // namespace
