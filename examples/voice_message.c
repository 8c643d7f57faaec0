/* A voice message through QEPAudio's C interface: records three seconds from the microphone
 * into a file, plays the file to the speaker, and decodes it to 16 kHz mono PCM.
 *
 *   voice_message [message.m4a|message.aac|message.mp3]
 *
 * On Linux the microphone and the speaker are the simulated audio device in libohaudio.so;
 * the qepsim_* calls set it up: a voice-like tone as the microphone, and what the speaker
 * plays of the message written to played.wav. Build it against the installed library (the run
 * path finds it in a prefix outside the loader's path):
 *
 *   cc voice_message.c $(pkg-config --cflags --libs qepaudio qepsim) \
 *      -Wl,-rpath,"$(pkg-config --variable=libdir qepaudio)" -lm -pthread -o voice_message
 *
 * Every request returns at once; what the library does arrives later through the callbacks,
 * on the library's threads. main waits for each step's terminal event under a mutex: recorder
 * completed, cancelled or failed (but failed 32, which recorder cancelled follows); player
 * ended, stopped, interrupted or failed; decoder ended, stopped or failed.
 */
#include <qep_audio.h>
#include <qepsim/qepsim.h>

#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int step_done;   /* the running step's terminal event has arrived */
static int step_code;   /* 0: it succeeded; otherwise the failure code */
static int recorded_ms; /* recorder completed: what the file holds */
static int completing;  /* asked to complete (touched on "qep_audio_mt" only) */
static long long decoded_samples;
static double decoded_squares;

