// QEPAudio demo, second half: a voice message through the public C interface only.
//
//   qep_api_demo [voice.wav] [output-dir]
//
// Loads libQEPAudio.so like an app does and drives the simulated device through libohaudio.so
// (qepsim_*): the voice WAV is the microphone. Records it as ".m4a", ".aac" and ".mp3" with gain
// control and noise suppression on, plays one file to the simulated speaker (written to
// api_played.wav in the output directory), and decodes one, printing every event as it
// arrives. Links no static core, so the process holds one copy of the simulator: the one the
// library uses.
#include <qep_audio.h>
#include <qepsim/qepsim.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

namespace {

// Main takes a voice message through recording, playback and decoding, while the library reports
// back through the handlers registered below. The handlers print, store their results in the
// globals under g_mutex and wake main, which sleeps in WaitFor until the current step is over.
// Recording resets its state for each file; playback and decoding run once and rely on the initial
// values. Each step is judged by the numbers it gathered, and those failures plus the counted
// error events decide the exit code.
constexpr int kRecordMs = 3000;        // length of each message
constexpr double kRecordPacing = 4.0;  // the microphone runs 4x faster than real time
// Limit for each single wait, not for the whole run. Playback is in real time, so a 3000 ms
// message needs about 3 s of it; a kRecordMs near 30000 would need a longer guard.
constexpr auto kGuard = std::chrono::seconds(30);

// Events from the library's threads, waited on by main.
std::mutex g_mutex;
std::condition_variable g_changed;
int g_recProgressMs = 0;
// -1 means no completion event yet, which Record tells apart from a reported length.
int g_recCompletedMs = -1;
bool g_recEnded = false;
bool g_playEnded = false;
bool g_decodeEnded = false;
int g_errors = 0;

// Decoded PCM, summed on the decode thread.
long long g_decodedFrames = 0;
long long g_decodedSamples = 0;
double g_decodedSquares = 0;
int g_decodedPeak = 0;
int g_decodedRate = 0;

// What the speaker played, summed on the render thread.
long long g_playedSamples = 0;
double g_playedSquares = 0;
int g_playedRate = 0;
int g_playedChannels = 0;

// Level of a sum of squares over n samples, relative to a full-scale square wave. A mean square of
// 16384 * 16384 is a quarter of full scale, so about -6.0 dBFS. Empty or silent input gives -200
// instead of the logarithm of zero.
double Dbfs(double squares, long long n)
{
    if (n <= 0 || squares <= 0) return -200.0;
    return 10.0 * std::log10(squares / double(n) / (32768.0 * 32768.0));
}

// The flag changes under the lock so that the waiter cannot miss the wake-up between testing its
// predicate and going to sleep. Callers must not hold g_mutex, which is not recursive.
void Signal(bool* flag)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        *flag = true;
    }
    g_changed.notify_all();
}

// Returns the predicate's last value, so false means kGuard ran out. The predicate runs with
// g_mutex held: it may read the globals directly but must not lock again.
template <typename Pred>
bool WaitFor(Pred pred)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_changed.wait_for(lock, kGuard, pred);
}

