// A voice message from JavaScript: recorded through the module from the simulated microphone
// (a steady 440 Hz tone at -20 dBFS), played to the simulated speaker and decoded by FFmpeg.
// The listener gets the recorder and player events in order with their data; the file and what
// the speaker played hold the tone for the reported length, at its level and pitch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { EventWaiter } from './event_waiter.mjs';

const kToneHz = 440;
const kToneDbfs = -20;
const kRecordMs = 1500;

// Files of a failed run are kept for a look.
const base = process.env.QEP_TEST_HOME ?? os.tmpdir();
fs.mkdirSync(base, { recursive: true });
const dir = fs.mkdtempSync(path.join(base, 'voice-message-'));
const messagePath = path.join(dir, 'message.m4a');
const playedPath = path.join(dir, 'played.wav');

// The simulator reads its settings from the environment on first use, after the load below.
process.env.QEPSIM_CAPTURE_SIGNAL = `sine:${kToneHz}:${kToneDbfs}`;
process.env.QEPSIM_RENDER_FILE = playedPath;
process.env.QEPSIM_PACING = '2';

const mod = { exports: {} };
process.dlopen(mod, process.env.QEP_LIB);
const qep = mod.exports;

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

// The tone in a signal, measured per 10 ms window so that a block of silence the speaker got
// while the player was late (a loaded machine) shifts nothing: how long it is loud (windows
// above -45 dBFS), the median level of those windows, and the median period between rising
// zero crossings.
function measureTone(x, rate) {
  const w = rate / 100;
  const levels = [];
  for (let at = 0; at + w <= x.length; at += w) {
    let sum = 0;
    for (let i = at; i < at + w; ++i) sum += x[i] * x[i];
    const db = 10 * Math.log10(sum / w);
    if (db > -45) levels.push(db);
  }
  const periods = [];
  let last = -1;
  for (let i = 1; i < x.length; ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      // Exact crossing by linear interpolation.
      const at = i - x[i] / (x[i] - x[i - 1]);
      if (last >= 0 && at - last < rate / 100) periods.push(at - last);
      last = at;
    }
  }
  return { loudMs: levels.length * 10, levelDbfs: median(levels), pitchHz: rate / median(periods) };
}
function median(values) {
  const v = [...values].sort((p, q) => p - q);
  return v.length > 0 ? v[v.length >> 1] : NaN;
}
const toFloat = (int16) => Float32Array.from(int16, (v) => v / 32768);

// FFmpeg's decode of a coded file, as mono 16 kHz.
function decodeFile(file) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-i', file, '-ac', '1', '-ar', '16000', '-f', 's16le', '-'], {
    maxBuffer: 64 << 20,
  });
  assert.equal(r.status, 0, String(r.stderr));
  const pcm = new Int16Array(r.stdout.buffer, r.stdout.byteOffset, r.stdout.length >> 1);
  return { rate: 16000, samples: toFloat(pcm) };
}

// A 16-bit PCM WAV, first channel.
function readWav(file) {
  const b = fs.readFileSync(file);
  assert.equal(b.toString('latin1', 0, 4), 'RIFF');
  assert.equal(b.toString('latin1', 8, 12), 'WAVE');
  let channels = 0;
  let rate = 0;
  for (let at = 12; at + 8 <= b.length;) {
    const id = b.toString('latin1', at, at + 4);
    const size = b.readUInt32LE(at + 4);
    if (id === 'fmt ') {
      channels = b.readUInt16LE(at + 10);
      rate = b.readUInt32LE(at + 12);
      assert.equal(b.readUInt16LE(at + 22), 16);
    } else if (id === 'data') {
      const end = Math.min(b.length, at + 8 + size);
      const frames = Math.floor((end - at - 8) / (2 * channels));
      const samples = new Float32Array(frames);
      for (let i = 0; i < frames; ++i) samples[i] = b.readInt16LE(at + 8 + 2 * i * channels) / 32768;
      return { rate, samples };
    }
    at += 8 + size + (size & 1);
  }
  assert.fail(`no data chunk in ${file}`);
}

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
