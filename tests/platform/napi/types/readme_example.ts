// The README's record.js as a TypeScript app writes it, types added and nothing else, checked
// under --strict (ctest napi_types): the listener's data narrows with the event's name, and an
// end a next() waits for comes back as [name, data] that narrows the same way.
import * as qep from 'qepaudio';
import type { QEPAudioEvent, QEPAudioEventName, QEPAudioListener } from 'qepaudio';

// What the example uses of Node's own declarations, which are not installed here.
declare const console: { log(...data: unknown[]): void; error(...data: unknown[]): void };
declare const process: { exitCode?: number };

const waiters: { names: QEPAudioEventName[]; resolve: (event: QEPAudioEvent) => void }[] = [];
const next = (...names: QEPAudioEventName[]) =>
  new Promise<QEPAudioEvent>((resolve) => waiters.push({ names, resolve }));

const listener: QEPAudioListener = (...event) => {
  const [name, data] = event;
  console.log(name, data ?? '');
  const noEngine = name === 'error' && data.code === 2;
  for (const waiter of waiters.splice(0)) {
    if (noEngine || waiter.names.includes(name)) waiter.resolve(event);
    else waiters.push(waiter);
  }
};

// The same listener as a function taking the event.
export function listenerFunction(...event: QEPAudioEvent): void {
  listener(...event);
}

// Taking (name, data) narrows as well, but the pair put together again is two unions, not one
// of the events: the README's listener hands on the event it got instead.
export const rebuilt: QEPAudioListener = (name, data) => {
  for (const waiter of waiters) {
    // @ts-expect-error [name, data] is not a QEPAudioEvent
    waiter.resolve([name, data]);
  }
};

let lastRecording: Promise<unknown> = Promise.resolve();
function record(arg: { filePath: string; maxDuration: number }): Promise<QEPAudioEvent> {
  const ended = lastRecording.then(async () => {
    const end = next('recorderCompleted', 'recorderCancelled', 'recorderFailed');
    await qep.startRecord(arg);
    return end;
  });
  lastRecording = ended.catch(() => {});
  return ended;
}

async function main() {
  await qep.initAudio({ config: '', tsfn: listener });
  const [recorded, data] = await record({ filePath: 'message.m4a', maxDuration: 2000 });
  if (recorded !== 'recorderCompleted') throw new Error(`recording failed: ${recorded} ${JSON.stringify(data)}`);
  const recordedMs: number = data;
  const end = next('playerEnded', 'playerStopped', 'playerInterrupted', 'playerFailed');
  await qep.startPlay({ routeType: 0, filePath: 'message.m4a' });
  const [played, why] = await end;
  if (played !== 'playerEnded') throw new Error(`playback failed: ${played} ${JSON.stringify(why)}`);
  const none: undefined = why;
  await qep.uninitAudio();
  console.log(`${recordedMs} ms recorded and played`, none ?? '');
}
main().catch((e) => { console.error(e); process.exitCode = 1; });
