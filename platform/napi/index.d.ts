// The ArkTS module "QEPAudio". Promise methods resolve once the request is queued and reject
// with {code: -1, message: ""} when a property is missing, null or of the wrong type, a number is
// not a whole 32-bit integer, a text holds a NUL, or a getter throws; what the engine does
// arrives as events at the listener given to initAudio.

export interface QEPAudioError {
  code: number;
  message: string;
}

export type QEPAudioEventName =
  | 'error'
  | 'recorderStarted'
  | 'recorderProgress'
  | 'recorderCompleted'
  | 'recorderCancelled'
  | 'recorderFailed'
  | 'playerStarted'
  | 'playerProgress'
  | 'playerEnded'
  | 'playerInterrupted'
  | 'playerStopped'
  | 'playerFailed';

// "error": {code, message}; "recorderProgress"/"playerProgress": ms; "recorderCompleted" and
// "playerStarted": total ms; "recorderFailed"/"playerFailed": code; the others: undefined. The
// codes and their causes are those of the C interface (qep_audio.h).
export type QEPAudioListener = (name: QEPAudioEventName, data: QEPAudioError | number | undefined) => void;

// Noise-suppression strength: 0 the strongest, 1, 2 the mildest; 3 and 4 are refused with
// error 13 ("ate error: -10").
export type QEPAudioAnsMode = 0 | 1 | 2 | 3 | 4;
// 0: speaker; 1: headphone (the library takes any other number as the speaker too).
export type QEPAudioRouteType = 0 | 1;

export function getVersion(): string;
export function setAdvancedConfig(arg: { key: string; value: string }): Promise<void>;
// The first listener given stays for the life of the process.
export function initAudio(arg: { config: string; tsfn: QEPAudioListener }): Promise<void>;
export function uninitAudio(): Promise<void>;
export function enableAgc(arg: { enable: boolean }): Promise<void>;
export function enableAns(arg: { enable: boolean }): Promise<void>;
export function setAnsParam(arg: { mode: QEPAudioAnsMode }): Promise<void>;
export function setAudioRouteType(arg: { routeType: QEPAudioRouteType }): void;
// maxDuration: whole milliseconds, 1 to 300000; a recording reaching it completes by itself, and
// one outside that range fails with "recorderFailed" 4.
export function startRecord(arg: { filePath: string; maxDuration: number }): Promise<void>;
export function completeRecord(): Promise<void>;
export function cancelRecord(): Promise<void>;
// 1 while recording, else 0.
export function isRecording(): 0 | 1;
export function startPlay(arg: { routeType: QEPAudioRouteType; filePath: string }): Promise<void>;
export function stopPlay(): Promise<void>;
// 1 while playing, else 0.
export function isPlaying(): 0 | 1;
