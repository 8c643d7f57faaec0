/*
 * Runs ScrambleLine over in-memory buffers and compares the bytes: a sweep of byte values at each
 * key position, fixed strings with XOR results worked out by hand, and an empty key. Scrambling
 * happens in place, so the sweep copies the buffer before each call to have something to compare
 * with.
 */
#include <gtest/gtest.h>

#include <string>

#include "vlogger/src/scramble.h"
#include "vlogger/src/scramble_key.h"

namespace {

using vlogger::ScrambleLine;

TEST(ScrambleLine, IsAnInvolutionThatNeverMakesZeroOrNewline)
{
    // The explicit length keeps the zero byte in "a\0b", where a plain literal would end after
    // 'a'. These keys bring in a newline, a zero and bytes above 0x7f.
    const std::string keys[] = {"k3y", vlogger::kLogScrambleKey, std::string("\n\x80\xff", 3),
                                std::string("a\0b", 3)};
    for (const auto& key : keys) {
        for (size_t pos = 0; pos < key.size(); ++pos) {
            for (int v = 0; v < 256; ++v) {
                // Put the byte at key position `pos` of a buffer.
                std::string buf(pos + 1, 'x');
                buf[pos] = static_cast<char>(v);
                std::string once = buf;
                ScrambleLine(&once[0], once.size(), key);
                const auto c = static_cast<unsigned char>(once[pos]);
                if (v == 0 || v == '\n') {
                    EXPECT_EQ(c, v) << "kept byte " << v;
                } else {
                    EXPECT_NE(c, 0) << v;
                    EXPECT_NE(c, '\n') << v;
                }
                std::string twice = once;
                ScrambleLine(&twice[0], twice.size(), key);
                EXPECT_EQ(twice, buf) << "key pos " << pos << " byte " << v;
            }
        }
    }
}

TEST(ScrambleLine, KeyRestartsWithEveryBufferAndRunsAcrossEmbeddedNewlines)
{
    const std::string key = "k3y";
    std::string a = "xyzuvw";
    ScrambleLine(&a[0], a.size(), key);
    EXPECT_EQ(a[0], static_cast<char>('x' ^ 'k'));
    // Index 3 wraps to the first key byte, as 3 % 3 is 0.
    EXPECT_EQ(a[3], static_cast<char>('u' ^ 'k'));
    EXPECT_EQ(a[4], static_cast<char>('v' ^ '3'));

    // The byte after a newline inside one buffer keeps counting: position 2 uses 'y'.
    std::string b = "x\nc";
    ScrambleLine(&b[0], b.size(), key);
    EXPECT_EQ(b[1], '\n');
    EXPECT_EQ(b[2], static_cast<char>('c' ^ 'y'));

    // A byte equal to its key byte, or one that would turn into a newline, stays.
    std::string c = std::string("k") + static_cast<char>('3' ^ '\n');
    // '3' ^ '\n' is 0x33 ^ 0x0a = 0x39, which key byte '3' would turn back into a newline; 'k'
    // against 'k' would give zero.
    ScrambleLine(&c[0], c.size(), key);
    EXPECT_EQ(c, std::string("k") + static_cast<char>('3' ^ '\n'));
}

TEST(ScrambleLine, EmptyKeyLeavesTextAlone)
{
    std::string s = "plain text\n";
    ScrambleLine(&s[0], s.size(), "");
    EXPECT_EQ(s, "plain text\n");
}

TEST(ScrambleKey, BuiltInKeyHasThreePrintableCharacters)
{
    const std::string key = vlogger::kLogScrambleKey;
    ASSERT_EQ(key.size(), 3u);
    for (char ch : key) EXPECT_TRUE(ch > 0x20 && ch < 0x7f) << int(ch);
}

}  // namespace
