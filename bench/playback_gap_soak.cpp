// Gaps in playback on a busy machine: several player processes at once play a voice message
// through qep_audio_* over the simulated speaker in real time, while stress-ng keeps the
// processors busy, and every playback is searched for runs of digital silence between its
// first and last sound. Not a CTest test (it runs in real time under load for minutes):
//
//   build/bench/playback_gap_soak [players=4] [plays per player=8] [stress-ng cpus=8] [seconds=3]
//
// A run of at least 1 ms of exact zeros inside the message is a gap. Prints each playback's
// gaps, then the number of playbacks with gaps, their median and largest total, how many gaps
// began in a burst of pulls (the speaker's own thread was held up and caught up with its
// deadlines: no queue the player keeps covers a stall longer than itself), and the load.
// QEP_GAP_DUMP=DIR writes each gapped playback there as a WAV.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "api/qep_audio.h"
#include "qepsim/qepsim.h"
#include "tests/api/api_events.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/signals.h"
#include "tests/support/speaker_tap.h"
#include "tests/support/wav.h"

extern char** environ;

QEP_TEST_DEFINE_PASSWORD_LOOKUP()

namespace {

// The speaker's pulls: when each came and where its samples begin, to tell a gap the render
// side left (the speaker asked on time) from one after the speaker's own thread was held up and
// then caught up with its deadlines in a burst of pulls.
struct PullClock {
    std::mutex m;
    std::vector<int64_t> ns;
    std::vector<size_t> at;
    qeptest::SpeakerTap* tap = nullptr;

