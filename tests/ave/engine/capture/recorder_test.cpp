#include "ave/engine/capture/recorder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ave/engine/capture/dormant/media_side_info.h"
#include "ave/engine/capture/enc_module.h"
#include "ave/framework/audio_format_record.h"
#include "ave/framework/config_store.h"
#include "ave/framework/data_buffer.h"
#include "tests/support/frame_feed.h"
#include "tests/support/log_capture.h"
#include "tests/support/media.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/thread_probe.h"
#include "tests/support/wav.h"

namespace {

using qeptest::Pcm;

std::string CurrentThreadName()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// What the engine would receive from the recorder and the muxer.
struct RecorderEvents {
    std::mutex mutex;
    std::condition_variable changed;
    // Called after each begin ("begin"), progress ("progress") and end ("end") on the thread
    // that reports it, outside the lock.
    std::function<void(const char* kind)> hook;
    std::vector<std::string> order;  // "begin", "progress", "end:<reason>"
    std::vector<int> progress;
    std::vector<int> ends;
    std::vector<std::string> endThreads;
    std::vector<std::string> paths;

    int OnBegin(const char* path)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back("begin");
            paths.push_back(path);
        }
        changed.notify_all();
        if (hook) hook("begin");
        return 0;
    }
    int OnEnd(const char* path, int reason)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back("end:" + std::to_string(reason));
            ends.push_back(reason);
            endThreads.push_back(CurrentThreadName());
            paths.push_back(path);
        }
        changed.notify_all();
        if (hook) hook("end");
        return 0;
    }
    int OnProgress(int, int ms)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (order.empty() || order.back() != "progress") order.push_back("progress");
            progress.push_back(ms);
        }
        changed.notify_all();
        if (hook) hook("progress");
        return 0;
    }
    // Waits until `what` appears in the order (30 s hang guard); true when it did.
    bool WaitFor(const std::string& what)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30),
                                [&] { return std::find(order.begin(), order.end(), what) != order.end(); });
    }
    void Bind(VAV::CRecorder& rec)
    {
        rec.beginMuxDelegate = VAV::CRecorder::BeginMuxDelegate::Bind(this, &RecorderEvents::OnBegin);
        rec.endMuxDelegate = VAV::CRecorder::EndMuxDelegate::Bind(this, &RecorderEvents::OnEnd);
        rec.Muxer().progressDelegate = VAV::CMuxer::ProgressDelegate::Bind(this, &RecorderEvents::OnProgress);
    }
};

// The capture graph's tail: encode module into recorder.
struct Chain {
    VAV::CEnc enc;
    VAV::CRecorder rec;
    RecorderEvents events;
    qeptest::PcmFeed feed;

