/* Decodes a voice message to PCM: 16-bit, 16000 Hz, mono, whatever the file holds.
 *
 *   decode FILE [OUT.raw]
 *
 * Prints the duration and level; with OUT.raw the PCM is written there
 * (`ffplay -f s16le -ar 16000 -ch_layout mono OUT.raw` plays it). Needs no microphone or
 * speaker. Build (the run path finds the library in a prefix outside the loader's path):
 *
 *   cc decode.c $(pkg-config --cflags --libs qepaudio) \
 *      -Wl,-rpath,"$(pkg-config --variable=libdir qepaudio)" -lm -pthread -o decode
 */
#include <qep_audio.h>

#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int done; /* the decode's terminal event has arrived */
static int ok;   /* it reached the end of the file */
static FILE* out;
static long long samples;
static double squares;

static void finish(int reached_end)
{
    pthread_mutex_lock(&lock);
    done = 1;
    ok = reached_end;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

static void on_error(int32_t code, const char* message)
{
    fprintf(stderr, "error %d: %s\n", code, message);
    if (code == 2) finish(0); /* a request without an engine has no decoder event */
}
static void on_started(int32_t channel, int32_t total_ms)
{
    printf("channel %d: decoding %d ms\n", channel, total_ms);
}
/* Runs on the decode thread ("decode_driver0"), once per block. Decoding is paced: blocks of
 * 10 ms or less come in real time, longer ones faster (these 20 ms blocks about twice as fast).
 * data is valid only during the call. Do not call qep_audio_is_recording/is_playing here. */
static void on_frame(int32_t channel, const uint8_t* data, uint32_t length, qep_audio_format format)
{
    uint32_t i;
    (void)channel;
    (void)format; /* sample_rate 16000, channels 1 */
    if (out != NULL) fwrite(data, 1, length, out);
    pthread_mutex_lock(&lock);
    for (i = 0; i + 1 < length; i += 2) {
        int16_t s;
        memcpy(&s, data + i, sizeof s);
        squares += (double)s * s;
        ++samples;
    }
    pthread_mutex_unlock(&lock);
}
static void on_ended(int32_t channel)
{
    (void)channel;
    finish(1);
}
static void on_stopped(int32_t channel)
{
    (void)channel;
    finish(0);
}
static void on_failed(int32_t channel, int32_t code)
{
    fprintf(stderr, "channel %d: decoder failed: %d\n", channel, code);
    finish(0);
}

int main(int argc, char** argv)
{
    int reached_end;
    if (argc < 2) {
        fprintf(stderr, "usage: decode FILE [OUT.raw]\n");
        return 2;
    }
    if (argc > 2 && (out = fopen(argv[2], "wb")) == NULL) {
        perror(argv[2]);
        return 2;
    }

    qep_audio_register_on_error_event(on_error);
    qep_audio_register_on_decoder_started_event(on_started);
    qep_audio_register_on_decoder_frame_event(on_frame);
    qep_audio_register_on_decoder_ended_event(on_ended);
    qep_audio_register_on_decoder_stopped_event(on_stopped);
    qep_audio_register_on_decoder_failed_event(on_failed);
    qep_audio_init(NULL);

    /* Channel 0 (the configuration key "max_channels" gives more), blocks of 20 ms. */
    qep_audio_start_decode(argv[1], 20, 0);
    pthread_mutex_lock(&lock);
    while (!done) pthread_cond_wait(&changed, &lock);
    reached_end = ok;
    pthread_mutex_unlock(&lock);
    qep_audio_uninit(); /* no frame comes after this */
    if (out != NULL) fclose(out);

    if (!reached_end || samples == 0) return 1;
    printf("%s: %lld ms of 16 kHz mono PCM, level %.1f dBFS\n", argv[1], samples / 16,
           10 * log10(squares / (double)samples / (32768.0 * 32768.0) + 1e-20));
    return 0;
}
