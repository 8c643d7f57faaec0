// Steps shared by the gain control's source files; not part of its interface.
#pragma once

#include <cstdint>

struct AgcState;

// Envelope, block energies, level statistics and analyser for one 10 ms frame of the
// (already gained) channels. -1, with nothing changed, when the length does not fit the rate.
int AgcAnalyseFrame(AgcState* agc, const int16_t* const* channels, int channelCount, int samples,
                    const int16_t* vadInput, int16_t musicFlag);
