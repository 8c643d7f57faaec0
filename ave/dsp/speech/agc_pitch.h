// Pitch analysis of the gain control's analyser: LPC-whitened pitch search with removal of
// period doubling (the CELT float design), plus the normalised correlation at the chosen lag.
#pragma once

struct AgcPitchState {
    float lastGain;
    int lastPeriod;
};

// x holds `count` whitened-domain input values (560 at 16/32 kHz, 280 at 8 kHz) and is
// whitened in place. `shift` is 1 at 8 kHz, else 0. Returns the normalised correlation at
// the pitch found; updates the state's period and gain.
float AgcPitch_Analyse(float* x, int count, int shift, AgcPitchState* state);
