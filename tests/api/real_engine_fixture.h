// The C interface over the real engine and the simulated device: the engine the wrapper
// creates, a fresh simulator (10 ms capture chunks) for every test, and waits that end on
// what the code does (the time limits are hang guards only).
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "ave/engine/audio_tool_box_impl.h"
#include "qepsim/qepsim.h"
#include "tests/api/api_fixture.h"

namespace qeptest {

inline std::atomic<VAV::CAudioToolBox*> g_realEngine{nullptr};

inline VAV::CAudioToolBox* CreateRealEngine()
{
    VAV::CAudioToolBox* engine = ::CreateInstance();
    g_realEngine.store(engine);
    return engine;
}

inline void DestroyRealEngine(VAV::CAudioToolBox* engine)
{
    g_realEngine.store(nullptr);
    ::DestroyInstance(engine);
}

// Waits until `done` holds; false after the hang guard (20 s).
template <typename F>
bool WaitUntil(F done)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

inline qepsim_stream_info LastStream(int type)
{
    qepsim_stream_info info{};
    qepsim_last_stream(type, &info);
    return info;
}

class RealEngineApiTest : public ApiTest {
protected:
    void SetUp() override
    {
        qepsim_reset();
        qepsim_set_chunk_ms(QEPSIM_CAPTURER, 10);
        ApiTest::SetUp();
        SetEngineFactoryForTest(EngineFactory{&CreateRealEngine, &DestroyRealEngine});
        qep_audio_init(nullptr);
        Barrier();
        ASSERT_NE(g_realEngine.load(), nullptr);
        ApiEvents::Get().Clear();
    }
    void TearDown() override
    {
        ApiEvents::Get().SetHook(nullptr);
        ApiTest::TearDown();
        InstallFakeEngineFactory();
        qepsim_reset();
    }
    VAV::CAudioToolBoxImpl& Impl() { return *static_cast<VAV::CAudioToolBoxImpl*>(g_realEngine.load()); }

    // A tone of `seconds` at the microphone, then silence; the simulator as fast as `pacing`.
    static void ToneMicrophone(double pacing = 20.0)
    {
        qepsim_capture_signal_clear(0);
        qepsim_capture_add_sine(1000.0, -20.0);
        qepsim_set_pacing(pacing);
    }
    // Records a message of at least `ms` into `path` and completes it; the events are cleared.
    void RecordMessage(const std::string& path, int ms)
    {
        ToneMicrophone();
        qep_audio_start_record(path.c_str(), 60000);
        ASSERT_TRUE(ApiEvents::Get().WaitFor("recorderStarted"));
        for (size_t n = 1;; ++n) {
            ASSERT_TRUE(ApiEvents::Get().WaitFor("recorderProgress", n));
            if (ApiEvents::Get().Named("recorderProgress").back().args[0] >= ms) break;
        }
        qep_audio_complete_record();
        ASSERT_TRUE(ApiEvents::Get().WaitFor("recorderCompleted"));
        ApiEvents::Get().Clear();
    }
};

}  // namespace qeptest