    static void Tap(void* user, int id, const void* data, int bytes, int rate, int channels)
    {
        PullClock* c = static_cast<PullClock*>(user);
        const size_t at = c->tap->Size();
        qeptest::SpeakerTap::Tap(c->tap, id, data, bytes, rate, channels);
        const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        std::lock_guard<std::mutex> lock(c->m);
        c->ns.push_back(now);
        c->at.push_back(at);
    }
    // True when the pull that played sample `index` came less than 3 ms after the one before.
    bool InBurst(size_t index)
    {
        std::lock_guard<std::mutex> lock(m);
        const auto it = std::upper_bound(at.begin(), at.end(), index);
        if (it - at.begin() < 2) return false;
        const size_t k = static_cast<size_t>(it - at.begin()) - 1;
        return ns[k] - ns[k - 1] < 3000000;
    }
};

struct PlayGaps {
    int gaps = 0;       // runs of zeros inside the message
    int burstGaps = 0;  // of them, begun in a burst of catching-up pulls
    double ms = 0.0;    // their total length
    double longest = 0.0;
    double firstAt = -1.0;  // where the first gap begins, in ms after the first sound
    bool ended = false;
};

PlayGaps FindGaps(const std::vector<int16_t>& s, int rate, size_t offset, PullClock& clock)
{
    PlayGaps g;
    size_t first = 0;
    while (first < s.size() && s[first] == 0) ++first;
    size_t last = s.size();
    while (last > first && s[last - 1] == 0) --last;
    const size_t minRun = static_cast<size_t>(std::max(1, rate / 1000));
    size_t run = 0;
    for (size_t i = first; i <= last; ++i) {
        if (i < last && s[i] == 0) {
            ++run;
            continue;
        }
        if (run >= minRun) {
            const double ms = 1000.0 * static_cast<double>(run) / rate;
            if (g.gaps == 0) g.firstAt = 1000.0 * static_cast<double>(i - run - first) / rate;
            ++g.gaps;
            g.burstGaps += clock.InBurst(offset + i - run) ? 1 : 0;
            g.ms += ms;
            g.longest = std::max(g.longest, ms);
        }
        run = 0;
    }
    return g;
}

// One player process: plays the file `plays` times, one line per playback on `out`.
int RunPlayer(const std::string& file, int plays, int out)
{
    qeptest::SpeakerTap tap;
    PullClock clock;
    clock.tap = &tap;
    qepsim_set_render_tap(&PullClock::Tap, &clock);
    qeptest::RegisterAllCallbacks();
    qeptest::ApiEvents& events = qeptest::ApiEvents::Get();
    qep_audio_init(nullptr);
    for (int i = 0; i < plays; ++i) {
        events.Clear();
        const size_t from = tap.Size();
        qep_audio_start_play(file.c_str(), 0);
        const bool done = events.WaitUntil([](const std::vector<qeptest::ApiEvent>& all) {
            for (const auto& e : all) {
                if (e.name == "playerEnded" || e.name == "playerFailed" || e.name == "playerStopped")
                    return true;
            }
            return false;
        });
        PlayGaps g = FindGaps(tap.Take(from, tap.Size()), tap.rate > 0 ? tap.rate : 16000, from, clock);
        g.ended = done && !events.Named("playerEnded").empty();
        char line[128];
        const int n = std::snprintf(line, sizeof(line), "%d %d %.1f %.1f %.1f %d\n", g.ended ? 1 : 0, g.gaps,
                                    g.ms, g.longest, g.firstAt, g.burstGaps);
        if (write(out, line, static_cast<size_t>(n)) != n) break;
        const char* dump = std::getenv("QEP_GAP_DUMP");  // a directory for the gapped playbacks
        if (dump != nullptr && g.gaps > 0) {
            qeptest::WriteWav(
                std::string(dump) + "/gap_" + std::to_string(getpid()) + "_" + std::to_string(i) + ".wav",
                tap.Take(from, tap.Size()), tap.rate, 1);
        }
    }
    qep_audio_uninit();
    qeptest::SpeakerTap::Remove();
    return 0;
}

std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string a;
    std::string b;
    std::string c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv)
{
    const int players = argc > 1 ? std::atoi(argv[1]) : 4;
    const int plays = argc > 2 ? std::atoi(argv[2]) : 8;
    const int cpus = argc > 3 ? std::atoi(argv[3]) : 8;
    const double seconds = argc > 4 ? std::atof(argv[4]) : 3.0;
    if (players < 1 || plays < 1 || cpus < 0 || seconds <= 0.0) {
        std::fprintf(stderr, "usage: playback_gap_soak [players] [plays] [stress-ng cpus] [seconds]\n");
        return 2;
    }

    // The message: a voiced tone over quiet noise, never silent, as AAC by FFmpeg's encoder.
    char dir[] = "/tmp/qep_gap_soak_XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    const std::string file = std::string(dir) + "/message.m4a";
    qeptest::Pcm pcm = qeptest::HarmonicTone(16000, seconds, 180.0, -18.0);
    const qeptest::Pcm noise = qeptest::PinkNoise(16000, seconds, -40.0);
    for (size_t i = 0; i < pcm.size() && i < noise.size(); ++i) {
        pcm[i] = static_cast<int16_t>(std::clamp(pcm[i] + noise[i], -32768, 32767));
    }
    if (!qeptest::EncodeWithFfmpeg(pcm, 16000, 1, "-c:a aac -b:a 48k", file)) {
        std::fprintf(stderr, "ffmpeg could not make the message\n");
        return 1;
    }

    pid_t stress = -1;
    if (cpus > 0) {
        std::string count = std::to_string(cpus);
        char* args[] = {const_cast<char*>("stress-ng"), const_cast<char*>("--cpu"), &count[0],
                        const_cast<char*>("--quiet"), nullptr};
        if (posix_spawnp(&stress, "stress-ng", nullptr, nullptr, args, environ) != 0) {
            std::fprintf(stderr, "stress-ng did not start\n");
            return 1;
        }
    }

    std::vector<pid_t> children;
    std::vector<int> pipes;
    for (int p = 0; p < players; ++p) {
        int fds[2];
        if (pipe(fds) != 0) return 1;
        const pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            std::_Exit(RunPlayer(file, plays, fds[1]));
        }
        close(fds[1]);
        children.push_back(child);
        pipes.push_back(fds[0]);
    }
    std::vector<PlayGaps> all;
    for (size_t p = 0; p < pipes.size(); ++p) {
        std::string text;
        char buf[512];
        ssize_t n = 0;
        while ((n = read(pipes[p], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
        close(pipes[p]);
        size_t at = 0;
        while (at < text.size()) {
            const size_t end = text.find('\n', at);
            PlayGaps g;
            int ended = 0;
            if (std::sscanf(text.c_str() + at, "%d %d %lf %lf %lf %d", &ended, &g.gaps, &g.ms, &g.longest,
                            &g.firstAt, &g.burstGaps) == 6) {
                g.ended = ended != 0;
                all.push_back(g);
                std::printf(
                    "player %zu: ended %d, %d gaps (%d in a catch-up burst), %.1f ms (longest %.1f, "
                    "first at %.0f ms)\n",
                    p, ended, g.gaps, g.burstGaps, g.ms, g.longest, g.firstAt);
            }
            at = end == std::string::npos ? text.size() : end + 1;
        }
    }
    const std::string load = LoadAverage();
    for (pid_t c : children) waitpid(c, nullptr, 0);
    if (stress > 0) {
        kill(stress, SIGTERM);
        waitpid(stress, nullptr, 0);
    }
    std::remove(file.c_str());
    rmdir(dir);

    std::vector<double> gapped;
    int ended = 0;
    double longest = 0.0;
    int gaps = 0;
    int burstGaps = 0;
    int onTimeGapped = 0;  // playbacks with a gap while the speaker asked on time
    for (const PlayGaps& g : all) {
        ended += g.ended ? 1 : 0;
        gaps += g.gaps;
        burstGaps += g.burstGaps;
        onTimeGapped += g.gaps > g.burstGaps ? 1 : 0;
        if (g.gaps > 0) gapped.push_back(g.ms);
        longest = std::max(longest, g.longest);
    }
    std::sort(gapped.begin(), gapped.end());
    const double median = gapped.empty() ? 0.0 : gapped[gapped.size() / 2];
    std::printf(
        "playbacks %zu (ended %d), with gaps %zu, median gap total %.1f ms, max %.1f ms, "
        "longest single gap %.1f ms; gaps %d, %d of them begun in a catch-up burst of the speaker; "
        "playbacks with a gap while the speaker asked on time %d; load average %s\n",
        all.size(), ended, gapped.size(), median, gapped.empty() ? 0.0 : gapped.back(), longest, gaps,
        burstGaps, onTimeGapped, load.c_str());
    return 0;
}
