/*
 * QEPAudio public C interface: records, plays and decodes voice messages.
 *
 * Requests never return errors and never wait for the engine (except the two queries) nor for
 * the log file: each is queued on the library's task thread "qep_audio_mt" and its outcome
 * arrives later through the registered callbacks. Any thread may call any function, several at once.
 *
 * Threads of the callbacks:
 * - every callback of the qep_audio_register_on_*_event functions runs on "qep_audio_mt", in
 *   the order in which requests and engine events reached it, with two exceptions: the error
 *   callback with code 15 (logger error) may run on the thread that hit the logger error, and
 *   the decoder-frame callback runs on the engine's decode thread ("decode_driver<N>"), never
 *   before the channel's decoder-started callback has returned (see qep_audio_start_decode).
 * - a function called from inside a callback on "qep_audio_mt" runs at once, nested, except
 *   qep_audio_init and qep_audio_uninit: they are queued and run after the callback returns,
 *   so a request made later in the same callback still meets the engine as it was (error 2
 *   after an init, the old engine after an uninit, whose shut-down then ends what it started).
 *   A request refused there is answered there too: its error callback (or its failed event)
 *   runs inside the current callback, before the function returns. An error callback that
 *   repeats a request whenever it is refused therefore recurses, as deep as the refusals go:
 *   retry from another thread, or once the callback has returned.
 * - callbacks must not block for long: they hold up every other request and event.
 * - the decoder-frame callback must not call qep_audio_is_recording/qep_audio_is_playing
 *   (they wait for "qep_audio_mt", which may be waiting for the decode thread).
 * - the library's own threads ("qep_audio_mt" and the decode thread of the decoder-frame
 *   callback among them) run with SIGXFSZ blocked, so a write past a file-size limit there fails with EFBIG; the process's
 *   handling of SIGXFSZ is left as it set it.
 *
 * Error callback codes (qep_audio_register_on_error_event), with every cause:
 *   2  a request that needs the engine came before qep_audio_init (or after qep_audio_uninit, or
 *      after an init that failed to make an engine); message "<Request>, ate not init!" with the
 *      request's name: EnableAGC, EnableANS, SetANSParam, StartRecord, CompleteRecord,
 *      CancelRecord, SetAudioRouteType, StartPlay, StopPlay, StartDecoder, StopDecoder.
 *      Also every call (but qep_audio_get_version) made in a child process that fork() made
 *      from the process that first used the library, before any exec: the child has none of
 *      the library's threads, so the call does nothing and is answered at once, on the calling
 *      thread, with "<Request>, ate not init! (a forked child: the library runs only in the
 *      process that first used it)" (requests named as above, and InitEngine, UninitEngine,
 *      IsRecording, IsPlaying, SetAdvancedConfig, SetAndroidContext, InterruptionChange, or the
 *      qep_audio_register_on_*_event function's name); the queries answer false. The child's
 *      exit leaves the library alone: it neither stops nor waits for anything. Every call but
 *      qep_audio_get_version is a use, a registration too: it starts the library's threads
 *      (registering the error callback alone starts two). A program that registers its
 *      callbacks and then forks to become a daemon therefore never gets the library in the
 *      daemon: fork first, then register and init.
 *   13 the engine refused a request; message "ate error: <engine code>":
 *      - qep_audio_init: the engine could not be initialised or started;
 *      - qep_audio_set_ans_param: mode 3 or 4 ("ate error: -10", the suppressor has three
 *        modes), any mode outside 0..4 ("ate error: -1");
 *      - qep_audio_enable_agc, qep_audio_enable_ans, qep_audio_set_route_type: a refused switch;
 *      - qep_audio_complete_record, qep_audio_cancel_record after recorder started, while the
 *        recording is ending and its terminal event has not been raised yet: "ate error: -7"
 *        when it has already ended (by an earlier complete or cancel, which the engine carries
 *        out at once, by its maximum duration or by a failure), "ate error: 1" while the engine
 *        is still ending it by itself; its own terminal event follows and says how it ended.
 *        Once that event was raised, both requests are ignored (logged, no event);
 *      - qep_audio_stop_play: the engine cannot stop the playback.
 *   14 a step the library took on its own was refused: stopping the player for a new recording
 *      or file, stopping a playback at its start, starting the file or recording that waited
 *      for the player, or cancelling at its start a recording completed before it began. A
 *      new file or recording that cannot follow the player then ends with player failed 51 or
 *      recorder failed 31, so its request still gets its one terminal event. When
 *      that recording was already ending by itself (a maximum reached as it began), recorder
 *      started comes first and its own end follows; a cancel made that early gets 13 so.
 *   15 the log file cannot be written (logger error); the message says why: "[KWT] error:
 *      Invalid log path: cannot open <file> for writing: <why>; no log is written, audio goes
 *      on" when no log file can be opened at all (a directory, a FIFO, a device, a socket or a
 *      symbolic link in its place, a part of its directory path that is not a directory, no
 *      permission, a directory that cannot be made; a FIFO nobody reads and a socket, which the
 *      system refuses alike, are both "a FIFO or a device is in its place"), "log file cannot
 *      be written: <why>" when one that took lines stops taking them, once until it takes
 *      lines again ("Failed writing to file <file>: File too large" under a file-size limit,
 *      "...: No space left on device" on a full disk). Audio goes on either way.
 *
 * Recorder failed codes, with every cause (at once, or after recorder started):
 *   4  the maximum duration is not in 1..300000 ms (at once); the path has 1018 characters or
 *      more (at once, however long).
 *   5  the file cannot be created: its directory is missing, no permission, not a regular file,
 *      a file name longer than the file system takes (at once).
 *   6  no space left on the device.
 *   7  the platform refused the microphone permission.
 *   8  writing the file failed (input/output error, a file-size limit: the write fails, the
 *      process goes on).
 *   After 6 or 8 the audio written up to the failure is kept where it plays (".aac", ".mp3",
 *   cut back to the last whole frame); an ".m4a" file, which cannot be played without the
 *   index written at its end, is removed. A file already at the path is never replaced by it.
 *   11 no encoder could be made or started.
 *   31 the engine refused to start (at once): empty path, a path ending in '/', no extension,
 *      an extension other than ".m4a", ".aac", ".mp3" (case matters), the engine not started;
 *      or later: the microphone failed or the system stopped it (a system pause fails nothing:
 *      the recording waits for the resume, also before recorder started), it delivered
 *      nothing for 4 s (checked every 2 s: the failure
 *      comes about 4 to 6 s after its last delivery), nothing was captured before the end, or
 *      the container could not be written. When the microphone failed or stalled, the audio
 *      recorded up to then is at the path, a file that plays.
 *   32 completed before the recording began: it is cancelled instead. Not the recording's end:
 *      recorder cancelled follows, and is its terminal event.
 *   51 the speaker that runs beside a recording failed or the system stopped it.
 * Player failed codes, with every cause:
 *   3  empty path (at once, or once the file playing before it has ended); no such file, or
 *      no permission to read it; a path too long for the system; not a file that plays: text,
 *      empty or corrupt data, an ".m4a" cut before its index (written at its end), a
 *      directory, a FIFO or a device; a file of which no audio decodes (at once when no
 *      packet can be read, after player started when none decodes). Any other file cut short
 *      is no failure: it plays up to where it ends and ends with player ended.
 *   12 a file of a codec the library does not decode (only AAC and MP3 are).
 *   51 the engine refused to play (a recording runs, the engine is not started); the speaker
 *      could not be made or started (before player started), failed, took nothing for 4 s (checked every 2 s: the
 *      failure comes about 4 to 6 s after its last pull), or the system stopped it.
 *   1  any other read failure of the file.
 * Decoder failed codes, with every cause:
 *   12 refused at once: a channel outside 0..max_channels-1 ("max_channels", default 1), a
 *      channel still decoding (its terminal event not yet raised, and not stopped; or a file
 *      already waiting there; answered after that decode's started event, see
 *      qep_audio_start_decode), an interval that gives no block (0
 *      or less, or too long for one block), the engine not started; or a file of a codec the
 *      library does not decode.
 *   3  no such file, no permission to read it, a path too long; not a file that decodes, or
 *      one of which no audio decodes (as for the player; a file cut short decodes up to where
 *      it ends and ends with decoder ended).
 *   1  any other read failure of the file.
 * Every recording, playback and decode ends with exactly one of its terminal events: recorder
 * completed, cancelled or failed (any code but 32, which recorder cancelled follows as the
 * terminal event); player ended, stopped, interrupted or failed; decoder ended, stopped or
 * failed. A file waiting to play (asked for while another played) that qep_audio_stop_play or
 * a newer qep_audio_start_play drops never began and gets no event of its own; a file waiting
 * to decode that is dropped gets decoder stopped. qep_audio_uninit ends what runs as stopped
 * (a playback whose last block the speaker had taken as ended; a recording that began is completed with its total, one that had not is cancelled); a
 * complete or cancel made before recorder started still applies (failed 32 then cancelled, or
 * cancelled), and a file or recording that waited for the player ends after the file it waited
 * for (player stopped, recorder cancelled). Those ends, and every event of the engine before them, come before the
 * answer to any request made after the uninit.
 *
 * Texts are NUL-terminated and copied before the functions return. A null path, key or value
 * counts as empty text. A path of PATH_MAX (4096) bytes or more names no file: only its first
 * bytes are copied and it is refused as above. The error callback's message is valid only
 * during the call. No text makes a log line longer than about 16 KiB (outside text is cut), so
 * no log file outgrows its size.
 *
 * A recording is written under a hidden name beside its path (".<name>.<8 characters>") and
 * put at the path only when it completes. If the process dies while it records (killed, a
 * crash, _exit), no message reaches the path: the hidden file is removed by the next recording
 * started in that directory by any process, unless a live process is still writing it.
 */
