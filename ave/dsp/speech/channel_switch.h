// Channel switch: picks which microphone of a two-channel capture carries usable speech from
// peak levels before and after enhancement, voice activity, tonal content and the echo estimate,
// and locks the choice once it is settled. Decisions are never reset; SetRate resets only the
// filters and analysers. All operations accept a null switch.
#pragma once

#include <cstdint>

struct ChannelSwitch;

struct ChannelBlockInfo {
    int32_t echoDetected;
    int32_t channel;
    const int16_t* nearIn;
    const int16_t* out;
    const float* echo;
    const float* residual;
    int32_t len;
};

ChannelSwitch* ChannelSwitch_Create();
void ChannelSwitch_SetRate(ChannelSwitch* self, int rate);
// 0, or -1 for null arguments or channel > 1. Decides after each block of channel 1.
int ChannelSwitch_Process(ChannelSwitch* self, const ChannelBlockInfo* info);
// Selected channel, -1 while none (and for null).
int ChannelSwitch_GetSelected(const ChannelSwitch* self);
// 1 once the selection is final.
int ChannelSwitch_GetState(const ChannelSwitch* self);
void ChannelSwitch_Free(ChannelSwitch* self);
