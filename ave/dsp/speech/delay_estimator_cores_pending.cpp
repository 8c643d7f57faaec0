// Placeholder cores of types 1 and 2 until their implementations land: creation fails.
#include "ave/dsp/speech/delay_estimator_cores.h"

// Creation yields null whatever the arguments, so a caller never holds a core of type 1 and has to
// treat null as the refusal.
BinaryDelayCore* DelayEstimator1_Create(int, int, int, int)
{
    return nullptr;
}
void DelayEstimator1_Free(BinaryDelayCore*) {}
int DelayEstimator1_Init(BinaryDelayCore*, int)
{
    return -1;
}
int DelayEstimator1_AddFar(BinaryDelayCore*, const uint16_t*, int, int)
{
    return -1;
}
int DelayEstimator1_Process(BinaryDelayCore*, const uint16_t*, int, int)
{
    return -1;
}
int DelayEstimator1_Advance(BinaryDelayCore*, int)
{
    return -1;
}
// Zero here is an offset value, meaning no shift, whereas the -1 of Init, AddFar, Process and
// Advance is a status.
int DelayEstimator1_GetOffset(const BinaryDelayCore*)
{
    return 0;
}
int DelayEstimator1_ApplyOffset(BinaryDelayCore*, int)
{
    return 0;
}
MatchedFilterDelayEstimator* DelayEstimator2_Create(int)
{
    return nullptr;
}
void DelayEstimator2_Free(MatchedFilterDelayEstimator*) {}
int DelayEstimator2_Init(MatchedFilterDelayEstimator*, int)
{
    return -1;
}
int DelayEstimator2_AddFar(MatchedFilterDelayEstimator*, const int16_t*, int)
{
    return -1;
}
int DelayEstimator2_Process(MatchedFilterDelayEstimator*, const int16_t*, int)
{
    return -1;
}
int DelayEstimator2_Advance(MatchedFilterDelayEstimator*, int)
{
    return -1;
}
// Neither offset nor raw is written, so a caller must set both before the call if it reads them
// afterwards.
int DelayEstimator2_GetOffset(const MatchedFilterDelayEstimator*, int*, int*)
{
    return 0;
}
int DelayEstimator2_ApplyOffset(MatchedFilterDelayEstimator*, int*)
{
    return -1;
}
// A shift of 0 comes back while complexOut, magnitudes and sum keep their previous contents.
int DelayEstimator_ComputeSpectrum(const int16_t*, int16_t*, uint16_t*, int32_t*)
{
    return 0;
}
void DelayEstimator_SplitBands(const int16_t*, int16_t*, int16_t*, int32_t*, int32_t*) {}
