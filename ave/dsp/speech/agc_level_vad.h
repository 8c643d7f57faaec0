// Level statistics of the gain control: a speech likelihood (logRatio, Q10) from the short-
// and long-term mean and deviation of a 4 kHz band energy, updated once per 10 ms.
#pragma once

#include <cstdint>

struct AgcLevelVad {
    int32_t downState[8];
    int16_t hpState;
    int16_t counter;
    int16_t logRatio;           // Q10, -2048..2048
    int16_t meanLongTerm;       // Q10
    int32_t varianceLongTerm;   // Q8
    int16_t stdLongTerm;        // Q10
    int16_t meanShortTerm;      // Q10
    int32_t varianceShortTerm;  // Q8
    int16_t stdShortTerm;       // Q10
};

void AgcLevelVad_Init(AgcLevelVad* vad);
// One update from 10 subframes of samples / 10 values each (any rate family the gain control
// runs at); returns the new logRatio.
int16_t AgcLevelVad_Process(AgcLevelVad* vad, const int16_t* in, int samples);
