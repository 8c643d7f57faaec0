/* Plays a voice message to the speaker.
 *
 *   play FILE [OUT.wav]
 *
 * FILE is an ".m4a", ".aac" or ".mp3" file (AAC or MP3). On Linux the speaker is the simulated
 * device; with OUT.wav what it plays is written there, and an OUT.wav that cannot be written
 * (the simulator says why on stderr) fails the run as a failed playback does. Build (the run path finds the library in
 * a prefix outside the loader's path):
 *
 *   cc play.c $(pkg-config --cflags --libs qepaudio qepsim) \
 *      -Wl,-rpath,"$(pkg-config --variable=libdir qepaudio)" -pthread -o play
 */
#include <qep_audio.h>
#include <qepsim/qepsim.h>

#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int done; /* the playback's terminal event has arrived */
static int ok;   /* it played to the end */

static void finish(int played_to_end)
{
    pthread_mutex_lock(&lock);
    done = 1;
    ok = played_to_end;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

/* Callbacks run on the library's thread "qep_audio_mt", in the order things happened. */
static void on_error(int32_t code, const char* message)
{
    fprintf(stderr, "error %d: %s\n", code, message);
    if (code == 2) finish(0); /* a request without an engine has no player event */
}
static void on_started(int32_t total_ms)
{
    printf("playing %d ms\n", total_ms);
}
static void on_progress(int32_t ms)
{
    printf("%d ms\n", ms);
}
static void on_ended(void)
{
    finish(1);
}
static void on_stopped(void)
{
    finish(0);
}
static void on_interrupted(void) /* a recording started */
{
    finish(0);
}
static void on_failed(int32_t code)
{
    fprintf(stderr, "player failed: %d\n", code);
    finish(0);
}

int main(int argc, char** argv)
{
    int played;
    if (argc < 2) {
        fprintf(stderr, "usage: play FILE [OUT.wav]\n");
        return 2;
    }
    if (argc > 2) {
        remove(argv[2]); /* replaced by what is played: an old one must not pass for it */
        qepsim_set_render_file(argv[2]);
    }

    qep_audio_register_on_error_event(on_error);
    qep_audio_register_on_player_started_event(on_started);
    qep_audio_register_on_player_progress_event(on_progress);
    qep_audio_register_on_player_ended_event(on_ended);
    qep_audio_register_on_player_stopped_event(on_stopped);
    qep_audio_register_on_player_interrupted_event(on_interrupted);
    qep_audio_register_on_player_failed_event(on_failed);
    qep_audio_init(NULL);

    /* Route 0: the loudspeaker; 1: the earpiece or headphones. */
    qep_audio_start_play(argv[1], 0);
    pthread_mutex_lock(&lock);
    while (!done) pthread_cond_wait(&changed, &lock);
    played = ok;
    pthread_mutex_unlock(&lock);
    qep_audio_uninit();
    if (!played) return 1;
    if (argc > 2) {
        /* The simulator writes the speaker's audio where it can and otherwise discards it: a
         * file with no audio after its 44-byte header was not written. */
        struct stat out;
        if (stat(argv[2], &out) != 0 || out.st_size <= 44) {
            fprintf(stderr, "play: nothing was written to %s\n", argv[2]);
            return 1;
        }
    }
    return 0;
}