    Chain()
    {
        rec.Muxer().SetId(0);
        events.Bind(rec);
        enc.SetSink(0, rec.GetSink(0));
        rec.InitModule();
    }
    int Start(const std::string& path, int muxType, int codec)
    {
        int r = rec.StartRecord(path.c_str(), 1, static_cast<uint8_t>(muxType), 0, 0, 1, 48000);
        enc.SetCodecId(codec, 1);
        enc.ActiveStream(true);
        feed.SendFormat(enc.GetSink(0));
        return r;
    }
    // Faster than a device, but never so fast that the 256-frame encode queue overflows.
    void Feed(const Pcm& pcm)
    {
        const size_t step = static_cast<size_t>(feed.rate / 100 * feed.channels);
        for (size_t i = 0; i < pcm.size(); i += step) {
            feed.Send(enc.GetSink(0), Pcm(pcm.begin() + i, pcm.begin() + std::min(pcm.size(), i + step)));
            while (enc.QueuedFrames() > 64) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void Stop()
    {
        enc.ActiveStream(false);
        rec.StopRecord();
    }
};

int MuxTypeFor(const std::string& ext)
{
    return ext == ".m4a" ? VAV::MUX_TYPE_MP4 : ext == ".mp3" ? VAV::MUX_TYPE_MP3 : VAV::MUX_TYPE_AAC;
}

void SetRecorderDefaults()
{
    for (const char* kv :
         {"app_name=", "audio_encoder_samplerate=0", "audio_encoder_rc_mode=0", "save_stream=false",
          "audio_profile=medium", "record_drop_mute_audio=false", "record_media_side_info=true"}) {
        VAV::ConfigStore::Instance().SetConfig(kv);
    }
}

class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override { SetRecorderDefaults(); }
    void TearDown() override { SetRecorderDefaults(); }
    qeptest::TempDir dir_;
};

struct FileCase {
    const char* ext;
    int codec;
    const char* format;
    const char* codecName;
    int rate;
    // Where the decoded tone starts: the priming a player still plays (one AAC frame; none for
    // MP3, whose Info frame declares it). The encode module's resampler adds 0.1-0.2 ms.
    double toneStart;
};

void PrintTo(const FileCase& c, std::ostream* os)
{
    *os << c.ext;
}

// Containers, each with a few fed lengths that end on different codec-frame remainders.
class RecordedFile : public RecorderTest,
                     public ::testing::WithParamInterface<std::tuple<FileCase, double>> {};

TEST_P(RecordedFile, ProbesDecodesAndReportsInOrder)
{
    const FileCase& c = std::get<0>(GetParam());
    const double seconds = std::get<1>(GetParam());
    const std::string ext = c.ext;
    const std::string path = dir_.File("voice" + ext);
    double fileSeconds = 0;   // the file's length as a reader takes it
    double totalSeconds = 0;  // the total the recording reports
    {
        Chain chain;
        ASSERT_EQ(chain.Start(path, MuxTypeFor(c.ext), c.codec), 0);
        chain.Feed(qeptest::Sine(32000, seconds, 1000, -12));
        chain.Stop();

        std::lock_guard<std::mutex> lock(chain.events.mutex);
        const auto& ev = chain.events;
        ASSERT_EQ(ev.order.size(), 3u);
        EXPECT_EQ(ev.order[0], "begin");
        EXPECT_EQ(ev.order[1], "progress");
        EXPECT_EQ(ev.order[2], "end:0");
        EXPECT_EQ(ev.endThreads, (std::vector<std::string>{"muxer_thread"}));
        EXPECT_EQ(ev.paths[0], path);
        EXPECT_TRUE(std::is_sorted(ev.progress.begin(), ev.progress.end()));
        // Progress counts every packet written, in whole milliseconds.
        const double total = ev.progress.back() / 1000.0;
        totalSeconds = total;
        ::testing::Test::RecordProperty("total_ms", ev.progress.back());

        auto probe = qeptest::Probe(path);
        EXPECT_EQ(probe["format.format_name"], c.format);
        EXPECT_EQ(probe["stream.codec_name"], c.codecName);
        EXPECT_EQ(probe["stream.sample_rate"], std::to_string(c.rate));
        EXPECT_EQ(probe["stream.channels"], "1");
        EXPECT_EQ(probe["format.nb_streams"], "1");
        int den = 0;
        const std::vector<int64_t> t = qeptest::PacketTimes(path, &den);
        ASSERT_GT(t.size(), 20u);
        if (ext == ".m4a") {
            // One sample per access unit, 1024 apart in the 1/44100 time base (+-1 from the
            // 100 ns rounding of the packet times), starting at 0.
            EXPECT_EQ(den, 44100);
            EXPECT_EQ(t[0], 0);
            EXPECT_NEAR(std::atof(probe["stream.bit_rate"].c_str()), 48000, 48000 * 0.15);
            EXPECT_EQ(probe["stream.profile"], "LC");
            EXPECT_FALSE(probe["format.tags.creation_time"].empty());
            for (size_t i = 1; i < t.size(); ++i) EXPECT_NEAR(t[i] - t[i - 1], 1024, 1) << i;
            fileSeconds = std::atof(probe["format.duration"].c_str());
            EXPECT_NEAR(total, fileSeconds, 0.002);
        }
        if (ext == ".aac") {
            // ADTS: MPEG-4, no CRC, AAC-LC, 44100 Hz, mono; each frame length leads to the next
            // sync word, up to the end of the file.
            std::vector<uint8_t> b = qeptest::ReadFileBytes(path);
            size_t at = 0, frames = 0;
            while (at + 7 <= b.size()) {
                ASSERT_EQ(b[at], 0xFF) << at;
                ASSERT_EQ(b[at + 1], 0xF1) << at;
                EXPECT_EQ(b[at + 2] >> 6, 1);                             // profile LC
                EXPECT_EQ((b[at + 2] >> 2) & 0xF, 4);                     // 44100 Hz
                EXPECT_EQ(((b[at + 2] & 1) << 2) | (b[at + 3] >> 6), 1);  // one channel
                const size_t length = ((b[at + 3] & 3u) << 11) | (b[at + 4] << 3) | (b[at + 5] >> 5);
                ASSERT_GE(length, 7u);
                at += length;
                ++frames;
            }
            EXPECT_EQ(at, b.size());
            EXPECT_EQ(frames, t.size());
            // ADTS has no duration field (ffprobe's is a bitrate estimate): count the frames.
            fileSeconds = t.size() * 1024 / 44100.0;
            EXPECT_NEAR(total, fileSeconds, 0.002);
        }
        if (ext == ".mp3") {
            // FFmpeg's mp3 muxer puts an ID3v2 tag first; then one Layer III frame per packet.
            std::vector<uint8_t> b = qeptest::ReadFileBytes(path);
            ASSERT_GE(b.size(), 3u);
            EXPECT_EQ(std::string(b.begin(), b.begin() + 3), "ID3");
            EXPECT_EQ(probe["stream.bit_rate"], "48000");
            // Its Info frame declares LAME's priming and padding: with the decoder's delay the
            // stream starts 1105 samples in, and its end padding is trimmed too. FFmpeg's
            // container duration still counts every frame; the total counts what plays.
            const qeptest::Mp3InfoTag tag = qeptest::ReadMp3InfoTag(path);
            ASSERT_TRUE(tag.found);
            EXPECT_EQ(tag.frames, static_cast<int64_t>(t.size()));
            EXPECT_EQ(tag.delay, 576);
            EXPECT_GT(tag.padding, 0);
            const double start = std::atof(probe["format.start_time"].c_str());
            EXPECT_NEAR(start, (tag.delay + 529) / 16000.0, 0.001);
            EXPECT_NEAR(std::atof(probe["format.duration"].c_str()), t.size() * 576 / 16000.0, 0.002);
            fileSeconds = (static_cast<double>(t.size()) * 576 - tag.delay - tag.padding) / 16000.0;
            EXPECT_NEAR(total, fileSeconds, 0.001);
        }
        EXPECT_GE(fileSeconds, seconds) << "the file holds all the audio fed";
        EXPECT_LE(fileSeconds, seconds + 0.050) << "and is at most 50 ms longer";
    }
    // FFmpeg's decoder skips what the container declares; the rest plays.
    qeptest::DecodedAudio d = qeptest::DecodeFile(path);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.channels, 1);
    EXPECT_GE(d.Seconds(), seconds);
    EXPECT_LE(d.Seconds(), seconds + 0.050);
    if (ext == ".mp3") {
        // The Info frame declares the padding after the audio too: players play what was fed.
        EXPECT_NEAR(d.Seconds(), seconds, 0.002);
    }
    // The reported total is the audio that plays, to the millisecond.
    EXPECT_NEAR(totalSeconds, d.Seconds(), 0.001);
    // The tone's edges to the sample: where it first and last rises above an eighth of full
    // scale (about a third of its peak, far above codec noise and pre-echo).
    const Pcm& x = d.samples;
    auto loud = [](int16_t v) { return std::abs(v) > 4096; };
    const long head = std::find_if(x.begin(), x.end(), loud) - x.begin();
    const long tail = x.rend() - std::find_if(x.rbegin(), x.rend(), loud);
    const double tone = double(tail - head) / d.rate;
    EXPECT_NEAR(double(head) / d.rate, c.toneStart, 0.001) << "start of the tone";
    ASSERT_NEAR(tone, seconds, 0.001)
        << "tone from " << head << " to " << tail << ": nothing of the head or tail is lost";
    const size_t a = static_cast<size_t>(head + d.rate / 5), b = static_cast<size_t>(tail - d.rate / 5);
    EXPECT_NEAR(qeptest::DominantHz(Pcm(x.begin() + a, x.begin() + b), d.rate, 200, 4000, 5), 1000, 10);
    EXPECT_NEAR(qeptest::ToneDbfs(x, d.rate, 1000, a, b), -12, 1.0);
    printf(
        "%s %.3f s fed: file %.4f s (+%.1f ms), decoded %.4f s (+%.1f ms), tone %.4f s from %.4f s, %.2f "
        "dBFS\n",
        c.ext, seconds, fileSeconds, (fileSeconds - seconds) * 1000, d.Seconds(),
        (d.Seconds() - seconds) * 1000, tone, double(head) / d.rate,
        qeptest::ToneDbfs(x, d.rate, 1000, a, b));
}

