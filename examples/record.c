/* Records a voice message from the microphone.
 *
 *   record FILE [SECONDS]
 *
 * FILE ends in ".m4a" (AAC-LC in MP4), ".aac" (AAC-LC, ADTS) or ".mp3"; SECONDS (default 3,
 * at most 300) is the maximum duration, at which the recording completes by itself. On Linux
 * the microphone is the simulated device; the qepsim_* calls feed it a voice-like tone, 4 times
 * faster than real time. What the environment sets wins over them: with any of
 * QEPSIM_CAPTURE_FILE, QEPSIM_CAPTURE_SIGNAL, QEPSIM_CAPTURE_SECONDS or QEPSIM_CAPTURE_END set
 * (see the README) the environment alone sets the microphone's source, without the tone (a
 * value it cannot use fails the microphone: recorder failed 31), and QEPSIM_PACING sets the
 * speed. Build (the run path finds the library in a prefix outside the loader's path):
 *
 *   cc record.c $(pkg-config --cflags --libs qepaudio qepsim) \
 *      -Wl,-rpath,"$(pkg-config --variable=libdir qepaudio)" -pthread -o record
 */
#include <qep_audio.h>
#include <qepsim/qepsim.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int done;   /* the recording's terminal event has arrived */
static int result; /* what the file holds in ms, or -1 */

static void finish(int ms)
{
    pthread_mutex_lock(&lock);
    done = 1;
    result = ms;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

/* Callbacks run on the library's thread "qep_audio_mt", in the order things happened. */
static void on_error(int32_t code, const char* message)
{
    fprintf(stderr, "error %d: %s\n", code, message);
    if (code == 2) finish(-1); /* a request without an engine has no recorder event */
}
static void on_started(void)
{
    printf("recording\n");
}
static void on_progress(int32_t ms)
{
    printf("%d ms\n", ms);
}
static void on_completed(int32_t total_ms)
{
    finish(total_ms);
}
static void on_cancelled(void)
{
    finish(-1);
}
static void on_failed(int32_t code)
{
    fprintf(stderr, "recorder failed: %d\n", code);
    /* 32 (completed before it began) is followed by recorder cancelled, the recording's end. */
    if (code != 32) finish(-1);
}

int main(int argc, char** argv)
{
    int seconds = argc > 2 ? atoi(argv[2]) : 3;
    int ms;
    if (argc < 2) {
        fprintf(stderr, "usage: record FILE [SECONDS]\n");
        return 2;
    }

    /* The simulator reads its variables first; a qepsim_* call for the source would replace
     * what they set (its length and end too), and a value it refused with them. */
    if (getenv("QEPSIM_CAPTURE_FILE") == NULL && getenv("QEPSIM_CAPTURE_SIGNAL") == NULL &&
        getenv("QEPSIM_CAPTURE_SECONDS") == NULL && getenv("QEPSIM_CAPTURE_END") == NULL) {
        qepsim_capture_signal_clear(0);
        qepsim_capture_add_sine(220, -24);
        qepsim_capture_add_sine(440, -30);
        qepsim_capture_add_noise(QEPSIM_NOISE_PINK, -60, 1);
    }
    if (getenv("QEPSIM_PACING") == NULL) qepsim_set_pacing(4);

    qep_audio_register_on_error_event(on_error);
    qep_audio_register_on_recorder_started_event(on_started);
    qep_audio_register_on_recorder_progress_event(on_progress);
    qep_audio_register_on_recorder_completed_event(on_completed);
    qep_audio_register_on_recorder_cancelled_event(on_cancelled);
    qep_audio_register_on_recorder_failed_event(on_failed);
    qep_audio_init(NULL);
    /* Gain control on; noise suppression off, as it takes a steady tone for noise (a voice
     * passes it). */
    qep_audio_enable_agc(true);
    qep_audio_enable_ans(false);

    /* Completes by itself at the maximum; qep_audio_complete_record() would end it sooner. */
    qep_audio_start_record(argv[1], seconds * 1000);
    pthread_mutex_lock(&lock);
    while (!done) pthread_cond_wait(&changed, &lock);
    ms = result;
    pthread_mutex_unlock(&lock);
    qep_audio_uninit();

    if (ms <= 0) return 1;
    printf("%s: %d ms\n", argv[1], ms);
    return 0;
}
