// ADTS files whose frames hold more than plain audio, decoded and played through the C interface
// against FFmpeg's decode of the same file: blocks whose own last bytes look like padding (a data
// or fill element of 0xFF before the end), with and without padding behind them; such blocks in
// a stream where every second frame carries a CRC field; padding that holds a header of the
// stream's own format; frames without audio (data or fill elements only, chains of bare headers
// with a CRC field); and headers damaged at random (lengths shifted, bytes changed, several
// headers in a row), which must lose no more than FFmpeg's decode of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "qepsim/qepsim.h"
#include "tests/api/decoder_frames.h"
#include "tests/api/sim_engine_fixture.h"
#include "tests/support/decode_compare.h"
#include "tests/support/media.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/signals.h"
#include "tests/support/speaker_tap.h"

namespace qeptest {
namespace adtsframes {
namespace {

// One file of the table. `damaged`: headers damaged at random, compared by length against
// FFmpeg's decode (which may lose other frames than ours): at least as long, not lined up, less
// `lossMs` (a frame where a changed header's frame is dropped and FFmpeg decodes it as it stands).
struct Row {
    std::string name;
    bool damaged = false;
    double snrDb = 0;  // the least SNR against FFmpeg's decode, lined up (0: not compared)
    double lossMs = 0;
};

using Bytes = std::vector<uint8_t>;

void SetLength(uint8_t* h, size_t length)
{
    h[3] = static_cast<uint8_t>((h[3] & 0xFC) | length >> 11);
    h[4] = static_cast<uint8_t>(length >> 3);
    h[5] = static_cast<uint8_t>((h[5] & 0x1F) | (length & 0x07) << 5);
}

// The 7-byte header of the first frame of `adts`, `length` long.
Bytes HeaderOf(const Bytes& adts, size_t length)
{
    Bytes h(adts.begin(), adts.begin() + 7);
    h[1] |= 0x01;
    SetLength(h.data(), length);
    return h;
}

class AdtsFramesTest : public FramesApiTest {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir();
        rows_ = new std::vector<Row>();
        references_ = new std::vector<DecodedAudio>();
        const Pcm left = Sweep(44100, 4.0, 150, 3000, -16);
        const Pcm right = Sweep(44100, 4.0, 3000, 150, -16);
        std::vector<EncodeJob> jobs;
        jobs.push_back(
            {Sweep(16000, 4.0, 150, 3000, -16), 16000, 1, "-c:a aac -b:a 32k -f adts", File("mono16.aac")});
        jobs.push_back(
            {Interleave(left, right), 44100, 2, "-c:a aac -b:a 128k -f adts", File("stereo44.aac")});
        EncodeWithFfmpeg(jobs);
        // Eight channels, each a chirp of its own (tones would line up at many lags).
        std::string chirps;
        for (int c = 0; c < 8; ++c) {
            chirps += (c > 0 ? "|" : "") + std::string(c == 3 ? "0.1" : "0.2") + "*sin(2*PI*(" +
                      std::to_string(200 + 100 * c) + "+" + std::to_string(150 + 40 * c) + "*t)*t)";
        }
        RunFfmpeg("-f lavfi -i 'aevalsrc=" + chirps + ":s=96000:d=2:c=7.1' -c:a aac -b:a 512k -f adts '" +
                  File("eight96.aac") + "'");
        EncodeWithCommand(Interleave(left, right), 44100, 2, "fdkaac -S -p 29 -b 32 -f 2 -o {out} {in}",
                          File("hev2.aac"));
        EncodeWithCommand(Sweep(16000, 4.0, 150, 3000, -16), 16000, 1,
                          "fdkaac -S -p 2 -b 32 -f 2 -o {out} {in}", File("lc16.aac"));
        const auto source = [](const char* name) { return ReadFileBytes(File(name)); };
        const auto add = [](const std::string& name, const Bytes& bytes, double snrDb, bool damaged = false,
                            double lossMs = 0) {
            if (bytes.empty()) return;
            WriteFileBytes(File(name), bytes);
            rows_->push_back({name, damaged, snrDb, lossMs});
        };
        // Blocks whose last bytes before the end look like padding: 0xFF data, and a data element
        // that ends as an ADTS header starts, with 0xFF padding behind.
        const Bytes ffs(32, 0xFF);
        Bytes syncTail(12, 0xFF);
        syncTail.insert(syncTail.end(), {0xF1, 0x50, 0x80});
        const auto element = [](AacElement kind, const Bytes& payload, size_t behind) {
            return [=](size_t, const Bytes& block) {
                Bytes out = AacBlockWithElement(block, kind, payload);
                out.insert(out.end(), behind, 0xFF);
                return out;
            };
        };
        struct Source {
            const char* file;
            const char* tag;
            double snrDb;
        };
        // SNR against FFmpeg's decode where the two decoders agree (mono AAC-LC; the mixes of
        // more channels and parametric stereo differ).
        const Source ffSources[] = {{"mono16.aac", "mono16", 20},
                                    {"stereo44.aac", "stereo44", 0},
                                    {"eight96.aac", "eight96", 0},
                                    {"hev2.aac", "hev2", 0}};
        for (const Source& s : ffSources) {
            const Bytes adts = source(s.file);
            const std::string tag = s.tag;
            add("data_ff_" + tag + ".aac", ChangedAdtsBlocks(adts, element(AacElement::kData, ffs, 0)),
                s.snrDb);
            add("fill_ff_" + tag + ".aac", ChangedAdtsBlocks(adts, element(AacElement::kFill, ffs, 0)),
                s.snrDb);
            add("data_sync_then_ff_" + tag + ".aac",
                ChangedAdtsBlocks(adts, element(AacElement::kData, syncTail, 64)), s.snrDb);
            // Every second frame with a CRC field the stream's frames lack.
            add("crc_data_ff_" + tag + ".aac",
                ChangedAdtsBlocks(adts, element(AacElement::kData, ffs, 0), 0, 2), s.snrDb);
            add("crc_fill_ff_" + tag + ".aac",
                ChangedAdtsBlocks(adts, element(AacElement::kFill, ffs, 0), 0, 2), s.snrDb);
            add("crc_data_sync_then_ff_" + tag + ".aac",
                ChangedAdtsBlocks(adts, element(AacElement::kData, syncTail, 64), 0, 2), s.snrDb);
        }
        // Padding that holds a header of the stream's own format, its length reaching the frame's
        // end, then zeros, then 0xFF: behind every frame, every tenth, the last only.
        for (const Source& s : ffSources) {
            const Bytes adts = source(s.file);
            const size_t frames = AdtsFrames(adts).size();
            for (const size_t every : {size_t{1}, size_t{10}, size_t{0}}) {
                const auto padded = [&adts, every, frames](size_t i, const Bytes& block) {
                    Bytes out = block;
                    if (every == 0 ? i + 1 != frames : i % every != 0) return out;
                    const Bytes h = HeaderOf(adts, 7 + 16 + 48);
                    out.insert(out.end(), h.begin(), h.end());
                    out.insert(out.end(), 16, 0);
                    out.insert(out.end(), 48, 0xFF);
                    return out;
                };
                const std::string kind = every == 1 ? "every" : every == 10 ? "tenth" : "last";
                // FFmpeg's decode of these stays within 18 dB of the frames without the padding;
                // taking the header for a frame garbles the audio.
                add("own_header_padding_" + kind + "_" + s.tag + ".aac", ChangedAdtsBlocks(adts, padded),
                    std::min(s.snrDb, 12.0));
            }
        }
        // Frames without audio: a fill or a data element alone before the end, 12 bytes each,
        // 2,000 of them among the frames; bare 9-byte headers with a CRC field before the first.
        for (const Source& s : {ffSources[0], ffSources[1]}) {
            const Bytes adts = source(s.file);
            const std::vector<AdtsFrameSpan> spans = AdtsFrames(adts);
            const Bytes fill = {0xC6, 0x00, 0x00, 0x01, 0xC0};
            const Bytes data = {0x80, 0x02, 0xAA, 0x55, 0xE0};
            for (const Bytes* empty : {&fill, &data}) {
                Bytes out;
                const size_t each = 2000 / spans.size() + 1;
                size_t made = 0;
                for (const AdtsFrameSpan& span : spans) {
                    out.insert(out.end(), adts.begin() + static_cast<long>(span.offset),
                               adts.begin() + static_cast<long>(span.offset + span.bytes));
                    for (size_t k = 0; k < each && made < 2000; ++k, ++made) {
                        const Bytes h = HeaderOf(adts, 12);
                        out.insert(out.end(), h.begin(), h.end());
                        out.insert(out.end(), empty->begin(), empty->end());
                    }
                }
                add(std::string(empty == &fill ? "fill_only_" : "data_only_") + s.tag + ".aac", out, s.snrDb);
            }
            Bytes chain;
            for (int k = 0; k < 200; ++k) {
                Bytes h = HeaderOf(adts, 9);
                h[1] &= 0xFE;
                chain.insert(chain.end(), h.begin(), h.end());
                chain.insert(chain.end(), {0x00, 0x00});
            }
            chain.insert(chain.end(), adts.begin(), adts.end());
            add(std::string("crc_header_chain_first_") + s.tag + ".aac", chain, s.snrDb);
        }
        // Headers damaged at random.
        const std::pair<const char*, double> damagedSources[] = {
            {"mono16.aac", 64.0}, {"stereo44.aac", 1024000.0 / 44100}, {"lc16.aac", 64.0}};
        const std::pair<AdtsDamage, const char*> kinds[] = {{AdtsDamage::kLengthsShifted, "lengths"},
                                                            {AdtsDamage::kBytesChanged, "bytes"},
                                                            {AdtsDamage::kHeadersInARow, "in_a_row"}};
        for (const auto& file : damagedSources) {
            const Bytes adts = source(file.first);
            for (const auto& kind : kinds) {
                const double lossMs = kind.first == AdtsDamage::kLengthsShifted ? 0.0 : file.second;
                for (uint32_t seed = 1; seed <= 6; ++seed)
                    add(std::string("damaged_") + kind.second + "_" + std::to_string(seed) + "_" + file.first,
                        DamagedAdtsFrames(adts, kind.first, seed), 0, true, lossMs);
            }
        }
        std::vector<std::string> paths;
        for (const Row& r : *rows_) paths.push_back(File(r.name));
        *references_ = DecodeWithFfmpeg(paths, 16000, 1);
    }
    static void TearDownTestSuite()
    {
        delete references_;
        references_ = nullptr;
        delete rows_;
        rows_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    static std::string File(const std::string& name) { return dir_->File(name); }

    static TempDir* dir_;
    static std::vector<Row>* rows_;
    static std::vector<DecodedAudio>* references_;  // FFmpeg's decodes of rows_, 16 kHz mono
};

TempDir* AdtsFramesTest::dir_ = nullptr;
std::vector<Row>* AdtsFramesTest::rows_ = nullptr;
std::vector<DecodedAudio>* AdtsFramesTest::references_ = nullptr;

// Each file decoded to 16 kHz mono: it starts with FFmpeg's length as its total and ends; the
// frames are FFmpeg's decode (length, alignment, level, SNR lined up), a damaged file at least
// as long as FFmpeg's decode of it. Then played: started with the same total, and ended.
TEST_F(AdtsFramesTest, DecodeAndPlayAsFfmpegDoes)
{
    const std::vector<Row>& rows = *rows_;
    ASSERT_GT(rows.size(), 60u);
    const DecodeChannels channels(12);
    std::vector<std::string> files;
    for (const Row& r : rows) files.push_back(File(r.name));
    std::vector<std::vector<ApiEvent>> events;
    std::vector<Pcm> decoded;
    ASSERT_TRUE(DecodeInBatches(files, &events, &decoded));

    std::vector<int32_t> totals(rows.size(), -1);
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        const DecodedAudio& ffmpeg = (*references_)[i];
        ASSERT_TRUE(ffmpeg.ok) << r.name;
        ASSERT_FALSE(events[i].empty()) << r.name;
        EXPECT_EQ(events[i].front().name, "decoderStarted") << r.name;
        EXPECT_EQ(events[i].back().name, "decoderEnded") << r.name;
        const int32_t total = events[i].front().name == "decoderStarted" ? events[i].front().args[1] : -1;
        totals[i] = total;
        const double ffmpegMs = ffmpeg.Seconds() * 1000.0;
        const double decodedMs = static_cast<double>(decoded[i].size()) / 16.0;
        const DecodeComparison d = CompareDecodes(ffmpeg, decoded[i]);
        std::printf("%-44s total %6d ms, decoded %8.1f ms, FFmpeg decodes %8.1f ms; %s\n", r.name.c_str(),
                    total, decodedMs, ffmpegMs, d.Describe().c_str());
        // The total is what decodes, within a frame.
        EXPECT_NEAR(total, decodedMs, 64.1) << r.name;
        if (r.damaged) {
            EXPECT_GE(decodedMs, ffmpegMs - r.lossMs - 1.0) << r.name << ": loses more than FFmpeg";
            EXPECT_NEAR(d.levelDiffDb, 0.0, 0.5) << r.name << ": " << d.Describe();
            continue;
        }
        EXPECT_NEAR(total, ffmpegMs, 1.0) << r.name;
        EXPECT_NEAR(d.lengthDiffMs, 0.0, 1.0) << r.name << ": " << d.Describe();
        EXPECT_NEAR(d.lagMs, 0.0, 1.0) << r.name << ": " << d.Describe();
        EXPECT_NEAR(d.endLagMs, 0.0, 1.0) << r.name << ": " << d.Describe();
        EXPECT_NEAR(d.levelDiffDb, 0.0, 0.5) << r.name << ": " << d.Describe();
        if (r.snrDb > 0) {
            const double snr = LinedUpSnrDb(ffmpeg, decoded[i]);
            EXPECT_GE(snr, r.snrDb) << r.name << ": " << d.Describe();
        }
    }

