/*
 * Checks a ring buffer of fixed-size elements through its C functions, first with small traced
 * sequences and then against WebRTC's ring on random operations. A read hands back a pointer that
 * leads either into the ring itself or, when the data wraps past the end, into the caller's
 * scratch area, so the tests compare data through that pointer. Counts and positions are in
 * elements, not bytes. Several tests also read the ring's position and wrap fields directly, so
 * they depend on its internal layout.
 */
#include "ave/dsp/speech/ring_buffer.h"
#include "ave/framework/handle_owner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "tests/support/webrtc_ring_buffer.h"

namespace {

// Creates a ring for one test and releases it through the owner. The owner has to be declared
// before rb, because the constructor fills rb from it.
struct Ring {
    VAV::HandleOwner<RingBuffer, RingBuffer_Free> owner;
    RingBuffer* rb = nullptr;
    Ring(size_t count, size_t size)
        : owner(VAV::MakeHandle<RingBuffer_Free>(RingBuffer_Create, count, size)), rb(owner.get())
    {
        EXPECT_NE(nullptr, rb);
    }
};

std::vector<int16_t> Seq(int16_t from, size_t n)
{
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<int16_t>(from + static_cast<int16_t>(i));
    }
    return v;
}

std::vector<int16_t> Take(const void* p, size_t n)
{
    const auto* s = static_cast<const int16_t*>(p);
    return std::vector<int16_t>(s, s + n);
}

}  // namespace

TEST(RingBuffer, WritesDropWhatDoesNotFit)
{
    Ring r(30, sizeof(int16_t));
    const auto a = Seq(1, 20);
    EXPECT_EQ(20u, RingBuffer_Write(r.rb, a.data(), 20));
    EXPECT_EQ(10u, RingBuffer_AvailableWrite(r.rb));
    const auto b = Seq(100, 20);
    EXPECT_EQ(10u, RingBuffer_Write(r.rb, b.data(), 20)) << "10 free of 20 offered";
    EXPECT_EQ(30u, RingBuffer_AvailableRead(r.rb));
    EXPECT_EQ(0u, RingBuffer_Write(r.rb, b.data(), 5));

    std::vector<int16_t> scratch(30);
    void* p = nullptr;
    // Asking for 40 yields the 30 that are stored: a read is cut to what is available, just as a
    // write is cut to what is free.
    ASSERT_EQ(30u, RingBuffer_Read(r.rb, &p, scratch.data(), 40));
    auto want = a;
    // The expected data is all of the first write and the first 10 elements of the second; the
    // refused rest must not overwrite older data.
    want.insert(want.end(), b.begin(), b.begin() + 10);
    EXPECT_EQ(want, Take(p, 30));
    EXPECT_EQ(0u, RingBuffer_AvailableRead(r.rb));
}

TEST(RingBuffer, WrappedReadsGoThroughTheScratchArea)
{
    Ring r(16, sizeof(int16_t));
    std::vector<int16_t> scratch(16, -1);
    void* p = nullptr;
    const auto a = Seq(0, 12);
    ASSERT_EQ(12u, RingBuffer_Write(r.rb, a.data(), 12));
    ASSERT_EQ(10u, RingBuffer_Read(r.rb, &p, scratch.data(), 10));
    // The 10 elements lie in one piece at positions 0 to 9, so no copy is needed and scratch stays
    // unused.
    EXPECT_NE(static_cast<void*>(scratch.data()), p) << "contiguous read points into the ring";
    EXPECT_EQ(Seq(0, 10), Take(p, 10));

    const auto b = Seq(50, 8);  // 4 to the end, then 4 from position 0: the writer laps
    ASSERT_EQ(8u, RingBuffer_Write(r.rb, b.data(), 8));
    // wrap is 1 while the writer is one lap ahead of the reader. Here the reader stands at 10 and
    // the writer at 4, so 16 - 10 + 4 = 10 elements are readable.
    EXPECT_EQ(1, r.rb->wrap);
    EXPECT_EQ(4u, r.rb->writePos);
    EXPECT_EQ(10u, RingBuffer_AvailableRead(r.rb));
    ASSERT_EQ(10u, RingBuffer_Read(r.rb, &p, scratch.data(), 10));
    // The data lies at positions 10 to 15 and 0 to 3. Only a copy into scratch can present it as
    // one contiguous run.
    EXPECT_EQ(static_cast<void*>(scratch.data()), p);
    auto want = Seq(10, 2);
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(want, Take(p, 10));
    // Reading past the end puts the reader on the writer's lap again, which clears the flag.
    EXPECT_EQ(0, r.rb->wrap);
}

