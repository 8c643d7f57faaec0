// The module "QEPAudio": records voice messages into AAC or MP3 files and plays them back.
// Promise methods resolve once the request is queued, or reject with a QEPAudioRejection,
// without waiting for the library's threads or its log file; what the library then does arrives
// as events at the listener given to the first initAudio. The package's README.md has the
// example.

/**
 * The data of the "error" event, whose codes are:
 * - 2: a request that needs the engine after uninitAudio, or after an initAudio that could not
 *   make the engine (13); message "<Request>, ate not init!". It is the request's only answer:
 *   no recorder or player event follows, so a wait for a recording's or playback's end must end
 *   on this error too. Before the first initAudio the request's promise rejects with code 2
 *   instead (QEPAudioRejection).
 * - 13: the engine refused a request; message "ate error: <engine code>": initAudio could not
 *   start the engine; setAnsParam mode 3 or 4 ("ate error: -10") or outside 0 to 4 ("ate
 *   error: -1"); a refused enableAgc, enableAns or setAudioRouteType switch; completeRecord or
 *   cancelRecord after recorderStarted while the recording is ending and its end event has not
 *   come yet: "ate error: -7" when it has already ended (an earlier completeRecord or
 *   cancelRecord, maxDuration, a failure), "ate error: 1" while the engine is still ending it
 *   by itself, and its own end event follows and says how it ended; a playback stopPlay cannot
 *   stop.
 * - 14: a step the library took on its own was refused (stopping the player for a new
 *   recording, starting what waited for the player, ...).
 * - 15: the log file cannot be written; the message says why.
 */
export interface QEPAudioError {
  code: number;
  message: string;
}

/**
 * What a promise method rejects with; the request then reaches nothing. Its message names the
 * method and says what is wrong:
 * - code -1, a bad argument: a TypeError when the argument is missing or not an object
 *   ("startRecord: the argument must be an object, got undefined") or a property is missing,
 *   null, of the wrong type or a text holding a NUL ("startRecord: maxDuration must be a number,
 *   got undefined"); a RangeError when a number is not a whole 32-bit integer
 *   ("startRecord: maxDuration must be a whole number from -2147483648 to 2147483647, got 1.5");
 *   an Error when reading a property threw, which is then its `cause` ("startRecord: reading
 *   filePath threw: <its message>").
 * - code 2, an Error: a request that needs the engine (enableAgc, enableAns, setAnsParam,
 *   startRecord, completeRecord, cancelRecord, startPlay, stopPlay) before the first initAudio
 *   ("startRecord: initAudio has not been called (StartRecord, ate not init!)").
 */
export interface QEPAudioRejection extends Error {
  code: -1 | 2;
  cause?: unknown;
}

/** Each event's name with the data the listener gets with it (described at QEPAudioListener). */
export interface QEPAudioEventData {
  error: QEPAudioError;
  recorderStarted: undefined;
  recorderProgress: number;
  recorderCompleted: number;
  recorderCancelled: undefined;
  recorderFailed: number;
  playerStarted: number;
  playerProgress: number;
  playerEnded: undefined;
  playerInterrupted: undefined;
  playerStopped: undefined;
  playerFailed: number;
}

export type QEPAudioEventName = keyof QEPAudioEventData;

/** [name, data] of one of the events named by N (all of them by default): each name with its
 * own data, so a check of the name narrows the data. */
export type QEPAudioEvent<N extends QEPAudioEventName = QEPAudioEventName> = {
  [K in N]: [name: K, data: QEPAudioEventData[K]];
}[N];

/**
 * Gets every event, in the order raised, as (name, data), each name with its own data
 * (QEPAudioEventData), so a check of the name narrows the data:
 * - "error": {code, message} (codes at QEPAudioError).
 * - "recorderProgress": milliseconds recorded, at the first encoded frame, then each time
 *   500 ms more is written (in whole codec frames; an MP3 file's audio leaves out the
 *   encoder's delay, so for MP3 the first comes at the second frame and says 6, 3 or 1 ms at
 *   "audio_profile" low, medium or high); "recorderCompleted": the milliseconds the file holds
 *   (for MP3 rounded to the nearest millisecond, as FFmpeg reads the file); "playerStarted":
 *   the file's length in milliseconds (for an MP3 file the library recorded, the total its
 *   recorderCompleted gave); "playerProgress": milliseconds played.
 * - "recorderFailed": 4 maxDuration not in 1 to 300000, or a path of 1018 characters or more;
 *   5 the file cannot be created; 6 no space left; 7 microphone permission refused; 8 writing
 *   failed; 11 no encoder; 31 the engine refused to start (empty path, no extension or one other
 *   than ".m4a", ".aac", ".mp3", the engine not started: after an initAudio answered with
 *   "error" 13) or the microphone failed or delivered nothing (for 4 s: checked every 2 s, the
 *   failure comes about 4 to 6 s after its last delivery);
 *   32 completed before it began, cancelled instead (not an end: recorderCancelled follows); 51
 *   the speaker beside the recording failed. After 31 for a microphone that failed or stalled,
 *   what was recorded up to it is at the path and plays. After 6, or 8 (an input/output error, a
 *   file-size limit), a ".aac" or ".mp3" keeps what was written and plays; a ".m4a", which does
 *   not play without the index written at its end, is removed.
 * - "playerFailed": 3 empty path, no such file, not a file that plays; 12 a codec other than AAC
 *   and MP3; 51 the engine refused to play (a recording runs, the engine not started) or the
 *   speaker could not start (before playerStarted), failed or took nothing for 4 s (the failure
 *   comes about 4 to 6 s after its last pull); 1 any other read failure.
 * - the others: undefined.
 * Every recording ends with one of recorderCompleted, recorderCancelled, recorderFailed (not
 * recorderFailed 32, which recorderCancelled follows); a startRecord made while a recording
 * starts or runs is no recording: it gets no event at all, and the events that follow are the
 * running recording's. Every playback ends with one of playerEnded, playerStopped,
 * playerInterrupted, playerFailed. A file waiting to play (asked for while another
 * played) that stopPlay or a newer startPlay drops never began and gets no event of its own. A
 * request after uninitAudio gets only "error" 2: a wait for an end must end on it too.
 * What the listener throws is the program's uncaught exception (process.on('uncaughtException')).
 */
