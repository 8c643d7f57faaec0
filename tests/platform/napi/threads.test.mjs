// The packed module loaded more than once in a process. Every load on the thread that has the
// engine (a reload after clearing require.cache, a second process.dlopen) gives the fifteen
// working methods; a load on another thread (main thread and Worker, two Workers) while the
// first holds the engine throws an Error saying why; a Worker used alone, and one that ended
// before another thread loads, work as any program does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { hasNpm, installPackedModule } from './packed_module.mjs';
import { describe, runNode } from './run_node.mjs';
import { decodeFile, measureTone } from './signal.mjs';

const skip = !hasNpm && 'npm not installed';
const pkg = skip ? null : installPackedModule('threads');
const env = { ...process.env, QEPSIM_CAPTURE_SIGNAL: 'sine:440:-20', QEPSIM_PACING: '20' };

// Writes a program into the project and runs it there; its stdout is one JSON value a line.
async function run(name, source) {
  fs.writeFileSync(path.join(pkg.app, name), source);
  const r = await runNode([name], { cwd: pkg.app, env });
  const lines = r.stdout.trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
  return { r, lines };
}

// Shared by the programs: a listener that prints its events and resolves the waiter for them. A
// Worker's lines go to its parent, which prints them as they come: one port keeps their order.
const kEvents = `
  const { isMainThread, parentPort } = require('node:worker_threads');
  const print = isMainThread ? (v) => console.log(JSON.stringify(v)) : (v) => parentPort.postMessage(v);
  let waiting = null;
  const next = (...names) => new Promise((resolve) => { waiting = { names, resolve }; });
  const listenerFor = (who) => (name, data) => {
    if (name.endsWith('Progress')) return;
    print([who, name, data ?? null]);
    if (waiting && waiting.names.includes(name)) waiting.resolve([name, data]);
  };
`;

const kMethods = ['cancelRecord', 'completeRecord', 'enableAgc', 'enableAns', 'getVersion', 'initAudio',
  'isPlaying', 'isRecording', 'setAdvancedConfig', 'setAnsParam', 'setAudioRouteType', 'startPlay',
  'startRecord', 'stopPlay', 'uninitAudio'];

test('loads on one thread share the engine: require.cache cleared, a second process.dlopen', { skip }, async () => {
  const { r, lines } = await run('reload.js', `${kEvents}
    const first = require('qepaudio');
    for (const key of Object.keys(require.cache)) delete require.cache[key];
    const second = require('qepaudio');
    const dl = { exports: {} };
    process.dlopen(dl, require.resolve('qepaudio').replace(/index\\.js$/, 'qepaudio.node'));
    const loads = [first, second, dl.exports];
    for (const q of loads) {
      print([Object.getOwnPropertyNames(q).filter((k) => typeof q[k] === 'function').sort(), q.getVersion(), q.isPlaying()]);
    }
    (async () => {
      // Bad arguments are refused by every load alike.
      for (const q of loads) await q.enableAgc({}).catch((e) => print([e.name, e.code, e.message]));
      // The listener of the first initAudio, whichever load gave it, gets the events of
      // requests made through any load; nothing but those events keeps the program alive.
      await loads[2].initAudio({ config: '', tsfn: listenerFor('main') });
      let end = next('playerFailed');
      await loads[1].startPlay({ routeType: 0, filePath: '' });
      await end;
      end = next('recorderFailed');
      await loads[0].startRecord({ filePath: '', maxDuration: 1000 });
      await end;
    })();
  `);
  assert.equal(r.code, 0, describe(r));
  assert.deepEqual(lines, [
    [kMethods, '1.0.4.59', 0],
    [kMethods, '1.0.4.59', 0],
    [kMethods, '1.0.4.59', 0],
    ...Array(3).fill(['TypeError', -1, 'enableAgc: enable must be a boolean, got undefined']),
    ['main', 'playerFailed', 3],
    ['main', 'recorderFailed', 31],
  ], describe(r));
});

