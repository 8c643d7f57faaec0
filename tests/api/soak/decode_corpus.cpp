// Decodes every file of a folder through the C interface over the real engine and the simulated
// device, beside FFmpeg's decode of the same file converted to 16 kHz mono, and says which files
// the library reads otherwise than FFmpeg (not a CTest entry:
// `build/tests/decode_corpus FOLDER [RESULTS.tsv]`; tools/decode_corpus.py makes a folder of
// varied files and compares two runs).
//
// Per file: the decode's events (started, frames, exactly one terminal event, nothing after it;
// ended where FFmpeg decodes audio), the sample count against FFmpeg's, the lag a quarter and
// three quarters in, the level, the SNR of MP3s (lined up at that lag, the two decoders and resamplers
// differ only in rounding), and the total the started event reports against the audio FFmpeg
// decodes. One line per file and a summary per kind (a file's kind is its name up to "__"), and
// the same figures tab-separated into RESULTS.tsv. Exits non-zero when any file is outside the
// tolerances below.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/audio_context.h"
#include "api/qep_audio.h"
#include "ave/engine/audio_tool_box_impl.h"
#include "qepsim/qepsim.h"
#include "tests/api/api_events.h"
#include "tests/api/fake_engine.h"
#include "tests/support/decode_compare.h"
#include "tests/support/media.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/meters.h"

QEP_TEST_DEFINE_PASSWORD_LOOKUP()

namespace {

// Tolerances: two resamplers each rounding their own last sample; frames that line up; the
// same level; two MP3 decoders that agree to rounding (two resamplers a fraction of a sample
// apart leave about 18 dB on a 3 kHz sweep; frames out of place leave none); the total a
// started event reports within a frame of what plays.
constexpr double kLengthMs = 3.0;
constexpr double kLagMs = 1.0;
constexpr double kLevelDb = 1.0;
constexpr double kMp3SnrDb = 12.0;
constexpr double kTotalMs = 30.0;
constexpr int kRate = 16000;
constexpr int kChannels = 6;        // decodes run side by side
constexpr int kIntervalMs = 500;    // long blocks: decoded fast
constexpr int kQuietSeconds = 120;  // no event for this long: the decode hangs

VAV::CAudioToolBox* CreateReal()
{
    return ::CreateInstance();
}

void DestroyReal(VAV::CAudioToolBox* engine)
{
    ::DestroyInstance(engine);
}

// What one channel's current decode has reported.
struct Run {
    std::string path;
    std::vector<std::string> events;  // started, frames, ended, stopped, failed N
    int terminals = 0;
    int framesAfterEnd = 0;
    int framesBeforeStart = 0;
    int64_t totalMs = -1;
    std::vector<int16_t> pcm;
};

std::mutex gMutex;
std::condition_variable gChanged;
Run gRuns[kChannels];

Run* RunOf(int32_t channel)
{
    return channel >= 0 && channel < kChannels ? &gRuns[channel] : nullptr;
}

void Note(int32_t channel, const std::string& event, bool terminal)
{
    {
        std::lock_guard<std::mutex> lock(gMutex);
        Run* run = RunOf(channel);
        if (run == nullptr) return;
        run->events.push_back(event);
        if (terminal) ++run->terminals;
    }
    gChanged.notify_all();
}

void OnStarted(int32_t channel, int32_t totalMs)
{
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (Run* run = RunOf(channel)) run->totalMs = totalMs;
    }
    Note(channel, "started", false);
}
void OnEnded(int32_t channel)
{
    Note(channel, "ended", true);
}
void OnStopped(int32_t channel)
{
    Note(channel, "stopped", true);
}
void OnFailed(int32_t channel, int32_t code)
{
    Note(channel, "failed " + std::to_string(code), true);
}
void OnFrame(int32_t channel, const uint8_t* data, uint32_t length, qep_audio_format)
{
    {
        std::lock_guard<std::mutex> lock(gMutex);
        Run* run = RunOf(channel);
        if (run == nullptr) return;
        if (run->terminals > 0) ++run->framesAfterEnd;
        if (run->events.empty() || run->events.front() != "started") ++run->framesBeforeStart;
        if (data != nullptr) {
            const auto* pcm = reinterpret_cast<const int16_t*>(data);
            run->pcm.insert(run->pcm.end(), pcm, pcm + length / 2);
        }
    }
    gChanged.notify_all();
}

void Barrier()
{
    (void)qep_audio_is_playing();
}