/* Called from the terminal events' callbacks: the step main waits for has ended. */
static void end_step(int code)
{
    pthread_mutex_lock(&lock);
    step_done = 1;
    step_code = code;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

/* Called by main before each request, so an earlier step's end does not count. */
static void begin_step(void)
{
    pthread_mutex_lock(&lock);
    step_done = 0;
    step_code = 0;
    pthread_mutex_unlock(&lock);
}

/* Waits for the step's terminal event; returns its code (0: success). */
static int wait_step(void)
{
    int code;
    pthread_mutex_lock(&lock);
    while (!step_done) pthread_cond_wait(&changed, &lock);
    code = step_code;
    pthread_mutex_unlock(&lock);
    return code;
}

/* A request made without an engine (2: before init, or after an init that failed) has no
 * other event, so it ends the step too. Every other error is followed by the request's own
 * terminal event, or is about another request (13 for a refused switch or stop, 14 for a step
 * the library took itself, 15: the log cannot be written). */
static void on_error(int32_t code, const char* message)
{
    fprintf(stderr, "error %d: %s\n", code, message);
    if (code == 2) end_step(1000 + code);
}

static void on_recorder_started(void)
{
    printf("recorder started\n");
}
static void on_recorder_progress(int32_t ms)
{
    printf("recorder progress %d ms\n", ms);
    /* Three seconds are enough: keep the file. Calling the library from a callback is fine. */
    if (ms >= 3000 && !completing) {
        completing = 1;
        qep_audio_complete_record();
    }
}
static void on_recorder_completed(int32_t total_ms)
{
    printf("recorder completed: %d ms\n", total_ms);
    pthread_mutex_lock(&lock);
    recorded_ms = total_ms;
    pthread_mutex_unlock(&lock);
    end_step(0);
}
static void on_recorder_cancelled(void)
{
    printf("recorder cancelled\n");
    end_step(-1);
}
static void on_recorder_failed(int32_t code)
{
    printf("recorder failed: %d\n", code);
    /* 32: completed before it began, so cancelled instead; recorder cancelled follows, and
     * ends the recording. */
    if (code != 32) end_step(code);
}

static void on_player_started(int32_t total_ms)
{
    printf("player started: %d ms to play\n", total_ms);
}
static void on_player_progress(int32_t ms)
{
    printf("player progress %d ms\n", ms);
}
static void on_player_ended(void)
{
    printf("player ended\n");
    end_step(0);
}
static void on_player_stopped(void)
{
    printf("player stopped\n");
    end_step(-1);
}
static void on_player_interrupted(void)
{
    printf("player interrupted\n");
    end_step(-2);
}
static void on_player_failed(int32_t code)
{
    printf("player failed: %d\n", code);
    end_step(code);
}

static void on_decoder_started(int32_t channel, int32_t total_ms)
{
    printf("decoder started on channel %d: %d ms\n", channel, total_ms);
}
/* On the decode thread, for every block: 16-bit samples, valid only during the call. */
static void on_decoder_frame(int32_t channel, const uint8_t* data, uint32_t length, qep_audio_format format)
{
    uint32_t i;
    (void)channel;
    (void)format; /* always 16000 Hz, 1 channel */
    pthread_mutex_lock(&lock);
    for (i = 0; i + 1 < length; i += 2) {
        int16_t s;
        memcpy(&s, data + i, sizeof s);
        decoded_squares += (double)s * s;
        ++decoded_samples;
    }
    pthread_mutex_unlock(&lock);
}
static void on_decoder_ended(int32_t channel)
{
    printf("decoder ended on channel %d\n", channel);
    end_step(0);
}
static void on_decoder_stopped(int32_t channel)
{
    printf("decoder stopped on channel %d\n", channel);
    end_step(-1);
}
static void on_decoder_failed(int32_t channel, int32_t code)
{
    printf("decoder failed on channel %d: %d\n", channel, code);
    end_step(code);
}

int main(int argc, char** argv)
{
    const char* path = argc > 1 ? argv[1] : "message.m4a";
    int code;

    /* The simulated microphone: a 220 Hz voice-like tone with two overtones over faint noise,
     * delivered 4 times faster than real time. */
    qepsim_capture_signal_clear(0);
    qepsim_capture_add_sine(220, -24);
    qepsim_capture_add_sine(440, -30);
    qepsim_capture_add_sine(880, -36);
    qepsim_capture_add_noise(QEPSIM_NOISE_PINK, -60, 1);
    qepsim_set_pacing(4);

    /* Register before init, so no event is missed. */
    qep_audio_register_on_error_event(on_error);
    qep_audio_register_on_recorder_started_event(on_recorder_started);
    qep_audio_register_on_recorder_progress_event(on_recorder_progress);
    qep_audio_register_on_recorder_completed_event(on_recorder_completed);
    qep_audio_register_on_recorder_cancelled_event(on_recorder_cancelled);
    qep_audio_register_on_recorder_failed_event(on_recorder_failed);
    qep_audio_register_on_player_started_event(on_player_started);
    qep_audio_register_on_player_progress_event(on_player_progress);
    qep_audio_register_on_player_ended_event(on_player_ended);
    qep_audio_register_on_player_stopped_event(on_player_stopped);
    qep_audio_register_on_player_interrupted_event(on_player_interrupted);
    qep_audio_register_on_player_failed_event(on_player_failed);
    qep_audio_register_on_decoder_started_event(on_decoder_started);
    qep_audio_register_on_decoder_frame_event(on_decoder_frame);
    qep_audio_register_on_decoder_ended_event(on_decoder_ended);
    qep_audio_register_on_decoder_stopped_event(on_decoder_stopped);
    qep_audio_register_on_decoder_failed_event(on_decoder_failed);

    printf("QEPAudio %s\n", qep_audio_get_version());
    qep_audio_init(NULL);
    /* Gain control on; noise suppression off, as it takes a steady tone for noise (a voice
     * passes it). */
    qep_audio_enable_agc(true);
    qep_audio_enable_ans(false);

    /* Record: at most 60 s; on_recorder_progress completes it after 3 s. */
    begin_step();
    qep_audio_start_record(path, 60000);
    code = wait_step();
    if (code != 0) {
        fprintf(stderr, "recording failed: %d\n", code);
        qep_audio_uninit();
        return 1;
    }

    /* Play it on the speaker (route 0), in real time. The speaker plays silence whenever
     * nothing plays (while recording, too): only from here to the player's end does what it
     * plays go to played.wav. */
    qepsim_set_pacing(1);
    qepsim_set_render_file("played.wav");
    begin_step();
    qep_audio_start_play(path, 0);
    code = wait_step();
    qepsim_set_render_file(NULL);
    if (code != 0) {
        fprintf(stderr, "playback failed: %d\n", code);
        qep_audio_uninit();
        return 1;
    }

    /* Decode it on channel 0 in 20 ms blocks of 16 kHz mono PCM. Decoding is paced: blocks
     * of 10 ms or less come in real time, longer ones faster (20 ms blocks about twice as fast). */
    begin_step();
    qep_audio_start_decode(path, 20, 0);
    code = wait_step();
    qep_audio_uninit();
    if (code != 0) {
        fprintf(stderr, "decoding failed: %d\n", code);
        return 1;
    }

    pthread_mutex_lock(&lock);
    printf(
        "%s: %d ms recorded, %lld ms decoded at %.1f dBFS; the speaker's audio is in played.wav\n", path,
        recorded_ms, decoded_samples / 16,
        decoded_samples > 0 ? 10 * log10(decoded_squares / decoded_samples / (32768.0 * 32768.0)) : -200.0);
    code = recorded_ms > 0 && decoded_samples > 0 ? 0 : 1;
    pthread_mutex_unlock(&lock);
    return code;
}