// What a Worker's load gives, posted to its parent: 'loaded', or the Error's kind, code and text.
const kTryLoad = `
  const { parentPort, workerData } = require('node:worker_threads');
  const who = workerData ?? 'worker';
  try {
    const qep = require('qepaudio');
    parentPort.postMessage([who, 'loaded', Object.keys(qep).length]);
  } catch (e) {
    parentPort.postMessage([who, 'refused', e instanceof Error, e.code, e.message]);
  }
`;
const isRefusal = (m) => m[1] === 'refused' && m[2] === true && m[3] === 'ERR_QEPAUDIO_THREAD' &&
  /already loaded by another JavaScript thread/.test(m[4]);

test('a Worker loading while the main thread has the engine gets an Error; the main thread works on', { skip }, async () => {
  fs.writeFileSync(path.join(pkg.app, 'try-load.js'), kTryLoad);
  const { r, lines } = await run('main-then-worker.js', `${kEvents}
    const { Worker } = require('node:worker_threads');
    const qep = require('qepaudio');
    const worker = new Worker('./try-load.js');
    worker.on('message', (m) => print(m));
    worker.on('error', (e) => print(['worker', 'error', String(e)]));
    worker.on('exit', async (code) => {
      print(['worker', 'exit', code]);
      await qep.initAudio({ config: '', tsfn: listenerFor('main') });
      const end = next('playerFailed');
      await qep.startPlay({ routeType: 0, filePath: '' });
      await end;
    });
  `);
  assert.equal(r.code, 0, describe(r));
  assert.equal(lines.length, 3, describe(r));
  assert.ok(isRefusal(lines[0]), describe(r));
  assert.deepEqual(lines.slice(1), [['worker', 'exit', 0], ['main', 'playerFailed', 3]], describe(r));
});

test('of two Workers the first to load has the engine; once it ended, the next Worker and then the main thread load', { skip }, async () => {
  // Loads, then reports one event of its own listener and stays until told to end.
  fs.writeFileSync(path.join(pkg.app, 'holder.js'), `${kEvents}
    const { workerData } = require('node:worker_threads');
    const qep = require('qepaudio');
    (async () => {
      // Before this thread's own initAudio no listener would hear of a request's error 2.
      await qep.stopPlay().catch((e) => print([workerData, 'refused', e.code]));
      await qep.initAudio({ config: '', tsfn: listenerFor(workerData) });
      const end = next('playerFailed');
      await qep.startPlay({ routeType: 0, filePath: '' });
      print([workerData, 'event', ...(await end)]);
      if (workerData === 'first') parentPort.once('message', () => parentPort.close());
    })();
  `);
  fs.writeFileSync(path.join(pkg.app, 'try-load.js'), kTryLoad);
  const { r, lines } = await run('two-workers.js', `${kEvents}
    const { Worker } = require('node:worker_threads');
    const start = (file, name) => {
      const w = new Worker(file, { workerData: name });
      w.on('message', (m) => print(m));
      w.on('error', (e) => print([name, 'error', String(e)]));
      return new Promise((resolve) => w.on('exit', (code) => { print([name, 'exit', code]); resolve(); }));
    };
    const first = new Worker('./holder.js', { workerData: 'first' });
    first.on('error', (e) => print(['first', 'error', String(e)]));
    first.on('message', async (m) => {
      print(m);
      if (m[1] !== 'event') return;
      await start('./try-load.js', 'second');
      first.postMessage('end');
      first.on('exit', async (code) => {
        print(['first', 'exit', code]);
        await start('./holder.js', 'third');
        const qep = require('qepaudio');
        await qep.initAudio({ config: '', tsfn: listenerFor('main') });
        const end = next('playerFailed');
        await qep.startPlay({ routeType: 0, filePath: '' });
        await end;
      });
    });
  `);
  assert.equal(r.code, 0, describe(r));
  const names = lines.map((l) => l.slice(0, 2).join(' '));
  assert.deepEqual(names, ['first refused', 'first playerFailed', 'first event', 'second refused', 'second exit',
    'first exit', 'third refused', 'third playerFailed', 'third event', 'third exit', 'main playerFailed'], describe(r));
  assert.ok(isRefusal(lines[3]), describe(r));
  assert.deepEqual(lines[0], ['first', 'refused', 2]);
  assert.deepEqual(lines[2], ['first', 'event', 'playerFailed', 3]);
  assert.deepEqual(lines[6], ['third', 'refused', 2]);
  assert.deepEqual(lines[8], ['third', 'event', 'playerFailed', 3]);
});

