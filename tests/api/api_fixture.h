// The fixture of the C interface tests over the scripted engine: callbacks registered, the
// wrapper shut down before and after each test, and a barrier on "qep_audio_mt".
#pragma once

#include <gtest/gtest.h>

#include "tests/api/api_events.h"
#include "tests/api/fake_engine.h"

namespace qeptest {

// Every request queued before it has run once this returns.
inline void Barrier()
{
    (void)qep_audio_is_playing();
}

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InstallFakeEngineFactory();
        RegisterAllCallbacks();
        qep_audio_uninit();
        Barrier();
        ApiEvents::Get().Clear();
        ApiEvents::Get().SetHook(nullptr);
    }
    void TearDown() override
    {
        ApiEvents::Get().SetHook(nullptr);
        qep_audio_uninit();
        Barrier();
    }
    FakeEngine* Init()
    {
        const size_t before = FakeEngineRegistry::Get().CreatedCount();
        qep_audio_init(nullptr);
        Barrier();
        EXPECT_EQ(FakeEngineRegistry::Get().CreatedCount(), before + 1);
        FakeEngine* engine = FakeEngineRegistry::Get().Latest();
        engine->ClearCalls();
        ApiEvents::Get().Clear();
        return engine;
    }
};

using WrapperTest = ApiTest;

}  // namespace qeptest
