// Decoding and probing of coded audio for tests: FFmpeg's own decoders and ffprobe, so that
// what the engine writes is checked by an independent reader.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qeptest {

struct DecodedAudio {
    bool ok = false;
    std::string codec;  // FFmpeg codec name ("aac", "mp3")
    int rate = 0;
    int channels = 0;
    std::vector<int16_t> samples;  // interleaved
    int packets = 0;
    double containerSeconds = 0;  // the container's duration, 0 when unknown
    double Seconds() const
    {
        return channels > 0 && rate > 0 ? double(samples.size()) / channels / rate : 0.0;
    }
};

// Demuxes and decodes a whole file with libavformat/libavcodec.
DecodedAudio DecodeFile(const std::string& path);

// Presentation times of the first stream's packets, in its time base (denominator returned).
std::vector<int64_t> PacketTimes(const std::string& path, int* timeBaseDen = nullptr);

// Decodes raw packets of one stream: codec "aac" (extradata = AudioSpecificConfig) or "mp3".
DecodedAudio DecodePackets(const std::string& codec, const std::vector<uint8_t>& extradata,
                           const std::vector<std::vector<uint8_t>>& packets);

// ffprobe -show_streams -show_format as key=value pairs ("stream.codec_name", "format.duration", ...);
// empty when ffprobe fails.
std::map<std::string, std::string> Probe(const std::string& path);

// Index of the first sample (per channel) from which |x| stays above `threshold` on average
// over 10 ms windows, and of the last such sample; -1 when none.
long FirstLoudSample(const std::vector<int16_t>& mono, int rate, double thresholdDbfs);
long LastLoudSample(const std::vector<int16_t>& mono, int rate, double thresholdDbfs);

// `mono` without its runs of exact zeros of 10 ms or more (or of `minRun` samples when given):
// the silence a busy machine inserts when the speaker runs short (the digital silence of a
// message itself is dropped alike). A speaker pulled in short chunks runs short by less than
// 10 ms at a time.
std::vector<int16_t> WithoutSilentRuns(const std::vector<int16_t>& mono, int rate, size_t minRun = 0);

// The span from the first to the last loud 10 ms (above -45 dBFS) and the RMS level over it;
// 0 seconds and -200 dBFS when nothing is loud.
struct LoudSpan {
    double seconds = 0;
    double dbfs = -200;
};
LoudSpan MeasureLoudSpan(const std::vector<int16_t>& mono, int rate);

std::vector<uint8_t> ReadFileBytes(const std::string& path);

// The Xing/Info frame of an MP3 file and its LAME extension: the frame count and the gapless
// encoder delay and padding (in samples) that players trim.
struct Mp3InfoTag {
    bool found = false;
    int64_t frames = -1;  // -1 when the tag has no frame count
    int delay = 0;
    int padding = 0;
    size_t at = 0;  // where "Xing" or "Info" stands in the file
};
Mp3InfoTag ReadMp3InfoTag(const std::string& path);

}  // namespace qeptest