#ifndef QEP_AUDIO_H
#define QEP_AUDIO_H

#include <stdbool.h>
#include <stdint.h>

#if defined(QEP_AUDIO_BUILDING)
#define QEP_AUDIO_API __attribute__((visibility("default")))
#else
#define QEP_AUDIO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Format of decoded PCM frames: 16-bit samples, interleaved. */
typedef struct qep_audio_format {
    int32_t sample_rate;
    int32_t channels;
} qep_audio_format;

typedef void (*qep_audio_error_callback)(int32_t code, const char* message);
typedef void (*qep_audio_event_callback)(void);
/* Milliseconds, a total duration or a failure code, depending on the event. */
typedef void (*qep_audio_value_callback)(int32_t value);
typedef void (*qep_audio_decoder_started_callback)(int32_t channel, int32_t total_duration_ms);
typedef void (*qep_audio_decoder_channel_callback)(int32_t channel);
typedef void (*qep_audio_decoder_failed_callback)(int32_t channel, int32_t code);
/* data: 16-bit PCM, length bytes, valid only during the call. */
typedef void (*qep_audio_decoder_frame_callback)(int32_t channel, const uint8_t* data, uint32_t length,
                                                 qep_audio_format format);

/* "1.0.4.59". Static text; creates nothing. */
QEP_AUDIO_API const char* qep_audio_get_version(void);
/* Stores "key=value" in the engine configuration at once, on the calling thread. Settings and
 * the queued qep_audio_init take effect in the order they were made: a setting made after
 * qep_audio_init, also before the init has run, is kept over the values the init stores
 * ("audio_profile" medium); one made before it, the init replaces. A key over 1024 bytes or a
 * value over 65536 bytes is not stored (an error line is logged). Never pass secrets: the
 * configuration is logged. */
