// Files through the C interface over the real engine and the simulated device: decoded frames
// line up with FFmpeg's decode of the same file and never come before their started event;
// every message starts from a clean decoder; codecs the engine does not decode are refused;
// the totals in the started and completed events are the audio that plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ave/engine/playback/aac_block_reader.h"
#include "ave/engine/playback/frame_headers.h"
#include "qepsim/qepsim.h"
#include "tests/api/decoder_frames.h"
#include "tests/api/sim_engine_fixture.h"
#include "tests/support/decode_compare.h"
#include "tests/support/media.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/meters.h"
#include "tests/support/own_recording.h"
#include "tests/support/signals.h"
#include "tests/support/speaker_tap.h"
#include "tests/support/test_selection.h"
#include "tests/support/wav.h"

namespace qeptest {
namespace {

std::vector<std::string> NamesWithout(const std::string& dropped)
{
    std::vector<std::string> out;
    for (const auto& n : ApiEvents::Get().Names())
        if (n != dropped) out.push_back(n);
    return out;
}

// The files decoded against FFmpeg: AAC-LC from FFmpeg's encoder, HE-AAC from the project's own
// (ADTS and MP4) and from fdkaac (priming in the core rate's time scale: an edit list, iTunSMPB),
// MP3, and a message shorter than one AAC frame.
const char* const kLinedUp[] = {"stereo44k.m4a", "own_he16k.aac", "own_he48k.m4a", "fdk_he44k.m4a",
                                "fdk_ps44k.m4a", "vbr22k.mp3",    "30ms.m4a"};

// Files whose container's duration is not the audio that plays: a video track that lasts
// longer, MP3 frames that count the encoder's delay and padding (an Info frame whose padding is
// under the decoder's delay: FFmpeg's copy of the first frames), iTunSMPB priming.
struct TotalCase {
    const char* name;
    int rate;
    const char* command;  // nullptr: the project's own MP3 recorder
};
const TotalCase kTotals[] = {
    {"video20s.m4a", 44100,
     "ffmpeg -nostdin -v error -y -f lavfi -i color=c=black:s=32x32:r=2:d=20 -i {in} -map 0:v -map 1:a "
     "-c:v mpeg4 -c:a aac -b:a 64k {out}"},
    {"lame_cbr.mp3", 44100, "lame --quiet -b 64 {in} {out}"},
    {"lame_vbr.mp3", 44100, "lame --quiet -V 4 {in} {out}"},
    {"ff_cover.mp3", 44100,
     "ffmpeg -nostdin -v error -y -i {in} -f lavfi -i color=c=red:s=256x256:d=1 -map 0:a -map 1:v -frames:v "
     "1 "
     "-c:v png -disposition:v attached_pic -c:a libmp3lame -b:a 64k -id3v2_version 3 -metadata title=Tone "
     "{out}"},
    {"copied_head.mp3", 16000,
     "lame --quiet -b 32 {in} {out}.whole.mp3 && ffmpeg -nostdin -v error -y -i {out}.whole.mp3 -c:a copy "
     "-frames:a 30 {out}"},
    {"own.mp3", 16000, nullptr},
    {"fdk_lc8k_smpb.m4a", 8000, "fdkaac -S -p 2 -b 16 -o {out} {in}"},
    {"fdk_he44k_smpb.m4a", 44100, "fdkaac -S -p 5 -b 48 -o {out} {in}"},
    {"fdk_he44k_elst.m4a", 44100, "fdkaac -S -p 5 -b 48 --gapless-mode 1 -o {out} {in}"},
};

const int kDriftRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
constexpr double kDriftHz = 1000.0;

// A speaker starved on a busy machine plays digital silence: a window holding such a gap would
// count fewer cycles over the same time, so only gap-free windows are measured. A rate error
// shows inside every one of them.
bool HasDigitalSilence(const Pcm& mono, size_t begin, size_t end)
{
    size_t run = 0;
    for (size_t i = begin; i < end; ++i) {
        run = mono[i] == 0 ? run + 1 : 0;
        if (run >= 8) return true;
    }
    return false;
}

// A steady tone's frequency, the median of its gap-free 100 ms windows.
double MedianToneHz(const Pcm& mono, int rate)
{
    std::vector<double> hz;
    const size_t window = static_cast<size_t>(rate / 10);
    for (size_t at = 0; at + window <= mono.size(); at += window) {
        if (RmsDbfs(mono, at, at + window) < -40.0 || HasDigitalSilence(mono, at, at + window)) continue;
        hz.push_back(ZeroCrossingHz(mono, rate, at, at + window));
    }
    if (hz.empty()) return 0;
    std::nth_element(hz.begin(), hz.begin() + static_cast<long>(hz.size() / 2), hz.end());
    return hz[hz.size() / 2];
}

// Files as a new user meets them: AAC with three to six channels, MP4 files whose index is
// damaged or whose decoder configuration is missing, streams that change rate or channels part
// way, MP3s without a frame count or with tags and junk around the audio, damaged and cut-short
// files (an ".m4a" cut before the index it has at its end holds nothing that plays), ADTS
// streams with damaged frame headers. Other encoders make them and a few lines below join,
// damage or cut them.
struct FileCase {
    const char* name;
    bool plays;  // false: no audio decodes; decoding and playback fail with 3
    // How far FFmpeg's decode and ours may drift apart (lag and length, ms): 1 where they line
    // up; more where FFmpeg's command starts its rate converter again at a format change (~1 ms),
    // or drops or conceals another frame than ours (a damaged or cut frame).
    double slackMs;
    bool edges;  // the first and last 50 ms compared too
    // A damaged copy that FFmpeg reads worse than the damage needs (headers damaged at random,
    // where its reading loses anything from the damaged frame to a second after it): compared
    // with FFmpeg's decode of the file before the damage, the copy loses at most its damaged
    // frames (slackMs), and never more than FFmpeg's decode of the damaged copy.
    const char* original = nullptr;
    // The least SNR against FFmpeg's decode, lined up within a millisecond (0: not compared).
    double snrDb = 0;
};
const FileCase kFileCases[] = {
    {"3.0.m4a", true, 1, true},
    {"quad.m4a", true, 1, true},
    {"5.1.m4a", true, 1, true},
    {"5.1.aac", true, 1, true},
    {"index_past_end.m4a", false, 0, false},
    {"sizes_huge.m4a", false, 0, false},
    {"offsets_shifted.m4a", false, 0, false},
    {"time_scale_0.m4a", true, 1, true},
    {"mono_then_stereo.aac", true, 2, true},
    {"16k_then_22k.aac", true, 2, true},
    {"44k_then_16k.mp3", true, 3, true},
    // The first frame after a change of rate plays at the rate before it, as FFmpeg's decoder
    // labels it; a tag frame opening the second part decodes as the frame of silence it is; an
    // ID3 tag before the second part costs the frame behind it.
    {"lame44k_then_22k.mp3", true, 2, true},
    {"lame44k_then_16k_mono.mp3", true, 2, true},
    {"ff48k_then_24k.mp3", true, 2, true},
    {"ff44k_joined.mp3", true, 1, true},
    // A first part so short that FFmpeg's stream parameters are the second part's.
    {"lame16k_short_then_24k.mp3", true, 2, true},
    {"vbr_no_frame_count.mp3", true, 1, true},
    {"cbr_id3v1.mp3", true, 1, true},
    {"damaged.aac", true, 23.3, false},
    {"zeros_then.mp3", true, 1, true},
    {"cut.aac", true, 1, true},
    {"cut_tagged.mp3", true, 1, false},
    // Cut inside a frame: FFmpeg decodes what there is of it.
    {"cut_stereo22k.mp3", true, 1, false},
    {"cut_ff24k.mp3", true, 1, false},
    // Tags that count fewer frames than the file holds, or more, and files joined: the padding
    // of the frame where the count ends is cut from that frame's audio, and the frames after it
    // play whole, as in FFmpeg's decode.
    {"joined_stereo.mp3", true, 1, true},
    {"frames_halved.mp3", true, 1, true},
    {"frames_one.mp3", true, 1, true},
    {"frames_over.mp3", true, 1, true},
    {"bytes_file_size.mp3", true, 1, true},
    {"frames_halved_ff48k.mp3", true, 1, true},
    {"frames_one_ff32k.mp3", true, 1, true},
    {"frames_halved_16k.mp3", true, 1, true},
    {"frames_halved_mono22k.mp3", true, 1, true},
    // At 8 kbit/s hip gives its first output only after six to nine packets: the end comes
    // out whole, each packet's padding cut from its own samples.
    {"ff16k_8k.mp3", true, 1, true, nullptr, 60},
    {"ff22k_8k.mp3", true, 1, true, nullptr, 12},
    {"ff24k_8k_short.mp3", true, 1, true, nullptr, 18},
    {"lame24k_8k_then_44k.mp3", true, 3, true},
    // A tag or junk between two parts: FFmpeg's decoder drops the packet that holds it with
    // the second part's tag frame, and keeps the first audio frame, whose bits begin in that
    // tag frame; zeros before the tag frame cost nothing.
    {"id3_20_between.mp3", true, 2, true},
    {"id3_4000_between.mp3", true, 3, true},
    {"ape_between.mp3", true, 3, true},
    {"junk_between.mp3", true, 2, true},
    {"zeros_between.mp3", true, 2, true},
    {"cut_faststart.m4a", true, 1, true},
    {"cut_before_index.m4a", false, 0, false},
    // One frame's length says it runs over the next three and a half: FFmpeg decodes the good
    // frames in what it reads as one and loses the last, cut short.
    {"length_overrun.aac", true, 23.5, true},
    // At a constant bit rate a length of four frames lands on the fourth.
    {"length_lands.aac", true, 1, true},
    // 100 kB of zeros between two frames.
    {"junk_between.aac", true, 1, true},
    {"ff_headers_damaged.aac", true, 7 * 23.3, true, "adts_ff44k.aac"},
    {"fdk_he_headers_damaged.aac", true, 7 * 46.5, true, "adts_fdk_he44k.aac"},
    {"fdk_lc_headers_damaged.aac", true, 6 * 64.1, true, "adts_fdk_lc16k.aac"},
    // A lone change of format costs the first frame nothing (FFmpeg loses the damaged one).
    {"rate_second_frame.aac", true, 64.1, true, "lc16k_undamaged.aac"},
    // Frames longer than their audio: 1, 16 or 1,000 zero bytes behind each, or each padded to
    // the largest length with zeros, 0xFF or FF F1.
    {"behind_1.aac", true, 1, true},
    {"behind_16.aac", true, 1, true},
    {"behind_1000.aac", true, 1, true},
    {"largest_zeros.aac", true, 1, true},
    {"largest_ff.aac", true, 1, true},
    {"largest_fff1.aac", true, 1, true},
    // Padding behind every frame's audio that does not start with 0xFF: a zero byte then 0xFF,
    // zeros then 0xFF, zeros then headers, zeros then sync fragments (FF F1 FF FF).
    {"zero_then_ff.aac", true, 1, true},
    {"zeros_then_ff.aac", true, 1, true},
    {"zeros_then_headers.aac", true, 1, true},
    {"zeros_then_fragments.aac", true, 1, true},
    // Two frames, then runs of 8,191 bytes of bare 7-byte headers (frames without audio), then
    // the rest: the headers neither play nor count.
    {"bare_header_chains.aac", true, 1, true},
    // Two frames, then six of the largest length whose audio is followed by a chain of headers
    // without audio that closes at the frame's end: eight frames. The first frame with bytes
    // behind its audio is found so when the decoder has concealed it.
    {"chain_to_the_end.aac", true, 6, true},
    // One frame alone with a CRC (whose bytes FFmpeg does not check: zeros, in the first frame
    // too, and in a mono stream); the first frame alone in its channels or its profile; the
    // last frame's length past the end; the second and third frames at another rate.
    {"crc_alone.aac", true, 1, true},
    {"crc_first_zeros.aac", true, 1, true},
    {"crc_zeros_mono.aac", true, 1, true},
    {"channels_first.aac", true, 1, true},
    {"profile_first.aac", true, 1, true},
    {"length_last.aac", true, 1, true},
    {"rate_second_third.aac", true, 3, false},
    // No decoder configuration: AAC LC at the sample entry's rate and channels, as FFmpeg
    // takes it. A mono stream's entry says two channels: FFmpeg puts it on the left one only
    // (6 dB down in a mono mix), here it decodes as it did with its configuration. HE-AAC read
    // so decodes to nothing, in FFmpeg as here.
    {"esds_renamed.m4a", true, 1, true},
    {"esds_zeroed.m4a", true, 1, true, "whole.m4a"},
    {"he_esds_renamed.m4a", false, 0, false},
};

// One-second sweeps, so that no window of a long file looks like another.
Pcm Sweeps(int rate, int seconds, double f0, double f1)
{
    Pcm out;
    for (int i = 0; i < seconds; ++i) out = Concat(out, Sweep(rate, 1.0, f0, f1, -16));
    return out;
}

// An FFmpeg audio source whose channels each sweep their own band, one second at a time.
std::string SweepSource(const std::vector<std::pair<int, int>>& bands, const char* layout, int seconds)
{
    std::string exprs;
    for (const auto& band : bands) {
        if (!exprs.empty()) exprs += "|";
        const std::string phase = "(t-floor(t))";
        exprs += "0.2*sin(2*PI*(" + std::to_string(band.first) + "*" + phase + "+" +
                 std::to_string((band.second - band.first) / 2) + "*" + phase + "*" + phase + "))";
    }
    return "-f lavfi -i 'aevalsrc=" + exprs + ":s=48000:d=" + std::to_string(seconds) + ":c=" + layout + "' ";
}

bool JoinFiles(const std::string& to, const std::vector<std::string>& parts)
{
    std::vector<uint8_t> bytes;
    for (const std::string& part : parts) {
        const std::vector<uint8_t> more = ReadFileBytes(part);
        if (more.empty()) return false;
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
    return WriteFileBytes(to, bytes);
}

// A copy of an MP4 file with every 32-bit entry of a box's table changed; `first` is the byte
// of the box where the entry count stands, the entries follow it.
template <typename F>
bool DamageMp4Table(const std::string& from, const std::string& to, const char* box, size_t first, F change)
{
    std::vector<uint8_t> file = ReadFileBytes(from);
    const Mp4Box b = FindMp4Box(file, box);
    if (b.size == 0) return false;
    const uint32_t count = ReadBe32(file, b.offset + first);
    for (uint32_t i = 0; i < count && b.offset + first + 4 + 4 * (i + 1) <= b.offset + b.size; ++i) {
        const size_t at = b.offset + first + 4 + 4 * i;
        WriteBe32(file, at, change(ReadBe32(file, at), i, file.size()));
    }
    return WriteFileBytes(to, file);
}

// Makes the files of kFileCases in `dir`.
void MakeFileCases(const TempDir& dir)
{
    const auto file = [&dir](const std::string& name) { return dir.File(name); };
    const std::vector<std::pair<int, int>> front = {{150, 3000}, {3000, 150}, {300, 1200}};
    RunFfmpeg(SweepSource(front, "3.0", 2) + "-c:a aac -b:a 160k '" + file("3.0.m4a") + "'");
    RunFfmpeg(SweepSource({{150, 3000}, {3000, 150}, {1200, 2400}, {2400, 600}}, "quad", 2) +
              "-c:a aac -b:a 192k '" + file("quad.m4a") + "'");
    const std::string surround =
        SweepSource({{150, 3000}, {3000, 150}, {300, 1200}, {50, 100}, {1200, 2400}, {2400, 600}}, "5.1", 2);
    RunFfmpeg(surround + "-c:a aac -b:a 256k '" + file("5.1.m4a") + "'");
    RunFfmpeg(surround + "-c:a aac -b:a 256k -f adts '" + file("5.1.aac") + "'");

    std::vector<EncodeJob> jobs;
    const Pcm mono44 = Sweeps(44100, 2, 150, 3000);
    jobs.push_back({mono44, 44100, 1, "-c:a aac -b:a 64k", file("whole.m4a")});
    jobs.push_back({mono44, 44100, 1, "-c:a aac -b:a 64k -movflags +faststart", file("faststart.m4a")});
    jobs.push_back({mono44, 44100, 1, "-c:a aac -b:a 64k -f adts", file("mono.aac")});
    jobs.push_back({Interleave(Sweeps(44100, 2, 3000, 150), Sweeps(44100, 2, 200, 2500)), 44100, 2,
                    "-c:a aac -b:a 96k -f adts", file("stereo.aac")});
    jobs.push_back({Sweeps(16000, 2, 150, 3000), 16000, 1, "-c:a aac -b:a 32k -f adts", file("16k.aac")});
    jobs.push_back({Sweeps(22050, 2, 3000, 150), 22050, 1, "-c:a aac -b:a 32k -f adts", file("22k.aac")});
    jobs.push_back({Sweeps(44100, 3, 150, 3000), 44100, 1, "-c:a aac -b:a 64k -f adts", file("long.aac")});
    jobs.push_back({Interleave(Sweeps(22050, 2, 200, 2500), Sweeps(22050, 2, 2500, 200)), 22050, 2,
                    "-c:a aac -b:a 64k", file("stereo22k.m4a")});
    EncodeWithFfmpeg(jobs);

    // The index points past the end, at sizes no file holds, or a little off every packet; the
    // media time scale is 0.
    DamageMp4Table(
        file("whole.m4a"), file("index_past_end.m4a"), "moov/trak/mdia/minf/stbl/stco", 12,
        [](uint32_t, uint32_t i, size_t size) { return static_cast<uint32_t>(size + 4096 * (i + 1)); });
    DamageMp4Table(file("whole.m4a"), file("sizes_huge.m4a"), "moov/trak/mdia/minf/stbl/stsz", 16,
                   [](uint32_t, uint32_t, size_t) { return 0x7fffff00u; });
    DamageMp4Table(file("whole.m4a"), file("offsets_shifted.m4a"), "moov/trak/mdia/minf/stbl/stco", 12,
                   [](uint32_t offset, uint32_t, size_t) { return offset + 100; });
    std::vector<uint8_t> bytes = ReadFileBytes(file("whole.m4a"));
    const Mp4Box mdhd = FindMp4Box(bytes, "moov/trak/mdia/mdhd");
    if (mdhd.size > 0) WriteBe32(bytes, mdhd.offset + (bytes[mdhd.offset + 8] == 1 ? 28 : 20), 0);
    WriteFileBytes(file("time_scale_0.m4a"), bytes);

    // Streams joined: mono then stereo, 16 then 22.05 kHz; MP3 at 44.1 kHz stereo (with its
    // Info frame) then 16 kHz mono.
    JoinFiles(file("mono_then_stereo.aac"), {file("mono.aac"), file("stereo.aac")});
    JoinFiles(file("16k_then_22k.aac"), {file("16k.aac"), file("22k.aac")});
    EncodeWithCommand(Interleave(Sweeps(44100, 2, 150, 3000), Sweeps(44100, 2, 3000, 150)), 44100, 2,
                      "lame --quiet -b 128 {in} {out}", file("44k.mp3"));
    EncodeWithCommand(Sweeps(16000, 2, 3000, 150), 16000, 1, "lame --quiet -t -b 32 {in} {out}",
                      file("16k.mp3"));
    JoinFiles(file("44k_then_16k.mp3"), {file("44k.mp3"), file("16k.mp3")});

    // No frame count: VBR with a quiet start (small first frames), CBR with an ID3v1 tag; and
    // megabytes of zeros before the first frame.
    EncodeWithCommand(Concat(Silence(44100, 0.5), Sweeps(44100, 3, 150, 3000)), 44100, 1,
                      "lame --quiet -V 2 -t {in} {out}", file("vbr_no_frame_count.mp3"));
    EncodeWithCommand(Sweeps(16000, 2, 150, 3000), 16000, 1,
                      "lame --quiet -b 32 -t --id3v1-only --tt Tone {in} {out}", file("cbr_id3v1.mp3"));
    EncodeWithCommand(Sweeps(44100, 2, 150, 3000), 44100, 1, "lame --quiet -t -b 64 {in} {out}",
                      file("plain.mp3"));
    WriteFileBytes(file("zeros.bin"), std::vector<uint8_t>(4 << 20, 0));
    JoinFiles(file("zeros_then.mp3"), {file("zeros.bin"), file("plain.mp3")});

    // Damage after the first frame; files cut short.
    CorruptCopy(file("long.aac"), file("damaged.aac"), 300, 700);
    TruncateCopy(file("long.aac"), file("cut.aac"), ReadFileBytes(file("long.aac")).size() / 2 + 3);
    EncodeWithCommand(Sweeps(44100, 3, 150, 3000), 44100, 1, "lame --quiet -b 64 {in} {out}",
                      file("tagged.mp3"));
    TruncateCopy(file("tagged.mp3"), file("cut_tagged.mp3"),
                 ReadFileBytes(file("tagged.mp3")).size() / 2 + 3);
    EncodeWithCommand(Interleave(Sweeps(22050, 3, 150, 3000), Sweeps(22050, 3, 3000, 150)), 22050, 2,
                      "lame --quiet -b 64 {in} {out}", file("stereo22k.mp3"));
    TruncateCopy(file("stereo22k.mp3"), file("cut_stereo22k.mp3"),
                 ReadFileBytes(file("stereo22k.mp3")).size() / 2 + 3);
    EncodeWithFfmpeg(Sweeps(24000, 3, 150, 3000), 24000, 1, "-c:a libmp3lame -q:a 4", file("ff24k.mp3"));
    TruncateCopy(file("ff24k.mp3"), file("cut_ff24k.mp3"), ReadFileBytes(file("ff24k.mp3")).size() / 2 + 3);
    // Stereo and mono, LAME and FFmpeg's encoder, constant and variable bit rates.
    const auto stereo = [](int rate, double seconds) {
        return Interleave(Sweep(rate, seconds, 150, 3000, -16), Sweep(rate, seconds, 3000, 150, -19));
    };
    // The part joined on is short (a twentieth): FFmpeg takes a file much longer than its tag
    // says for one whose tag does not count, and trims nothing.
    EncodeWithCommand(stereo(44100, 10), 44100, 2, "lame --quiet -b 128 {in} {out}", file("cbr44k.mp3"));
    EncodeWithCommand(stereo(44100, 0.5), 44100, 2, "lame --quiet -b 128 {in} {out}",
                      file("cbr44k_more.mp3"));
    JoinFiles(file("joined_stereo.mp3"), {file("cbr44k.mp3"), file("cbr44k_more.mp3")});
    // Files of other rates joined, each with its Info frame (FFmpeg's encoder puts an ID3 tag
    // before it); two of FFmpeg's at the same rate.
    const auto mono = [](int rate, double f0, double f1) { return Sweep(rate, 1.5, f0, f1, -16); };
    EncodeWithCommand(stereo(44100, 1.5), 44100, 2, "lame --quiet -b 128 {in} {out}", file("lame44k.mp3"));
    EncodeWithCommand(stereo(22050, 1.5), 22050, 2, "lame --quiet -b 64 {in} {out}", file("lame22k.mp3"));
    JoinFiles(file("lame44k_then_22k.mp3"), {file("lame44k.mp3"), file("lame22k.mp3")});
    EncodeWithCommand(mono(44100, 150, 3000), 44100, 1, "lame --quiet -b 64 {in} {out}",
                      file("lame44k_mono.mp3"));
    EncodeWithCommand(mono(16000, 3000, 150), 16000, 1, "lame --quiet -b 64 {in} {out}",
                      file("lame16k_mono.mp3"));
    JoinFiles(file("lame44k_then_16k_mono.mp3"), {file("lame44k_mono.mp3"), file("lame16k_mono.mp3")});
    EncodeWithFfmpeg(
        {{mono(48000, 150, 3000), 48000, 1, "-c:a libmp3lame -q:a 4", file("ff48k_part.mp3")},
         {mono(24000, 3000, 150), 24000, 1, "-c:a libmp3lame -q:a 4", file("ff24k_part.mp3")},
         {mono(44100, 150, 3000), 44100, 1, "-c:a libmp3lame -b:a 64k", file("ff44k.mp3")},
         {mono(44100, 3000, 150), 44100, 1, "-c:a libmp3lame -b:a 64k", file("ff44k_more.mp3")}});
    JoinFiles(file("ff48k_then_24k.mp3"), {file("ff48k_part.mp3"), file("ff24k_part.mp3")});
    JoinFiles(file("ff44k_joined.mp3"), {file("ff44k.mp3"), file("ff44k_more.mp3")});
    EncodeWithCommand(Sweep(16000, 1.0, 150, 3000, -16), 16000, 1, "lame --quiet -b 64 {in} {out}",
                      file("lame16k_short.mp3"));
    EncodeWithCommand(Sweep(24000, 2.0, 3000, 150, -16), 24000, 1, "lame --quiet -b 64 {in} {out}",
                      file("lame24k.mp3"));
    JoinFiles(file("lame16k_short_then_24k.mp3"), {file("lame16k_short.mp3"), file("lame24k.mp3")});
    EncodeWithCommand(stereo(44100, 3), 44100, 2, "lame --quiet -V 4 --tt Tone {in} {out}",
                      file("vbr44k.mp3"));
    const int64_t vbrFrames = ReadMp3InfoTag(file("vbr44k.mp3")).frames;
    SetMp3InfoCounts(file("vbr44k.mp3"), file("frames_halved.mp3"), vbrFrames / 2, -1);
    SetMp3InfoCounts(file("vbr44k.mp3"), file("frames_one.mp3"), 1, -1);
    SetMp3InfoCounts(file("vbr44k.mp3"), file("frames_over.mp3"), vbrFrames * 3, -1);
    SetMp3InfoCounts(file("vbr44k.mp3"), file("bytes_file_size.mp3"), -1,
                     static_cast<int64_t>(ReadFileBytes(file("vbr44k.mp3")).size()));
    EncodeWithFfmpeg({{stereo(48000, 2), 48000, 2, "-c:a libmp3lame -q:a 4", file("vbr_ff48k.mp3")},
                      {stereo(32000, 2), 32000, 2, "-c:a libmp3lame -b:a 64k", file("cbr_ff32k.mp3")}});
    SetMp3InfoCounts(file("vbr_ff48k.mp3"), file("frames_halved_ff48k.mp3"),
                     ReadMp3InfoTag(file("vbr_ff48k.mp3")).frames / 2, -1);
    SetMp3InfoCounts(file("cbr_ff32k.mp3"), file("frames_one_ff32k.mp3"), 1, -1);
    EncodeWithCommand(stereo(16000, 2), 16000, 2, "lame --quiet -b 64 {in} {out}", file("cbr16k.mp3"));
    SetMp3InfoCounts(file("cbr16k.mp3"), file("frames_halved_16k.mp3"),
                     ReadMp3InfoTag(file("cbr16k.mp3")).frames / 2, -1);
    EncodeWithCommand(Sweeps(22050, 2, 150, 3000), 22050, 1, "lame --quiet -V 4 {in} {out}",
                      file("lame_vbr22k.mp3"));
    SetMp3InfoCounts(file("lame_vbr22k.mp3"), file("frames_halved_mono22k.mp3"),
                     ReadMp3InfoTag(file("lame_vbr22k.mp3")).frames / 2, -1);
    // 8 kbit/s at 16 to 24 kHz (FFmpeg's encoder gives them an Info frame large enough for
    // its tag, LAME none); a second part at 32 kbit/s with noise under its sweep, whose first
    // audio frame takes bits from the tag frame before it.
    EncodeWithFfmpeg(
        {{Sweeps(16000, 2, 150, 3000), 16000, 1, "-c:a libmp3lame -b:a 8k", file("ff16k_8k.mp3")},
         {Sweeps(22050, 2, 150, 3000), 22050, 1, "-c:a libmp3lame -b:a 8k", file("ff22k_8k.mp3")},
         {Sweep(24000, 0.3, 150, 3000, -16), 24000, 1, "-c:a libmp3lame -b:a 8k",
          file("ff24k_8k_short.mp3")}});
    EncodeWithCommand(Sweeps(24000, 2, 150, 3000), 24000, 1, "lame --quiet -b 8 --resample 24 {in} {out}",
                      file("lame24k_8k.mp3"));
    for (int rate : {16000, 22050, 24000}) {
        EncodeWithCommand(Mix(Sweep(rate, 1.0, 3000, 150, -16), WhiteNoise(rate, 1.0, -26)), rate, 1,
                          "lame --quiet -b 32 {in} {out}",
                          file("noisy" + std::to_string(rate / 1000) + "k.mp3"));
    }
    JoinFiles(file("lame24k_8k_then_44k.mp3"), {file("lame24k_8k.mp3"), file("44k.mp3")});
    const auto id3 = [](size_t bytes) {
        std::vector<uint8_t> tag = {'I', 'D', '3', 3, 0, 0, 0, 0, 0,   0,   'T', 'I', 'T',
                                    '2', 0,   0,   0, 5, 0, 0, 0, 'T', 'o', 'n', 'e'};
        tag.resize(std::max(bytes, tag.size()), 0);
        const size_t body = tag.size() - 10;
        for (int i = 0; i < 4; ++i) tag[6 + i] = static_cast<uint8_t>(body >> (21 - 7 * i) & 0x7F);
        return tag;
    };
    // APEv2 with a header and one item.
    std::vector<uint8_t> ape;
    for (const bool header : {true, false}) {
        const char* const preamble = "APETAGEX";
        ape.insert(ape.end(), preamble, preamble + 8);
        for (const uint32_t field : {2000u, 50u, 1u, header ? 0xA0000000u : 0x80000000u, 0u, 0u})
            for (int i = 0; i < 4; ++i) ape.push_back(static_cast<uint8_t>(field >> (8 * i)));
        if (header)
            ape.insert(ape.end(), {4, 0, 0, 0, 0, 0, 0, 0, 'T', 'i', 't', 'l', 'e', 0, 'T', 'o', 'n', 'e'});
    }
    std::vector<uint8_t> junk(512);
    uint32_t seed = 7;
    for (uint8_t& b : junk) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    const auto between = [&](const char* name, const char* first, const std::vector<uint8_t>& gap,
                             const char* second) {
        std::vector<uint8_t> bytes = ReadFileBytes(file(first));
        bytes.insert(bytes.end(), gap.begin(), gap.end());
        const std::vector<uint8_t> more = ReadFileBytes(file(second));
        bytes.insert(bytes.end(), more.begin(), more.end());
        WriteFileBytes(file(name), bytes);
    };
    between("id3_20_between.mp3", "lame44k_mono.mp3", id3(20), "noisy22k.mp3");
    between("id3_4000_between.mp3", "lame44k.mp3", id3(4000), "noisy16k.mp3");
    between("ape_between.mp3", "lame44k.mp3", ape, "noisy24k.mp3");
    between("junk_between.mp3", "lame44k_mono.mp3", junk, "noisy22k.mp3");
    between("zeros_between.mp3", "lame44k.mp3", std::vector<uint8_t>(512, 0), "lame44k_mono.mp3");
    TruncateCopy(file("whole.m4a"), file("cut_before_index.m4a"),
                 ReadFileBytes(file("whole.m4a")).size() * 6 / 10);
    TruncateCopy(file("faststart.m4a"), file("cut_faststart.m4a"),
                 ReadFileBytes(file("faststart.m4a")).size() * 6 / 10);

    // ADTS headers damaged: one frame's length (FFmpeg's encoder, variable bit rate; fdkaac at
    // a constant one), and one byte in each of 20 headers of three encoders' streams.
    const Pcm left = Sweeps(44100, 4, 150, 3000);
    const Pcm right = Sweeps(44100, 4, 3000, 150);
    EncodeWithFfmpeg(Interleave(left, right), 44100, 2, "-c:a aac -b:a 128k -f adts", file("adts_ff44k.aac"));
    EncodeWithCommand(Interleave(left, right), 44100, 2, "fdkaac -S -p 5 -b 48 -f 2 -o {out} {in}",
                      file("adts_fdk_he44k.aac"));
    EncodeWithCommand(Sweeps(16000, 4, 150, 3000), 16000, 1, "fdkaac -S -p 2 -b 32 -f 2 -o {out} {in}",
                      file("adts_fdk_lc16k.aac"));
    const auto frames = [&file](const char* name) { return AdtsFrames(ReadFileBytes(file(name))); };
    const std::vector<AdtsFrameSpan> ff = frames("adts_ff44k.aac");
    const std::vector<AdtsFrameSpan> lc = frames("adts_fdk_lc16k.aac");
    if (ff.size() > 10 && lc.size() > 10) {
        const size_t f = ff.size() / 3;
        SetAdtsFrameLength(file("adts_ff44k.aac"), file("length_overrun.aac"), f,
                           static_cast<uint32_t>(ff[f].bytes + 1312));
        const size_t l = lc.size() / 3;
        SetAdtsFrameLength(file("adts_fdk_lc16k.aac"), file("length_lands.aac"), l,
                           static_cast<uint32_t>(lc[l].bytes * 4));
        std::vector<uint8_t> bytes = ReadFileBytes(file("adts_ff44k.aac"));
        bytes.insert(bytes.begin() + static_cast<long>(ff[f].offset), 100000, 0);
        WriteFileBytes(file("junk_between.aac"), bytes);
    }
    // Seeds among whose changes some made a reader that trusted FFmpeg's packets stop the file.
    DamageAdtsHeaders(file("adts_ff44k.aac"), file("ff_headers_damaged.aac"), 7, 4);
    DamageAdtsHeaders(file("adts_fdk_he44k.aac"), file("fdk_he_headers_damaged.aac"), 7, 4);
    DamageAdtsHeaders(file("adts_fdk_lc16k.aac"), file("fdk_lc_headers_damaged.aac"), 6, 3);
    // One byte of the second frame's header: 16 kHz read as 7,350 Hz, before the stream has a
    // format. Its original under a name of its own (each reference decode writes beside its file).
    if (lc.size() > 10) {
        std::vector<uint8_t> bytes = ReadFileBytes(file("adts_fdk_lc16k.aac"));
        WriteFileBytes(file("lc16k_undamaged.aac"), bytes);
        bytes[lc[1].offset + 2] ^= 0x10;
        WriteFileBytes(file("rate_second_frame.aac"), bytes);
    }

    // Frames with bytes behind their audio, header chains inside frames, lone changes of
    // format at the edges of the stream.
    if (ff.size() > 10 && lc.size() > 10) {
        const std::vector<uint8_t> ffBytes = ReadFileBytes(file("adts_ff44k.aac"));
        const std::vector<uint8_t> lcBytes = ReadFileBytes(file("adts_fdk_lc16k.aac"));
        const auto setLength = [](uint8_t* h, size_t length) {
            h[3] = static_cast<uint8_t>((h[3] & 0xFC) | length >> 11);
            h[4] = static_cast<uint8_t>(length >> 3);
            h[5] = static_cast<uint8_t>((h[5] & 0x1F) | (length & 0x07) << 5);
        };
        // Each frame followed by `extra` bytes of `fill`, or (extra 0) padded to 8,191 bytes.
        const auto behind = [&](const char* name, size_t extra, const std::vector<uint8_t>& fill) {
            std::vector<uint8_t> out;
            for (const AdtsFrameSpan& span : ff) {
                const size_t at = out.size();
                out.insert(out.end(), ffBytes.begin() + static_cast<long>(span.offset),
                           ffBytes.begin() + static_cast<long>(span.offset + span.bytes));
                const size_t length = extra > 0 ? span.bytes + extra : 0x1FFF;
                for (size_t i = 0; out.size() < at + length; ++i) out.push_back(fill[i % fill.size()]);
                setLength(&out[at], length);
            }
            WriteFileBytes(file(name), out);
        };
        behind("behind_1.aac", 1, {0});
        behind("behind_16.aac", 16, {0});
        behind("behind_1000.aac", 1000, {0});
        behind("largest_zeros.aac", 0, {0});
        behind("largest_ff.aac", 0, {0xFF});
        behind("largest_fff1.aac", 0, {0xFF, 0xF1});
        std::vector<uint8_t> chain;
        for (size_t i = 0; i < 8; ++i) {
            const uint8_t* from = &lcBytes[lc[i].offset];
            const size_t at = chain.size();
            chain.insert(chain.end(), from, from + lc[i].bytes);
            if (i < 2) continue;
            chain.resize(at + 0x1FFF, 0);
            setLength(&chain[at], 0x1FFF);
            size_t link = at + lc[i].bytes;
            for (; link + 14 <= at + 0x1FFF; link += 7) {
                std::memcpy(&chain[link], from, 7);
                setLength(&chain[link], 7);
            }
            std::memcpy(&chain[link], from, 7);
            setLength(&chain[link], at + 0x1FFF - link);
        }
        WriteFileBytes(file("chain_to_the_end.aac"), chain);
        const std::pair<const char*, AdtsPadding> padded[] = {
            {"zero_then_ff.aac", AdtsPadding::kZeroThenFf},
            {"zeros_then_ff.aac", AdtsPadding::kZerosThenFf},
            {"zeros_then_headers.aac", AdtsPadding::kZerosThenHeaders},
            {"zeros_then_fragments.aac", AdtsPadding::kZerosThenFragments}};
        for (const auto& p : padded) WriteFileBytes(file(p.first), PaddedAdtsFrames(ffBytes, p.second, 300));
        WriteFileBytes(file("bare_header_chains.aac"), BareAdtsHeaderChains(lcBytes, 2, 7));
        const auto changed = [&](const char* name, const std::function<void(std::vector<uint8_t>*)>& change) {
            std::vector<uint8_t> bytes = ffBytes;
            change(&bytes);
            WriteFileBytes(file(name), bytes);
        };
        // Frame `k` of a stream without CRC fields given one.
        const auto withCrc = [&](const char* name, std::vector<uint8_t> b, const AdtsFrameSpan& k,
                                 std::array<uint8_t, 2> crc) {
            b[k.offset + 1] &= 0xFE;
            b.insert(b.begin() + static_cast<long>(k.offset + 7), crc.begin(), crc.end());
            setLength(&b[k.offset], k.bytes + 2);
            WriteFileBytes(file(name), b);
        };
        withCrc("crc_alone.aac", ffBytes, ff[5], {0xB7, 0x4D});
        withCrc("crc_first_zeros.aac", ffBytes, ff[0], {0, 0});
        withCrc("crc_zeros_mono.aac", lcBytes, lc[5], {0, 0});
        changed("channels_first.aac",
                [](std::vector<uint8_t>* b) { (*b)[3] = static_cast<uint8_t>(((*b)[3] & 0x3F) | 0x40); });
        changed("profile_first.aac", [](std::vector<uint8_t>* b) { (*b)[2] &= 0x3F; });
        changed("length_last.aac",
                [&](std::vector<uint8_t>* b) { setLength(&(*b)[ff.back().offset], ff.back().bytes + 100); });
        changed("rate_second_third.aac", [&](std::vector<uint8_t>* b) {
            for (size_t i : {1, 2})
                (*b)[ff[i].offset + 2] = static_cast<uint8_t>(((*b)[ff[i].offset + 2] & 0xC3) | 3 << 2);
        });
    }

    // The decoder configuration (the "esds" box) renamed or zeroed.
    const char* const esds = "moov/trak/mdia/minf/stbl/stsd/mp4a/esds";
    EncodeWithCommand(Interleave(Sweeps(44100, 2, 150, 3000), Sweeps(44100, 2, 3000, 150)), 44100, 2,
                      "fdkaac -S -p 5 -b 48 -o {out} {in}", file("he_stereo44k.m4a"));
    for (const char* name : {"whole.m4a", "stereo22k.m4a", "he_stereo44k.m4a"}) {
        std::vector<uint8_t> bytes = ReadFileBytes(file(name));
        const Mp4Box box = FindMp4Box(bytes, esds);
        if (box.size < 8) continue;
        if (std::string(name) == "whole.m4a") {
            std::fill(bytes.begin() + static_cast<long>(box.offset + 8),
                      bytes.begin() + static_cast<long>(box.offset + box.size), 0);
            WriteFileBytes(file("esds_zeroed.m4a"), bytes);
        } else {
            std::memcpy(&bytes[box.offset + 4], "free", 4);
            WriteFileBytes(
                file(std::string(name) == "stereo22k.m4a" ? "esds_renamed.m4a" : "he_esds_renamed.m4a"),
                bytes);
        }
    }
}

// Milliseconds of `mono` in 10 ms windows above -45 dBFS, and their level: what is heard, gaps
// of silence where a busy machine starved the speaker left out. The speaker fills a starved
// block with zeros, into which the render path's rate converter rings out for a millisecond or
// so: runs of near-silence (below -48 dBFS) over half a millisecond are taken out first, since a
// gap shorter than a window, or across two, would otherwise stretch the windows around it.
struct Heard {
    double ms = 0;
    double dbfs = -200;
};
Heard HeardOf(const Pcm& input, int rate)
{
    Pcm mono;
    mono.reserve(input.size());
    const size_t longestQuiet = static_cast<size_t>(rate / 2000);
    const auto quiet = [](int16_t v) { return v > -128 && v < 128; };
    for (size_t i = 0; i < input.size();) {
        size_t run = 0;
        while (i + run < input.size() && quiet(input[i + run])) ++run;
        if (run > longestQuiet) {
            i += run;
            continue;
        }
        const size_t end = run > 0 ? i + run : i + 1;
        mono.insert(mono.end(), input.begin() + static_cast<long>(i), input.begin() + static_cast<long>(end));
        i = end;
    }
    Heard h;
    const size_t window = static_cast<size_t>(rate / 100);
    double energy = 0;
    size_t samples = 0;
    for (size_t at = 0; at + window <= mono.size(); at += window) {
        if (RmsDbfs(mono, at, at + window) < -45.0) continue;
        h.ms += 10.0;
        for (size_t i = at; i < at + window; ++i) energy += static_cast<double>(mono[i]) * mono[i];
        samples += window;
    }
    if (samples > 0) h.dbfs = 10.0 * std::log10(energy / static_cast<double>(samples) / (32768.0 * 32768.0));
    return h;
}

class DecodingTest : public FramesApiTest {
protected:
    // The files of the selected tests, and FFmpeg's decodes of them.
    static void SetUpTestSuite()
    {
        dir_ = new TempDir();
        references_ = new std::vector<DecodedAudio>();
        caseReferences_ = new std::vector<DecodedAudio>();
        // The block-length and walked-total tests read the ADTS files the other tests make.
        const bool blocks = SelectedInSuite("EveryAdtsFrameReadsToItsOwnBlocksLength") ||
                            SelectedInSuite("TheWalkedTotalOfEveryAdtsFileIsWhatDecodes");
        const bool frames = SelectedInSuite("FramesLineUpWithFfmpegsDecode") || blocks;
        const bool order = SelectedInSuite("NoFrameBeforeItsStartedEvent");
        const bool refused = SelectedInSuite("CodecsWithoutADecoderAreRefused");
        const bool clean = SelectedInSuite("EveryMessageStartsFromACleanDecoder") || blocks;
        const bool together = SelectedInSuite("Mp3sDecodedAtOnceDecodeAsOneDecodedAlone");
        const bool adts = SelectedInSuite("AdtsTotalsAreWhatPlays") || blocks;
        const bool totals = SelectedInSuite("TotalsAreTheAudioThatPlays");
        const bool drift = SelectedInSuite("PlaybackKeepsTheFilesRate");
        const bool cases = SelectedInSuite("FilesAsUsersMeetThemDecodeAndPlayAsFfmpegDoes") || blocks;
        std::vector<EncodeJob> jobs;
        if (frames || order) {
            jobs.push_back({Interleave(Sweep(44100, 1.0, 150, 3000, -16), Sweep(44100, 1.0, 3000, 150, -19)),
                            44100, 2, "-c:a aac -b:a 96k", File("stereo44k.m4a")});
        }
        if (frames) {
            // A message shorter than one AAC frame.
            jobs.push_back(
                {Sweep(48000, 0.030, 300, 3000, -16), 48000, 1, "-c:a aac -b:a 64k", File("30ms.m4a")});
        }
        if (frames || clean || together) {
            jobs.push_back(
                {Sweep(22050, 1.0, 150, 3000, -16), 22050, 1, "-c:a libmp3lame -q:a 4", File("vbr22k.mp3")});
        }
        if (adts) {
            // Quiet first seconds make small first frames, and FFmpeg's bit-rate estimate of an
            // ADTS file's duration runs long.
            jobs.push_back({Concat(Silence(44100, 2.0), Sweep(44100, 1.2, 200.0, 3000.0, -16.0)), 44100, 1,
                            "-c:a aac -q:a 1.0 -f adts", File("vbr.aac")});
        }
        if (clean) {
            jobs.push_back({Sweep(44100, 0.4, 300.0, 3000.0, -6.0), 44100, 1, "-c:a aac -b:a 64k -f adts",
                            File("loud.aac")});
            jobs.push_back({Silence(44100, 0.4), 44100, 1, "-c:a aac -b:a 64k -f adts", File("quiet.aac")});
        }
        if (refused) {
            jobs.push_back({Sine(44100, 0.5, 440.0, -20.0), 44100, 1, "-c:a flac", File("tone.flac")});
            WriteWav(File("tone.wav"), Sine(16000, 0.5, 440.0, -20.0), 16000, 1);
        }
        if (!jobs.empty()) EncodeWithFfmpeg(jobs);
        if (clean) {
            // A message cut short ends loud: its last frame leaves loud audio in the decoder.
            TruncateCopy(File("loud.aac"), File("cut_loud.aac"), ReadFileBytes(File("loud.aac")).size() / 2);
        }
        if (frames) {
            RecordOwnFile(Sweep(32000, 1.0, 150, 3000, -16), File("own_he16k.aac"), VAV::MUX_TYPE_AAC, 0,
                          16000);
            RecordOwnFile(Sweep(32000, 1.0, 150, 3000, -16), File("own_he48k.m4a"), VAV::MUX_TYPE_MP4, 0,
                          48000);
            EncodeWithCommand(Sweep(44100, 1.0, 150, 3000, -16), 44100, 1,
                              "fdkaac -S -p 5 -b 48 --gapless-mode 1 -o {out} {in}", File("fdk_he44k.m4a"));
            EncodeWithCommand(
                Interleave(Sweep(44100, 1.0, 150, 3000, -16), Sweep(44100, 1.0, 3000, 150, -19)), 44100, 2,
                "fdkaac -S -p 29 -b 32 -o {out} {in}", File("fdk_ps44k.m4a"));
            std::vector<std::string> paths;
            for (const char* name : kLinedUp) paths.push_back(File(name));
            *references_ = DecodeWithFfmpeg(paths, 16000, 1);
        }
        if (adts) vbrAacSeconds_ = DecodeWithFfmpeg(File("vbr.aac")).Seconds();
        if (cases) {
            MakeFileCases(*dir_);
            std::vector<std::string> paths;
            for (const FileCase& c : kFileCases) paths.push_back(File(c.name));
            for (const FileCase& c : kFileCases)
                if (c.original != nullptr) paths.push_back(File(c.original));
            *caseReferences_ = DecodeWithFfmpeg(paths, 16000, 1);
        }
        if (drift) {
            for (int rate : kDriftRates) {
                jobs.push_back({Sine(rate, 10.0, kDriftHz, -16), rate, 1, "-c:a aac -b:a 48k",
                                File("drift" + std::to_string(rate) + ".m4a")});
            }
            EncodeWithFfmpeg(jobs);
        }
        if (totals) {
            const Pcm tone = Sweep(44100, 1.5, 150, 3000, -16);
            for (const TotalCase& c : kTotals) {
                if (c.command != nullptr) {
                    EncodeWithCommand(c.rate == 8000 ? Sweep(8000, 1.5, 150, 3000, -16) : tone, c.rate, 1,
                                      c.command, File(c.name));
                } else {
                    RecordOwnFile(Sweep(32000, 1.5, 150, 3000, -16), File(c.name), VAV::MUX_TYPE_MP3, 5);
                }
            }
        }
    }
    static void TearDownTestSuite()
    {
        delete references_;
        references_ = nullptr;
        delete caseReferences_;
        caseReferences_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    static std::string File(const std::string& name) { return dir_->File(name); }
    // Decodes `path` on `channel` to its end; the frames' PCM.
    Pcm DecodeToEnd(const std::string& path, int channel, int intervalMs = 20)
    {
        Frames::Get().Clear();
        const size_t ended = ApiEvents::Get().Named("decoderEnded").size();
        qep_audio_start_decode(path.c_str(), intervalMs, channel);
        EXPECT_TRUE(ApiEvents::Get().WaitFor("decoderEnded", ended + 1));
        return Frames::Get().Of(channel);
    }

    static TempDir* dir_;
    static std::vector<DecodedAudio>* references_;
    // FFmpeg's decodes of kFileCases, 16 kHz mono, then of the originals of those that have one.
    static std::vector<DecodedAudio>* caseReferences_;
    static double vbrAacSeconds_;
};

TempDir* DecodingTest::dir_ = nullptr;
std::vector<DecodedAudio>* DecodingTest::references_ = nullptr;
std::vector<DecodedAudio>* DecodingTest::caseReferences_ = nullptr;
double DecodingTest::vbrAacSeconds_ = 0;

// 16 kHz mono frames against FFmpeg's decode of the same file converted to 16 kHz mono.
TEST_F(DecodingTest, FramesLineUpWithFfmpegsDecode)
{
    const char* const* names = kLinedUp;
    for (size_t i = 0; i < sizeof(kLinedUp) / sizeof(kLinedUp[0]); ++i) {
        const DecodedAudio& reference = (*references_)[i];
        ASSERT_TRUE(reference.ok) << names[i];
        const Pcm frames = DecodeToEnd(File(names[i]), 0);
        const DecodeComparison c = CompareDecodes(reference, frames);
        std::printf("%-14s %s\n", names[i], c.Describe().c_str());
        EXPECT_NEAR(c.lagMs, 0.0, 1.0) << names[i] << ": " << c.Describe();
        EXPECT_NEAR(c.endLagMs, 0.0, 1.0) << names[i] << ": " << c.Describe();
        // Two resamplers: the project's and FFmpeg's, each rounding its own last sample.
        EXPECT_NEAR(c.lengthDiffMs, 0.0, 1.0) << names[i] << ": " << c.Describe();
        EXPECT_NEAR(c.levelDiffDb, 0.0, 0.5) << names[i] << ": " << c.Describe();
        EXPECT_NEAR(c.headDiffDb, 0.0, 1.0) << names[i] << ": " << c.Describe();
        EXPECT_NEAR(c.tailDiffDb, 0.0, 1.0) << names[i] << ": " << c.Describe();
    }
}

// "qep_audio_mt" busy in a callback while a decode begins: the decode thread holds its frames
// until the started event has gone out.
TEST_F(DecodingTest, NoFrameBeforeItsStartedEvent)
{
    const std::string waiting = "decoder frames of channel 0 wait for the decoder started event";
    const size_t waitedBefore = CountLogLines(waiting);
    std::atomic<bool> held{false};
    const std::string path = File("stereo44k.m4a");
    ApiEvents::Get().SetHook([&](const ApiEvent& e) {
        if (e.name != "error" || held.exchange(true)) return;
        // Started from this callback, the request runs at once; its started event is queued
        // behind the callback. Wait until a frame overtakes it, or the decode thread says it
        // waits for it.
        qep_audio_start_decode(path.c_str(), 20, 0);
        Frames::Get().WaitForFrameOr([&] { return CountLogLines(waiting) > waitedBefore; });
    });
    qep_audio_set_ans_param(9);  // refused: an error callback on "qep_audio_mt"
    ASSERT_TRUE(ApiEvents::Get().WaitFor("decoderEnded"));
    ApiEvents::Get().SetHook(nullptr);
    const std::vector<std::string> names = NamesWithout("error");
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names.front(), "decoderStarted");
    EXPECT_EQ(names.back(), "decoderEnded");
    for (size_t i = 1; i + 1 < names.size(); ++i) EXPECT_EQ(names[i], "decoderFrame") << i;
}

// A WAV or FLAC file: refused at the open with the decoder's failure code; no started event,
// no end, no frame, and no second of silence played as if the file had played.
TEST_F(DecodingTest, CodecsWithoutADecoderAreRefused)
{
    qep_audio_start_decode(File("tone.wav").c_str(), 20, 0);
    ASSERT_TRUE(ApiEvents::Get().WaitFor("decoderFailed"));
    qep_audio_start_play(File("tone.flac").c_str(), 0);
    ASSERT_TRUE(ApiEvents::Get().WaitFor("playerFailed"));
    Barrier();
    const std::vector<ApiEvent> all = ApiEvents::Get().All();
    ASSERT_EQ(all.size(), 2u) << ApiEvents::Get().Names().size();
    EXPECT_EQ(all[0].name, "decoderFailed");
    EXPECT_EQ(all[0].args, (std::vector<int32_t>{0, 12}));
    EXPECT_EQ(all[1].name, "playerFailed");
    EXPECT_EQ(all[1].args, (std::vector<int32_t>{12}));
    EXPECT_FALSE(qep_audio_is_playing());
}

// One message after another on the same channel and on the player: nothing of the last one
// comes out with the next, and a file decoded again decodes the same.
TEST_F(DecodingTest, EveryMessageStartsFromACleanDecoder)
{
    const Pcm first = DecodeToEnd(File("vbr22k.mp3"), 0);
    const Pcm again = DecodeToEnd(File("vbr22k.mp3"), 0);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(again.size(), first.size());
    EXPECT_EQ(again, first);
    DecodeToEnd(File("cut_loud.aac"), 0);
    const Pcm quiet = DecodeToEnd(File("quiet.aac"), 0);
    ASSERT_FALSE(quiet.empty());
    EXPECT_LT(PeakDbfs(quiet), -60.0);

    qepsim_set_pacing(20.0);
    qep_audio_start_play(File("cut_loud.aac").c_str(), 0);
    ASSERT_TRUE(ApiEvents::Get().WaitFor("playerEnded", 1));
    const std::string rendered = dir_->File("quiet_played.wav");
    qepsim_set_render_file(rendered.c_str());
    qep_audio_start_play(File("quiet.aac").c_str(), 0);
    ASSERT_TRUE(ApiEvents::Get().WaitFor("playerEnded", 2));
    qepsim_set_render_file(nullptr);
    Wav played;
    ASSERT_TRUE(ReadWav(rendered, played));
    ASSERT_FALSE(played.samples.empty());
    EXPECT_LT(PeakDbfs(played.samples), -60.0) << "the loud message's end played again";
}

// MP3 messages decoded on every channel at once decode as one decoded alone, to the bit: the
// decoders share nothing (LAME's hip decodes each frame into one buffer of the library's, which
// two decoders at work would take from each other).
TEST_F(DecodingTest, Mp3sDecodedAtOnceDecodeAsOneDecodedAlone)
{
    const Pcm alone = DecodeToEnd(File("vbr22k.mp3"), 0);
    ASSERT_FALSE(alone.empty());
    constexpr int kChannels = 12;
    const DecodeChannels channels(kChannels);
    for (int round = 0; round < 5; ++round) {
        ApiEvents::Get().Clear();
        Frames::Get().Clear();
        for (int ch = 0; ch < kChannels; ++ch) qep_audio_start_decode(File("vbr22k.mp3").c_str(), 500, ch);
        ASSERT_TRUE(ApiEvents::Get().WaitFor("decoderEnded", kChannels));
        Barrier();
        int differing = 0;
        for (int ch = 0; ch < kChannels; ++ch) differing += Frames::Get().Of(ch) != alone ? 1 : 0;
        EXPECT_EQ(differing, 0) << "round " << round;
    }
}

// Every fourth frame stretched to the largest length behind its audio, by zeros or by a chain
// of headers of its own format running to just past the frame's end (a reader that followed the
// chain again from each sync inside it took seconds a megabyte): the chained file decodes as the
// padded one does, its other frames where they are.
TEST_F(DecodingTest, HeaderChainsInsideFramesDecodeAsZeroPaddingDoes)
{
    const std::string source = File("chain_source.aac");
    ASSERT_TRUE(
        EncodeWithFfmpeg(Sweep(16000, 2.0, 150, 3000, -16), 16000, 1, "-c:a aac -b:a 24k -f adts", source));
    const std::vector<uint8_t> frames = ReadFileBytes(source);
    DecodedAudio padded;
    padded.ok = true;
    padded.rate = 16000;
    padded.channels = 1;
    for (const bool chained : {false, true}) {
        const std::string path = File(chained ? "chained.aac" : "padded.aac");
        ASSERT_TRUE(WriteFileBytes(path, LargestAdtsFrames(frames, 128u << 10, chained, 4)));
        ApiEvents::Get().Clear();
        const Pcm decoded = DecodeToEnd(path, 0);
        const std::vector<std::string> names = NamesWithout("decoderFrame");
        EXPECT_EQ(names, (std::vector<std::string>{"decoderStarted", "decoderEnded"})) << chained;
        if (!chained) {
            padded.samples = decoded;
            continue;
        }
        const DecodeComparison d = CompareDecodes(padded, decoded);
        std::printf("padded %.1f ms, chained %.1f ms; %s\n", padded.Seconds() * 1000.0, decoded.size() / 16.0,
                    d.Describe().c_str());
        EXPECT_GT(padded.Seconds(), 2.0);
        EXPECT_EQ(decoded.size(), padded.samples.size());
        EXPECT_NEAR(d.lagMs, 0.0, 0.1) << d.Describe();
        EXPECT_NEAR(d.endLagMs, 0.0, 0.1) << d.Describe();
        EXPECT_NEAR(d.levelDiffDb, 0.0, 0.1) << d.Describe();
    }
}

// An ADTS file's total in the started events is what plays, not FFmpeg's bit-rate estimate:
// playback progress moves up to the end and does not stand still at a total reached early.
TEST_F(DecodingTest, AdtsTotalsAreWhatPlays)
{
    const std::string path = File("vbr.aac");
    DecodeToEnd(path, 0);
    const std::vector<ApiEvent> started = ApiEvents::Get().Named("decoderStarted");
    ASSERT_EQ(started.size(), 1u);
    // Within one frame of 1024 samples.
    EXPECT_NEAR(started[0].args[1], vbrAacSeconds_ * 1000.0, 24.0);

    ApiEvents::Get().Clear();
    qepsim_set_pacing(20.0);
    qep_audio_start_play(path.c_str(), 0);
    ASSERT_TRUE(ApiEvents::Get().WaitFor("playerEnded"));
    const int32_t total = ApiEvents::Get().Named("playerStarted").at(0).args[0];
    EXPECT_NEAR(total, vbrAacSeconds_ * 1000.0, 24.0);
    int atTotal = 0;
    for (const ApiEvent& e : ApiEvents::Get().Named("playerProgress")) atTotal += e.args[0] >= total ? 1 : 0;
    EXPECT_LE(atTotal, 1) << "progress stood still at the total";
}

// Every ADTS frame the encoders wrote (FFmpeg's LC, mono to 5.1 with its LFE; fdkaac's LC and
// HE-AAC; the project's own HE-AAC) reads from its block's syntax to its own length, and so does
// every frame that bytes were put behind (zeros, 0xFF, sync fragments, headers), less them.
TEST_F(DecodingTest, EveryAdtsFrameReadsToItsOwnBlocksLength)
{
    const auto blocks = [](const std::string& name) {
        const std::vector<uint8_t> bytes = ReadFileBytes(File(name));
        std::vector<int32_t> lengths;
        for (const AdtsFrameSpan& span : AdtsFrames(bytes)) {
            VAV::AdtsHeader h;
            if (VAV::ParseAdtsHeader(&bytes[span.offset], 7, &h) != 0) return std::vector<int32_t>();
            VAV::AacBlockExtent block;
            const bool read =
                VAV::ReadAacBlock(&bytes[span.offset + static_cast<size_t>(h.headerBytes)],
                                  static_cast<int32_t>(span.bytes) - h.headerBytes, h.rateIndex, &block);
            lengths.push_back(read && block.audio ? block.bytes : -1);
        }
        return lengths;
    };
    const auto own = [](const std::string& name) {
        const std::vector<uint8_t> bytes = ReadFileBytes(File(name));
        std::vector<int32_t> lengths;
        for (const AdtsFrameSpan& span : AdtsFrames(bytes))
            lengths.push_back(static_cast<int32_t>(span.bytes) - ((bytes[span.offset + 1] & 1) != 0 ? 7 : 9));
        return lengths;
    };
    size_t frames = 0;
    for (const char* name :
         {"5.1.aac", "mono.aac", "stereo.aac", "16k.aac", "22k.aac", "long.aac", "vbr.aac", "loud.aac",
          "adts_ff44k.aac", "adts_fdk_he44k.aac", "adts_fdk_lc16k.aac", "own_he16k.aac"}) {
        const std::vector<int32_t> expected = own(name);
        ASSERT_GT(expected.size(), 2u) << name;
        EXPECT_EQ(blocks(name), expected) << name;
        frames += expected.size();
    }
    const std::vector<int32_t> ff = own("adts_ff44k.aac");
    for (const char* name : {"behind_1.aac", "behind_16.aac", "behind_1000.aac", "largest_zeros.aac",
                             "largest_ff.aac", "largest_fff1.aac", "zero_then_ff.aac", "zeros_then_ff.aac",
                             "zeros_then_headers.aac", "zeros_then_fragments.aac"}) {
        EXPECT_EQ(blocks(name), ff) << name;
        frames += ff.size();
    }
    std::printf("%zu frames read to their blocks' ends\n", frames);
}

// The total a decode starts with, walked from an ADTS file's frames, is what its frames then
// deliver, on every ADTS file the encoders wrote and every file bytes were put behind blocks of.
TEST_F(DecodingTest, TheWalkedTotalOfEveryAdtsFileIsWhatDecodes)
{
    const DecodeChannels channels(12);
    std::vector<std::string> files;
    for (const char* name : {"5.1.aac",
                             "mono.aac",
                             "stereo.aac",
                             "16k.aac",
                             "22k.aac",
                             "long.aac",
                             "vbr.aac",
                             "loud.aac",
                             "adts_ff44k.aac",
                             "adts_fdk_he44k.aac",
                             "adts_fdk_lc16k.aac",
                             "own_he16k.aac",
                             "behind_1.aac",
                             "behind_16.aac",
                             "behind_1000.aac",
                             "largest_zeros.aac",
                             "largest_ff.aac",
                             "largest_fff1.aac",
                             "zero_then_ff.aac",
                             "zeros_then_ff.aac",
                             "zeros_then_headers.aac",
                             "zeros_then_fragments.aac"})
        files.push_back(File(name));
    std::vector<std::vector<ApiEvent>> events;
    std::vector<Pcm> decoded;
    std::vector<qep_audio_format> formats;
    ASSERT_TRUE(DecodeInBatches(files, &events, &decoded, &formats));
    for (size_t i = 0; i < files.size(); ++i) {
        ASSERT_FALSE(events[i].empty()) << files[i];
        ASSERT_EQ(events[i].front().name, "decoderStarted") << files[i];
        EXPECT_EQ(events[i].back().name, "decoderEnded") << files[i];
        ASSERT_GT(formats[i].sample_rate, 0) << files[i];
        const double plays = 1000.0 * decoded[i].size() / formats[i].channels / formats[i].sample_rate;
        std::printf("%-60s total %d ms, decoded %.1f ms\n", files[i].c_str(), events[i].front().args[1],
                    plays);
        EXPECT_NEAR(events[i].front().args[1], plays, 1.0) << files[i];
    }
}

// The totals in the started events are the audio stream's decode, priming and padding removed,
// within one codec frame (what FFmpeg's whole decode of the file measures); playback progress
// never passes the total the player reported.
TEST_F(DecodingTest, TotalsAreTheAudioThatPlays)
{
    for (const TotalCase& c : kTotals) {
        const DecodedAudio plays = DecodeWithFfmpeg(File(c.name));
        ASSERT_TRUE(plays.ok) << c.name;
        const double playsMs = plays.Seconds() * 1000.0;
        ApiEvents::Get().Clear();
        DecodeToEnd(File(c.name), 0);
        const std::vector<ApiEvent> started = ApiEvents::Get().Named("decoderStarted");
        ASSERT_EQ(started.size(), 1u) << c.name;
        std::printf("%-20s decoder started %d ms, FFmpeg decodes %.1f ms\n", c.name, started[0].args[1],
                    playsMs);
        // In whole milliseconds: the decoder's delay is 33 ms at 16 kHz, less than one frame.
        EXPECT_NEAR(started[0].args[1], playsMs, 1.0) << c.name;
    }
    qepsim_set_pacing(20.0);
    for (const char* name : {"video20s.m4a", "lame_cbr.mp3", "fdk_he44k_smpb.m4a"}) {
        ApiEvents::Get().Clear();
        qep_audio_start_play(File(name).c_str(), 0);
        ASSERT_TRUE(ApiEvents::Get().WaitFor("playerEnded")) << name;
        const int32_t total = ApiEvents::Get().Named("playerStarted").at(0).args[0];
        const double playsMs = DecodeWithFfmpeg(File(name)).Seconds() * 1000.0;
        EXPECT_NEAR(total, playsMs, 50.0) << name;
        for (const ApiEvent& e : ApiEvents::Get().Named("playerProgress"))
            EXPECT_LE(e.args[0], total) << name;
    }
}

// Ten seconds of a 1 kHz tone played through the simulated speaker at every file rate, at the
// speaker's default rate (16 kHz) and (for the rates a 10 ms block does not divide) at 32, 44.1 and
// 48 kHz: the tone comes out at the frequency FFmpeg decodes, so the file plays at its own rate.
TEST_F(DecodingTest, PlaybackKeepsTheFilesRate)
{
    struct Run {
        int fileRate;
        int speakerRate;  // 0: the simulator's default
    };
    std::vector<Run> runs;
    for (int rate : kDriftRates) runs.push_back({rate, 0});
    for (int rate : {11025, 22050})
        for (int speaker : {32000, 44100, 48000}) runs.push_back({rate, speaker});
    // The speaker is pulled with the engine ahead of each pull: a busy machine inserts no silence.
    qepsim_set_chunk_ms(QEPSIM_RENDERER, 20);
    qepsim_set_manual(1);
    for (const Run& run : runs) {
        qepsim_set_granted_format(QEPSIM_RENDERER, run.speakerRate, 0);
        const std::string path = File("drift" + std::to_string(run.fileRate) + ".m4a");
        const std::string rendered = File("drift_played.wav");
        std::remove(rendered.c_str());
        ApiEvents::Get().Clear();
        qepsim_set_render_file(rendered.c_str());
        qep_audio_start_play(path.c_str(), 0);
        ASSERT_TRUE(PlayOutWithEngineAhead(Impl(), 0, 10000 / 20 + 100)) << path;
        ASSERT_TRUE(ApiEvents::Get().WaitFor("playerEnded")) << path;
        qepsim_set_render_file(nullptr);
        Wav played;
        ASSERT_TRUE(ReadWav(rendered, played)) << path;
        const DecodedAudio reference = DecodeWithFfmpeg(path);
        ASSERT_TRUE(reference.ok);
        const double want = MedianToneHz(reference.samples, reference.rate);
        const double got = MedianToneHz(Channel(played.samples, played.channels, 0), played.rate);
        const double ppm = (got / want - 1.0) * 1e6;
        std::printf("file %5d Hz, speaker %5d Hz: %.3f Hz for %.3f Hz, %+.0f ppm\n", run.fileRate,
                    played.rate, got, want, ppm);
        EXPECT_NEAR(ppm, 0.0, 100.0) << run.fileRate << " Hz at " << played.rate << " Hz";
    }
    qepsim_set_manual(0);
    qepsim_set_granted_format(QEPSIM_RENDERER, 0, 0);
}

// An MP3 message's completed total is the audio a player plays from the file (its Info frame
// has the encoder delay and padding trimmed), within one frame.
TEST_F(DecodingTest, Mp3RecordingTotalIsWhatPlays)
{
    ToneSource();
    qepsim_set_pacing(20.0);
    for (int ms : {700, 1500}) {
        // Completed by the caller: the encoder's flush ends the file, with its end padding.
        ApiEvents::Get().Clear();
        const std::string path = File("message" + std::to_string(ms) + ".mp3");
        qep_audio_start_record(path.c_str(), 60000);
        ASSERT_TRUE(WaitEvent("recorderStarted"));
        for (size_t n = 1;; ++n) {
            ASSERT_TRUE(WaitEvent("recorderProgress", n));
            if (ApiEvents::Get().Named("recorderProgress").back().args[0] >= ms) break;
        }
        qep_audio_complete_record();
        ASSERT_TRUE(WaitEvent("recorderCompleted"));
        const int32_t total = ApiEvents::Get().Named("recorderCompleted")[0].args[0];
        const Mp3InfoTag tag = ReadMp3InfoTag(path);
        EXPECT_TRUE(tag.found);
        EXPECT_GT(tag.delay, 0);
        EXPECT_GT(tag.padding, 0);
        const DecodedAudio plays = DecodeWithFfmpeg(path);
        ASSERT_TRUE(plays.ok);
        std::printf("mp3 message: total %d ms, FFmpeg decodes %.1f ms (delay %d, padding %d)\n", total,
                    plays.Seconds() * 1000.0, tag.delay, tag.padding);
        // One MP3 frame at the recording's 16 kHz is 36 ms.
        EXPECT_NEAR(total, plays.Seconds() * 1000.0, 36.0);
    }
    // Ended at its maximum: the file holds the whole frames within it, and the total says so.
    ApiEvents::Get().Clear();
    const std::string capped = File("capped.mp3");
    qep_audio_start_record(capped.c_str(), 900);
    ASSERT_TRUE(WaitEvent("recorderCompleted"));
    const int32_t total = ApiEvents::Get().Named("recorderCompleted")[0].args[0];
    const DecodedAudio plays = DecodeWithFfmpeg(capped);
    ASSERT_TRUE(plays.ok);
    std::printf("mp3 message at its maximum: total %d ms, FFmpeg decodes %.1f ms\n", total,
                plays.Seconds() * 1000.0);
    EXPECT_LE(total, 900);
    EXPECT_NEAR(total, plays.Seconds() * 1000.0, 36.0);
}

// Each file of kFileCases decoded and played through the C interface: one started event (with
// the total), frames or progress, and exactly one terminal event; the total within 1 % of what
// FFmpeg decodes and the progress going on to the end; the frames lined up with FFmpeg's decode
// and the speaker hearing as much of the file as FFmpeg decodes, at its level. A file of which
// no audio decodes fails with 3, before its started event or after it, and has no frames.
TEST_F(DecodingTest, FilesAsUsersMeetThemDecodeAndPlayAsFfmpegDoes)
{
    constexpr size_t kCases = sizeof(kFileCases) / sizeof(kFileCases[0]);
    // Decoded on every channel at once (the pace of one file is the engine's, not the test's).
    const DecodeChannels channels(12);
    std::vector<std::string> files;
    for (size_t i = 0; i < kCases; ++i) files.push_back(File(kFileCases[i].name));
    std::vector<std::vector<ApiEvent>> decodeEvents;
    std::vector<Pcm> decoded;
    ASSERT_TRUE(DecodeInBatches(files, &decodeEvents, &decoded));

    SpeakerTap speaker;
    speaker.Install();
    // The speaker hears what the 16 kHz mono frames hold.
    qepsim_set_granted_format(QEPSIM_RENDERER, 16000, 1);
    qepsim_set_pacing(20.0);
    size_t originals = kCases;
    for (size_t i = 0; i < kCases; ++i) {
        const FileCase& c = kFileCases[i];
        const DecodedAudio& ffmpeg = (*caseReferences_)[i];
        const DecodedAudio& reference = c.original != nullptr ? (*caseReferences_)[originals++] : ffmpeg;
        ASSERT_TRUE(reference.ok || !c.plays) << c.name;
        ASSERT_TRUE(ffmpeg.ok || !c.plays) << c.name;
        const double playsMs = reference.Seconds() * 1000.0;

        std::vector<std::string> names;
        for (const ApiEvent& e : decodeEvents[i]) names.push_back(e.name);
        ASSERT_FALSE(names.empty()) << c.name;
        int terminals = 0;
        for (const std::string& n : names) terminals += IsTerminalEvent(n) ? 1 : 0;
        EXPECT_EQ(terminals, 1) << c.name;
        const int32_t total = names.front() == "decoderStarted" ? decodeEvents[i].front().args[1] : -1;
        if (c.plays) {
            EXPECT_EQ(names.front(), "decoderStarted") << c.name;
            EXPECT_EQ(names.back(), "decoderEnded") << c.name;
            for (size_t k = 1; k + 1 < names.size(); ++k)
                EXPECT_EQ(names[k], "decoderFrame") << c.name << " " << k;
            const DecodeComparison d = CompareDecodes(reference, decoded[i]);
            const double decodedMs = decoded[i].size() / 16.0;
            char before[64] = "";
            if (c.original != nullptr) std::snprintf(before, sizeof(before), " (%.1f ms undamaged)", playsMs);
            std::printf("%-26s total %6d ms, decoded %8.1f ms, FFmpeg decodes %8.1f ms%s; %s\n", c.name,
                        total, decodedMs, ffmpeg.Seconds() * 1000.0, before, d.Describe().c_str());
            EXPECT_NEAR(total, playsMs, std::max(playsMs / 100.0, c.slackMs)) << c.name;
            // The total is what decodes, within a frame.
            EXPECT_NEAR(total, decodedMs, 64.1) << c.name;
            if (c.original != nullptr) {
                EXPECT_GE(decodedMs, ffmpeg.Seconds() * 1000.0 - 1.0) << c.name << ": loses more than FFmpeg";
                EXPECT_LE(decodedMs, playsMs + 1.0) << c.name;
            }
            EXPECT_NEAR(d.lagMs, 0.0, c.slackMs) << c.name << ": " << d.Describe();
            EXPECT_NEAR(d.endLagMs, 0.0, c.slackMs) << c.name << ": " << d.Describe();
            EXPECT_NEAR(d.lengthDiffMs, 0.0, c.slackMs) << c.name << ": " << d.Describe();
            EXPECT_NEAR(d.levelDiffDb, 0.0, 0.5) << c.name << ": " << d.Describe();
            if (c.snrDb > 0) {
                const double snr = LinedUpSnrDb(reference, decoded[i]);
                std::printf("%-26s SNR lined up %.1f dB\n", c.name, snr);
                EXPECT_GE(snr, c.snrDb) << c.name << ": " << d.Describe();
            }
            if (c.edges) {
                EXPECT_NEAR(d.headDiffDb, 0.0, 1.0) << c.name << ": " << d.Describe();
                EXPECT_NEAR(d.tailDiffDb, 0.0, 1.0) << c.name << ": " << d.Describe();
            }
        } else {
            std::printf("%-24s %s\n", c.name, total >= 0 ? "started, then failed" : "failed");
            EXPECT_EQ(names.back(), "decoderFailed") << c.name;
            const std::vector<int32_t>& args = decodeEvents[i].back().args;
            EXPECT_EQ(args.size() > 1 ? args[1] : -1, 3) << c.name;
            EXPECT_TRUE(decoded[i].empty()) << c.name;
            EXPECT_LE(names.size(), 2u) << c.name;
        }

        // Played.
        ApiEvents::Get().Clear();
        const size_t heardFrom = speaker.Size();
        qep_audio_start_play(File(c.name).c_str(), 0);
        ASSERT_TRUE(ApiEvents::Get().WaitUntil([](const std::vector<ApiEvent>& events) {
            for (const ApiEvent& e : events)
                if (IsTerminalEvent(e.name)) return true;
            return false;
        })) << c.name;
        Barrier();
        names = ApiEvents::Get().Names();
        ASSERT_FALSE(names.empty()) << c.name;
        terminals = 0;
        for (const std::string& n : names) terminals += IsTerminalEvent(n) ? 1 : 0;
        EXPECT_EQ(terminals, 1) << c.name;
        if (c.plays) {
            EXPECT_EQ(names.front(), "playerStarted") << c.name;
            EXPECT_EQ(names.back(), "playerEnded") << c.name;
            for (size_t k = 1; k + 1 < names.size(); ++k) EXPECT_EQ(names[k], "playerProgress") << c.name;
            EXPECT_EQ(ApiEvents::Get().Named("playerStarted")[0].args[0], total) << c.name;
            // The progress goes on to the end and does not stand at the total before it.
            int32_t last = 0;
            int atTotal = 0;
            for (const ApiEvent& e : ApiEvents::Get().Named("playerProgress")) {
                last = std::max(last, e.args[0]);
                atTotal += e.args[0] >= total ? 1 : 0;
            }
            EXPECT_LE(atTotal, 1) << c.name << ": the progress stood at the total";
            EXPECT_GE(last, std::min<double>(total, playsMs) - 600.0) << c.name;
            const Heard heard = HeardOf(speaker.Take(heardFrom, SIZE_MAX), speaker.rate);
            const Heard ffmpeg = HeardOf(reference.samples, reference.rate);
            std::printf("%-24s played: heard %6.0f ms at %.1f dBFS; FFmpeg's decode %6.0f ms at %.1f dBFS\n",
                        c.name, heard.ms, heard.dbfs, ffmpeg.ms, ffmpeg.dbfs);
            EXPECT_NEAR(heard.ms, ffmpeg.ms, ffmpeg.ms * 0.02 + 40.0 + c.slackMs) << c.name;
            // A level over a few windows says little.
            if (ffmpeg.ms >= 200) {
                EXPECT_NEAR(heard.dbfs, ffmpeg.dbfs, 1.0) << c.name;
            }
        } else {
            EXPECT_EQ(names.back(), "playerFailed") << c.name;
            EXPECT_EQ(ApiEvents::Get().Named("playerFailed")[0].args, (std::vector<int32_t>{3})) << c.name;
            if (names.size() > 1) {
                EXPECT_EQ(names.front(), "playerStarted") << c.name;
            }
            EXPECT_LE(names.size(), 2u) << c.name;
        }
    }
    SpeakerTap::Remove();
    qepsim_set_granted_format(QEPSIM_RENDERER, 0, 0);
}

}  // namespace
}  // namespace qeptest
