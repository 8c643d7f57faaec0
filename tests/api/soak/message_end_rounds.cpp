// Requests around a message's end, with the simulated speaker's output counted, not registered
// with CTest (real-time pacing, minutes long): build/tests/message_end_rounds [rounds] [seed].
// Each round plays a half-second message with the speaker pulling 10, 20 or 40 ms at a time and,
// close to the moment the speaker takes its last sample (a little before or after), asks for a
// stop, the next file, a recording or an uninit. The speaker's output is counted just before
// the request and as the playback's end is delivered: a request made once the speaker had taken
// the whole message must be answered "ended"; an end delivered with part of the message not
// taken must not be "ended". Prints the rounds by request and pull size, and every fault; exits 1 on one.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qepsim/qepsim.h"
#include "tests/api/api_events.h"
#include "tests/api/fake_engine.h"
#include "tests/api/soak/soak_engine.h"
#include "tests/support/wav.h"

QEP_TEST_DEFINE_PASSWORD_LOOKUP()

namespace {

using qeptest::ApiEvent;
using qeptest::ApiEvents;

// The samples of a message the speaker has taken: from its first sample that is not zero to its
// last, less runs of zeros no tone holds (silence the speaker played when it found nothing queued
// on a machine behind it).
class Heard {
public:
    static void Tap(void* user, int, const void* data, int bytes, int rate, int channels)
    {
        Heard* h = static_cast<Heard*>(user);
        const int16_t* pcm = static_cast<const int16_t*>(data);
        std::lock_guard<std::mutex> lock(h->mutex_);
        h->rate_ = rate;
        const long taken = h->taken_;
        for (int i = 0; i + channels <= bytes / 2; i += channels) h->Add(pcm[i]);
        if (h->taken_ != taken) h->lastTakenAt_ = std::chrono::steady_clock::now();
    }
    // Milliseconds since the speaker last took a sample of the message.
    double SinceLastTakenMs()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - lastTakenAt_)
            .count();
    }
    int Rate()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return rate_;
    }
    long Taken()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return taken_;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        taken_ = 0;
        zeros_ = 0;
        begun_ = false;
    }

private:
    static constexpr long kLongestZeroRun = 64;  // a 1 kHz tone crosses zero in a sample or two
    void Add(int16_t s)
    {
        if (s == 0) {
            ++zeros_;
            return;
        }
        if (begun_) taken_ += zeros_ < kLongestZeroRun ? zeros_ : 0;
        begun_ = true;
        zeros_ = 0;
        ++taken_;
    }
    std::mutex mutex_;
    long taken_ = 0;
    long zeros_ = 0;
    bool begun_ = false;
    int rate_ = 0;
    std::chrono::steady_clock::time_point lastTakenAt_;
};

bool IsPlayerEnd(const std::string& name)
{
    return name == "playerEnded" || name == "playerStopped" || name == "playerInterrupted" ||
           name == "playerFailed";
}

// The first player end among the events.
std::string FirstPlayerEnd(const std::vector<ApiEvent>& events)
{
    for (const ApiEvent& e : events)
        if (IsPlayerEnd(e.name)) return e.name;
    return "";
}

size_t PlayerEnds(const std::vector<ApiEvent>& events)
{
    size_t n = 0;
    for (const ApiEvent& e : events) n += IsPlayerEnd(e.name) ? 1 : 0;
    return n;
}

void Barrier()
{
    (void)qep_audio_is_playing();
}

enum Ask { kStop, kNextFile, kRecording, kUninit, kAsks };
const char* const kAskNames[kAsks] = {"stop", "next file", "recording", "uninit"};
const int kPulls[] = {10, 20, 40};

struct Tally {
    int afterAll = 0;  // made once the speaker had taken every sample
    int afterAllEnded = 0;
    int beforeEnd = 0;  // its end delivered with part of the message not taken
    int beforeEndEnded = 0;
    int between = 0;  // the speaker took the last sample while the call ran
    int betweenEnded = 0;
    double lateMin = 1e9;  // of the requests after the last sample: ms from it to the request
    double lateMax = 0;
};

