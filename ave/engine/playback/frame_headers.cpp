/*
 * Decodes ADTS and MPEG audio frame headers from bytes in memory and packs AudioSpecificConfig
 * bytes for AAC. Both parsers reject reserved values before a field indexes a rate table, and fill
 * the output only on success; with a null output they merely test the header. AacLcConfig goes
 * through AdtsAudioSpecificConfig when the rate is in the table. MpegAudioFrameStart tries the
 * looser StartsMpegAudioFrame first and the strict parser after it.
 */
#include "ave/engine/playback/frame_headers.h"

namespace VAV {

namespace {

// The position in this table is the index written in ADTS headers and in AudioSpecificConfig, so
// the order must not change.
constexpr int32_t kAdtsRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};

// kbit/s by [MPEG-1 or not][layer - 1][index 1..14].
constexpr int16_t kBitRates[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
constexpr int32_t kMpegRates[3] = {44100, 48000, 32000};

}  // namespace

int ParseAdtsHeader(const uint8_t* p, size_t n, AdtsHeader* out)
{
    if (p == nullptr || n < static_cast<size_t>(kAdtsHeaderBytes)) return -1;
    // Syncword 0xFFF and layer 0.
    if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return -1;
    const int rateIndex = (p[2] >> 2) & 0x0F;
    // Thirteen bits over three bytes: low bits 0 of p[3], p[4] = 0x2E and p[5] = 0x7F give 368 + 3
    // = 371 bytes.
    const int frameBytes = ((p[3] & 0x03) << 11) | (p[4] << 3) | (p[5] >> 5);
    const int headerBytes = (p[1] & 0x01) != 0 ? kAdtsHeaderBytes : kAdtsHeaderBytes + 2;
    // A length below the header's own size is refused, so a walk that steps by frameBytes always
    // moves forward.
    if (rateIndex >= 13 || frameBytes < headerBytes) return -1;
    if (out != nullptr) {
        out->profile = p[2] >> 6;
        out->rateIndex = rateIndex;
        out->sampleRate = kAdtsRates[rateIndex];
        out->channelConfig = ((p[2] & 0x01) << 2) | (p[3] >> 6);
        out->frameBytes = frameBytes;
        out->headerBytes = headerBytes;
        out->rawBlocks = (p[6] & 0x03) + 1;
        out->samples = 1024 * out->rawBlocks;
    }
    return 0;
}

int AdtsAudioSpecificConfig(const AdtsHeader& h, uint8_t out[2])
{
    if (h.channelConfig == 0) return -1;
    const int objectType = h.profile + 1;
    // For LC (profile 1) at 44100 Hz (index 4) in stereo, the bytes are 0x12 and 0x10.
    out[0] = static_cast<uint8_t>(objectType << 3 | h.rateIndex >> 1);
    out[1] = static_cast<uint8_t>((h.rateIndex & 1) << 7 | h.channelConfig << 3);
    return 0;
}

int AacLcConfig(int32_t rate, int32_t channels, uint8_t out[kAacLcConfigMaxBytes])
{
    // The rate must fit the 24 bits of the written-out form. Eight channels are configuration 7,
    // and seven channels have none here.
    if (rate <= 0 || rate > 0xFFFFFF || channels < 1 || channels > 8 || channels == 7) return -1;
    const int channelConfig = channels == 8 ? 7 : channels;
    constexpr int kObjectTypeLc = 2;
    int rateIndex = 15;  // the rate follows, written out
    for (int i = 0; i < 13; ++i)
        if (kAdtsRates[i] == rate) rateIndex = i;
    if (rateIndex < 15) {
        AdtsHeader h;
        // Only the three fields that AdtsAudioSpecificConfig reads are filled in.
        h.profile = kObjectTypeLc - 1;
        h.rateIndex = rateIndex;
        h.channelConfig = channelConfig;
        return AdtsAudioSpecificConfig(h, out) == 0 ? 2 : -1;
    }
    // 5 bits object type, 4 bits index 15, 24 bits rate, 4 bits channels, 3 zero bits.
    const uint64_t bits = static_cast<uint64_t>(kObjectTypeLc) << 35 | uint64_t{15} << 31 |
                          static_cast<uint64_t>(rate) << 7 | static_cast<uint64_t>(channelConfig) << 3;
    // The fields make up 40 bits, so shifts of 32, 24, 16, 8 and 0 write them highest byte first.
    for (int i = 0; i < 5; ++i) out[i] = static_cast<uint8_t>(bits >> (32 - 8 * i));
    return 5;
}

int ParseMpegAudioHeader(const uint8_t* p, size_t n, MpegAudioHeader* out)
{
    if (p == nullptr || n < static_cast<size_t>(kMpegAudioHeaderBytes)) return -1;
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return -1;
    const int versionBits = (p[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    const int layerBits = (p[1] >> 1) & 3;    // 3 layer I, 2 layer II, 1 layer III
    const int bitRateIndex = p[2] >> 4;
    const int rateIndex = (p[2] >> 2) & 3;
    // Bit rate index 0 is free format, which gives no length; the other values refused are
    // reserved or invalid, and would index outside the tables or pick a wrong row.
    if (versionBits == 1 || layerBits == 0 || bitRateIndex == 0 || bitRateIndex == 15 || rateIndex == 3)
        return -1;
    const bool mpeg1 = versionBits == 3;
    const int layer = 4 - layerBits;
    const int32_t bitRate = kBitRates[mpeg1 ? 0 : 1][layer - 1][bitRateIndex] * 1000;
    // MPEG-2 halves the MPEG-1 rate and MPEG-2.5 quarters it: 44100 becomes 22050 or 11025.
    const int32_t rate = kMpegRates[rateIndex] >> (mpeg1 ? 0 : versionBits == 2 ? 1 : 2);
    const int padding = (p[2] >> 1) & 1;
    int32_t frameBytes = 0;
    int32_t samples = 0;
    if (layer == 1) {
        frameBytes = (12 * bitRate / rate + padding) * 4;
        samples = 384;
    } else if (layer == 2 || mpeg1) {
        // 1152 samples / 8 bits = 144: at 128 kbit/s and 44100 Hz this is 417 bytes, or 418 with
        // padding.
        frameBytes = 144 * bitRate / rate + padding;
        samples = 1152;
    } else {
        // Layer III of MPEG-2 and 2.5 has half the samples, hence 72: 64 kbit/s at 22050 Hz gives
        // 208 bytes.
        frameBytes = 72 * bitRate / rate + padding;
        samples = 576;
    }
    if (out != nullptr) {
        out->version = mpeg1 ? 1 : versionBits == 2 ? 2 : 25;
        out->layer = layer;
        out->sampleRate = rate;
        out->channels = (p[3] >> 6) == 3 ? 1 : 2;
        out->frameBytes = frameBytes;
        out->samples = samples;
    }
    return 0;
}

bool StartsMpegAudioFrame(const uint8_t* p, size_t n)
{
    if (p == nullptr || n < static_cast<size_t>(kMpegAudioHeaderBytes)) return false;
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
    const int versionBits = (p[1] >> 3) & 3;
    const int layerBits = (p[1] >> 1) & 3;
    // Unlike ParseMpegAudioHeader, this lets bit rate index 0 through, as no length is needed
    // here.
    return versionBits != 1 && layerBits != 0 && (p[2] >> 4) != 15 && ((p[2] >> 2) & 3) != 3;
}

int32_t MpegAudioFrameStart(const uint8_t* p, size_t n, bool* behindJunk)
{
    *behindJunk = false;
    if (p == nullptr) return -1;
    size_t at = 0;
    while (at < n && p[at] == 0) ++at;
    // When the packet is all zeros, n - at is 0 and the length check refuses it without reading.
    if (StartsMpegAudioFrame(p + at, n - at)) return static_cast<int32_t>(at);
    *behindJunk = true;
    for (; at + kMpegAudioHeaderBytes <= n; ++at) {
        MpegAudioHeader h;
        // The frame must end exactly where the packet does: with 100 stray bytes before a 417-byte
        // frame, a 517-byte packet matches at 100.
        if (p[at] == 0xFF && ParseMpegAudioHeader(p + at, n - at, &h) == 0 &&
            static_cast<size_t>(h.frameBytes) == n - at)
            return static_cast<int32_t>(at);
    }
    return -1;
}

}  // namespace VAV
