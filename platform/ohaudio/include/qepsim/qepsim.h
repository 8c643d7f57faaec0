// Control of the simulated OHAudio device that stands in for the microphone and speaker on
// Linux. The OH_Audio* calls (ohaudio/*.h) run against this simulator; tests, benchmarks and
// the demo steer it through these qepsim_* functions or through environment variables.
//
// Defaults: every stream is granted exactly the format it asked for, paced in real time;
// capturers deliver 10 ms chunks of silence forever, renderers pull 10 ms requests and
// discard them.
//
// Environment (read on first use of the simulator and again by qepsim_reset):
//   QEPSIM_CAPTURE_FILE=path.wav      capture source: a PCM WAV (8/16/24/32-bit or float),
//                                     converted to the granted format
//   QEPSIM_CAPTURE_SIGNAL=desc        capture source: generated (wins over a file); desc is
//                                     one or more parts joined with '+' (mixed):
//                                     "sine:HZ:DBFS", "noise:DBFS" (white), "pink:DBFS", "silence"
//                                     (so a level carries no '+': sine:1000:10 is +10 dBFS);
//                                     set but empty, it cannot be used
//   QEPSIM_CAPTURE_SECONDS=S          length of a generated source (default: endless)
//   QEPSIM_CAPTURE_END=loop|silence|stall   what follows the end of the source (default loop)
//   QEPSIM_CAPTURE_FORMAT=RATE[:CH]   granted capture format: 2000 to 192000 Hz, 1 to 16
//                                     channels (a 0 keeps the requested value)
//   QEPSIM_CAPTURE_CHUNK=size         delivery size: "10ms", "25ms", "960" (bytes) or
//                                     "random:MIN-MAX" (bytes)
//   QEPSIM_RENDER_FILE=path.wav       every pulled byte is written there (default: discarded)
//   QEPSIM_RENDER_FORMAT=RATE[:CH]    granted render format, as QEPSIM_CAPTURE_FORMAT
//   QEPSIM_RENDER_CHUNK=size          request size, as QEPSIM_CAPTURE_CHUNK
//   QEPSIM_RENDER_NEVER_PULL=0|1      1: renderers start but are never asked for data
//   QEPSIM_PACING=F|manual            F times real time (1 = real time, 0 = as fast as possible),
//                                     or manual stepping (qepsim_step)
//   QEPSIM_TRACE=0|1                  1: one stderr line per device call
// Sizes are rounded down to whole sample frames (at least one frame).
// A value that cannot be used (or a capture file that cannot be read) is reported on stderr
// when it is read, one line naming the variable and the reason ("qepsim: NAME=VALUE cannot be
// used: ..."); so is a QEPSIM_* name that is none of the above (a misspelt or shortened one,
// the line naming the nearest names), which sets up nothing. The streams a bad value sets up then fail to start (AUDIOSTREAM_ERROR_SYSTEM, with
// no further line): capturers for QEPSIM_CAPTURE_*, renderers for QEPSIM_RENDER_*, both for
// QEPSIM_PACING, until the matching qepsim_* call or a usable value read again replaces it.
// A render file that cannot be written is reported once, on the pull that finds it; what is
// played is then discarded.
//
// Threads: each stream owns one thread, created by Generate and joined by Release. Data
// callbacks (OnReadData, OnWriteData) and injected events run only on it, never on the caller
// of Start and never before Start returns. Once Stop, Pause or Release returns, no data
// callback is running or will start. A stream keeps its source position across Stop/Start;
// changing the capture source makes running capturers continue from the new source's start.
//
// The qepsim_* symbols have default visibility: a binary that contains the simulator (the
// shared library included) exports them, so programs linked against it can drive it.
//
// All functions are thread-safe. Functions returning int give 0 for success and -1 for a bad
// argument unless stated.
#pragma once

#include <stdint.h>

#if defined(__GNUC__)
#define QEPSIM_API __attribute__((visibility("default")))
#else
#define QEPSIM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Stream types, as OH_AudioStream_Type.
#define QEPSIM_RENDERER 1
#define QEPSIM_CAPTURER 2

// Back to the defaults above, then apply the environment. Forgets the call log, released
// streams and destroyed builders, and the injected faults. Live objects stay usable (they
// keep their granted format) but use the new source, sink and pacing. The app is back in the
// foreground (its listeners stay, and are told).
QEPSIM_API void qepsim_reset(void);
// Applies the QEPSIM_* environment variables on top of the current settings; -1 when one of
// them could not be used (that knob is left as it was, its streams fail to start: see above)
// or is no variable of the simulator.
QEPSIM_API int qepsim_apply_env(void);