std::string KindOf(const std::string& name)
{
    const size_t cut = name.find("__");
    return cut == std::string::npos ? name.substr(0, name.rfind('.')) : name.substr(0, cut);
}

bool IsMp3(const std::string& name)
{
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".mp3") == 0;
}

bool IsAdts(const std::string& name)
{
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".aac") == 0;
}

std::vector<std::string> FilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name[0] == '.') continue;
        // FFmpeg's decodes are written beside their files.
        if (name.find(".ffmpeg.") != std::string::npos) continue;
        struct stat st {};
        if (stat((folder + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

struct Result {
    std::string name;
    std::string events;
    double refMs = 0;
    double gotMs = 0;
    int64_t totalMs = -1;
    qeptest::DecodeComparison c;
    std::vector<std::string> faults;
};

std::string Joined(const std::vector<std::string>& items, const char* sep)
{
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : sep) + item;
    return out;
}

Result Judge(const std::string& name, const Run& run, const qeptest::DecodedAudio& ref)
{
    Result r;
    r.name = name;
    r.events = Joined(run.events, ",");
    r.totalMs = run.totalMs;
    const bool refPlays = ref.ok && !ref.samples.empty();
    r.refMs = refPlays ? ref.Seconds() * 1000.0 : 0;
    r.gotMs = static_cast<double>(run.pcm.size()) * 1000.0 / kRate;
    if (run.terminals != 1) r.faults.push_back(std::to_string(run.terminals) + " terminal events");
    if (run.framesAfterEnd > 0) r.faults.push_back("frames after the terminal event");
    if (run.framesBeforeStart > 0) r.faults.push_back("frames before started");
    const bool ended = !run.events.empty() && run.events.back() == "ended";
    if (!refPlays) {
        // FFmpeg decodes nothing: anything but a crash or a hang will do, and nothing to compare.
        return r;
    }
    if (!ended) r.faults.push_back("no decoder ended");
    if (run.pcm.empty()) {
        r.faults.push_back("no audio");
        r.c.lengthDiffMs = -r.refMs;
        return r;
    }
    r.c = qeptest::CompareDecodes(ref, run.pcm);
    char text[120];
    const auto check = [&](bool bad, const char* what, double value) {
        if (!bad) return;
        std::snprintf(text, sizeof(text), "%s %+.1f", what, value);
        r.faults.push_back(text);
    };
    check(std::fabs(r.c.lengthDiffMs) > kLengthMs, "length", r.c.lengthDiffMs);
    check(std::fabs(r.c.lagMs) > kLagMs, "lag", r.c.lagMs);
    check(std::fabs(r.c.endLagMs) > kLagMs, "end lag", r.c.endLagMs);
    check(std::fabs(r.c.levelDiffDb) > kLevelDb, "level", r.c.levelDiffDb);
    if (IsMp3(name)) {
        // Lined up first: a lag within the tolerance is no noise.
        r.c.snrDb = qeptest::LinedUpSnrDb(ref, run.pcm, kLagMs);
        check(r.c.snrDb < kMp3SnrDb && std::fabs(r.c.lagMs) <= kLagMs, "SNR", r.c.snrDb);
    }
    if (r.totalMs >= 0)
        check(std::fabs(static_cast<double>(r.totalMs) - r.refMs) > kTotalMs, "total",
              static_cast<double>(r.totalMs) - r.refMs);
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [RESULTS.tsv]\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const std::vector<std::string> names = FilesIn(folder);
    if (names.empty()) {
        std::fprintf(stderr, "no files in %s\n", folder.c_str());
        return 2;
    }

    // FFmpeg's decodes, one command per file (one it cannot open leaves the others); ADTS read
    // without the probe, which refuses a stream of fewer than three frames.
    std::vector<qeptest::DecodedAudio> refs;
    for (const std::string& name : names)
        refs.push_back(qeptest::DecodeWithFfmpeg(folder + "/" + name, kRate, 1, IsAdts(name) ? "aac" : ""));

    SetEngineFactoryForTest(EngineFactory{&CreateReal, &DestroyReal});
    qep_audio_register_on_decoder_started_event(&OnStarted);
    qep_audio_register_on_decoder_ended_event(&OnEnded);
    qep_audio_register_on_decoder_stopped_event(&OnStopped);
    qep_audio_register_on_decoder_failed_event(&OnFailed);
    qep_audio_register_on_decoder_frame_event(&OnFrame);
    qepsim_reset();
    qep_audio_set_advanced_config("max_channels", std::to_string(kChannels).c_str());
    qep_audio_init(nullptr);
    Barrier();

    std::vector<Result> results(names.size());
    std::vector<bool> done(names.size(), false);
    int slotFile[kChannels];
    std::fill(slotFile, slotFile + kChannels, -1);
    size_t next = 0;
    size_t finished = 0;
    bool hung = false;
    std::unique_lock<std::mutex> lock(gMutex);
    while (finished < names.size() && !hung) {
        for (int ch = 0; ch < kChannels && next < names.size(); ++ch) {
            if (slotFile[ch] >= 0) continue;
            gRuns[ch] = Run();
            gRuns[ch].path = folder + "/" + names[next];
            slotFile[ch] = static_cast<int>(next++);
            const std::string path = gRuns[ch].path;
            lock.unlock();
            qep_audio_start_decode(path.c_str(), kIntervalMs, ch);
            lock.lock();
        }
        const auto before = [&] {
            size_t n = 0;
            for (const Run& run : gRuns) n += run.events.size() + run.pcm.size();
            return n;
        };
        const size_t seen = before();
        const bool ended = gChanged.wait_for(lock, std::chrono::seconds(kQuietSeconds), [&] {
            for (int ch = 0; ch < kChannels; ++ch)
                if (slotFile[ch] >= 0 && gRuns[ch].terminals > 0) return true;
            return before() != seen;
        });
        if (!ended) hung = true;
        for (int ch = 0; ch < kChannels; ++ch) {
            if (slotFile[ch] < 0 || (gRuns[ch].terminals == 0 && !hung)) continue;
            const size_t i = static_cast<size_t>(slotFile[ch]);
            Run run = gRuns[ch];
            lock.unlock();
            // Whatever comes after the terminal event comes at once; the barrier lets the
            // event queue drain before the run is judged.
            Barrier();
            lock.lock();
            run = gRuns[ch];
            if (hung) run.events.push_back("(hung)");
            results[i] = Judge(names[i], run, refs[i]);
            done[i] = true;
            slotFile[ch] = -1;
            ++finished;
        }
    }
    lock.unlock();
    qep_audio_uninit();
    Barrier();

    FILE* tsv = argc > 2 ? std::fopen(argv[2], "w") : nullptr;
    if (tsv != nullptr)
        std::fprintf(tsv,
                     "file\tkind\tverdict\tevents\tffmpeg_ms\tlib_ms\tlength_ms\tlag_ms\tend_lag_ms\t"
                     "level_db\tsnr_db\ttotal_ms\tfaults\n");
    struct Tally {
        int files = 0;
        int bad = 0;
    };
    std::map<std::string, Tally> kinds;
    int bad = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        if (!done[i]) results[i] = Result{names[i], "(not run)", 0, 0, -1, {}, {"not run"}};
        const Result& r = results[i];
        const bool ok = r.faults.empty();
        bad += ok ? 0 : 1;
        Tally& t = kinds[KindOf(r.name)];
        ++t.files;
        t.bad += ok ? 0 : 1;
        std::printf("%-4s %-44s ffmpeg %8.1f ms, lib %8.1f ms, total %6lld; %s; %s%s%s\n", ok ? "ok" : "BAD",
                    r.name.c_str(), r.refMs, r.gotMs, static_cast<long long>(r.totalMs), r.events.c_str(),
                    r.c.Describe().c_str(), ok ? "" : " <- ", Joined(r.faults, ", ").c_str());
        if (tsv != nullptr)
            std::fprintf(tsv, "%s\t%s\t%s\t%s\t%.1f\t%.1f\t%.2f\t%.2f\t%.2f\t%.2f\t%.1f\t%lld\t%s\n",
                         r.name.c_str(), KindOf(r.name).c_str(), ok ? "ok" : "bad", r.events.c_str(), r.refMs,
                         r.gotMs, r.c.lengthDiffMs, r.c.lagMs, r.c.endLagMs, r.c.levelDiffDb, r.c.snrDb,
                         static_cast<long long>(r.totalMs), Joined(r.faults, "; ").c_str());
    }
    if (tsv != nullptr) std::fclose(tsv);
    std::printf("\n%-28s %6s %6s\n", "kind", "files", "bad");
    for (const auto& k : kinds) std::printf("%-28s %6d %6d\n", k.first.c_str(), k.second.files, k.second.bad);
    std::printf("%-28s %6zu %6d%s\n", "all", names.size(), bad, hung ? " (a decode hung)" : "");
    return bad == 0 && !hung ? 0 : 1;
}