INSTANTIATE_TEST_SUITE_P(Containers, RecordedFile,
                         ::testing::Combine(::testing::Values(FileCase{".m4a", 1, "mov,mp4,m4a,3gp,3g2,mj2",
                                                                       "aac", 44100, 1024 / 44100.0},
                                                              FileCase{".aac", 1, "aac", "aac", 44100,
                                                                       1024 / 44100.0},
                                                              FileCase{".mp3", 5, "mp3", "mp3", 16000, 0.0}),
                                            ::testing::Values(3.0, 2.013, 0.771)),
                         [](const testing::TestParamInfo<std::tuple<FileCase, double>>& i) {
                             return std::string(std::get<0>(i.param).ext + 1) + "_" +
                                    std::to_string(std::lround(std::get<1>(i.param) * 1000)) + "ms";
                         });

}  // namespace

namespace {

bool FileExists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Runs `body`, failing the whole program instead of hanging when it does not return.
template <typename F>
void WithinSeconds(int seconds, F body)
{
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        fprintf(stderr, "hang: the call did not return within %d s\n", seconds);
        std::abort();
    }
    done.get();
}

TEST_F(RecorderTest, TwoRecordingsInARowAndCancelDeletesOnlyItsFile)
{
    const std::string keep = dir_.File("keep.m4a"), cancel = dir_.File("cancel.m4a"),
                      other = dir_.File("other.txt");
    {
        std::ofstream(other) << "not ours";
    }
    Chain chain;
    ASSERT_EQ(chain.Start(keep, VAV::MUX_TYPE_MP4, 1), 0);
    chain.Feed(qeptest::Sine(32000, 0.5, 440, -20));
    chain.Stop();
    chain.rec.InitModule();
    ASSERT_EQ(chain.Start(cancel, VAV::MUX_TYPE_MP4, 1), 0);
    chain.Feed(qeptest::Sine(32000, 0.5, 440, -20));
    chain.Stop();
    EXPECT_TRUE(FileExists(cancel));
    EXPECT_EQ(chain.rec.DeleteRecordedFile(), 0);
    EXPECT_FALSE(FileExists(cancel));
    {
        std::ofstream(cancel) << "made by someone else since";
    }
    EXPECT_EQ(chain.rec.DeleteRecordedFile(), -1) << "a second cancel deletes nothing";
    EXPECT_TRUE(FileExists(cancel));
    EXPECT_TRUE(FileExists(keep));
    EXPECT_TRUE(FileExists(other));
    EXPECT_TRUE(qeptest::DecodeFile(keep).ok);
    std::lock_guard<std::mutex> lock(chain.events.mutex);
    EXPECT_EQ(chain.events.ends, (std::vector<int>{0, 0}));

    // A recording whose file could not be opened created nothing, so a cancel deletes nothing.
    Chain failed;
    const std::string missing = dir_.File("no/such/dir/x.m4a");
    failed.Start(missing, VAV::MUX_TYPE_MP4, 1);
    failed.Stop();
    EXPECT_EQ(failed.rec.DeleteRecordedFile(), -1);
}

