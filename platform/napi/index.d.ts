// The ArkTS module "QEPAudio". Promise methods resolve once the request is queued and reject
// with {code: -1, message: ""} when a property is missing, null or of the wrong type; what the
// engine does arrives as events at the listener given to initAudio.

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
// "playerStarted": total ms; "recorderFailed"/"playerFailed": code; the others: undefined.
export type QEPAudioListener = (name: QEPAudioEventName, data: QEPAudioError | number | undefined) => void;

export function getVersion(): string;
export function setAdvancedConfig(arg: { key: string; value: string }): Promise<void>;
// The first listener given stays for the life of the process.
export function initAudio(arg: { config: string; tsfn: QEPAudioListener }): Promise<void>;
export function uninitAudio(): Promise<void>;
export function enableAgc(arg: { enable: boolean }): Promise<void>;
export function enableAns(arg: { enable: boolean }): Promise<void>;
export function setAnsParam(arg: { mode: number }): Promise<void>;
// 1: headphone; other values: speaker.
export function setAudioRouteType(arg: { routeType: number }): void;
export function startRecord(arg: { filePath: string; maxDuration: number }): Promise<void>;
export function completeRecord(): Promise<void>;
export function cancelRecord(): Promise<void>;
// 1 while recording, else 0.
export function isRecording(): number;
export function startPlay(arg: { routeType: number; filePath: string }): Promise<void>;
export function stopPlay(): Promise<void>;
// 1 while playing, else 0.
export function isPlaying(): number;