TEST(RingBuffer, MovingTheReadPositionBackMakesDataReadableAgain)
{
    Ring r(10, sizeof(int16_t));
    std::vector<int16_t> scratch(10);
    void* p = nullptr;
    const auto a = Seq(1, 6);
    RingBuffer_Write(r.rb, a.data(), 6);
    ASSERT_EQ(6u, RingBuffer_Read(r.rb, &p, scratch.data(), 6));
    // Consumed elements stay in storage until they are overwritten. Going back 4 from position 6
    // lands on position 2, which holds the value 3.
    EXPECT_EQ(-4, RingBuffer_MoveReadPtr(r.rb, -4));
    ASSERT_EQ(4u, RingBuffer_Read(r.rb, &p, scratch.data(), 10));
    EXPECT_EQ(Seq(3, 4), Take(p, 4));

    // Back by more than the free space: clamped, and the position wraps below 0 into the
    // never-written, zeroed storage.
    RingBuffer_Write(r.rb, a.data(), 2);  // 2 readable, 8 free
    EXPECT_EQ(-8, RingBuffer_MoveReadPtr(r.rb, -50));
    EXPECT_EQ(10u, RingBuffer_AvailableRead(r.rb));
    // From position 6, a move of -8 gives -2, which becomes 8 in a ring of 10. The 2 readable
    // elements plus the 8 regained fill the ring, and any further step back would pass the writer.
    EXPECT_EQ(8u, r.rb->readPos);
    EXPECT_EQ(1, r.rb->wrap);
    ASSERT_EQ(10u, RingBuffer_Read(r.rb, &p, scratch.data(), 10));
    // Read order is positions 8 and 9 (still zero), then 0 to 5 from the first write, then 6 and 7
    // from the second.
    EXPECT_EQ((std::vector<int16_t>{0, 0, 1, 2, 3, 4, 5, 6, 1, 2}), Take(p, 10));
    // The ring is empty after the full read, so a forward move of 3 is cut to 0.
    EXPECT_EQ(0, RingBuffer_MoveReadPtr(r.rb, 3)) << "forward by at most the readable count";
}

TEST(RingBuffer, NullArgumentsAndBadSizes)
{
    // A non-null dummy value shows that a failed Create sets the handle to null instead of leaving
    // it as it was. The pointer is only compared, not dereferenced.
    RingBuffer* rb = reinterpret_cast<RingBuffer*>(0x1);
    EXPECT_EQ(-1, RingBuffer_Create(&rb, 0, 2));
    EXPECT_EQ(nullptr, rb);
    EXPECT_EQ(-1, RingBuffer_Create(&rb, 4, 0));
    // Count times element size does not fit in size_t here, so the request must fail and not yield
    // a ring with too little storage.
    EXPECT_EQ(-1, RingBuffer_Create(&rb, SIZE_MAX / 2, 4));
    EXPECT_EQ(-1, RingBuffer_Create(nullptr, 4, 2));
    EXPECT_EQ(-1, RingBuffer_Init(nullptr));
    EXPECT_EQ(-1, RingBuffer_Free(nullptr));
    EXPECT_EQ(0u, RingBuffer_AvailableRead(nullptr));
    // The result is the distance moved, so a null ring gives 0; -1 would mean one element back.
    EXPECT_EQ(0, RingBuffer_MoveReadPtr(nullptr, 3));

    Ring r(8, 4);
    int32_t in[4] = {1, 2, 3, 4};
    int32_t scratch[8];
    void* p = nullptr;
    EXPECT_EQ(0u, RingBuffer_Write(nullptr, in, 4));
    ASSERT_EQ(4u, RingBuffer_Write(r.rb, in, 4));
    EXPECT_EQ(0u, RingBuffer_Read(nullptr, &p, scratch, 4));
    EXPECT_EQ(0u, RingBuffer_Read(r.rb, nullptr, scratch, 4));
    EXPECT_EQ(0u, RingBuffer_Read(r.rb, &p, nullptr, 4));
    EXPECT_EQ(4u, RingBuffer_AvailableRead(r.rb)) << "refused reads consume nothing";
    // Init on a ring in use discards its contents: the 4 readable elements are gone afterwards.
    ASSERT_EQ(0, RingBuffer_Init(r.rb));
    EXPECT_EQ(0u, RingBuffer_AvailableRead(r.rb));
}

