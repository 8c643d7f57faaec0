// What a decode channel delivers is what FFmpeg decodes from the same file: the same first and
// last samples at the same place (no decoder delay, nothing lost at either end), at the same
// level, for AAC-LC and HE-AAC in ".m4a" and ".aac" and for MP3, written by FFmpeg's encoders
// and by the project's own. And each file starts from a clean decoder: nothing of the file
// decoded before it on the same channel comes out with it.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ave/engine/playback/decode_channel.h"
#include "ave/framework/event_codes.h"
#include "tests/support/decode_compare.h"
#include "tests/support/decode_events.h"
#include "tests/support/media.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/meters.h"
#include "tests/support/own_recording.h"
#include "tests/support/signals.h"
#include "tests/support/test_selection.h"
#include "tests/support/wav.h"

namespace {

using qeptest::Pcm;

// A decode channel as the engine wires one.
class ChannelUnderTest {
public:
    explicit ChannelUnderTest(int index = 2)
    {
        ch_.SetChannelIndex(index);
        ch_.OnCreate();
        ch_.InitModule();
        ch_.StartModule();
        // Long blocks: a decode channel then runs several times faster than real time.
        ch_.SetPeriod(100);
    }
    ~ChannelUnderTest()
    {
        ch_.RequestStop();
        ch_.StopModule();
        ch_.UninitModule();
    }
    // The whole file at its own rate and channel count (rate and channels 0), or converted.
    Pcm Decode(const std::string& path, int rate = 0, int channels = 0)
    {
        qeptest::DecodeEvents events;
        ch_.SetNotify(&events);
        Pcm pcm;
        if (ch_.Start(path.c_str(), false, rate, channels) == 0 && events.WaitFinished(120)) {
            pcm = events.Locked([](qeptest::DecodeEvents& e) { return e.samples; });
        }
        // The engine stops a channel whose decode ended before it starts it again.
        ch_.RequestStop();
        ch_.SetNotify(nullptr);
        return pcm;
    }

private:
    VAV::CDecodeChannel ch_;
};

struct FidelityCase {
    const char* name;  // file name; its extension picks the container
    int rate;          // of the source
    int channels;
    double seconds;
    const char* ffmpegArgs;  // encoded by the ffmpeg command; nullptr: the project's own recorder
    int ownCodec = 1;        // 0 HE-AAC, 1 AAC-LC, 5 MP3
    int ownRate = 0;         // encoder rate; 0 the encoder's own choice
    // Made by another encoder's command line instead ("{in}": the source WAV, "{out}": the file;
    // "{from}": the file of the case named in `sameStreamAs`, made before this one).
    const char* command = nullptr;
    // The reference is FFmpeg's decode of that case's file: the same stream in another container.
    const char* sameStreamAs = nullptr;
};

void PrintTo(const FidelityCase& c, std::ostream* os)
{
    *os << c.name;
}

int MuxTypeOf(const std::string& name)
{
    const std::string ext = name.substr(name.rfind('.'));
    if (ext == ".m4a") return VAV::MUX_TYPE_MP4;
    if (ext == ".aac") return VAV::MUX_TYPE_AAC;
    return VAV::MUX_TYPE_MP3;
}

// A sweep from first to last sample, each channel its own; a longer file repeats a 1 s sweep, so
// every stretch of it matches the reference at one lag only.
Pcm Source(int rate, int channels, double seconds)
{
    const double top = std::min(3000.0, rate * 0.35);
    const double sweep = std::min(seconds, 1.0);
    Pcm left;
    Pcm right;
    for (double done = 0; done < seconds - 1e-9; done += sweep) {
        const double part = std::min(sweep, seconds - done);
        left = qeptest::Concat(left, qeptest::Sweep(rate, part, 150.0, top, -16.0));
        if (channels == 2) right = qeptest::Concat(right, qeptest::Sweep(rate, part, top, 150.0, -19.0));
    }
    if (channels == 1) return left;
    return qeptest::Interleave(left, right);
}

const FidelityCase kFidelityFiles[] = {
    // FFmpeg's AAC encoder: the edit list (".m4a") declares its priming; ADTS declares none.
    {"ff_mono8k_cbr.m4a", 8000, 1, 1.0, "-c:a aac -b:a 16k"},
    {"ff_mono16k_cbr.m4a", 16000, 1, 1.0, "-c:a aac -b:a 24k"},
    {"ff_mono22k_vbr.m4a", 22050, 1, 1.0, "-c:a aac -q:a 1.0"},
    {"ff_stereo44k_cbr.m4a", 44100, 2, 1.0, "-c:a aac -b:a 96k -movflags +faststart"},
    {"ff_mono48k_vbr.m4a", 48000, 1, 1.0, "-c:a aac -q:a 1.5"},
    {"ff_mono48k_30ms.m4a", 48000, 1, 0.030, "-c:a aac -b:a 64k"},
    {"ff_mono8k_cbr.aac", 8000, 1, 1.0, "-c:a aac -b:a 16k -f adts"},
    {"ff_mono16k_cbr.aac", 16000, 1, 1.0, "-c:a aac -b:a 24k -f adts"},
    {"ff_stereo24k_vbr.aac", 24000, 2, 1.0, "-c:a aac -q:a 1.0 -f adts"},
    {"ff_stereo48k_cbr.aac", 48000, 2, 1.0, "-c:a aac -b:a 96k -f adts"},
    {"ff_mono48k_30ms.aac", 48000, 1, 0.030, "-c:a aac -b:a 64k -f adts"},
    // The project's own fdk-aac recordings, AAC-LC and HE-AAC (fed at 32 kHz).
    {"own_lc44k.m4a", 32000, 1, 1.0, nullptr, 1},
    {"own_lc44k.aac", 32000, 1, 1.0, nullptr, 1},
    {"own_lc16k.m4a", 32000, 1, 1.0, nullptr, 1, 16000},
    {"own_lc44k_30ms.m4a", 32000, 1, 0.030, nullptr, 1},
    {"own_he16k.m4a", 32000, 1, 1.0, nullptr, 0, 16000},
    {"own_he16k.aac", 32000, 1, 1.0, nullptr, 0, 16000},
    {"own_he48k.m4a", 32000, 1, 1.0, nullptr, 0, 48000},
    {"own_he44k.aac", 32000, 1, 1.0, nullptr, 0},
    // fdkaac: priming declared by an edit list (gapless mode 1), by iTunSMPB (0) or by both (2),
    // counted in the track's time scale, which for HE-AAC and HE-AACv2 is the core rate (half
    // the decoded rate).
    {"fdk_lc8k_smpb.m4a", 8000, 1, 1.0, nullptr, 1, 0, "fdkaac -S -p 2 -b 16 -o {out} {in}"},
    {"fdk_lc22k_elst.m4a", 22050, 1, 1.0, nullptr, 1, 0,
     "fdkaac -S -p 2 -b 32 --gapless-mode 1 -o {out} {in}"},
    {"fdk_lc48k_both.m4a", 48000, 2, 1.0, nullptr, 1, 0,
     "fdkaac -S -p 2 -b 96 --gapless-mode 2 -o {out} {in}"},
    {"fdk_he44k_elst.m4a", 44100, 1, 1.0, nullptr, 1, 0,
     "fdkaac -S -p 5 -b 48 --gapless-mode 1 -o {out} {in}"},
    {"fdk_he44k_smpb.m4a", 44100, 1, 1.0, nullptr, 1, 0, "fdkaac -S -p 5 -b 48 -o {out} {in}"},
    {"fdk_he48k_both.m4a", 48000, 2, 1.0, nullptr, 1, 0,
     "fdkaac -S -p 5 -b 64 --gapless-mode 2 -o {out} {in}"},
    {"fdk_he32k_elst.m4a", 32000, 1, 1.0, nullptr, 1, 0,
     "fdkaac -S -p 5 -b 32 --gapless-mode 1 -o {out} {in}"},
    {"fdk_he24k_smpb.m4a", 24000, 1, 1.0, nullptr, 1, 0, "fdkaac -S -p 5 -b 24 -o {out} {in}"},
    {"fdk_ps44k_elst.m4a", 44100, 2, 1.0, nullptr, 1, 0,
     "fdkaac -S -p 29 -b 32 --gapless-mode 1 -o {out} {in}"},
    {"fdk_ps44k_smpb.m4a", 44100, 2, 1.0, nullptr, 1, 0, "fdkaac -S -p 29 -b 32 -o {out} {in}"},
    {"fdk_ps48k_both.m4a", 48000, 2, 1.0, nullptr, 1, 0,
     "fdkaac -S -p 29 -b 32 --gapless-mode 2 -o {out} {in}"},
    // The same HE-AAC streams copied by FFmpeg into a track counting at the decoded rate (FFmpeg's
    // own decode of such a copy doubles the priming, so the reference is the original's).
    {"ff_copy_he44k_elst.m4a", 44100, 1, 1.0, nullptr, 1, 0,
     "ffmpeg -nostdin -v error -y -i {from} -c copy {out}", "fdk_he44k_elst.m4a"},
    {"ff_copy_ps44k_elst.m4a", 44100, 2, 1.0, nullptr, 1, 0,
     "ffmpeg -nostdin -v error -y -i {from} -c copy {out}", "fdk_ps44k_elst.m4a"},
    // MP3: the Info frame's gapless delay and padding.
    {"lame_mono8k_cbr.mp3", 8000, 1, 1.0, "-c:a libmp3lame -b:a 16k"},
    {"lame_mono16k_cbr.mp3", 16000, 1, 1.0, "-c:a libmp3lame -b:a 32k"},
    {"lame_mono22k_vbr.mp3", 22050, 1, 1.0, "-c:a libmp3lame -q:a 4"},
    {"lame_stereo44k_cbr.mp3", 44100, 2, 1.0, "-c:a libmp3lame -b:a 128k"},
    {"lame_mono48k_vbr.mp3", 48000, 1, 1.0, "-c:a libmp3lame -q:a 2"},
    {"own_16k.mp3", 32000, 1, 1.0, nullptr, 5},
    // Half a minute of each kind: no frame dropped or doubled on the way, the end where FFmpeg has it.
    // (Low rates: a decode channel paces every packet it reads.)
    {"ff_mono8k_vbr_30s.aac", 8000, 1, 30.0, "-c:a aac -q:a 1.0 -f adts"},
    {"own_he16k_30s.m4a", 32000, 1, 30.0, nullptr, 0, 16000},
    {"lame_mono8k_vbr_30s.mp3", 8000, 1, 30.0, "-c:a libmp3lame -q:a 4"},
};

std::string CaseName(const FidelityCase& fc)
{
    std::string n = fc.name;
    for (char& ch : n)
        if (ch == '.') ch = '_';
    return n;
}

// The files of the cases that run and FFmpeg's decode of each, made once for the program: the
// encodes in one ffmpeg command, the decodes in another.
class DecodeFidelity : public ::testing::TestWithParam<FidelityCase> {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new qeptest::TempDir();
        references_ = new std::map<std::string, qeptest::DecodedAudio>();
        std::vector<qeptest::EncodeJob> jobs;
        std::vector<std::string> paths;
        std::vector<std::string> names;
        // A selected copy needs the file it copies.
        std::set<std::string> needed;
        for (const FidelityCase& fc : kFidelityFiles) {
            if (!qeptest::SelectedInSuite("/" + CaseName(fc))) continue;
            needed.insert(fc.name);
            if (fc.sameStreamAs != nullptr) needed.insert(fc.sameStreamAs);
        }
        for (const FidelityCase& fc : kFidelityFiles) {
            if (needed.count(fc.name) == 0) continue;
            const std::string path = dir_->File(fc.name);
            const Pcm source = Source(fc.rate, fc.channels, fc.seconds);
            if (fc.command != nullptr) {
                std::string command = fc.command;
                const size_t from = command.find("{from}");
                if (from != std::string::npos && fc.sameStreamAs != nullptr)
                    command.replace(from, 6, "'" + dir_->File(fc.sameStreamAs) + "'");
                qeptest::EncodeWithCommand(source, fc.rate, fc.channels, command, path);
            } else if (fc.ffmpegArgs != nullptr) {
                jobs.push_back({source, fc.rate, fc.channels, fc.ffmpegArgs, path});
            } else {
                qeptest::RecordOwnFile(source, path, MuxTypeOf(fc.name), fc.ownCodec, fc.ownRate);
            }
            paths.push_back(path);
            names.push_back(fc.name);
        }
        if (!jobs.empty()) qeptest::EncodeWithFfmpeg(jobs);
        const std::vector<qeptest::DecodedAudio> decoded = qeptest::DecodeWithFfmpeg(paths);
        for (size_t i = 0; i < paths.size(); ++i) (*references_)[names[i]] = decoded[i];
    }
    static void TearDownTestSuite()
    {
        delete references_;
        references_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    static qeptest::TempDir* dir_;
    static std::map<std::string, qeptest::DecodedAudio>* references_;
};

qeptest::TempDir* DecodeFidelity::dir_ = nullptr;
std::map<std::string, qeptest::DecodedAudio>* DecodeFidelity::references_ = nullptr;

TEST_P(DecodeFidelity, LinesUpWithFfmpegsDecode)
{
    const FidelityCase& fc = GetParam();
    const qeptest::DecodedAudio& reference =
        (*references_)[fc.sameStreamAs != nullptr ? fc.sameStreamAs : fc.name];
    ASSERT_TRUE(reference.ok) << fc.name << " was not made";
    ASSERT_FALSE(reference.samples.empty());

    ChannelUnderTest channel;
    const Pcm decoded = channel.Decode(dir_->File(fc.name));
    ASSERT_FALSE(decoded.empty());
    const qeptest::DecodeComparison c = qeptest::CompareDecodes(reference, decoded);
    std::printf("%-24s %s\n", fc.name, c.Describe().c_str());
    ::testing::Test::RecordProperty("comparison", c.Describe());
    EXPECT_NEAR(c.lagMs, 0.0, 1.0) << c.Describe();
    EXPECT_NEAR(c.endLagMs, 0.0, 1.0) << c.Describe();
    EXPECT_NEAR(c.lengthDiffMs, 0.0, 1.0) << c.Describe();
    EXPECT_NEAR(c.levelDiffDb, 0.0, 0.5) << c.Describe();
    EXPECT_NEAR(c.headDiffDb, 0.0, 1.0) << c.Describe();
    EXPECT_NEAR(c.tailDiffDb, 0.0, 1.0) << c.Describe();
    // Two decoders of one stream, sample by sample.
    EXPECT_GT(c.snrDb, 30.0) << c.Describe();
}

INSTANTIATE_TEST_SUITE_P(Files, DecodeFidelity, ::testing::ValuesIn(kFidelityFiles),
                         [](const ::testing::TestParamInfo<FidelityCase>& info) {
                             return CaseName(info.param);
                         });

// AAC with more channels than a message plays, as FFmpeg's encoder writes it (3.0, quad and 5.1
// in ".m4a", 5.1 in ".aac", each channel sweeping its own band): decoded at its own rate it
// comes out in stereo, mixed down sample for sample as FFmpeg mixes it down to stereo.
TEST(DecodeChannelFiles, MoreChannelsAreMixedDownAsFfmpegMixesThem)
{
    qeptest::TempDir dir;
    const auto sweep = [](int from, int to) {
        const std::string phase = "(t-floor(t))";
        return "0.2*sin(2*PI*(" + std::to_string(from) + "*" + phase + "+" + std::to_string((to - from) / 2) +
               "*" + phase + "*" + phase + "))";
    };
    const std::string front = sweep(150, 3000) + "|" + sweep(3000, 150) + "|" + sweep(300, 1200);
    const std::string back = sweep(1200, 2400) + "|" + sweep(2400, 600);
    struct Layout {
        const char* file;
        const char* layout;
        std::string channels;
        const char* args;
    };
    const Layout layouts[] = {
        {"3.0.m4a", "3.0", front, "-c:a aac -b:a 160k"},
        {"quad.m4a", "quad", sweep(150, 3000) + "|" + sweep(3000, 150) + "|" + back, "-c:a aac -b:a 192k"},
        {"5.1.m4a", "5.1", front + "|" + sweep(50, 100) + "|" + back, "-c:a aac -b:a 256k"},
        {"5.1.aac", "5.1", front + "|" + sweep(50, 100) + "|" + back, "-c:a aac -b:a 256k -f adts"},
    };
    std::vector<std::string> paths;
    for (const Layout& l : layouts) {
        paths.push_back(dir.File(l.file));
        ASSERT_TRUE(qeptest::RunFfmpeg("-f lavfi -i 'aevalsrc=" + l.channels + ":s=48000:d=1:c=" + l.layout +
                                       "' " + l.args + " '" + paths.back() + "'"));
    }
    const std::vector<qeptest::DecodedAudio> references = qeptest::DecodeWithFfmpeg(paths, 0, 2);
    ChannelUnderTest channel;
    for (size_t i = 0; i < paths.size(); ++i) {
        ASSERT_TRUE(references[i].ok) << layouts[i].file;
        const Pcm decoded = channel.Decode(paths[i]);
        const qeptest::DecodeComparison c = qeptest::CompareDecodes(references[i], decoded);
        std::printf("%-10s %s\n", layouts[i].file, c.Describe().c_str());
        EXPECT_NEAR(c.lagMs, 0.0, 0.1) << layouts[i].file << ": " << c.Describe();
        EXPECT_NEAR(c.endLagMs, 0.0, 0.1) << layouts[i].file << ": " << c.Describe();
        EXPECT_NEAR(c.lengthDiffMs, 0.0, 0.1) << layouts[i].file << ": " << c.Describe();
        EXPECT_NEAR(c.levelDiffDb, 0.0, 0.1) << layouts[i].file << ": " << c.Describe();
        EXPECT_GT(c.snrDb, 40.0) << layouts[i].file << ": " << c.Describe();
        // The right channel too: a left-right mix-up leaves the first one alone.
        const Pcm right = qeptest::Channel(decoded, 2, 1);
        const Pcm refRight = qeptest::Channel(references[i].samples, 2, 1);
        EXPECT_GT(
            qeptest::SnrDb(Pcm(refRight.begin(), refRight.begin() + std::min(refRight.size(), right.size())),
                           right),
            40.0)
            << layouts[i].file;
    }
}

// One channel, one file after the other: every file decodes as it does on a fresh channel,
// with the same kind, rate and channel count as the one before (the decoder is kept).
TEST(DecodeChannelFiles, EachFileStartsFromACleanDecoder)
{
    qeptest::TempDir dir;
    const Pcm loud = qeptest::Sweep(44100, 0.4, 300.0, 3000.0, -6.0);
    const Pcm quiet = qeptest::Silence(44100, 0.4);
    struct Pair {
        const char* loud;
        const char* quiet;
        const char* args;
    };
    const Pair pairs[] = {{"loud.m4a", "quiet.m4a", "-c:a aac -b:a 64k"},
                          {"loud.aac", "quiet.aac", "-c:a aac -b:a 64k -f adts"},
                          {"loud.mp3", "quiet.mp3", "-c:a libmp3lame -b:a 64k"}};
    std::vector<qeptest::EncodeJob> jobs;
    for (const Pair& p : pairs) {
        jobs.push_back({loud, 44100, 1, p.args, dir.File(p.loud)});
        jobs.push_back({quiet, 44100, 1, p.args, dir.File(p.quiet)});
    }
    ASSERT_TRUE(qeptest::EncodeWithFfmpeg(jobs));
    for (const Pair& p : pairs) {
        Pcm fresh;
        {
            ChannelUnderTest channel;
            fresh = channel.Decode(dir.File(p.quiet));
        }
        ChannelUnderTest channel;
        const Pcm first = channel.Decode(dir.File(p.loud));
        const Pcm again = channel.Decode(dir.File(p.loud));
        const Pcm after = channel.Decode(dir.File(p.quiet));
        ASSERT_FALSE(fresh.empty());
        // Nothing of the loud file's end at the start of the quiet one.
        EXPECT_LT(qeptest::PeakDbfs(after, 0, 4410), -60.0) << p.quiet;
        EXPECT_EQ(after, fresh) << p.quiet << " after " << p.loud;
        // The same file twice: the same samples, its trim and all.
        EXPECT_EQ(again.size(), first.size()) << p.loud;
        EXPECT_EQ(again, first) << p.loud;
    }
}

}  // namespace
