// The headers that open each frame of an ADTS (".aac") or MPEG audio (".mp3") stream: what a
// frame holds (rate, channels, samples) and how long it is, so a stream can be walked frame
// by frame and a change of format inside it seen.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VAV {

struct AdtsHeader {
    int32_t profile = 0;        // audio object type - 1
    int32_t rateIndex = 0;      // 0..12
    int32_t sampleRate = 0;     // of the core (HE-AAC doubles it)
    int32_t channelConfig = 0;  // 0: described by a program config element in the frame
    int32_t frameBytes = 0;     // header included
    // 7, or 9 with a CRC field: where the block of a frame of one block starts (a frame of
    // several puts their positions before the CRC field).
    int32_t headerBytes = 0;
    int32_t rawBlocks = 0;  // raw data blocks the header declares, 1 to 4, of 1024 samples each
    int32_t samples = 0;    // per channel, at sampleRate, as declared
};
constexpr int kAdtsHeaderBytes = 7;

// 0 with the header, -1 when `p` (at least 7 bytes) does not start a plausible ADTS frame.
int ParseAdtsHeader(const uint8_t* p, size_t n, AdtsHeader* out);
// The two-byte AudioSpecificConfig the header describes; 0, or -1 without a channel
// configuration.
int AdtsAudioSpecificConfig(const AdtsHeader& h, uint8_t out[2]);

// The AudioSpecificConfig of AAC LC at `rate` with `channels` (1 to 6, or 8): its length (2, or
// 5 for a rate outside the table), or -1 when the channels have no configuration of their own.
constexpr int kAacLcConfigMaxBytes = 5;
int AacLcConfig(int32_t rate, int32_t channels, uint8_t out[kAacLcConfigMaxBytes]);

struct MpegAudioHeader {
    int32_t version = 0;  // 1: MPEG-1, 2: MPEG-2, 25: MPEG-2.5
    int32_t layer = 0;    // 1..3
    int32_t sampleRate = 0;
    int32_t channels = 0;
    int32_t frameBytes = 0;
    int32_t samples = 0;  // per channel
};
constexpr int kMpegAudioHeaderBytes = 4;

// 0 with the header, -1 when `p` (at least 4 bytes) does not start an MPEG audio frame whose
// length the header gives (free format has none).
int ParseMpegAudioHeader(const uint8_t* p, size_t n, MpegAudioHeader* out);
// Whether `p` (n bytes) starts with a header an MPEG audio decoder takes: the sync word, a
// version, layer, bit rate and rate that exist (free format included).
bool StartsMpegAudioFrame(const uint8_t* p, size_t n);
// Where the frame of an MP3 packet (as FFmpeg's parser cuts them) starts: after zero bytes,
// which FFmpeg's decoder passes over; else, with *behindJunk, behind other bytes (a tag between
// two files joined, damage) at the frame the packet ends with, where the parser ended it. -1:
// no frame.
int32_t MpegAudioFrameStart(const uint8_t* p, size_t n, bool* behindJunk);

}  // namespace VAV