// Random operation sequences against the published ring buffer in Debian's WebRTC library.
TEST(RingBuffer, MatchesTheCommonAudioRingOnRandomOperations)
{
    // The fixed seed makes a failing step reproducible.
    std::mt19937 gen(20261214);
    for (size_t elementSize : {1u, 2u, 4u, 12u}) {
        for (size_t count : {1u, 7u, 64u, 301u}) {
            SCOPED_TRACE(testing::Message() << "size " << elementSize << " count " << count);
            Ring ours(count, elementSize);
            WebRtcRingBufferOpaque* ref = WebRtc_CreateBuffer(count, elementSize);
            ASSERT_NE(nullptr, ref);
            WebRtc_InitBuffer(ref);
            // Requests go up to 2 * count + 2 elements, so buffers of 2 * count + 3 hold even the
            // largest, and many requests exceed the ring's capacity on purpose.
            std::vector<unsigned char> in(elementSize * (2 * count + 3));
            std::vector<unsigned char> scratchA(in.size()), scratchB(in.size());
            std::uniform_int_distribution<int> op(0, 3);
            std::uniform_int_distribution<int> amount(0, static_cast<int>(2 * count + 2));
            for (int step = 0; step < 3000; ++step) {
                const int n = amount(gen);
                switch (op(gen)) {
                    case 0: {
                        for (auto& b : in) {
                            b = static_cast<unsigned char>(gen());
                        }
                        ASSERT_EQ(WebRtc_WriteBuffer(ref, in.data(), static_cast<size_t>(n)),
                                  RingBuffer_Write(ours.rb, in.data(), static_cast<size_t>(n)));
                        break;
                    }
                    case 1: {
                        void* pa = nullptr;
                        void* pb = nullptr;
                        const size_t ra =
                            RingBuffer_Read(ours.rb, &pa, scratchA.data(), static_cast<size_t>(n));
                        const size_t rb =
                            WebRtc_ReadBuffer(ref, &pb, scratchB.data(), static_cast<size_t>(n));
                        ASSERT_EQ(rb, ra);
                        // Both rings must also agree on how the data is delivered, directly or
                        // through scratch, not just on its content.
                        ASSERT_EQ(pb == scratchB.data(), pa == scratchA.data()) << "step " << step;
                        if (ra > 0) {
                            ASSERT_EQ(0, std::memcmp(pa, pb, ra * elementSize)) << "step " << step;
                        } else {
                            // An empty read must leave the caller with a null pointer, so there is
                            // nothing to compare.
                            ASSERT_EQ(nullptr, pa);
                        }
                        break;
                    }
                    // Draws 2 and 3 both land here, so about half of the steps move the read
                    // position.
                    default: {
                        // Shifts the draw to the range from -(count + 1) to count + 1. With count
                        // 7, n runs from 0 to 16 and the move from -8 to 8, one more than the ring
                        // can hold in either direction, so clamping is tested both ways.
                        const int move = n - static_cast<int>(count + 1);
                        ASSERT_EQ(WebRtc_MoveReadPtr(ref, move), RingBuffer_MoveReadPtr(ours.rb, move));
                        break;
                    }
                }
                // Comparing the fill state after every step exposes a divergence at the operation
                // that caused it.
                ASSERT_EQ(WebRtc_available_read(ref), RingBuffer_AvailableRead(ours.rb)) << "step " << step;
                ASSERT_EQ(WebRtc_available_write(ref), RingBuffer_AvailableWrite(ours.rb));
            }
            WebRtc_FreeBuffer(ref);
        }
    }
}