// The engine's stop at the maximum duration, as it drives the recorder: progress arrives on
// "muxer_thread", which must not stop its own muxer, so the stop is handed to another thread the
// moment the written duration reaches the maximum. The file then ends right after the maximum.
// A start refused before its command ran created nothing: a cancel after it must not delete the
// previous recording's file.
TEST_F(RecorderTest, CancelAfterARefusedStartDeletesNothing)
{
    std::string base = dir_.path() + "/";
    std::string tooLong = base + std::string(1100, 'x') + ".m4a";
    struct Case {
        const char* name;
        const char* path;
        int reason;
        const char* logLine;
    };
    for (Case c : {Case{"too long", tooLong.c_str(), 1, "path too long"},
                   Case{"null", nullptr, 3, "[ERROR] Muxer -- 0 null path."}}) {
        SCOPED_TRACE(c.name);
        qeptest::LogCapture log;
        const std::string keep = dir_.File(std::string("keep_") + (c.path ? "long" : "null") + ".m4a");
        Chain chain;
        ASSERT_EQ(chain.Start(keep, VAV::MUX_TYPE_MP4, 1), 0);
        chain.Feed(qeptest::Sine(32000, 0.3, 440, -20));
        chain.Stop();
        chain.rec.InitModule();
        chain.rec.StartRecord(c.path, 1, VAV::MUX_TYPE_MP4, 0, 0, 1, 48000);
        chain.rec.StopRecord();
        EXPECT_EQ(chain.rec.DeleteRecordedFile(), -1);
        EXPECT_TRUE(FileExists(keep));
        EXPECT_TRUE(log.Contains(c.logLine));
        EXPECT_FALSE(log.Contains(c.path == nullptr ? "path too long" : "null path"));
        std::lock_guard<std::mutex> lock(chain.events.mutex);
        EXPECT_EQ(chain.events.ends, (std::vector<int>{0, c.reason}));
    }
}

// The engine stops a recording from the recorder's own callbacks (the maximum duration from
// progress, an end reason such as a full disk from the end). Such a stop runs on "muxer_thread"
// and must neither wait for itself nor leave later stops hanging.
TEST_F(RecorderTest, StopFromItsOwnCallbacksReturns)
{
    struct Case {
        const char* name;
        const char* trigger;  // the callback that stops
        bool sizeLimit;       // the recording ends by itself with a write error
        std::vector<int> ends;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"begin", "begin", false, {4}, false},  // before any packet: nothing to keep
        {"progress", "progress", false, {0}, true},
        {"end of a stopped recording", "end", false, {0}, true},
        // An MP4 file whose index could not be written plays nothing: it is removed.
        {"end of a failed write", "end", true, {9}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path =
            dir_.File(std::string("self_") + c.trigger + (c.sizeLimit ? "_limit" : "") + ".m4a");
        const std::string next =
            dir_.File(std::string("next_") + c.trigger + (c.sizeLimit ? "_limit" : "") + ".m4a");
        Chain chain;
        std::atomic<bool> fired{false};
        chain.events.hook = [&](const char* kind) {
            if (std::string(kind) != c.trigger) return;
            if (std::string(kind) == "progress") {
                std::lock_guard<std::mutex> lock(chain.events.mutex);
                if (chain.events.progress.back() < 300) return;
            }
            if (!fired.exchange(true)) chain.rec.StopRecord();
        };
        struct rlimit old {};
        getrlimit(RLIMIT_FSIZE, &old);
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        if (c.sizeLimit) {
            struct rlimit lim = old;
            lim.rlim_cur = 16 * 1024;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
        }
        WithinSeconds(60, [&] {
            ASSERT_EQ(chain.Start(path, VAV::MUX_TYPE_MP4, 1), 0);
            chain.Feed(qeptest::Sine(32000, c.sizeLimit ? 4.0 : 1.0, 440, -20));
            chain.Stop();
        });
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
        EXPECT_TRUE(fired);
        {
            std::lock_guard<std::mutex> lock(chain.events.mutex);
            EXPECT_EQ(chain.events.ends, c.ends);
        }
        EXPECT_EQ(FileExists(path), c.kept);
        if (c.kept && !c.sizeLimit) {
            const qeptest::DecodedAudio d = qeptest::DecodeFile(path);
            ASSERT_TRUE(d.ok);
            // Stopped at 300 ms of progress: what follows the stop is not written.
            if (std::string(c.trigger) == "progress") {
                EXPECT_LT(d.Seconds(), 0.5);
            }
        }
        // The muxer is usable again: the next recording starts, ends and is kept.
        chain.events.hook = nullptr;
        chain.rec.InitModule();
        WithinSeconds(60, [&] {
            ASSERT_EQ(chain.Start(next, VAV::MUX_TYPE_MP4, 1), 0);
            chain.Feed(qeptest::Sine(32000, 0.5, 440, -20));
            chain.Stop();
        });
        std::lock_guard<std::mutex> lock(chain.events.mutex);
        ASSERT_FALSE(chain.events.ends.empty());
        EXPECT_EQ(chain.events.ends.back(), 0);
        EXPECT_TRUE(qeptest::DecodeFile(next).ok);
    }
}

