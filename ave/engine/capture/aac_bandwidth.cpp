/*
 * Works out the audio bandwidth that follows from a bitrate and a set of encoder settings. The
 * handle variant reads the live settings out of the encoder, corrects the rate and bitrate, and
 * passes them to the rule, which is a pure function over two constant tables. Variable-bitrate
 * modes pick a fixed value, the other covered modes pick a step by bitrate per channel, and both
 * are capped at half the sample rate. A result of 0 means that no answer applies.
 */
#include "ave/engine/capture/aac_bandwidth.h"

#include <algorithm>

namespace {

// A step holds from its own lower bound up to, but not including, the bound of the next row, so
// rows must stay in ascending order.
struct BandwidthStep {
    int channelBitrate;  // lower bound of the step, bit/s per channel
    int mono;
    int multi;  // two and more channels
};

// Long-block (960/1024) steps of the encoder's bandwidth rule.
constexpr BandwidthStep kSteps[] = {
    {0, 3700, 5000},       {12000, 5000, 6400},   {20000, 6900, 9640},
    {28000, 9600, 13050},  {40000, 12060, 14260}, {56000, 13950, 15500},
    {72000, 14200, 16120}, {96000, 17000, 17000}, {576001, 17000, 17000},
};

// Fixed bandwidths of the variable-bitrate modes 1..5 (mono and multi-channel alike).
constexpr int kVbrBandwidth[] = {0, 13000, 13000, 15750, 16500, 19293};

// Channels that carry bits (an LFE does not count).
int ChannelsOfMode(int channelMode)
{
    switch (channelMode) {
        case MODE_1: return 1;
        case MODE_2: return 2;
        case MODE_1_2: return 3;
        case MODE_1_2_1: return 4;
        case MODE_1_2_2: return 5;
        case MODE_1_2_2_1: return 5;
        case MODE_6_1: return 6;
        case MODE_1_2_2_2_1:
        case MODE_7_1_REAR_SURROUND:
        case MODE_7_1_FRONT_CENTER:
        case MODE_7_1_BACK:
        case MODE_7_1_TOP_FRONT: return 7;
        default: return 0;
    }
}

}  // namespace

// For example, 64000 bit/s in stereo at constant bitrate gives 32000 per channel, which falls in
// the 28000 step and yields 13050 Hz.
int AacBandwidthRule(int bitrate, int bitrateMode, int sampleRate, int frameLength, int channelMode)
{
    const int channels = ChannelsOfMode(channelMode);
    if (channels == 0 || sampleRate <= 0) return 0;
    const bool multi = channels > 1;
    int bandwidth = 0;
    if (bitrateMode >= 1 && bitrateMode <= 5) {
        bandwidth = kVbrBandwidth[bitrateMode];
    } else if (bitrateMode == 0 || bitrateMode == 6 || bitrateMode == 7) {  // CBR, SFR, FF
        if (frameLength != 1024 && frameLength != 960) return 0;            // low-delay tables not used here
        const int channelBitrate = bitrate / channels;
        bandwidth = -1;
        // The last row serves only as the upper bound of the one before it. A negative rate, or
        // 576001 and above, matches no step and leaves -1, which becomes 0 below.
        for (size_t i = 0; i + 1 < sizeof(kSteps) / sizeof(kSteps[0]); ++i) {
            if (channelBitrate >= kSteps[i].channelBitrate && channelBitrate < kSteps[i + 1].channelBitrate) {
                bandwidth = multi ? kSteps[i].multi : kSteps[i].mono;
                break;
            }
        }
        if (bandwidth < 0) return 0;
    } else {
        return 0;
    }
    // No signal exists above half the sample rate: variable mode 5 at 32000 Hz gives 16000, not
    // 19293.
    return std::min(bandwidth, sampleRate / 2);
}

int aacEncoder_BandwidthForBitrate(HANDLE_AACENCODER handle, int bitrate)
{
    if (handle == nullptr) return 0;
    AACENC_InfoStruct info = {};
    if (aacEncInfo(handle, &info) != AACENC_OK) return 0;
    int sampleRate = static_cast<int>(aacEncoder_GetParam(handle, AACENC_SAMPLERATE));
    const int aot = static_cast<int>(aacEncoder_GetParam(handle, AACENC_AOT));
    if (aot == AOT_SBR || aot == AOT_PS) sampleRate /= 2;  // the core runs at half the rate
    const int ancillary = static_cast<int>(aacEncoder_GetParam(handle, AACENC_ANCILLARY_BITRATE));
    const int mode = static_cast<int>(aacEncoder_GetParam(handle, AACENC_BITRATEMODE));
    const int channelMode = static_cast<int>(aacEncoder_GetParam(handle, AACENC_CHANNELMODE));
    // Ancillary data takes its share of the total bitrate, so only the rest counts for the audio.
    return AacBandwidthRule(bitrate - ancillary, mode, sampleRate, static_cast<int>(info.frameLength),
                            channelMode);
}
