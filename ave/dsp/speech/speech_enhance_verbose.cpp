/*
 * Defines the single process-wide verbose flag, which starts at 0.
 */
#include "ave/dsp/speech/speech_enhance_verbose.h"

std::atomic<int32_t> gSpeechEnhanceVerbose{0};