// A recording whose file (or its directory) was removed while it ran has nothing to show:
// it must not end as a success.
TEST_F(RecorderTest, RemovedFileEndsWithAnError)
{
    for (bool removeDirectory : {false, true}) {
        SCOPED_TRACE(removeDirectory ? "directory" : "file");
        qeptest::LogCapture log;
        const std::string sub = dir_.File(removeDirectory ? "gone_dir" : "kept_dir");
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        const std::string path = sub + "/voice.m4a";
        Chain chain;
        ASSERT_EQ(chain.Start(path, VAV::MUX_TYPE_MP4, 1), 0);
        chain.Feed(qeptest::Sine(32000, 0.5, 440, -20));
        ASSERT_TRUE(chain.events.WaitFor("begin"));
        if (removeDirectory) {
            std::filesystem::remove_all(sub);
        } else {
            // The file being written (under its temporary name: the directory's only entry).
            int removed = 0;
            for (const auto& entry : std::filesystem::directory_iterator(sub))
                removed += std::filesystem::remove(entry.path()) ? 1 : 0;
            EXPECT_EQ(removed, 1);
        }
        chain.Feed(qeptest::Sine(32000, 0.5, 440, -20));
        chain.Stop();
        std::lock_guard<std::mutex> lock(chain.events.mutex);
        EXPECT_EQ(chain.events.ends, (std::vector<int>{VAV::kMuxEventBadFile}));
        EXPECT_TRUE(log.Contains("[ERROR] Muxer -- 0 file removed while recording."));
        EXPECT_FALSE(FileExists(path));
    }
}

// Side information packed for audio packets on "audio_encode" while the engine's thread stops
// the recording: the fields both touch are read and written under one lock (ThreadSanitizer
// checks it in CI).
TEST_F(RecorderTest, SideInformationRacesNoStop)
{
    VAV::CRecorder rec;
    std::atomic<bool> done{false};
    std::thread encode([&] {
        const uint8_t info[4] = {1, 2, 3, 4};
        std::vector<uint8_t> payload(64, 0x21);
        for (int i = 0; i < 2000; ++i) {
            rec.SideInfoSender().QueueSingleFrame(info, 4, 1);
            VAV::CDataBufferImpl p;
            p.plane[0] = payload.data();
            p.planeLength[0] = 64;
            p.externalMemory = 1;
            p.pts = i * 232199LL;
            rec.OnAudioPacket(&p, 0);
            p.FreeMemory();
        }
        done = true;
    });
    int stops = 0;
    while (!done.load()) {
        rec.StopRecord();
        ++stops;
    }
    encode.join();
    EXPECT_GT(stops, 0);
    EXPECT_FALSE(rec.Muxer().ThreadRunning());
}

TEST_F(RecorderTest, StopPostedAtTheMaximumDurationEndsTheFileThere)
{
    const int maximumMs = 1000;
    for (const char* ext : {".m4a", ".mp3"}) {
        SCOPED_TRACE(ext);
        const std::string path = dir_.File(std::string("max") + ext);
        Chain chain;
        std::mutex mutex;
        std::condition_variable reached;
        bool stopPosted = false;
        std::vector<int> seen;
        struct Watch {
            std::mutex* mutex;
            std::condition_variable* reached;
            bool* posted;
            std::vector<int>* seen;
            int maximum;
            int OnProgress(int, int ms)
            {
                std::lock_guard<std::mutex> lock(*mutex);
                seen->push_back(ms);
                if (ms >= maximum && !*posted) {
                    *posted = true;
                    reached->notify_one();
                }
                return 0;
            }
        } watch{&mutex, &reached, &stopPosted, &seen, maximumMs};
        chain.rec.Muxer().progressDelegate = VAV::CMuxer::ProgressDelegate::Bind(&watch, &Watch::OnProgress);
        std::thread engine([&] {
            std::unique_lock<std::mutex> lock(mutex);
            // A maximum never reached must fail the test, not hang it.
            reached.wait_for(lock, std::chrono::seconds(30), [&] { return stopPosted; });
            lock.unlock();
            chain.Stop();
        });
        ASSERT_EQ(chain.Start(path, MuxTypeFor(ext), std::string(ext) == ".mp3" ? 5 : 1), 0);
        // Paced like a device: little is left to drain at the stop.
        const Pcm tone = qeptest::Sine(32000, 3.0, 1000, -12);
        const size_t step = 320;
        for (size_t i = 0; i + step <= tone.size(); i += step) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopPosted) break;
            }
            chain.feed.Send(chain.enc.GetSink(0), Pcm(tone.begin() + static_cast<long>(i),
                                                      tone.begin() + static_cast<long>(i + step)));
            // Both queues stay short, the encoder's and the muxer's, whatever the machine's load:
            // what is written after the maximum is what the code queues, not what a slow thread
            // left behind.
            while (chain.enc.QueuedFrames() > 2 || chain.rec.Muxer().PendingTasks() > 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        engine.join();
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_TRUE(stopPosted);
        ASSERT_FALSE(seen.empty());
        EXPECT_GE(seen.back(), maximumMs);
        // After the maximum come only the frames queued at the stop and the codec's flushed delay
        // line (69 ms of MP3 priming, a 36 ms frame).
        EXPECT_LE(seen.back(), maximumMs + 250);
        std::lock_guard<std::mutex> eventLock(chain.events.mutex);
        EXPECT_EQ(chain.events.ends, (std::vector<int>{0}));
        const qeptest::DecodedAudio d = qeptest::DecodeFile(path);
        ASSERT_TRUE(d.ok);
        EXPECT_NEAR(d.Seconds(), maximumMs / 1000.0 + 0.1, 0.15);
    }
}

