// What the muxer keeps for the streaming and other containers (FLV, MKV, TS, HLS, OGG) that
// the engine never records into: their parameter ranges and stream settings. Opening one fails
// as "output failed" (see CMuxOutput::OpenOutput); these only keep their requests well-formed.
#include "ave/engine/capture/dormant_hooks.h"

#include "ave/framework/event_codes.h"

namespace VAV {

int ClampFragmentSeconds(int muxType, int seconds)
{
    if (muxType == MUX_TYPE_HLS) return seconds < 2 ? 2 : (seconds > 60 ? 60 : seconds);
    return seconds < 0 ? 0 : (seconds > 10 ? 10 : seconds);
}

int ClampTsAudioFormat(int format)
{
    return format < 0 || format >= 3 ? 0 : format;
}

bool CarriesFragmentSeconds(int muxType)
{
    return muxType == MUX_TYPE_MP4 || muxType == MUX_TYPE_HLS;
}

int StreamContainerTimeBaseDen(int muxType)
{
    switch (muxType) {
        case MUX_TYPE_TS:
        case MUX_TYPE_HLS: return 90000;
        case MUX_TYPE_OGG: return 48000;
        default: return 0;
    }
}

bool ContainerTakesOpus(int muxType)
{
    return muxType == MUX_TYPE_MKV || muxType == MUX_TYPE_OGG;
}

}  // namespace VAV