void Init()
{
    qep_audio_init(nullptr);
    Barrier();
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 400;
    const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1;
    std::mt19937 random(seed);
    qeptest::TempDir dir;

    qeptest::SetUpSoakEngine(50.0);
    Init();

    const std::string message = dir.File("message.m4a");
    const std::string recording = dir.File("recording.m4a");
    ApiEvents::Get().Clear();
    qep_audio_start_record(message.c_str(), 500);
    if (!ApiEvents::Get().WaitFor("recorderCompleted")) {
        std::printf("the message could not be recorded\n");
        return 2;
    }
    qepsim_set_pacing(1.0);

    Heard heard;
    qepsim_set_render_tap(&Heard::Tap, &heard);
    // How much of the message the speaker takes when it plays to the end, per pull size.
    long whole[3] = {};
    for (int p = 0; p < 3; ++p) {
        qepsim_set_chunk_ms(QEPSIM_RENDERER, kPulls[p]);
        ApiEvents::Get().Clear();
        heard.Clear();
        qep_audio_start_play(message.c_str(), 0);
        if (!ApiEvents::Get().WaitFor("playerEnded")) {
            std::printf("the message did not play to its end\n");
            return 2;
        }
        Barrier();
        whole[p] = heard.Taken();
        std::printf("%d ms pulls: %ld samples of the message taken\n", kPulls[p], whole[p]);
    }

    // What the speaker had taken when the playback's end was delivered: a request is carried out
    // after its call returns, and the speaker may take more meanwhile.
    std::atomic<long> atEnd{-1};
    ApiEvents::Get().SetHook([&](const ApiEvent& e) {
        if (IsPlayerEnd(e.name) && atEnd.load() < 0) atEnd.store(heard.Taken());
    });
    Tally tally[kAsks][3];
    int faults = 0;
    for (int r = 0; r < rounds; ++r) {
        const Ask ask = static_cast<Ask>(r % kAsks);
        const int p = (r / kAsks) % 3;
        qepsim_set_chunk_ms(QEPSIM_RENDERER, kPulls[p]);
        ApiEvents::Get().Clear();
        heard.Clear();
        atEnd.store(-1);
        qep_audio_start_play(message.c_str(), 0);
        // Up to a few pulls before the last sample, then up to a few pulls' time more: the
        // request lands before, at or after the speaker takes the message's last sample.
        const long pullSamples = static_cast<long>(heard.Rate()) * kPulls[p] / 1000;
        const long before = static_cast<long>(random() % 2) * pullSamples;
        // An end reported before the request leaves nothing to ask about: the round is played again.
        const unsigned afterRangeUs = static_cast<unsigned>((before > 0 ? kPulls[p] * 1000 : 0) + 8000);
        const int afterUs = static_cast<int>(random() % afterRangeUs);
        bool over = false;
        while (heard.Taken() < whole[p] - before) {
            if (!FirstPlayerEnd(ApiEvents::Get().All()).empty()) {
                over = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (!over) std::this_thread::sleep_for(std::chrono::microseconds(afterUs));
        const long pre = heard.Taken();
        const double late = heard.SinceLastTakenMs();
        const size_t endsBefore = PlayerEnds(ApiEvents::Get().All());
        switch (ask) {
            case kStop: qep_audio_stop_play(); break;
            case kNextFile: qep_audio_start_play(message.c_str(), 0); break;
            case kRecording: qep_audio_start_record(recording.c_str(), 60000); break;
            case kUninit: qep_audio_uninit(); break;
            default: break;
        }
        if (!ApiEvents::Get().WaitUntil(
                [](const std::vector<ApiEvent>& all) { return !FirstPlayerEnd(all).empty(); })) {
            std::printf("round %d (%s, %d ms pulls): no end of the playback\n", r, kAskNames[ask], kPulls[p]);
            return 1;
        }
        const std::string end = FirstPlayerEnd(ApiEvents::Get().All());
        // The hook runs just after the event is listed.
        while (atEnd.load() < 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        const long post = atEnd.load();
        // Played out before the request: not a round around the end.
        const bool counted = endsBefore == 0;
        // Whatever followed is brought to its end before the next round.
        if (ask == kNextFile) {
            qep_audio_stop_play();
            ApiEvents::Get().WaitUntil([](const std::vector<ApiEvent>& all) { return PlayerEnds(all) >= 2; });
        } else if (ask == kRecording) {
            ApiEvents::Get().WaitFor("recorderStarted");
            qep_audio_cancel_record();
            ApiEvents::Get().WaitUntil([](const std::vector<ApiEvent>& all) {
                for (const ApiEvent& e : all)
                    if (e.name == "recorderCancelled" || e.name == "recorderCompleted" ||
                        e.name == "recorderFailed")
                        return true;
                return false;
            });
        } else if (ask == kUninit) {
            Init();
        }
        Barrier();
        if (!counted) {
            --r;
            continue;
        }
        Tally& t = tally[ask][p];
        const bool ended = end == "playerEnded";
        if (pre >= whole[p]) {
            ++t.afterAll;
            t.lateMin = std::min(t.lateMin, late);
            t.lateMax = std::max(t.lateMax, late);
            t.afterAllEnded += ended ? 1 : 0;
            if (!ended) {
                ++faults;
                std::printf("round %d (%s, %d ms pulls): %s though the speaker had taken all %ld samples\n",
                            r, kAskNames[ask], kPulls[p], end.c_str(), whole[p]);
            }
        } else if (post < whole[p]) {
            ++t.beforeEnd;
            t.beforeEndEnded += ended ? 1 : 0;
            if (ended) {
                ++faults;
                std::printf("round %d (%s, %d ms pulls): ended with %ld of %ld samples taken\n", r,
                            kAskNames[ask], kPulls[p], post, whole[p]);
            }
        } else {
            ++t.between;
            t.betweenEnded += ended ? 1 : 0;
        }
    }
    qepsim_set_render_tap(nullptr, nullptr);
    ApiEvents::Get().SetHook(nullptr);
    qep_audio_uninit();

    std::printf("%-10s %5s | %-38s | %-18s | %-18s\n", "request", "pull",
                "after the last sample (ms after it)", "before it", "while the call ran");
    for (int a = 0; a < kAsks; ++a) {
        for (int p = 0; p < 3; ++p) {
            const Tally& t = tally[a][p];
            std::printf(
                "%-10s %3d ms | %3d, %3d ended (%4.1f-%4.1f ms)          | %3d, %3d ended     | %3d, %3d "
                "ended\n",
                kAskNames[a], kPulls[p], t.afterAll, t.afterAllEnded, t.afterAll > 0 ? t.lateMin : 0.0,
                t.lateMax, t.beforeEnd, t.beforeEndEnded, t.between, t.betweenEnded);
        }
    }
    std::printf("%d rounds, %d faults\n", rounds, faults);
    return faults == 0 ? 0 : 1;
}
