// The C interface over the real engine and the simulated device: the fixture that installs the
// engine's own factory, resets the simulator around each test and initialises the library, and
// the waits the tests share (log lines, simulator streams, conditions), each bounded only by a
// hang guard.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "api/audio_context.h"
#include "ohaudio/native_audiostream_base.h"
#include "ave/engine/audio_tool_box_impl.h"
#include "ave/engine/device/device_impl.h"
#include "qepsim/qepsim.h"
#include "tests/api/api_fixture.h"
#include "tests/support/hold_gate.h"
#include "tests/support/wav.h"
#include "vlogger/src/log_format.h"

namespace qeptest {

inline std::atomic<VAV::CAudioToolBox*>& RealEngineSlot()
{
    static std::atomic<VAV::CAudioToolBox*> engine{nullptr};
    return engine;
}

// Called with each real engine as it is made, before it is initialised: none of its threads
// runs yet, so a test can put a tap or a gate between two of its modules there without racing a
// thread that follows the link. Set before the fixture's set-up; its tear-down unsets it.
inline std::function<void(VAV::CAudioToolBoxImpl&)>& EngineMadeHook()
{
    static std::function<void(VAV::CAudioToolBoxImpl&)> hook;
    return hook;
}

inline VAV::CAudioToolBox* CreateRealEngine()
{
    VAV::CAudioToolBox* engine = ::CreateInstance();
    if (engine != nullptr && EngineMadeHook())
        EngineMadeHook()(*static_cast<VAV::CAudioToolBoxImpl*>(engine));
    RealEngineSlot().store(engine);
    return engine;
}

inline void DestroyRealEngine(VAV::CAudioToolBox* engine)
{
    RealEngineSlot().store(nullptr);
    ::DestroyInstance(engine);
}

constexpr auto kHangGuard = std::chrono::seconds(20);

// Waits until `done` holds; false after the hang guard.
template <typename F>
bool WaitUntil(F done)
{
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        // A pause between polls leaves the cores to the engine's threads: a yield loop spins at
        // full CPU, which starves them on a small machine and most of all under emulation.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs `call` on a thread of its own; false when it did not return within the hang guard (the
// thread is then left behind).
inline bool ReturnsWithinGuard(std::function<void()> call)
{
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool returned = false;
    };
    auto shared = std::make_shared<Shared>();
    std::thread caller([shared, call] {
        call();
        {
            std::lock_guard<std::mutex> lock(shared->m);
            shared->returned = true;
        }
        shared->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(shared->m);
    if (!shared->cv.wait_for(lock, kHangGuard, [&] { return shared->returned; })) {
        caller.detach();
        return false;
    }
    lock.unlock();
    caller.join();
    return true;
}

// Log lines holding `needle` logged after the mark, read as they come (LogTail). The log is
// written by a queue: lines logged before the mark may reach the file after it. The mark logs a
// line of its own through the same queue, and lines count only once it was read.
class LogMark {
public:
    explicit LogMark(std::string needle) : needle_(std::move(needle)), tail_(LogTail::From::kEnd)
    {
        static std::atomic<unsigned> marks{0};
        sentinel_ =
            "test log mark " + std::to_string(marks.fetch_add(1)) + " of pid " + std::to_string(getpid());
        LogFront(MakeLogTags("test"), kLogInfo, "test", __LINE__, sentinel_);
    }
    // Waits (hang guard) for the first such line.
    bool WaitNext() const
    {
        const auto until = std::chrono::steady_clock::now() + kHangGuard;
        while (Added() == 0) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Such lines logged since the mark.
    size_t Added() const
    {
        for (const auto& l : tail_.Read()) {
            if (!seen_) {
                seen_ = l.find(sentinel_) != std::string::npos;
                continue;
            }
            added_ += l.find(needle_) != std::string::npos ? 1 : 0;
        }
        return added_;
    }

private:
    std::string needle_;
    std::string sentinel_;
    mutable LogTail tail_;
    mutable bool seen_ = false;
    mutable size_t added_ = 0;
};

// The newest simulated stream of the type.
inline qepsim_stream_info LastStream(int type)
{
    qepsim_stream_info info{};
    qepsim_last_stream(type, &info);
    return info;
}

// A tick of the engine that holds the device's render loop while armed: the loop held up, as
// on a busy machine, while the speaker goes on pulling. The first tick after Arm stops here
// (after the play channel has delivered its block) until Release. Add it to an engine's context
// with Attach; it must outlive the engine, whose loops tick it until the engine is gone.
class RenderLoopGate : public HoldGate {
public:
    void Attach(VAV::EngineContext& context)
    {
        context.AddTickSink(VAV::Delegate<>::Bind(static_cast<HoldGate*>(this), &HoldGate::Hold));
    }
};

// The player's end (ended, stopped, interrupted or failed) is among the events from `from` on.
inline bool PlayerEndSince(size_t from)
{
    const std::vector<ApiEvent> all = ApiEvents::Get().All();
    for (size_t i = from; i < all.size(); ++i) {
        const std::string& name = all[i].name;
        if (name == "playerEnded" || name == "playerStopped" || name == "playerInterrupted" ||
            name == "playerFailed")
            return true;
    }
    return false;
}

// One pull of the simulated speaker, its pacing manual, with `engine` ahead of it: before the
// pull the play channel's read-ahead is full or has read the whole file; after it, the render
// loop has made the ticks the pull asked for, which refill its cushion (less a tick that
// decoded a packet too short for a block, such as an MP3's first). A full read-ahead is more
// than the ticks of one pull take (the cushion and one, up to 21 blocks of 10 ms, where 16
// codec frames of 1024 samples last over 340 ms at 48 kHz); a few packets are not (the
// speaker's first pull wakes nine ticks, four frames at 44.1 kHz). No pull finds the queue empty and no tick finds the file
// late, so the message reaches the speaker whole however slow the machine: the test waits
// for the engine instead of running ahead of it. A step that finds no running speaker pulls
// nothing (its start still on its way when player started comes, or the engine stopping it
// at the playback's end) and is made once one runs; none once the player's end has come
// (among the events from `from` on). False at the hang guard.
inline bool PullWithEngineAhead(VAV::CAudioToolBoxImpl& engine, size_t from = 0)
{
    VAV::CAudioDemuxer& demuxer = engine.PlayChannel().Demuxer();
    VAV::CDeviceImpl* device = engine.DeviceProxy().Device();
    bool pulled = false;
    const bool stepped = WaitUntil([&] {
        if (PlayerEndSince(from)) return true;
        if (LastStream(QEPSIM_RENDERER).state != AUDIOSTREAM_STATE_RUNNING) return false;
        if (demuxer.QueuedCount() < VAV::CAudioDemuxer::kQueueSlots && demuxer.IsOpen()) return false;
        pulled = qepsim_step(QEPSIM_RENDERER, 1) == 1;
        return pulled;
    });
    if (!stepped || !pulled) return stepped;
    return WaitUntil([&] { return device->RenderPullsServed() || PlayerEndSince(from); });
}

// Plays the playback asked for last (its events from `from` on) to its end, each pull with the
// engine ahead of it (PullWithEngineAhead): pulled until the speaker has taken the message's
// last sample, after which the end comes without another pull. Pulling on would race the
// engine's report of the end, which a busy machine may hold up for as long as the pulls of
// silence take. False when the end did not come: after `bound` pulls, or at the hang guard.
inline bool PlayOutWithEngineAhead(VAV::CAudioToolBoxImpl& engine, size_t from, int bound)
{
    // Player started comes after the speaker's start, which forgets the last playback's end.
    const auto startedOrOver = [&] {
        const std::vector<ApiEvent> all = ApiEvents::Get().All();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].name == "playerStarted") return true;
        return PlayerEndSince(from);
    };
    if (!WaitUntil(startedOrOver)) return false;
    VAV::CAudioDeviceProxy& proxy = engine.DeviceProxy();
    for (int pulls = 0; !PlayerEndSince(from) && !proxy.StreamEndPlayed(); ++pulls) {
        if (pulls >= bound || !PullWithEngineAhead(engine, from)) return false;
    }
    return WaitUntil([&] { return PlayerEndSince(from); });
}

class SimEngineApiTest : public ApiTest {
protected:
    void SetUp() override
    {
        qepsim_reset();
        qepsim_set_chunk_ms(QEPSIM_CAPTURER, 10);
        ApiTest::SetUp();
        SetEngineFactoryForTest(EngineFactory{&CreateRealEngine, &DestroyRealEngine});
        qep_audio_init(nullptr);
        Barrier();
        ASSERT_NE(RealEngineSlot().load(), nullptr);
        ApiEvents::Get().Clear();
    }
    void TearDown() override
    {
        if (wedged_) {
            // The library cannot be shut down: end the program with the failure instead of
            // hanging in the next wait.
            std::fprintf(stderr, "the library is wedged; ending the test program\n");
            std::fflush(nullptr);
            std::_Exit(1);
        }
        ApiEvents::Get().SetHook(nullptr);
        ApiTest::TearDown();
        InstallFakeEngineFactory();
        EngineMadeHook() = nullptr;
        qepsim_reset();
    }
    VAV::CAudioToolBoxImpl& Impl() { return *static_cast<VAV::CAudioToolBoxImpl*>(RealEngineSlot().load()); }
    VAV::CDeviceImpl* Device() { return Impl().DeviceProxy().Device(); }
    // Waits for the event; a wait that runs into the hang guard marks the library wedged.
    bool WaitEvent(const std::string& name, size_t count = 1)
    {
        if (ApiEvents::Get().WaitFor(name, count)) return true;
        wedged_ = true;
        return false;
    }
    // A voice message of `ms` from the simulated microphone, as fast as the simulator goes.
    void RecordMessage(const std::string& path, int ms)
    {
        qepsim_set_pacing(20.0);
        ApiEvents::Get().Clear();
        qep_audio_start_record(path.c_str(), ms);
        ASSERT_TRUE(WaitEvent("recorderCompleted"));
        recordedMs_ = ApiEvents::Get().Named("recorderCompleted")[0].args[0];
        ApiEvents::Get().Clear();
    }
    // A tone as the microphone, so that what was played can be measured.
    static void ToneSource()
    {
        qepsim_capture_signal_clear(0);
        qepsim_capture_add_sine(1000.0, -20.0);
    }
    static void VoiceSource()
    {
        Wav voice;
        ASSERT_TRUE(ReadWav(SourceDir() + "/tests/data/voice_16k.wav", voice));
        qepsim_set_capture_pcm(voice.samples.data(), static_cast<int>(voice.samples.size()), 16000, 1);
    }

    int recordedMs_ = 0;
    bool wedged_ = false;
};

}  // namespace qeptest