    // Played: the same total, and to the end.
    SpeakerTap speaker;
    speaker.Install();
    qepsim_set_granted_format(QEPSIM_RENDERER, 16000, 1);
    qepsim_set_pacing(20.0);
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        ApiEvents::Get().Clear();
        qep_audio_start_play(File(r.name).c_str(), 0);
        ASSERT_TRUE(ApiEvents::Get().WaitUntil([](const std::vector<ApiEvent>& all) {
            for (const ApiEvent& e : all)
                if (IsTerminalEvent(e.name)) return true;
            return false;
        })) << r.name;
        Barrier();
        const std::vector<std::string> names = ApiEvents::Get().Names();
        ASSERT_FALSE(names.empty()) << r.name;
        // The events with their codes: a failure says why.
        std::string told;
        for (const ApiEvent& e : ApiEvents::Get().All()) {
            told += " " + e.name;
            for (int32_t a : e.args) told += "/" + std::to_string(a);
        }
        EXPECT_EQ(names.front(), "playerStarted") << r.name << ":" << told;
        EXPECT_EQ(names.back(), "playerEnded") << r.name << ":" << told;
        const std::vector<ApiEvent> started = ApiEvents::Get().Named("playerStarted");
        if (!started.empty()) {
            EXPECT_EQ(started[0].args[0], totals[i]) << r.name;
        }
    }
    SpeakerTap::Remove();
    qepsim_set_granted_format(QEPSIM_RENDERER, 0, 0);
}

}  // namespace
}  // namespace adtsframes
}  // namespace qeptest
