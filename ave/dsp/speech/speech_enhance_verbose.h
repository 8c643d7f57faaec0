// Process-wide switch for the speech-enhancement components' verbose log lines (0 at load).
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<int32_t> gSpeechEnhanceVerbose;

inline bool SpeechEnhanceVerbose()
{
    return gSpeechEnhanceVerbose.load(std::memory_order_relaxed) != 0;
}
