/*
 * Exercises the float sample FIFO, whose counts are in frames, so a stereo frame is two floats.
 * Samples enter either by copy or by writing at the end pointer and then committing the count, and
 * leave from the front by copy or by discarding. The first tests pin down paging, compaction and
 * channel changes with small numbers; the last drives random operations and compares all contents
 * with a deque after each step.
 */
#include "ave/dsp/effects/fifo_sample_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

// Each value encodes its own position, so a lost, repeated or moved sample shows up as a wrong
// number.
std::vector<float> Ramp(size_t n, float from = 0)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = from + static_cast<float>(i);
    }
    return v;
}

bool Aligned(const float* p)
{
    return (reinterpret_cast<uintptr_t>(p) & 15u) == 0;
}

TEST(FifoSampleBuffer, StartsWithRoomFor32FramesInOnePage)
{
    VAV::FIFOSampleBuffer mono(1);
    // 32 mono frames need only 128 bytes, but capacity comes in whole 4096-byte pages.
    EXPECT_EQ(4096u, mono.getCapacityBytes());
    EXPECT_EQ(1, mono.isEmpty());
    EXPECT_TRUE(Aligned(mono.storage()));
}

TEST(FifoSampleBuffer, ReceiveAllEmptiesAndZeroChangesNothing)
{
    VAV::FIFOSampleBuffer b(1);
    const auto in = Ramp(10);
    b.putSamples(in.data(), 10);
    EXPECT_EQ(0u, b.receiveSamples(0u));
    EXPECT_EQ(10u, b.numSamples());
    EXPECT_EQ(10u, b.receiveSamples(10u));
    EXPECT_EQ(1, b.isEmpty());
    b.putSamples(in.data(), 3);
    // Asking for more than is held returns what there was, here 3 of 100.
    EXPECT_EQ(3u, b.receiveSamples(100u));
}

TEST(FifoSampleBuffer, GrowsByPagesAndKeepsOrder)
{
    VAV::FIFOSampleBuffer b(1);
    const auto in = Ramp(1025);
    // 1024 mono floats fill 4096 bytes exactly, so the 1025th forces a second page.
    b.putSamples(in.data(), 1025);
    EXPECT_EQ(8192u, b.getCapacityBytes());
    std::vector<float> out(1025);
    EXPECT_EQ(1025u, b.receiveSamples(out.data(), 2000));
    EXPECT_EQ(in, out);
}

TEST(FifoSampleBuffer, WriteAfterReadsCompactsInsteadOfGrowing)
{
    VAV::FIFOSampleBuffer b(1);
    const auto in = Ramp(1000);
    b.putSamples(in.data(), 1000);
    b.receiveSamples(900u);
    // 100 unread frames plus 900 new ones take 4000 bytes. Counting the 900 read frames as well
    // would take 7600 and force a second page.
    b.putSamples(in.data(), 900);  // 1000 frames fit the 4096 bytes once the read ones are dropped
    EXPECT_EQ(4096u, b.getCapacityBytes());
    EXPECT_EQ(1000u, b.numSamples());
    // The front is the first unread sample, number 900 of the first ramp; the second ramp starts
    // right after the 100 left over.
    EXPECT_EQ(900.0f, b.ptrBegin()[0]);
    EXPECT_EQ(0.0f, b.ptrBegin()[100]);
}

TEST(FifoSampleBuffer, ChannelChangeRescalesCountAndRefusesThree)
{
    qeptest::LogCapture log;
    VAV::FIFOSampleBuffer b(1);
    const auto in = Ramp(5);
    b.putSamples(in.data(), 5);
    // Five mono samples make two stereo frames; the odd sample no longer counts.
    b.setChannels(2);
    EXPECT_EQ(2u, b.numSamples());
    EXPECT_EQ(2u, b.getChannels());
    b.setChannels(3);
    EXPECT_EQ(2u, b.getChannels());
    EXPECT_EQ(2u, b.numSamples());
    const auto lines = log.Matching("Illegal number of channels");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("[ERROR] VoiceChanger: Error: Illegal number of channels\n", lines[0].text);
    EXPECT_EQ(0u, lines[0].level);
}

TEST(FifoSampleBuffer, AdjustOnlyTrims)
{
    VAV::FIFOSampleBuffer b(2);
    const auto in = Ramp(20);
    b.putSamples(in.data(), 10);
    EXPECT_EQ(10u, b.adjustAmountOfSamples(10));
    // A target above the current count must not pad the buffer; the return value is the resulting
    // count.
    EXPECT_EQ(10u, b.adjustAmountOfSamples(50));
    EXPECT_EQ(4u, b.adjustAmountOfSamples(4));
    EXPECT_EQ(4u, b.numSamples());
}

// Random operations against a deque model, mono and stereo: contents and counts agree after each step.
TEST(FifoSampleBuffer, RandomOperationsMatchDequeModel)
{
    for (int ch : {1, 2}) {
        std::mt19937 rng(1234 + ch);
        VAV::FIFOSampleBuffer b(ch);
        std::deque<float> model;
        // At most 4000 * 699 * 2, about 5.6 million, values are written. That is below 2^24, so
        // each one is an exact float and equality can be tested.
        float next = 0;
        for (int step = 0; step < 4000; ++step) {
            const int op = static_cast<int>(rng() % 6);
            const uint32_t n = rng() % 700;
            switch (op) {
                case 0: {
                    std::vector<float> v(n * ch);
                    for (auto& x : v) {
                        x = next++;
                        model.push_back(x);
                    }
                    b.putSamples(v.data(), n);
                    break;
                }
                case 1: {
                    // ptrEnd makes room for n frames and returns the write position; the samples
                    // are counted in by putSamples(n) afterwards, without a copy.
                    float* p = b.ptrEnd(n);
                    for (uint32_t i = 0; i < n * ch; ++i) {
                        p[i] = next;
                        model.push_back(next++);
                    }
                    b.putSamples(n);
                    break;
                }
                case 2: {
                    std::vector<float> out(n * ch);
                    const uint32_t got = b.receiveSamples(out.data(), n);
                    // A read larger than the contents is cut to what is there, so the model gives
                    // up the same number of frames.
                    ASSERT_EQ(std::min<size_t>(n, model.size() / ch), got);
                    for (uint32_t i = 0; i < got * ch; ++i) {
                        ASSERT_EQ(model.front(), out[i]);
                        model.pop_front();
                    }
                    break;
                }
                case 3: {
                    const uint32_t got = b.receiveSamples(n);
                    ASSERT_EQ(std::min<size_t>(n, model.size() / ch), got);
                    model.erase(model.begin(), model.begin() + got * ch);
                    break;
                }
                case 4:
                    // Trimming keeps the oldest frames and cuts the newest. The condition keeps
                    // resize from growing the model with zeros.
                    if (n < model.size() / ch) {
                        model.resize(n * ch);
                    }
                    b.adjustAmountOfSamples(n);
                    break;
                default:
                    // Clears in only about one step in 48, so the FIFO has time to fill up and
                    // grow between clears.
                    if (rng() % 8 == 0) {
                        b.clear();
                        model.clear();
                    }
                    break;
            }
            ASSERT_EQ(model.size() / ch, b.numSamples());
            ASSERT_TRUE(Aligned(b.storage()));
            ASSERT_EQ(0u, b.getCapacityBytes() % 4096);
            // Fetched again on each step, because growing or compacting may move the samples.
            const float* p = b.ptrBegin();
            for (size_t i = 0; i < model.size(); ++i) {
                ASSERT_EQ(model[i], p[i]) << "ch " << ch << " step " << step;
            }
        }
    }
}

}  // namespace