// Only counts the error and wakes nobody; main adds the count to its failures at the end.
void OnError(int32_t code, const char* message)
{
    std::printf("    error %d: %s\n", code, message);
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_errors;
}
void OnRecStarted()
{
    std::printf("    recorder started\n");
}
void OnRecProgress(int32_t ms)
{
    std::printf("    recorder progress %d ms\n", ms);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_recProgressMs = ms;
    }
    // Record's first wait watches the progress value as well as the end flag, so each report has
    // to wake it.
    g_changed.notify_all();
}
void OnRecCompleted(int32_t ms)
{
    // The length is stored before the end flag is set; the other way round, Record could wake and
    // still read -1. The inner scope releases the mutex because Signal takes it again.
    std::printf("    recorder completed, %d ms in all\n", ms);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_recCompletedMs = ms;
    }
    Signal(&g_recEnded);
}
// Leaves g_recCompletedMs at -1, which makes Record return false.
void OnRecCancelled()
{
    std::printf("    recorder cancelled\n");
    Signal(&g_recEnded);
}
void OnRecFailed(int32_t code)
{
    std::printf("    recorder failed %d\n", code);
    Signal(&g_recEnded);
}
void OnPlayStarted(int32_t ms)
{
    std::printf("    player started, %d ms to play\n", ms);
}
void OnPlayProgress(int32_t ms)
{
    std::printf("    player progress %d ms\n", ms);
}
// Ended, stopped, interrupted and failed all set the same flag: it says that playback is over, not
// how it went.
void OnPlayEnded()
{
    std::printf("    player ended\n");
    Signal(&g_playEnded);
}
void OnPlayStopped()
{
    std::printf("    player stopped\n");
    Signal(&g_playEnded);
}
void OnPlayInterrupted()
{
    std::printf("    player interrupted\n");
    Signal(&g_playEnded);
}
void OnPlayFailed(int32_t code)
{
    std::printf("    player failed %d\n", code);
    Signal(&g_playEnded);
}
void OnDecodeStarted(int32_t channel, int32_t ms)
{
    std::printf("    decoder started on channel %d, %d ms\n", channel, ms);
}
void OnDecodeEnded(int32_t channel)
{
    std::printf("    decoder ended on channel %d\n", channel);
    Signal(&g_decodeEnded);
}
void OnDecodeStopped(int32_t channel)
{
    std::printf("    decoder stopped on channel %d\n", channel);
    Signal(&g_decodeEnded);
}
void OnDecodeFailed(int32_t channel, int32_t code)
{
    std::printf("    decoder failed on channel %d: %d\n", channel, code);
    Signal(&g_decodeEnded);
}
void OnDecodeFrame(int32_t, const uint8_t* data, uint32_t length, qep_audio_format format)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_decodedFrames;
    g_decodedRate = format.sample_rate;
    // Copying each sample out makes no assumption about the alignment of the byte buffer, and the
    // bound skips an odd last byte.
    for (uint32_t i = 0; i + 1 < length; i += 2) {
        int16_t s;
        std::memcpy(&s, data + i, sizeof s);
        g_decodedSquares += double(s) * s;
        // Widened to int first, because the magnitude of -32768 does not fit in 16 bits.
        g_decodedPeak = std::max(g_decodedPeak, std::abs(int(s)));
        ++g_decodedSamples;
    }
}
void OnRendered(void*, int, const void* data, int bytes, int rate, int channels)
{
    const auto* p = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_playedRate = rate;
    g_playedChannels = channels;
    for (int i = 0; i + 1 < bytes; i += 2) {
        int16_t s;
        std::memcpy(&s, p + i, sizeof s);
        g_playedSquares += double(s) * s;
        // Counts the values of all channels; main divides by the channel count to get frames.
        ++g_playedSamples;
    }
}

void Register()
{
    qep_audio_register_on_error_event(OnError);
    qep_audio_register_on_recorder_started_event(OnRecStarted);
    qep_audio_register_on_recorder_progress_event(OnRecProgress);
    qep_audio_register_on_recorder_completed_event(OnRecCompleted);
    qep_audio_register_on_recorder_cancelled_event(OnRecCancelled);
    qep_audio_register_on_recorder_failed_event(OnRecFailed);
    qep_audio_register_on_player_started_event(OnPlayStarted);
    qep_audio_register_on_player_progress_event(OnPlayProgress);
    qep_audio_register_on_player_ended_event(OnPlayEnded);
    qep_audio_register_on_player_stopped_event(OnPlayStopped);
    qep_audio_register_on_player_interrupted_event(OnPlayInterrupted);
    qep_audio_register_on_player_failed_event(OnPlayFailed);
    qep_audio_register_on_decoder_started_event(OnDecodeStarted);
    qep_audio_register_on_decoder_ended_event(OnDecodeEnded);
    qep_audio_register_on_decoder_stopped_event(OnDecodeStopped);
    qep_audio_register_on_decoder_failed_event(OnDecodeFailed);
    qep_audio_register_on_decoder_frame_event(OnDecodeFrame);
}