QEP_AUDIO_API void qep_audio_set_advanced_config(const char* key, const char* value);
/* Accepted and logged; the value is not used. */
QEP_AUDIO_API void qep_audio_set_android_context(uint64_t context);
/* Creates and starts the engine. The text is accepted and never logged. Failure: error 13.
 * The switches and the noise-suppression mode set before an uninit apply again. Queued, also
 * from a callback (see the top of this file). A second init, while an engine runs, is logged
 * and raises nothing. */
QEP_AUDIO_API void qep_audio_init(const char* text);
/* Stops and destroys the engine; recorder and player return to idle. Registrations, switches
 * and the noise-suppression mode are kept. Queued, also from a callback. Without an engine (a
 * second uninit, or none before init) it is logged and raises nothing. */
QEP_AUDIO_API void qep_audio_uninit(void);
/* Gain control on or off; off until switched on. Error 2 before init, 13 when the engine
 * refuses. */
QEP_AUDIO_API void qep_audio_enable_agc(bool enable);
/* Noise suppression on or off; off until switched on. Error 2 before init, 13 when the engine
 * refuses. */
QEP_AUDIO_API void qep_audio_enable_ans(bool enable);
/* Noise-suppression mode: 0 the strongest (noise down to -20 dB), 1 (-15 dB), 2 the mildest
 * (-10 dB); 0 until another is set. Kept across qep_audio_uninit/qep_audio_init. 3 and 4: error
 * 13 "ate error: -10"; any other value: error 13 "ate error: -1"; before init: error 2. A
 * refused mode leaves the mode as it was. */
