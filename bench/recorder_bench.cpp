// A 60 s message through the muxer into an .m4a: time from the first packet to the container
// header being written (begin event and first progress report), and from the stop to the
// file being closed (trailer with the index, close, thread joined).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ave/engine/capture/audio_encoder_factory.h"
#include "ave/engine/capture/muxer.h"
#include "ave/framework/audio_format_record.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/data_buffer.h"
#include "tests/support/packet_collector.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"

namespace {

// Encodes the message once, then replays its stored packets into a new muxer in each iteration.
// The first packet goes in alone, and the benchmark thread sleeps until the progress callback
// wakes it; the rest follow, and the stop is timed once no task is pending. The two phases are
// reported as counters, the whole run as the iteration time.
void Quiet(unsigned, const char*) {}

using Message = qeptest::PacketCollector;

// The static is built on the first call, which comes before the timed loop, so encoding is never
// part of a measurement.
const Message& SixtySeconds()
{
    static Message m = [] {
        Message msg;
        std::unique_ptr<VAV::CAudioEncoder> e(VAV::CreateAudioEncoder(1));
        e->dataDelegate = VAV::DataDelegate::Bind(&msg, &Message::OnPacket);
        e->formatDelegate = VAV::FormatDelegate::Bind(&msg, &Message::OnFormat);
        e->Init(44100, 1, 48000);
        qeptest::Pcm pcm = qeptest::SpeechLike(44100, 60.0);
        // 441 samples are 10 ms at 44100 Hz, or 882 bytes. Sixty seconds make 2646000 samples,
        // exactly 6000 such frames, so the fixed length never runs past the end.
        for (size_t i = 0; i < pcm.size(); i += 441) {
            VAV::CDataBufferImpl f;
            f.plane[0] = reinterpret_cast<uint8_t*>(pcm.data() + i);
            f.planeLength[0] = 882;
            f.externalMemory = 1;
            // Time advances by 100000 per 10 ms frame, so the unit is 100 ns: i = 882 gives
            // 200000.
            f.pts = static_cast<int64_t>(i / 441) * 100000;
            e->Encode(&f);
            f.FreeMemory();
        }
        e->Flush();
        return msg;
    }();
    return m;
}

// Counts reports under the mutex, so one that arrives before the benchmark starts waiting is still
// seen.
struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    int progressCalls = 0;
    int OnProgress(int, int)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++progressCalls;
        cv.notify_all();
        return 0;
    }
    int OnEvent(int, int) { return 0; }
};

void BM_Mp4Message60s(benchmark::State& state)
{
    SetAveLogCallback(&Quiet);
    const Message& msg = SixtySeconds();
    qeptest::TempDir dir;
    const std::string path = dir.File("bench.m4a");
    double headerMs = 0, closeMs = 0;
    for (auto _ : state) {
        VAV::CMuxer muxer;
        Waiter w;
        muxer.progressDelegate = VAV::CMuxer::ProgressDelegate::Bind(&w, &Waiter::OnProgress);
        muxer.eventDelegate = VAV::CMuxer::EventDelegate::Bind(&w, &Waiter::OnEvent);
        muxer.StartMuxer(1, VAV::MUX_TYPE_MP4, path.c_str(), 0, nullptr, 0);
        VAV::AudioFormatRecord f = msg.format;
        muxer.SetAudioFormat(&f);
        auto input = [&](size_t i) {
            VAV::CDataBufferImpl p;
            // The plane points into the shared message, which later iterations replay, so its
            // bytes must stay unchanged.
            p.plane[0] = const_cast<uint8_t*>(msg.packets[i].data());
            p.planeLength[0] = static_cast<int32_t>(msg.packets[i].size());
            p.externalMemory = 1;
            p.pts = msg.pts[i];
            muxer.InputAudio(&p);
            p.FreeMemory();
        };
        const auto t0 = std::chrono::steady_clock::now();
        input(0);
        {
            std::unique_lock<std::mutex> lock(w.mutex);
            w.cv.wait(lock, [&] { return w.progressCalls > 0; });
        }
        const auto t1 = std::chrono::steady_clock::now();
        // The remaining packets are queued and drained before t2, which keeps their writing out of
        // the closing time.
        for (size_t i = 1; i < msg.packets.size(); ++i) input(i);
        while (muxer.PendingTasks() > 0) std::this_thread::yield();
        const auto t2 = std::chrono::steady_clock::now();
        muxer.StopMuxer();
        const auto t3 = std::chrono::steady_clock::now();
        headerMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
        closeMs += std::chrono::duration<double, std::milli>(t3 - t2).count();
        // Spans feeding and draining too, so it exceeds the sum of the two phases.
        state.SetIterationTime(std::chrono::duration<double>(t3 - t0).count());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["first_packet_to_header_ms"] = headerMs / n;
    state.counters["stop_to_closed_ms"] = closeMs / n;
    SetAveLogCallback(nullptr);
}
// Manual time makes the SetIterationTime value count; the iteration count is fixed at five instead
// of being tuned by the library.
BENCHMARK(BM_Mp4Message60s)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
