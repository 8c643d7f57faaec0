// Per-frame cost of the frame pool, the pooled buffers and frame copies.
#include <benchmark/benchmark.h>

#include <cstring>

#include "ave/framework/data_block_pool_holder.h"
#include "ave/framework/frame_pool.h"
#include "ave/framework/ref_data_buffer.h"

namespace {

// One 10 ms frame through the pool: take, queue, dequeue, recycle.
void BM_FramePoolRoundTrip(benchmark::State& state)
{
    VAV::FramePool pool;
    pool.Configure(640, 4, -1, -1, true);
    for (auto _ : state) {
        VAV::CDataBufferImpl* f = pool.GetFree();
        // The payload length matches the 640 passed to Configure.
        f->planeLength[0] = 640;
        pool.Enqueue(f);
        VAV::CDataBufferImpl* g = pool.Dequeue();
        benchmark::DoNotOptimize(g);
        // Handing the frame back keeps the pool level from one iteration to the next; otherwise
        // every pass would take one more frame out.
        pool.Recycle(g);
    }
}
BENCHMARK(BM_FramePoolRoundTrip);

// Acquire and release alone, with no payload written. The allocator is created without a delegate,
// unlike in the copy benchmark below.
void BM_RefBufferAcquireRelease(benchmark::State& state)
{
    VAV::DataBufferAllocator* alloc = nullptr;
    VAV::DataBufferAllocator::Create(&alloc);
    for (auto _ : state) {
        VAV::CRefDataBuffer* buf = alloc->Acquire();
        benchmark::DoNotOptimize(buf);
        buf->Release();
    }
    // Drops the reference that Create returned through the out pointer.
    VAV::ClearRef(alloc);
}
BENCHMARK(BM_RefBufferAcquireRelease);

// A packet of `range` bytes copied into a pooled buffer and released, as the muxer's input does.
void BM_RefBufferCopyFrom(benchmark::State& state)
{
    const int bytes = static_cast<int>(state.range(0));
    VAV::DataBlockPoolHolder holder;
    holder.Init(0);
    VAV::DataBufferAllocator* alloc = nullptr;
    // The delegate keeps the address of holder, so holder must outlive the allocator. It does: it
    // is declared first, and alloc is cleared before the function returns.
    VAV::DataBufferAllocator::Create(&alloc, VAV::DataBufferAllocator::NodeDelegate::Bind(
                                                 &holder, &VAV::DataBlockPoolHolder::AttachAllocator));
    VAV::CDataBufferImpl src;
    // Memory has to be reserved before the memset writes to plane[0], and it is given back by
    // FreeMemory after the loop.
    src.ReserveMemory(bytes);
    std::memset(src.plane[0], 1, static_cast<size_t>(bytes));
    src.planeLength[0] = bytes;
    for (auto _ : state) {
        VAV::CRefDataBuffer* buf = alloc->Acquire();
        buf->CopyFrom(&src);
        benchmark::DoNotOptimize(buf->plane[0]);
        buf->Release();
    }
    // Turns the time into a throughput: 1000 iterations of 640 bytes count as 640000 bytes.
    state.SetBytesProcessed(state.iterations() * bytes);
    src.FreeMemory();
    VAV::ClearRef(alloc);
}
BENCHMARK(BM_RefBufferCopyFrom)->Arg(640)->Arg(4096);

// Neither frame has payload memory reserved, so this measures the properties alone.
void BM_CopyPropertiesTo(benchmark::State& state)
{
    VAV::CDataBufferImpl src;
    VAV::CDataBufferImpl dst;
    src.flags = VAV::kFrameFlagsCapturePcm | VAV::kFrameFlagFormat;
    for (auto _ : state) {
        src.CopyPropertiesTo(&dst);
        benchmark::DoNotOptimize(dst.pts);
    }
}
BENCHMARK(BM_CopyPropertiesTo);

}  // namespace