QEP_AUDIO_API void qep_audio_set_ans_param(int32_t mode);

/* Records into path (".m4a", ".aac" or ".mp3") for at most max_duration_ms (1..300000): the
 * file holds at most that much audio, but at least one codec frame. An AAC file ends at a whole
 * frame (1024 samples), short of the maximum by less than one frame when the maximum ends the
 * recording: a maximum of 1 to 46 ms gives 23 ms in an ".m4a". An ".aac" holds three frames at
 * least, so 1 to 92 ms give 69 ms (FFmpeg's probe, and the players built on it, do not open an
 * ADTS stream of fewer). An MP3 file declares where its audio ends and
 * holds the maximum itself, but at least one frame, whose length the "audio_profile" sets: at
 * "low" (8000 Hz, 576 samples) 1 to 71 ms give 72 ms, at "medium" (16000 Hz, 576 samples, the
 * profile init stores) 1 to 35 ms give 36 ms, at "high" (44100 Hz, 1152 samples) 1 to 25 ms
 * give 26 ms. Events: recorder started, progress (the
 * audio that plays, at the first encoded frame, then each time 500 ms more is written, in
 * whole codec frames; an MP3 file's audio leaves out the encoder's delay, so its first
 * progress comes at its second frame and says 6, 3 or 1 ms at "low", "medium" or "high"),
 * completed(total ms, what the file holds; for MP3 rounded to the nearest ms, as FFmpeg reads
 * the file) / cancelled / failed (codes above). A playing file is stopped first (player interrupted; player ended when the speaker had already taken its last block). Ignored while a recording
 * starts (also while it waits for the player) or runs, whatever the arguments: nothing is
 * raised for this request, and the events that follow are the running recording's. */
QEP_AUDIO_API void qep_audio_start_record(const char* path, int32_t max_duration_ms);
/* Ends the recording and keeps the file: recorder completed. Before the recording began:
 * recorder failed 32, then recorder cancelled, the recording's terminal event. Made before
 * recorder started, this and qep_audio_cancel_record take effect at the begin, or at once
 * while the system holds the device paused (the begin then waits for its resume). With no
 * recording (none started, or its terminal event already raised): logged, no event. */
QEP_AUDIO_API void qep_audio_complete_record(void);
/* Ends the recording and deletes the file: recorder cancelled. With no recording: logged, no
 * event. */
QEP_AUDIO_API void qep_audio_cancel_record(void);
/* True once recorder started was raised, until the recording ends. Waits for every request
 * queued before it. */
QEP_AUDIO_API bool qep_audio_is_recording(void);

/* 1: headphone (speakerphone off); any other value: speaker. Error 13 when refused. */
QEP_AUDIO_API void qep_audio_set_route_type(int32_t type);
/* Plays path. Events: player started(total ms; for an MP3 file the library recorded, the total
 * its recorder completed gave), progress (after the first 10 ms, then every
 * 500 ms), ended / stopped / interrupted / failed. A file already playing is stopped (player
 * stopped; player ended when the speaker had already taken its last block, or it ended by
 * itself just before) and this one follows; it also follows one that fails on its way out (player failed),
 * and a failure of its own is reported for it: an empty path too (player stopped, then player
 * failed 3). A recording waiting for the player starts after it. */
QEP_AUDIO_API void qep_audio_start_play(const char* path, int32_t route_type);
/* Stops playback: player stopped; with nothing playing, logged and no event. The first end
 * of a playback is its one terminal event: a stop made before the speaker took its last block
 * gives player stopped; one made after that is answered with player ended, and one that meets
 * a failure already decided (its speaker failed) with that failure. A system pause of the speaker holds the playback, its last
 * blocks too, until the resume: player ended comes once they were heard. Drops a file
 * waiting to play, without an event of its own (play A, then B, then stop: A stopped, B gets
 * nothing). A file waiting to play that a later qep_audio_start_play replaces is dropped the
 * same way (play A, then B and C: A stopped, C plays, B gets nothing). */
QEP_AUDIO_API void qep_audio_stop_play(void);
/* True once player started was raised, until playback ends. Waits like qep_audio_is_recording. */
QEP_AUDIO_API bool qep_audio_is_playing(void);
/* Logged only. */
QEP_AUDIO_API void qep_audio_interruption_change(int32_t change);