test('a Worker terminated while it records; the main thread then loads and records', { skip }, async () => {
  fs.writeFileSync(path.join(pkg.app, 'busy.js'), `
    const { parentPort } = require('node:worker_threads');
    const qep = require('qepaudio');
    let progress = 0;
    qep.initAudio({ config: '', tsfn: (name) => { if (name === 'recorderProgress' && ++progress === 2) parentPort.postMessage(['worker', 'recording']); } })
      .then(() => qep.startRecord({ filePath: 'busy.m4a', maxDuration: 300000 }));
  `);
  const { r, lines } = await run('terminate-then-main.js', `${kEvents}
    const { Worker } = require('node:worker_threads');
    const worker = new Worker('./busy.js');
    worker.on('message', (m) => { print(m); worker.terminate(); });
    worker.on('exit', async () => {
      print(['worker', 'exit']);
      const qep = require('qepaudio');
      await qep.initAudio({ config: '', tsfn: listenerFor('main') });
      const end = next('recorderCompleted', 'recorderFailed');
      await qep.startRecord({ filePath: 'after.m4a', maxDuration: 1000 });
      await end;
    });
  `);
  assert.equal(r.code, 0, describe(r));
  assert.deepEqual(lines.map((l) => l.slice(0, 2).join(' ')),
    ['worker recording', 'worker exit', 'main recorderStarted', 'main recorderCompleted'], describe(r));
  assert.ok(lines[3][2] >= 900, describe(r));
});

test('a Worker used alone records and plays; after it ended the main thread does too', { skip }, async () => {
  // Records two seconds from the simulated microphone and plays them back.
  const session = `
    async function session(qep, who, file) {
      await qep.initAudio({ config: '', tsfn: listenerFor(who) });
      let end = next('recorderCompleted', 'recorderFailed');
      await qep.startRecord({ filePath: file, maxDuration: 2000 });
      await end;
      end = next('playerEnded', 'playerFailed');
      await qep.startPlay({ routeType: 0, filePath: file });
      await end;
      await qep.uninitAudio();
    }
  `;
  fs.writeFileSync(path.join(pkg.app, 'alone.js'), `${kEvents}${session}
    session(require('qepaudio'), 'worker', 'worker.m4a');
  `);
  const { r, lines } = await run('worker-then-main.js', `${kEvents}${session}
    const { Worker } = require('node:worker_threads');
    const worker = new Worker('./alone.js');
    worker.on('message', (m) => print(m));
    worker.on('error', (e) => print(['worker', 'error', String(e)]));
    // The Worker ends by itself once its module is idle.
    worker.on('exit', (code) => {
      print(['worker', 'exit', code]);
      session(require('qepaudio'), 'main', 'main.m4a');
    });
  `);
  assert.equal(r.code, 0, describe(r));
  const names = lines.map((l) => l.slice(0, 2).join(' '));
  assert.deepEqual(names, ['worker recorderStarted', 'worker recorderCompleted', 'worker playerStarted',
    'worker playerEnded', 'worker exit', 'main recorderStarted', 'main recorderCompleted', 'main playerStarted',
    'main playerEnded'], describe(r));
  assert.equal(lines[4][2], 0, describe(r));
  for (const [who, at] of [['worker', 1], ['main', 6]]) {
    const recordedMs = lines[at][2];
    assert.ok(recordedMs >= 1900, describe(r));
    const { rate, samples } = decodeFile(path.join(pkg.app, `${who}.m4a`));
    const tone = measureTone(samples, rate);
    assert.ok(Math.abs(tone.loudMs - recordedMs) <= 100, `${who}: tone ${tone.loudMs} ms, ${recordedMs} ms recorded`);
    assert.ok(Math.abs(tone.levelDbfs - -20) < 1, `${who}: level ${tone.levelDbfs} dBFS`);
    assert.ok(Math.abs(tone.pitchHz - 440) < 2, `${who}: pitch ${tone.pitchHz} Hz`);
  }
  fs.rmSync(pkg.work, { recursive: true, force: true });
});
