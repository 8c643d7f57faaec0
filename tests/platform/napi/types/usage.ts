// An app's use of the module as its declarations describe it: every method with its argument
// object and result, every event with its data. Checked with `tsc --noEmit` (ctest
// napi_types); the lines under @ts-expect-error are calls the declarations must refuse.
import * as qep from 'libQEPAudio.so';
import type { QEPAudioError, QEPAudioEventName, QEPAudioListener, QEPAudioRejection } from 'libQEPAudio.so';

// Exactly the twelve event names: a missing or an extra key fails the check.
const seen: Record<QEPAudioEventName, number> = {
  error: 0,
  recorderStarted: 0,
  recorderProgress: 0,
  recorderCompleted: 0,
  recorderCancelled: 0,
  recorderFailed: 0,
  playerStarted: 0,
  playerProgress: 0,
  playerEnded: 0,
  playerInterrupted: 0,
  playerStopped: 0,
  playerFailed: 0,
};

let lastError: QEPAudioError | undefined;
let recordedMs = 0;
let toPlayMs = 0;

// The event's name narrows its data.
const listener: QEPAudioListener = (name, data) => {
  seen[name] += 1;
  switch (name) {
    case 'error':
      lastError = { code: data.code, message: data.message };
      break;
    case 'recorderProgress':
    case 'playerProgress':
    case 'recorderFailed':
    case 'playerFailed': {
      const value: number = data;
      return void value;
    }
    case 'recorderCompleted':
      recordedMs = data;
      break;
    case 'playerStarted':
      toPlayMs = data;
      break;
    case 'recorderStarted':
    case 'recorderCancelled':
    case 'playerEnded':
    case 'playerInterrupted':
    case 'playerStopped': {
      // @ts-expect-error these events have no data
      const value: number = data;
      return void value;
    }
    default: {
      // Every name is handled above.
      const unhandled: never = name;
      return unhandled;
    }
  }
};

// A listener that takes any name with any event's data is taken too.
const anyEvent = (name: QEPAudioEventName, data: QEPAudioError | number | undefined): void => {
  if (name === 'error' && typeof data === 'object') lastError = data;
};
export const loose: QEPAudioListener = anyEvent;

export async function voiceMessage(path: string): Promise<string> {
  const version: string = qep.getVersion();
  await qep.setAdvancedConfig({ key: 'log_level', value: '2' });
  await qep.initAudio({ config: '', tsfn: listener });
  await qep.enableAgc({ enable: true });
  await qep.enableAns({ enable: false });
  await qep.setAnsParam({ mode: 2 });
  const routed: void = qep.setAudioRouteType({ routeType: 1 });
  await qep.startRecord({ filePath: path, maxDuration: 60000 });
  const recording: number = qep.isRecording();
  if (recording === 1) await qep.completeRecord();
  else await qep.cancelRecord();
  await qep.startPlay({ routeType: 0, filePath: path });
  const playing: number = qep.isPlaying();
  if (playing === 1) await qep.stopPlay();
  await qep.uninitAudio();
  const told: string = await qep
    .startRecord({ filePath: path, maxDuration: 1.5 })
    .then(() => '', (e: QEPAudioRejection) => `${e.name} ${e.code === -1 ? 'argument' : 'before init'}: ${e.message}`);
  return `${version} ${String(routed)} ${recordedMs} ${toPlayMs} ${lastError?.message ?? ''} ${told}`;
}

export async function refused(): Promise<void> {
  // @ts-expect-error the listener is required
  await qep.initAudio({ config: '' });
  // @ts-expect-error the listener is a function
  await qep.initAudio({ config: '', tsfn: 5 });
  // @ts-expect-error the maximum duration is required
  await qep.startRecord({ filePath: 'a.m4a' });
  // @ts-expect-error the path is a string
  await qep.startPlay({ routeType: 0, filePath: 7 });
  // @ts-expect-error the switch is a boolean
  await qep.enableAgc({ enable: 1 });
  // @ts-expect-error the mode is a number
  await qep.setAnsParam({ mode: '1' });
  // @ts-expect-error the modes are 0 to 2 (3 and 4 are refused)
  await qep.setAnsParam({ mode: 3 });
  // @ts-expect-error the routes are 0 and 1
  await qep.startPlay({ routeType: 2, filePath: 'a.m4a' });
  // @ts-expect-error the routes are 0 and 1
  qep.setAudioRouteType({ routeType: -1 });
  // @ts-expect-error a rejection's code is -1 or 2
  const code: QEPAudioRejection = { name: 'Error', message: '', code: 13 };
  // @ts-expect-error the queries answer 0 or 1
  const two: 2 = qep.isPlaying();
  // @ts-expect-error the value is required
  await qep.setAdvancedConfig({ key: 'k' });
  // @ts-expect-error the route is not a promise
  await qep.setAudioRouteType({ routeType: 0 }).then(() => 0);
  // @ts-expect-error the queries answer numbers
  const flag: boolean = qep.isRecording();
  // @ts-expect-error not a method of the module
  qep.startDecode({ filePath: 'a.mp3' });
  // @ts-expect-error not an event of the module
  seen.decoderEnded = 1;
  return flag || two || code ? undefined : undefined;
}
