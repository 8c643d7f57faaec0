// Placeholder echo canceller and channel switch until their implementations land: the canceller
// passes the near end through, the switch never selects.
#include <cstring>
#include <new>

#include "ave/dsp/speech/channel_switch.h"
#include "ave/dsp/speech/echo_canceller.h"

// Keeps the block length as the canceller's only state, 0 from Create until Init accepts 64 or
// 128. Process takes its loop count from that field, so before Init it writes nothing. Far-end
// input, route and reset change nothing.
struct EchoCanceller {
    int blockLen = 0;
};

int EchoCanceller_Create(EchoCanceller** handle)
{
    if (handle == nullptr) {
        return -1;
    }
    *handle = new (std::nothrow) EchoCanceller;
    // The nothrow form yields null when allocation fails, so the handle is null whenever -1 is
    // returned here.
    return *handle == nullptr ? -1 : 0;
}
int EchoCanceller_Init(EchoCanceller* self, int blockLen, int, int)
{
    // A rejected length leaves the previous one in force.
    if (self == nullptr || (blockLen != 64 && blockLen != 128)) {
        return -1;
    }
    self->blockLen = blockLen;
    return 0;
}
int EchoCanceller_Process(EchoCanceller* self, const int16_t* near, const int16_t*, const int16_t*,
                          float* out, float* echo, int, int)
{
    for (int i = 0; i < self->blockLen; ++i) {
        // Samples keep their 16-bit scale: -32768 becomes -32768.0f, not -1.0f.
        out[i] = near[i];
        // The echo is near - out, zero here because out equals near.
        echo[i] = 0.0f;
    }
    return 0;
}
int EchoCanceller_GetMetrics(const EchoCanceller*, float* tailRatio, float* tailHeadroomMs)
{
    *tailRatio = 0.01f;
    *tailHeadroomMs = 4.0f;
    return 0;
}
int EchoCanceller_GetBlockLen(const EchoCanceller* self)
{
    return self == nullptr ? 0 : self->blockLen;
}
int EchoCanceller_GetEchoDetected(const EchoCanceller*)
{
    return 0;
}
int EchoCanceller_SetRoute(EchoCanceller*, int, int)
{
    return 0;
}
int EchoCanceller_Reset(EchoCanceller*)
{
    return 0;
}
int EchoCanceller_Free(EchoCanceller** handle)
{
    // Nulling the caller's handle makes a second Free delete null, which does nothing.
    if (handle != nullptr) {
        delete *handle;
        *handle = nullptr;
    }
    return 0;
}

struct ChannelSwitch {
    int rate = 32000;
};
ChannelSwitch* ChannelSwitch_Create()
{
    return new (std::nothrow) ChannelSwitch;
}
void ChannelSwitch_SetRate(ChannelSwitch*, int) {}
int ChannelSwitch_Process(ChannelSwitch* self, const ChannelBlockInfo* info)
{
    // The whole || chain is the condition: channel 1 gives 0, channel 2 gives -1.
    return self == nullptr || info == nullptr || info->channel > 1 ? -1 : 0;
}
int ChannelSwitch_GetSelected(const ChannelSwitch*)
{
    return -1;
}
int ChannelSwitch_GetState(const ChannelSwitch*)
{
    return 0;
}
void ChannelSwitch_Free(ChannelSwitch* self)
{
    delete self;
}
