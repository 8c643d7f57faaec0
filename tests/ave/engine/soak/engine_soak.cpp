// Soak run of the engine's record path over the simulated microphone, paced 50 times faster
// than real time (not part of CTest; takes minutes):
//   build/tests/engine_soak [cycles]   (10000 by default)
// Mixed cycles on one engine: complete, cancel, maximum duration, a path that cannot be opened,
// a device error during the recording, and a stop before anything began. Prints how each kind
// ended, the files left and the threads and descriptors before and after; exits 1 on any
// unexpected outcome.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ave/engine/audio_tool_box_impl.h"
#include "ave/framework/ave_log.h"
#include "qepsim/qepsim.h"
#include "tests/ave/engine/engine_listener.h"
#include "tests/support/signals.h"
#include "tests/support/thread_probe.h"
#include "tests/support/wav.h"

namespace {

void Quiet(unsigned, const char*) {}

enum Kind { kComplete, kCancel, kMaxDuration, kOpenFails, kDeviceError, kEarlyStop, kKinds };
const char* kNames[kKinds] = {"complete",   "cancel",       "max duration",
                              "open fails", "device error", "early stop"};

}  // namespace

int main(int argc, char** argv)
{
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 10000;
    SetAveLogCallback(&Quiet);
    qeptest::TempDir dir;
    const int threads0 = qeptest::ProcessThreadCount();
    const int fds0 = qeptest::OpenFdCount();
    int done[kKinds] = {}, ok[kKinds] = {}, stuck = 0;
    {
        enginetest::Listener listener;
        VAV::CAudioToolBox* engine = CreateInstance();
        auto& impl = *static_cast<VAV::CAudioToolBoxImpl*>(engine);
        engine->Init();
        engine->Start();
        engine->SetNotify(&listener);
        const qeptest::Pcm tone = qeptest::Sine(16000, 1.0, 440, -20);
        qepsim_reset();
        qepsim_set_capture_pcm(tone.data(), static_cast<int>(tone.size()), 16000, 1);
        qepsim_set_chunk_ms(QEPSIM_CAPTURER, 10);
        qepsim_set_pacing(50.0);
        const VAV::RecordFormat format{1, 48000};
        const char* exts[] = {".m4a", ".aac", ".mp3"};
        for (int i = 0; i < cycles; ++i) {
            const Kind kind = static_cast<Kind>((i * 7) % kKinds);
            std::string path = dir.File("s" + std::to_string(i % 5) + exts[i % 3]);
            if (kind == kOpenFails) path = dir.File("missing/x.m4a");
            listener.Clear();
            ++done[kind];
            if (engine->StartRecord(path.c_str(), &format, kind == kMaxDuration ? 300 : 60000, 100) != 0) {
                ++stuck;
                continue;
            }
            bool good = false;
            if (kind == kOpenFails) {
                good = listener.WaitRecordOver(1, 10000) && listener.Count("error") == 1;
            } else if (kind == kEarlyStop) {
                // The simulated microphone may already have delivered the first packet: then the
                // stop is taken and the recording ends normally, otherwise it is refused and
                // the device error ends it with no file left behind.
                const int stop = engine->StopRecord(false);
                if (stop == VAV::kEngineNotRecording) {
                    impl.OnDeviceError("microphone", -4, 0);
                    listener.WaitRecordOver(1, 10000);
                    const bool began = listener.Count("begin") > 0;
                    good = listener.Count("error") == 1 && std::filesystem::exists(path) == began;
                } else {
                    good = stop == 0 && listener.Count("end") == 1;
                }
            } else {
                listener.WaitFor("begin", 1, 10000);
                if (kind == kMaxDuration) {
                    good = listener.WaitRecordOver(1, 10000) && listener.Count("end") == 1;
                } else if (kind == kDeviceError) {
                    impl.OnDeviceError("microphone", -5, 0);
                    good = listener.WaitRecordOver(1, 10000) && listener.Count("error") == 1 &&
                           std::filesystem::exists(path);
                } else {
                    good = engine->StopRecord(kind == kCancel) == 0 && listener.Count("end") == 1 &&
                           std::filesystem::exists(path) == (kind != kCancel);
                }
            }
            if (impl.RecordState() != VAV::kRecordIdle) {
                listener.WaitRecordOver(1, 10000);
                if (impl.RecordState() != VAV::kRecordIdle) ++stuck;
            }
            if (good) ++ok[kind];
            if ((i + 1) % 1000 == 0) std::printf("%d cycles\n", i + 1), std::fflush(stdout);
        }
        engine->Stop();
        engine->Uninit();
        DestroyInstance(engine);
    }
    const int threads1 = qeptest::ProcessThreadCountSettlingTo(threads0);
    const int fds1 = qeptest::OpenFdCount();
    int failures = stuck;
    for (int k = 0; k < kKinds; ++k) {
        std::printf("%-13s %6d cycles, %6d as expected\n", kNames[k], done[k], ok[k]);
        failures += done[k] - ok[k];
    }
    std::printf("stuck states: %d; threads %d -> %d; descriptors %d -> %d\n", stuck, threads0, threads1, fds0,
                fds1);
    return failures == 0 && threads1 <= threads0 && fds1 == fds0 ? 0 : 1;
}
