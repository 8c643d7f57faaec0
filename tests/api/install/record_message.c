/* A user's program in C: registers the callbacks, initialises the library, asks for a voice
 * message and ends it, and checks what the callbacks reported. Waits only for events, with a
 * generous guard against hangs. */
#define _POSIX_C_SOURCE 200809L
#include <qep_audio.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static atomic_int g_started;
static atomic_int g_progress;
static atomic_int g_completed_ms = -1;
static atomic_int g_cancelled;
static atomic_int g_failed_code = -1;
static atomic_int g_errors;

static void on_error(int32_t code, const char* message)
{
    fprintf(stderr, "error %d: %s\n", code, message);
    atomic_fetch_add(&g_errors, 1);
}
static void on_started(void)
{
    atomic_store(&g_started, 1);
}
static void on_progress(int32_t ms)
{
    (void)ms;
    atomic_fetch_add(&g_progress, 1);
}
static void on_completed(int32_t ms)
{
    atomic_store(&g_completed_ms, ms);
}
static void on_cancelled(void)
{
    atomic_store(&g_cancelled, 1);
}
static void on_failed(int32_t code)
{
    atomic_store(&g_failed_code, code);
}

/* Waits until *flag differs from `unset`, at most 20 s. */
static int wait_for(atomic_int* flag, int unset)
{
    struct timespec step = {0, 5 * 1000 * 1000};
    int i;
    for (i = 0; i < 4000; ++i) {
        if (atomic_load(flag) != unset) return 1;
        nanosleep(&step, NULL);
    }
    return 0;
}

int main(int argc, char** argv)
{
    const char* path = argc > 1 ? argv[1] : "message.m4a";
    if (strcmp(qep_audio_get_version(), "1.0.4.59") != 0) return 2;
    qep_audio_register_on_error_event(on_error);
    qep_audio_register_on_recorder_started_event(on_started);
    qep_audio_register_on_recorder_progress_event(on_progress);
    qep_audio_register_on_recorder_completed_event(on_completed);
    qep_audio_register_on_recorder_cancelled_event(on_cancelled);
    qep_audio_register_on_recorder_failed_event(on_failed);
    qep_audio_init(NULL);

    /* A file type the recorder does not write is refused with 31. */
    qep_audio_start_record("message.wav", 1000);
    if (!wait_for(&g_failed_code, -1) || atomic_load(&g_failed_code) != 31) return 3;

    qep_audio_start_record(path, 60000);
    if (qep_audio_is_recording()) return 4; /* starting, not recording yet */
    if (wait_for(&g_started, 0)) {
        /* The microphone delivers: record until the first progress report, then keep it. */
        if (!wait_for(&g_progress, 0)) return 5;
        qep_audio_complete_record();
        if (!wait_for(&g_completed_ms, -1) || atomic_load(&g_completed_ms) <= 0) return 6;
        printf("recorded %d ms into %s\n", atomic_load(&g_completed_ms), path);
    } else {
        /* No capture: the request is still ended cleanly. */
        qep_audio_cancel_record();
        printf("no capture reached the recorder\n");
    }
    qep_audio_uninit();
    (void)qep_audio_is_recording();
    return atomic_load(&g_errors) == 0 ? 0 : 7;
}
