#include <new>

#include "ave/dsp/speech/channel_switch.h"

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