// ---- Granted format ------------------------------------------------------------------------
// Forces the rate and/or channel count granted to streams generated from now on (0: grant what
// was requested). Read back by OH_Audio{Capturer,Renderer}_GetSamplingRate/GetChannelCount.
QEPSIM_API int qepsim_set_granted_format(int stream_type, int rate, int channels);

// ---- Capture source ------------------------------------------------------------------------
// A PCM WAV file, converted (channels, then rate by band-limited interpolation) to each
// capturer's granted format. -1 when the file cannot be read; the source is then unchanged.
QEPSIM_API int qepsim_set_capture_file(const char* wav_path);
// Interleaved 16-bit samples (copied) at the given format, converted like a file.
QEPSIM_API int qepsim_set_capture_pcm(const int16_t* samples, int frames, int rate, int channels);
// A generated source: the sum of the parts added since the last clear. No part is silence.
// seconds > 0 ends the source after that long; 0 makes it endless.
QEPSIM_API void qepsim_capture_signal_clear(double seconds);
QEPSIM_API int qepsim_capture_add_sine(double hz, double dbfs);  // dbfs: RMS re. full scale
#define QEPSIM_NOISE_WHITE 0
#define QEPSIM_NOISE_PINK 1
QEPSIM_API int qepsim_capture_add_noise(int kind, double dbfs, uint32_t seed);

#define QEPSIM_END_LOOP 0     // start the source again
#define QEPSIM_END_SILENCE 1  // keep delivering zeros
#define QEPSIM_END_STALL 2    // stop delivering (the stream stays RUNNING)
QEPSIM_API int qepsim_set_capture_end(int end_mode);

// ---- Chunk sizes (stream_type: QEPSIM_CAPTURER deliveries, QEPSIM_RENDERER requests) ---------
QEPSIM_API int qepsim_set_chunk_ms(int stream_type, int ms);
QEPSIM_API int qepsim_set_chunk_bytes(int stream_type, int bytes);
// Uniformly random in [min_bytes, max_bytes], seeded, per stream.
QEPSIM_API int qepsim_set_chunk_random(int stream_type, int min_bytes, int max_bytes, uint32_t seed);

// ---- Render sink ---------------------------------------------------------------------------
// Every byte renderers pull is appended to this 16-bit WAV (null or "": discard). The file is
// created on the first pull and its header is kept valid after every write. A renderer with
// a different granted format starts the file again.
QEPSIM_API int qepsim_set_render_file(const char* wav_path);
// Started renderers are never asked for data.
QEPSIM_API void qepsim_set_render_never_pull(int never_pull);
// Called on the render thread with each buffer the client filled (after the sink write).
typedef void (*qepsim_render_tap)(void* user, int stream_id, const void* data, int bytes, int rate,
                                  int channels);
QEPSIM_API void qepsim_set_render_tap(qepsim_render_tap tap, void* user);

// ---- Pacing --------------------------------------------------------------------------------
// Chunks follow absolute deadlines (no drift): factor 1 is real time, N is N times faster,
// 0 runs without waiting. Manual mode: nothing moves until qepsim_step.
QEPSIM_API int qepsim_set_pacing(double factor);
QEPSIM_API void qepsim_set_manual(int manual);
// Measures the CPU time the client spends inside each data callback (callback_cpu_ns), which
// separates the client's work from the simulator's own. Off by default: reading the thread's
// CPU clock costs two system calls per callback.
QEPSIM_API void qepsim_set_cpu_accounting(int on);
// Manual mode: makes every RUNNING stream of the type perform k deliveries or requests on its
// own thread and waits for them. Returns the number of data callbacks made (a stalled
// capturer or a never-pull renderer makes none).
QEPSIM_API int qepsim_step(int stream_type, int k);

// ---- Fault injection -----------------------------------------------------------------------
#define QEPSIM_OP_CREATE 1        // OH_AudioStreamBuilder_Create fails
#define QEPSIM_OP_GENERATE 2      // Generate{Renderer,Capturer} fails
#define QEPSIM_OP_GENERATE_NEW 3  // Generate succeeds but the stream stays NEW (cannot start)
#define QEPSIM_OP_START 4
#define QEPSIM_OP_STOP 5     // fails and the stream keeps running
#define QEPSIM_OP_RELEASE 6  // fails and the stream stays alive
#define QEPSIM_OP_SET_OUTPUT_DEVICE 7
#define QEPSIM_OP_ROUTING 8  // the routing manager calls fail (stream_type ignored)
// The next n calls of the operation for that stream type fail with `error` (0: SYSTEM, 3).
// n = 0 clears the fault.
QEPSIM_API int qepsim_fail_next(int op, int stream_type, int n, int error);