/* Decodes path on decode channel `channel` into 16 kHz mono blocks of interval_ms, handed to
 * the decoder-frame callback on the decode thread. Events: decoder started(channel, total
 * ms), ended(channel) at the end of the file, stopped(channel), failed(channel, code). A file
 * of a codec the engine does not decode (only AAC and MP3) fails with code 12 and no start.
 * Decoding is paced: a step reads one packet or delivers one block, then waits until one
 * interval after the previous step, at most 10 ms. Blocks of 10 ms or less come in real time,
 * longer ones at about (the shorter of interval and packet) / 10 ms times real time.
 * On one channel each decode's events keep together: started, its frames, its one terminal
 * event; the next decode's started comes only after that. The frames of a decode come after
 * its started callback has returned and have all returned before its terminal callback is
 * called, though they run on the decode thread and the events on "qep_audio_mt"; a decode
 * that uninit stops before its started event was raised hands out no frame. A file asked for
 * on a channel after qep_audio_stop_decode, before that decode's terminal event, waits for it
 * and then starts; a stop before then drops it (decoder stopped for it, after the old decode's
 * terminal event), and so does an uninit. Asked for on a channel that decodes and was not
 * stopped, or where a file already waits, it is refused with failed 12, which comes among the
 * running decode's events: at once when that decode's started event was raised, otherwise
 * right after that event (or after the decode's terminal event, when it ends without one), so
 * the channel never reads as failed before it starts. */
QEP_AUDIO_API void qep_audio_start_decode(const char* path, int32_t interval_ms, int32_t channel);
/* Stops the channel's decode (decoder stopped, unless it ended by itself just before), or drops
 * the file waiting there. A channel that does not decode, or none (outside 0..max_channels-1),
 * gets no event. */
QEP_AUDIO_API void qep_audio_stop_decode(int32_t channel);

/* Registrations take effect when the function returns, survive qep_audio_uninit, and a null
 * callback clears one. They run on "qep_audio_mt" unless noted at the top of this file. */
QEP_AUDIO_API void qep_audio_register_on_error_event(qep_audio_error_callback cb);
QEP_AUDIO_API void qep_audio_register_on_recorder_started_event(qep_audio_event_callback cb);
/* value: total duration in ms. */
QEP_AUDIO_API void qep_audio_register_on_recorder_completed_event(qep_audio_value_callback cb);
QEP_AUDIO_API void qep_audio_register_on_recorder_cancelled_event(qep_audio_event_callback cb);
/* value: milliseconds recorded. */
QEP_AUDIO_API void qep_audio_register_on_recorder_progress_event(qep_audio_value_callback cb);
/* value: recorder failed code. */
QEP_AUDIO_API void qep_audio_register_on_recorder_failed_event(qep_audio_value_callback cb);
/* value: total duration in ms. */
QEP_AUDIO_API void qep_audio_register_on_player_started_event(qep_audio_value_callback cb);
QEP_AUDIO_API void qep_audio_register_on_player_stopped_event(qep_audio_event_callback cb);
QEP_AUDIO_API void qep_audio_register_on_player_ended_event(qep_audio_event_callback cb);
QEP_AUDIO_API void qep_audio_register_on_player_interrupted_event(qep_audio_event_callback cb);
/* value: milliseconds played. */
QEP_AUDIO_API void qep_audio_register_on_player_progress_event(qep_audio_value_callback cb);
/* value: player failed code. */
QEP_AUDIO_API void qep_audio_register_on_player_failed_event(qep_audio_value_callback cb);
QEP_AUDIO_API void qep_audio_register_on_decoder_started_event(qep_audio_decoder_started_callback cb);
QEP_AUDIO_API void qep_audio_register_on_decoder_stopped_event(qep_audio_decoder_channel_callback cb);
QEP_AUDIO_API void qep_audio_register_on_decoder_ended_event(qep_audio_decoder_channel_callback cb);
QEP_AUDIO_API void qep_audio_register_on_decoder_failed_event(qep_audio_decoder_failed_callback cb);
/* Runs on the decode thread for every block; not queued, not logged. */
QEP_AUDIO_API void qep_audio_register_on_decoder_frame_event(qep_audio_decoder_frame_callback cb);

#ifdef __cplusplus
}
#endif

#endif /* QEP_AUDIO_H */