// Records one message; false when it did not complete with a length.
bool Record(const std::string& path)
{
    {
        // Cleared before the start, or values left by the previous file would satisfy both waits
        // at once.
        std::lock_guard<std::mutex> lock(g_mutex);
        g_recProgressMs = 0;
        g_recCompletedMs = -1;
        g_recEnded = false;
    }
    std::printf("  %s\n", path.c_str());
    // At four times real time, 3000 ms of progress takes about 750 ms to arrive.
    qep_audio_start_record(path.c_str(), 60000);
    // Keep the message once the recorder has reported kRecordMs (or ended on its own).
    if (!WaitFor([] { return g_recProgressMs >= kRecordMs || g_recEnded; })) {
        std::printf("    no progress within %lld s: cancelling\n", static_cast<long long>(kGuard.count()));
        qep_audio_cancel_record();
    } else {
        qep_audio_complete_record();
    }
    // Completing or cancelling is confirmed by an event, so the file is looked at only after the
    // end flag is set.
    if (!WaitFor([] { return g_recEnded; })) return false;
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(path, ec);
    std::printf("    file %lld bytes\n", ec ? -1LL : static_cast<long long>(bytes));
    std::lock_guard<std::mutex> lock(g_mutex);
    // On failure file_size returns the largest value of its type, so the size test alone would
    // pass; ec has to be checked too.
    return g_recCompletedMs > 0 && !ec && bytes > 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string voicePath =
        argc > 1 ? argv[1] : std::string(QEP_SOURCE_DIR) + "/tests/data/voice_16k.wav";
    const std::string outDir = argc > 2 ? argv[2] : "demo-out";
    std::error_code ec;
    std::filesystem::create_directories(outDir, ec);

    std::printf("\nA voice message through the C interface (libQEPAudio.so %s, simulated device):\n",
                qep_audio_get_version());
    if (qepsim_set_capture_file(voicePath.c_str()) != 0) {
        std::printf("Cannot read %s as the microphone\n", voicePath.c_str());
        return 1;
    }
    qepsim_set_capture_end(QEPSIM_END_SILENCE);
    qepsim_set_pacing(kRecordPacing);
    std::printf("  microphone: %s, paced %.0fx real time\n", voicePath.c_str(), kRecordPacing);

    // Registered before the engine starts, so that events from its start-up on find their
    // handlers.
    Register();
    qep_audio_init(nullptr);
    qep_audio_enable_agc(true);
    qep_audio_enable_ans(true);
    std::printf("  gain control and noise suppression on\n");

    int failures = 0;
    std::printf("\nRecording %d ms into each file:\n", kRecordMs);
    // The steps below play the .m4a and decode the .mp3, so both must stay in this list.
    for (const char* ext : {".m4a", ".aac", ".mp3"}) {
        if (!Record(outDir + "/api_message" + ext)) ++failures;
    }

    const std::string played = outDir + "/api_played.wav";
    const std::string message = outDir + "/api_message.m4a";
    qepsim_set_pacing(1.0);
    qepsim_set_render_file(played.c_str());
    qepsim_set_render_tap(OnRendered, nullptr);
    std::printf("\nPlaying %s on the simulated speaker, in real time:\n", message.c_str());
    qep_audio_start_play(message.c_str(), 0);
    if (!WaitFor([] { return g_playEnded; })) {
        qep_audio_stop_play();
        ++failures;
    }
    // The tap is taken off before the totals are read.
    qepsim_set_render_tap(nullptr, nullptr);
    qepsim_set_render_file(nullptr);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // With two channels at 48000 Hz, 96000 samples are 48000 frames, or 1.000 s. The channel
        // count is still 0 if nothing was rendered, hence the test.
        const long long frames = g_playedChannels > 0 ? g_playedSamples / g_playedChannels : 0;
        std::printf("  speaker got %.3f s at %d Hz, %d channel(s), level %.1f dBFS; written to %s\n",
                    g_playedRate > 0 ? double(frames) / g_playedRate : 0.0, g_playedRate, g_playedChannels,
                    Dbfs(g_playedSquares, g_playedSamples), played.c_str());
        if (g_playedSamples == 0) ++failures;
    }

    const std::string decoded = outDir + "/api_message.mp3";
    std::printf("\nDecoding %s in 20 ms blocks:\n", decoded.c_str());
    qep_audio_start_decode(decoded.c_str(), 20, 0);
    if (!WaitFor([] { return g_decodeEnded; })) {
        qep_audio_stop_decode(0);
        ++failures;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // The duration takes the samples as mono: 48000 of them at 16000 Hz make 3000 ms. The peak
        // is an amplitude, so it uses 20 * log10 where Dbfs, working on squares, uses 10.
        std::printf("  %lld frames, %lld ms of %d Hz PCM, level %.1f dBFS, peak %.1f dBFS\n", g_decodedFrames,
                    g_decodedRate > 0 ? g_decodedSamples * 1000 / g_decodedRate : 0, g_decodedRate,
                    Dbfs(g_decodedSquares, g_decodedSamples),
                    g_decodedPeak > 0 ? 20.0 * std::log10(g_decodedPeak / 32768.0) : -200.0);
        if (g_decodedSamples == 0) ++failures;
        // Covers the error events of the whole run so far; one arriving during the shutdown below
        // is printed but not counted.
        failures += g_errors;
    }

    qep_audio_uninit();
    std::printf("\n%s\n", failures == 0 ? "Voice message demo done." : "Voice message demo had failures.");
    return failures == 0 ? 0 : 1;
}