TEST_F(RecorderTest, OpenFailuresEndWithReasonThree)
{
    std::vector<std::string> paths = {dir_.File("missing/x.m4a"), "/proc/qep_cannot_create.m4a"};
    if (geteuid() != 0) {  // root writes anywhere; a read-only directory only stops others
        const std::string ro = dir_.File("ro");
        mkdir(ro.c_str(), 0500);
        paths.push_back(ro + "/x.m4a");
    }
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        qeptest::LogCapture log;
        Chain chain;
        ASSERT_EQ(chain.Start(path, VAV::MUX_TYPE_MP4, 1), 0);
        chain.Feed(qeptest::Sine(32000, 0.3, 440, -20));
        chain.Stop();
        std::lock_guard<std::mutex> lock(chain.events.mutex);
        EXPECT_EQ(chain.events.order, (std::vector<std::string>{"end:3"}));
        EXPECT_TRUE(log.Contains("[ERROR] Muxer -- 0 open file failed:" + path + ", reason:"));
        EXPECT_FALSE(FileExists(path));
    }
}

// Only regular files are recorded into: a FIFO no one reads would block the muxer in its open
// (and every stop after it), a device would swallow the message.
TEST_F(RecorderTest, OnlyRegularFilesAreRecordedInto)
{
    const std::string full = dir_.File("full.aac"), lonely = dir_.File("lonely.aac"),
                      read = dir_.File("read.aac"), directory = dir_.File("dir.aac");
    ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    ASSERT_EQ(mkfifo(lonely.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(read.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    const int reader = open(read.c_str(), O_RDONLY | O_NONBLOCK);  // a FIFO someone reads
    ASSERT_GE(reader, 0);
    for (const std::string& path : {full, std::string("/dev/null"), lonely, read, directory}) {
        SCOPED_TRACE(path);
        qeptest::LogCapture log;
        Chain chain;
        WithinSeconds(60, [&] {
            ASSERT_EQ(chain.Start(path, VAV::MUX_TYPE_AAC, 1), 0);
            chain.Feed(qeptest::Sine(32000, 0.3, 440, -20));
            chain.Stop();
        });
        std::lock_guard<std::mutex> lock(chain.events.mutex);
        EXPECT_EQ(chain.events.order, (std::vector<std::string>{"end:3"}));
        EXPECT_TRUE(log.Contains("[ERROR] Muxer -- 0 open file failed:" + path + ", reason:"));
        EXPECT_EQ(chain.rec.DeleteRecordedFile(), -1);
    }
    close(reader);
    struct stat st {};
    EXPECT_EQ(lstat(full.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(RecorderTest, FileSizeLimitEndsWithAnIoError)
{
    const std::string path = dir_.File("limited.m4a");
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    lim.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    {
        Chain chain;
        ASSERT_EQ(chain.Start(path, VAV::MUX_TYPE_MP4, 1), 0);
        chain.Feed(qeptest::Sine(32000, 15.0, 440, -20));  // about 90 KiB at 48 kbit/s
        chain.Stop();
        std::lock_guard<std::mutex> lock(chain.events.mutex);
        EXPECT_EQ(chain.events.ends, (std::vector<int>{9}));
    }
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
}

// No player opens an empty file: a recording stopped before its first packet ends with an error
// and leaves nothing behind.
TEST_F(RecorderTest, StopBeforeAnyPacketRemovesTheEmptyFile)
{
    for (const char* ext : {".m4a", ".aac", ".mp3"}) {
        SCOPED_TRACE(ext);
        qeptest::LogCapture log;
        const std::string path = dir_.File(std::string("empty") + ext);
        Chain chain;
        ASSERT_EQ(chain.Start(path, MuxTypeFor(ext), std::string(ext) == ".mp3" ? 5 : 1), 0);
        chain.Stop();
        std::lock_guard<std::mutex> lock(chain.events.mutex);
        EXPECT_EQ(chain.events.order, (std::vector<std::string>{"end:4"}));
        EXPECT_FALSE(FileExists(path));
        EXPECT_TRUE(log.Contains("[ERROR] Muxer -- 0 empty file removed:" + path));
        EXPECT_EQ(chain.rec.DeleteRecordedFile(), -1);
    }
}

TEST_F(RecorderTest, PathLengthLimit)
{
    qeptest::LogCapture log;
    std::string base = dir_.path() + "/";
    std::string ok = base + std::string(1017 - base.size() - 4, 'a') + ".aac";
    std::string tooLong = base + std::string(1018 - base.size() - 4, 'b') + ".aac";
    ASSERT_EQ(ok.size(), 1017u);
    ASSERT_EQ(tooLong.size(), 1018u);
    // The file system allows 255 bytes per name: build the long paths from nested directories.
    auto nest = [&](const std::string& p) {
        std::string out = base;
        std::string rest = p.substr(base.size());
        while (rest.size() > 200) {
            out += rest.substr(0, 199) + "/";
            rest = rest.substr(200);
            mkdir(out.c_str(), 0700);
        }
        return out + rest;
    };
    ok = nest(ok);
    tooLong = nest(tooLong);
    ASSERT_EQ(ok.size(), 1017u);
    ASSERT_EQ(tooLong.size(), 1018u);
    {
        Chain chain;
        EXPECT_EQ(chain.Start(ok, VAV::MUX_TYPE_AAC, 1), 0);
        chain.Feed(qeptest::Sine(32000, 0.3, 440, -20));
        chain.Stop();
        std::lock_guard<std::mutex> lock(chain.events.mutex);
        EXPECT_EQ(chain.events.ends, (std::vector<int>{0}));
        EXPECT_TRUE(FileExists(ok));
    }
    {
        Chain chain;
        EXPECT_EQ(chain.Start(tooLong, VAV::MUX_TYPE_AAC, 1), -1);
        EXPECT_FALSE(chain.rec.Muxer().ThreadRunning());
        chain.Stop();
        std::lock_guard<std::mutex> lock(chain.events.mutex);
        EXPECT_EQ(chain.events.ends, (std::vector<int>{1}));
        EXPECT_TRUE(log.Contains("[ERROR] Muxer -- 0 path too long or not end charater(\\0)."));
    }
}

TEST_F(RecorderTest, MutedAudioIsDroppedOnlyWhenAsked)
{
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "drop" : "keep");
        VAV::ConfigStore::Instance().SetConfig(drop ? "record_drop_mute_audio=true"
                                                    : "record_drop_mute_audio=false");
        const std::string path = dir_.File(drop ? "drop.aac" : "keep.aac");
        Chain chain;
        ASSERT_EQ(chain.Start(path, VAV::MUX_TYPE_AAC, 1), 0);
        // The encoder took every frame; one may still be on its way to the recorder, which moves
        // at most one packet (23 ms) across the change, well within the tolerance below.
        auto settle = [&] { EXPECT_TRUE(qeptest::PollUntil([&] { return chain.enc.QueuedFrames() == 0; })); };
        chain.Feed(qeptest::Sine(32000, 1.0, 440, -20));
        settle();
        qeptest::SendEvent(chain.enc.GetSink(0), 10);  // the capture chain reports a muted microphone
        EXPECT_TRUE(chain.rec.AudioMuted());
        chain.Feed(qeptest::Sine(32000, 1.0, 440, -20));
        settle();
        qeptest::SendEvent(chain.enc.GetSink(0), 9);
        chain.Feed(qeptest::Sine(32000, 1.0, 440, -20));
        chain.Stop();
        qeptest::DecodedAudio d = qeptest::DecodeFile(path);
        ASSERT_TRUE(d.ok);
        const double expected = drop ? 2.0 : 3.0;
        // Plus one frame of priming and up to one of end padding.
        EXPECT_NEAR(d.packets * 1024 / 44100.0, expected + 0.035, 0.1);
    }
}

TEST_F(RecorderTest, SideInformationSetting)
{
    for (const char* value : {"true", "false"}) {
        VAV::ConfigStore::Instance().SetConfig((std::string("record_media_side_info=") + value).c_str());
        qeptest::LogCapture log;
        VAV::CRecorder rec;
        EXPECT_TRUE(
            log.Contains(std::string("[INFO] Muxer -- media side:") + (value[0] == 't' ? "1" : "0") + "."));
    }
    // Every recording resets the sender's flags; with nothing queued no side frame is written.
    const std::string path = dir_.File("side.m4a");
    Chain chain;
    chain.Start(path, VAV::MUX_TYPE_MP4, 1);
    chain.Feed(qeptest::Sine(32000, 0.5, 440, -20));
    chain.Stop();
    EXPECT_TRUE(chain.rec.SideInfoSender().Enabled());
    EXPECT_EQ(chain.rec.SideInfoSender().SendType(), 1u);
    EXPECT_EQ(qeptest::Probe(path)["format.nb_streams"], "1");
}

// Drives the muxer directly with made-up AAC packets.
struct MuxerHarness {
    VAV::CMuxer muxer;
    RecorderEvents events;
    std::vector<uint8_t> payload;

    MuxerHarness()
    {
        muxer.SetId(0);
        muxer.eventDelegate = VAV::CMuxer::EventDelegate::Bind(this, &MuxerHarness::OnEvent);
    }
    int OnEvent(int, int code)
    {
        {
            std::lock_guard<std::mutex> lock(events.mutex);
            events.ends.push_back(code);
        }
        if (code == VAV::kMuxEventStarted && hold != nullptr) hold->Enter();
        return 0;
    }
    qeptest::Gate* hold = nullptr;  // holds the muxer thread at the started event
    void Format(uint8_t b0, uint8_t b1, int channels)
    {
        VAV::AudioFormatRecord f;
        f.Init();
        const uint8_t asc[2] = {b0, b1};
        f.SetAudio(VAV::kCodecAac, 44100, channels, 1024, asc, 2, 1);
        muxer.SetAudioFormat(&f);
    }
    void Packet(int64_t pts, int bytes)
    {
        payload.assign(static_cast<size_t>(bytes), 0x21);
        VAV::CDataBufferImpl p;
        p.plane[0] = payload.data();
        p.planeLength[0] = bytes;
        p.externalMemory = 1;
        p.pts = pts;
        muxer.InputAudio(&p);
        p.FreeMemory();
    }
};

TEST_F(RecorderTest, QueueLimitsDropBeyondThem)
{
    struct Case {
        const char* name;
        int bytes;
        int count;
    };
    for (Case c : {Case{"bytes", 64 * 1024, 200}, Case{"tasks", 16, 10100}}) {
        SCOPED_TRACE(c.name);
        qeptest::LogCapture log;
        const std::string path = dir_.File(std::string("queue_") + c.name + ".aac");
        MuxerHarness h;
        qeptest::Gate gate;
        h.hold = &gate;
        h.Format(0x12, 0x08, 1);
        // The started event holds the muxer thread in its start command until the gate opens.
        ASSERT_EQ(h.muxer.StartMuxer(1, VAV::MUX_TYPE_AAC, path.c_str(), 0, nullptr, 0), 0);
        ASSERT_TRUE(gate.WaitEntered());
        int maxTasks = 0, maxBytes = 0;
        for (int i = 0; i < c.count; ++i) {
            h.Packet(i * 232199LL, c.bytes);
            maxTasks = std::max(maxTasks, h.muxer.PendingTasks());
            maxBytes = std::max(maxBytes, h.muxer.QueuedBytes());
        }
        EXPECT_LE(maxTasks, VAV::CMuxer::kMaxPendingTasks + 1);
        EXPECT_LE(maxBytes, VAV::CMuxer::kMaxQueuedBytes + c.bytes);
        EXPECT_EQ(log.Count("[Warning] Muxer -- 0 dropping audio ..."), 1u);
        // Once the thread runs again, the next accepted packet reports how many were dropped.
        gate.Open();
        while (h.muxer.PendingTasks() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        h.Packet(c.count * 232199LL, c.bytes);
        EXPECT_TRUE(log.Contains("[Warning] Muxer -- 0 drop audio frame count: "));
        h.muxer.StopMuxer();
        std::lock_guard<std::mutex> lock(h.events.mutex);
        EXPECT_EQ(h.events.ends, (std::vector<int>{0, 5, 6}));
    }
}

TEST_F(RecorderTest, ConfigurationChangeMidStream)
{
    qeptest::LogCapture log;
    const std::string path = dir_.File("change.m4a");
    MuxerHarness h;
    h.Format(0x12, 0x08, 1);
    ASSERT_EQ(h.muxer.StartMuxer(1, VAV::MUX_TYPE_MP4, path.c_str(), 0, nullptr, 0), 0);
    for (int i = 0; i < 5; ++i) h.Packet(i * 232199LL, 100);
    h.Format(0x12, 0x10, 2);
    for (int i = 5; i < 10; ++i) h.Packet(i * 232199LL, 100);
    h.Packet(-1000000, 100);  // before the first packet: written at time 0
    h.muxer.StopMuxer();
    EXPECT_EQ(log.Count("[Info] Muxer -- 0 audio config update."), 1u);
    EXPECT_TRUE(log.Contains("[INFO] Muxer -- 0 audio stream(4099) samplerate 44100 ch 2"));
    std::lock_guard<std::mutex> lock(h.events.mutex);
    EXPECT_EQ(h.events.ends, (std::vector<int>{0, 5, 6}));
}

TEST_F(RecorderTest, InvalidStreamAndTypeAreCorrected)
{
    qeptest::LogCapture log;
    MuxerHarness h;
    const std::string a = dir_.File("a.mp3"), b = dir_.File("b.flv");
    EXPECT_EQ(h.muxer.StartMuxer(2, VAV::MUX_TYPE_MP3, a.c_str(), 0, nullptr, 0), 0);
    EXPECT_TRUE(log.Contains("[WARNING] Muxer -- 0 audio file, nMuxStream must be MUX_STREAM_AUDIO."));
    h.muxer.StopMuxer();
    EXPECT_EQ(h.muxer.StartMuxer(1, 9, b.c_str(), 0, nullptr, 0), 0);
    EXPECT_TRUE(log.Contains("[WARNING] Muxer -- 0 nMuxType invalid, so alert to MUX_TYPE_FLV."));
    h.Format(0x12, 0x08, 1);
    h.Packet(0, 100);
    h.muxer.StopMuxer();
    // Stopped before a packet: the empty file is an error. FLV is none of the engine's
    // containers: the output cannot be set up.
    std::lock_guard<std::mutex> lock(h.events.mutex);
    EXPECT_EQ(h.events.ends, (std::vector<int>{0, 4, 0, 2}));
}

}  // namespace
