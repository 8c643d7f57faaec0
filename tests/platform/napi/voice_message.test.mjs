// A voice message from JavaScript: recorded through the module from the simulated microphone
// (a steady 440 Hz tone at -20 dBFS), played to the simulated speaker and decoded by FFmpeg.
// The listener gets the recorder and player events in order with their data; the file and what
// the speaker played hold the tone for the reported length, at its level and pitch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { EventWaiter } from './event_waiter.mjs';
import { decodeFile, measureTone, readWav } from './signal.mjs';
import { freshDir, loadModule } from './test_home.mjs';

const kToneHz = 440;
const kToneDbfs = -20;
const kRecordMs = 1500;

const dir = freshDir('voice-message-');
const messagePath = path.join(dir, 'message.m4a');
const playedPath = path.join(dir, 'played.wav');
const qep = loadModule({
  QEPSIM_CAPTURE_SIGNAL: `sine:${kToneHz}:${kToneDbfs}`,
  QEPSIM_RENDER_FILE: playedPath,
  QEPSIM_PACING: '2',
});

const events = [];
const waiter = new EventWaiter(60000);
function listener(name, data) {
  events.push({ name, data, recording: qep.isRecording() });
  waiter.notify();
}
// Resolves once `done` holds (hang guard: 60 s).
const until = (done, what) => waiter.until(done, () => `no ${what} within 60 s: ${JSON.stringify(events)}`);
const named = (name) => events.filter((e) => e.name === name);
const isNumber = (v) => typeof v === 'number' && Number.isInteger(v);

let recordedMs = 0;

test('recorded from JavaScript: started, progress, completed with the total, in order', async () => {
  await qep.initAudio({ config: '', tsfn: listener });
  // The chain as plain as it gets, so the file keeps the tone's own level.
  await qep.enableAgc({ enable: false });
  await qep.enableAns({ enable: false });
  assert.equal(await qep.startRecord({ filePath: messagePath, maxDuration: 60000 }), undefined);
  const ends = ['recorderCompleted', 'recorderCancelled', 'recorderFailed'];
  const recorderEnded = () => events.some((e) => ends.includes(e.name));
  await until(() => named('recorderProgress').some((e) => e.data >= kRecordMs) || recorderEnded(), 'progress');
  assert.ok(!recorderEnded(), JSON.stringify(events));
  // The microphone never ends: the recorder runs until it is told to stop.
  assert.equal(qep.isRecording(), 1);
  await qep.completeRecord();
  await until(recorderEnded, 'recorderCompleted');
  assert.equal(qep.isRecording(), 0);

  const names = events.map((e) => e.name);
  assert.equal(names[0], 'recorderStarted', names.join());
  assert.equal(names.at(-1), 'recorderCompleted', names.join());
  assert.ok(names.slice(1, -1).every((n) => n === 'recorderProgress'), names.join());
  assert.equal(events[0].data, undefined);
  assert.equal(events[0].recording, 1);
  const progress = named('recorderProgress').map((e) => e.data);
  assert.ok(progress.length >= 2, progress.join());
  assert.ok(progress.every(isNumber), progress.join());
  for (let i = 1; i < progress.length; ++i) assert.ok(progress[i] > progress[i - 1], progress.join());
  recordedMs = events.at(-1).data;
  assert.ok(isNumber(recordedMs));
  assert.ok(recordedMs >= progress.at(-1), `${recordedMs} after ${progress.join()}`);

  // The file holds the tone for the reported length.
  const { rate, samples } = decodeFile(messagePath);
  assert.ok(Math.abs(samples.length / rate - recordedMs / 1000) < 0.1, `${samples.length / rate} s, ${recordedMs} ms`);
  const tone = measureTone(samples, rate);
  assert.ok(Math.abs(tone.loudMs - recordedMs) <= 100, `tone ${tone.loudMs} ms, ${recordedMs} ms recorded`);
  assert.ok(Math.abs(tone.levelDbfs - kToneDbfs) < 1, `level ${tone.levelDbfs} dBFS`);
  assert.ok(Math.abs(tone.pitchHz - kToneHz) < 2, `pitch ${tone.pitchHz} Hz`);
});

test('played back from JavaScript: started with the total, progress, ended, the tone on the speaker', async () => {
  assert.ok(recordedMs > 0, 'needs the recorded message');
  events.length = 0;
  assert.equal(await qep.startPlay({ routeType: 0, filePath: messagePath }), undefined);
  const playerEnded = ['playerEnded', 'playerStopped', 'playerInterrupted', 'playerFailed'];
  await until(() => events.some((e) => playerEnded.includes(e.name)), 'playerEnded');
  assert.equal(qep.isPlaying(), 0);

  const names = events.map((e) => e.name);
  assert.equal(names[0], 'playerStarted', names.join());
  assert.equal(names.at(-1), 'playerEnded', names.join());
  assert.ok(names.slice(1, -1).every((n) => n === 'playerProgress'), names.join());
  const total = events[0].data;
  assert.ok(isNumber(total));
  assert.ok(Math.abs(total - recordedMs) <= 100, `${total} ms to play, ${recordedMs} ms recorded`);
  const progress = named('playerProgress').map((e) => e.data);
  assert.ok(progress.length >= 1);
  assert.ok(progress.every((ms) => isNumber(ms) && ms <= total + 100), progress.join());
  for (let i = 1; i < progress.length; ++i) assert.ok(progress[i] > progress[i - 1], progress.join());
  assert.equal(events.at(-1).data, undefined);

  // The speaker got the whole message: the tone for the total length, at its level and pitch.
  const { rate, samples } = readWav(playedPath);
  const tone = measureTone(samples, rate);
  assert.ok(Math.abs(tone.loudMs - total) <= 100, `tone ${tone.loudMs} ms, ${total} ms to play`);
  assert.ok(Math.abs(tone.levelDbfs - kToneDbfs) < 1, `level ${tone.levelDbfs} dBFS`);
  assert.ok(Math.abs(tone.pitchHz - kToneHz) < 2, `pitch ${tone.pitchHz} Hz`);
  await qep.uninitAudio();
  fs.rmSync(dir, { recursive: true, force: true });
});