export type QEPAudioListener = (...event: QEPAudioEvent) => void;

/** Noise-suppression strength: 0 the strongest (the mode until another is set), 1, 2 the
 * mildest. Any other number is refused with "error" 13 ("ate error: -10" for 3 and 4, "ate
 * error: -1" for the rest) and leaves the mode as it was. */
export type QEPAudioAnsMode = 0 | 1 | 2;
/** 0: speaker; 1: headphone (the library takes any other number as the speaker too). */
export type QEPAudioRouteType = 0 | 1;

/** The library's version, such as "1.0.4.59". */
export function getVersion(): string;
/** A key and value for the library's advanced configuration (logged; no secrets). */
export function setAdvancedConfig(arg: { key: string; value: string }): Promise<void>;
/** Starts the engine. `config` is accepted and not otherwise used. The first listener given
 * stays for the life of the process (or of the Worker that loaded the module). */
export function initAudio(arg: { config: string; tsfn: QEPAudioListener }): Promise<void>;
/** Stops the engine: a playback ends with "playerStopped", a recording with "recorderCompleted"
 * ("recorderCancelled" when it had not begun). The listener stays. */
export function uninitAudio(): Promise<void>;
/** Automatic gain control of the microphone on or off; off until switched on. */
export function enableAgc(arg: { enable: boolean }): Promise<void>;
/** Noise suppression of the microphone on or off; off until switched on. */
export function enableAns(arg: { enable: boolean }): Promise<void>;
export function setAnsParam(arg: { mode: QEPAudioAnsMode }): Promise<void>;
/** No promise: a bad argument, or a call before initAudio, does nothing. */
export function setAudioRouteType(arg: { routeType: QEPAudioRouteType }): void;
/** Records into `filePath` (".m4a" or ".aac": AAC; ".mp3": MP3). maxDuration: whole
 * milliseconds, 1 to 300000; a recording reaching it completes by itself, holding at most that
 * much audio (at least one frame: for ".m4a" 1 to 46 ms give 23 ms, for ".aac" 1 to 92 ms give
 * 69 ms, three frames, the fewest FFmpeg's probe opens; for MP3 1 to 71 ms give 72 ms
 * at the "audio_profile" low, 1 to 35 ms give 36 ms at medium, the default, 1 to 25 ms give
 * 26 ms at high; an MP3 file holds the maximum itself, an AAC file whole frames), and one
 * outside that range fails with "recorderFailed" 4. The file is written under a hidden name
 * beside filePath and put there when the recording completes: a signal that ends the program
 * meanwhile (Node's default for SIGINT or SIGTERM) leaves only the hidden file, which the next
 * recording in that directory removes. Made while a recording starts or runs, it is ignored,
 * whatever its arguments, and gets no event at all: the events that follow are the running
 * recording's, so a wait for this request's end would get that recording's. */
export function startRecord(arg: { filePath: string; maxDuration: number }): Promise<void>;
/** Ends the recording and keeps the file: "recorderCompleted". Before "recorderStarted":
 * "recorderFailed" 32, then "recorderCancelled". While the recording is ending, before its end
 * event: "error" 13 ("ate error: -7" or "ate error: 1", see QEPAudioError), and its own end
 * event follows; once that event came: ignored, no event. */
export function completeRecord(): Promise<void>;
/** Ends the recording and removes the file: "recorderCancelled". While the recording is ending,
 * before its end event: "error" 13, as for completeRecord; once that event came: ignored. */
export function cancelRecord(): Promise<void>;
/** 1 from "recorderStarted" until the recording's end event, else 0. Unlike the other methods
 * it waits: for the library's thread to run every request made before it (so stopPlay() then
 * isPlaying() gives 0; but a recording counts only from its "recorderStarted" to its end
 * event, so startRecord() then isRecording() gives 0 and completeRecord() then isRecording()
 * still 1 until the end event came), so it blocks the JavaScript
 * thread for as long as those take; on a loaded machine that can be most of a second. Keep
 * the state from the events instead where a wait matters. */
export function isRecording(): 0 | 1;
/** Plays an AAC or MP3 file. */
export function startPlay(arg: { routeType: QEPAudioRouteType; filePath: string }): Promise<void>;
/** Ends the playback: "playerStopped". A file waiting to play is dropped, with no event. */
export function stopPlay(): Promise<void>;
/** 1 from "playerStarted" until the playback's end event, else 0. It waits as isRecording
 * does, for every request made before it (after stopPlay() it answers 0). */
export function isPlaying(): 0 | 1;
