// Test helpers shared by the mono-to-stereo effects (virtual stereo, 3D panner): feeding a stream in
// blocks of varying size, and the refusal table for malformed frames.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/meters.h"

namespace qeptest {

// Runs interleaved input through in blocks of the given frame counts (cycled), in place in a
// buffer twice the block's size, and returns the concatenated stereo output. `afterBlock` runs
// after every block.
template <class Effect>
Pcm FeedStereo(Effect& effect, const Pcm& in, int channels, const std::vector<int>& blocks,
               const std::function<void()>& afterBlock = {})
{
    Pcm out;
    size_t pos = 0;
    for (size_t b = 0; pos < in.size(); ++b) {
        const int frames = blocks[b % blocks.size()];
        const size_t take = std::min(in.size() - pos, static_cast<size_t>(frames) * channels);
        Pcm buf(2 * take + 2);
        std::copy(in.begin() + pos, in.begin() + pos + take, buf.begin());
        int32_t outSamples = -1, ch = channels;
        EXPECT_EQ(effect.Process(buf.data(), static_cast<int32_t>(take), buf.data(), outSamples, ch), 0);
        EXPECT_EQ(ch, 2);
        EXPECT_EQ(outSamples, static_cast<int32_t>(take / channels * 2));
        out.insert(out.end(), buf.begin(), buf.begin() + outSamples);
        if (afterBlock) afterBlock();
        pos += take;
    }
    return out;
}

// Every malformed frame gets -1, keeps its channel count and sample count, and leaves the input
// copied to the output where both exist.
// `x` holds at least 1922 samples; `frame` is one 10 ms frame of the effect's rate.
template <class Effect>
void ExpectRefusedFramesPassThrough(Effect& effect, const Pcm& x, int32_t frame)
{
    struct Case {
        const char* what;
        const int16_t* in;
        int32_t total;
        bool nullOut;
        int32_t channels;
    };
    const Case cases[] = {
        {"null input", nullptr, frame, false, 1},
        {"null output", x.data(), frame, true, 1},
        {"three channels", x.data(), frame - 1, false, 3},
        {"no channels", x.data(), frame, false, 0},
        {"negative count", x.data(), -2, false, 1},
        {"odd stereo count", x.data(), frame + 1, false, 2},
        {"961 frames", x.data(), 961, false, 1},
        {"961 stereo frames", x.data(), 1922, false, 2},
    };
    for (const Case& c : cases) {
        Pcm out(4000, 5);
        int32_t outSamples = 0, ch = c.channels;
        EXPECT_EQ(effect.Process(c.in, c.total, c.nullOut ? nullptr : out.data(), outSamples, ch), -1)
            << c.what;
        EXPECT_EQ(ch, c.channels) << c.what;
        EXPECT_EQ(outSamples, c.total) << c.what;
        if (c.in != nullptr && !c.nullOut && c.total > 0) {
            EXPECT_TRUE(std::equal(x.begin(), x.begin() + c.total, out.begin())) << c.what;
        }
    }
}

}  // namespace qeptest
