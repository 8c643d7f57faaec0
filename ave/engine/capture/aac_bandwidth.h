// Which audio bandwidth fdk-aac picks for a bitrate when no bandwidth is set.
#pragma once

#include <fdk-aac/aacenc_lib.h>

// The bandwidth in Hz the encoder behind `handle` would choose for `bitrate` (minus its
// ancillary data rate) at its current sample rate, frame length, channel mode and bitrate
// mode; 0 without a handle or for a configuration the rule does not cover.
int aacEncoder_BandwidthForBitrate(HANDLE_AACENCODER handle, int bitrate);

// The rule itself, for the given encoder settings.
int AacBandwidthRule(int bitrate, int bitrateMode, int sampleRate, int frameLength, int channelMode);