// Events for every live stream of the type, delivered on each stream's thread; the call
// returns once they were delivered. Returns the number of streams reached.
// A forced (force_type 0) pause moves a RUNNING stream to PAUSED, a forced resume brings a
// PAUSED one back to RUNNING, a forced stop makes it STOPPED, before the callback runs.
QEPSIM_API int qepsim_inject_interrupt(int stream_type, int force_type, int hint);
QEPSIM_API int qepsim_inject_stream_event(int stream_type, int event);
QEPSIM_API int qepsim_inject_error(int stream_type, int error);

// ---- Application state -------------------------------------------------------------------
// The app's place as the platform sees it, foreground at first and after qepsim_reset. In the
// background the platform holds the app's renderers, as it does for an app that keeps no
// background task: started ones stay RUNNING but are asked for no data (qepsim_step makes no
// request of them, paced ones let their turns pass) until the app is back in the foreground,
// where they go on. Capturers are not held. A request under way when the app leaves ends first.
#define QEPSIM_APP_FOREGROUND 0
#define QEPSIM_APP_BACKGROUND 1
// Sends the app to the background or back; the listeners are told of a change before it
// returns. -1 for another value.
QEPSIM_API int qepsim_set_app_state(int state);
QEPSIM_API int qepsim_app_state(void);
// How the library learns the app's state, as it learns it from the platform on the device.
// Listeners are called one at a time, in order of the changes, on the thread that made the
// change; a listener must not call the app-state functions.
typedef void (*qepsim_app_state_listener)(void* user, int state);
// Adds the listener (once per listener and user) and calls it at once with the present state,
// so no change is missed in between. -1 for a null listener or no memory.
QEPSIM_API int qepsim_add_app_state_listener(qepsim_app_state_listener listener, void* user);
// Removes it; once this returns, no call to it runs or will start.
QEPSIM_API void qepsim_remove_app_state_listener(qepsim_app_state_listener listener, void* user);

// ---- Inspection ----------------------------------------------------------------------------
QEPSIM_API int qepsim_live_builders(void);
QEPSIM_API int qepsim_live_streams(int stream_type);

typedef struct qepsim_stream_info {
    int id;     // 1, 2, ... in creation order (shared by builders and streams)
    int type;   // QEPSIM_RENDERER or QEPSIM_CAPTURER
    int state;  // OH_AudioStream_State; 4 once released
    int requested_rate, requested_channels;
    int granted_rate, granted_channels;
    int sample_format, encoding_type;
    int usage;  // renderers
    int latency_mode;
    int interrupt_mode;  // renderers
    int source_type;     // capturers
    int output_device;   // last SetDefaultOutputDevice, -1 when never set
    float volume;
    int64_t bytes;            // delivered (capturer) or pulled (renderer)
    int64_t callbacks;        // data callbacks made
    int has_callbacks;        // a callback set was given
    int64_t callback_cpu_ns;  // thread CPU spent inside data callbacks while accounting was on
} qepsim_stream_info;

// Streams generated since the last reset, released ones included, in creation order. The
// history (streams, builders and the call log) keeps at least the newest 256 entries of each;
// older ones are dropped, so the simulator does not grow in a long run.
QEPSIM_API int qepsim_stream_count(void);
QEPSIM_API int qepsim_get_stream(int index, qepsim_stream_info* info);
// The newest stream of the type (released or not); -1 when there is none.
QEPSIM_API int qepsim_last_stream(int stream_type, qepsim_stream_info* info);
// Builders created since the last reset in creation order, with the settings they hold
// (state is 0 while alive, 4 once destroyed; bytes and callbacks are 0).
QEPSIM_API int qepsim_builder_count(void);
QEPSIM_API int qepsim_get_builder(int index, qepsim_stream_info* info);

// The log of device calls since the last reset, one line per call:
// "<op> <renderer|capturer> #<id> -> <result>", op one of create, destroy, generate, start,
// pause, stop, release, set_output_device; id 0 when a failed create or generate made nothing.
// Writes at most size bytes (NUL-terminated) and returns the full length.
QEPSIM_API int qepsim_call_log(char* buffer, int size);

// ---- Routing manager -----------------------------------------------------------------------
// The preferred-device lists (default: output speaker at 48000; input microphone at 48000,
// 16000). Adds one device with its rates to the input (is_input 1) or output list.
QEPSIM_API void qepsim_routing_clear(void);
QEPSIM_API int qepsim_routing_add_device(int is_input, int device_type, const uint32_t* rates, int count);

#ifdef __cplusplus
}
#endif
