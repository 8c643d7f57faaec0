// The module holds the program's event loop while events are still to come, and only then: a
// program that only awaits events runs until they arrived and then ends by itself, with code 0.
// Each program runs in its own child process.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { describe, runNode } from './run_node.mjs';

const base = process.env.QEP_TEST_HOME ?? os.tmpdir();
fs.mkdirSync(base, { recursive: true });
const dir = fs.mkdtempSync(path.join(base, 'event-loop-'));
const env = { ...process.env, QEPSIM_CAPTURE_SIGNAL: 'sine:440:-20', QEPSIM_PACING: '10' };

// An ES module program with the addon as `qep` and `next(...names)`, which resolves with the
// first of the named events to arrive after the call, as [name, data]; every event is printed.
const program = (body) => `
  import { createRequire } from 'node:module';
  const qep = createRequire(import.meta.url)(process.env.QEP_ADDON);
  let waiting = null;
  const next = (...names) => new Promise((resolve) => { waiting = { names, resolve }; });
  function listener(name, data) {
    if (!name.endsWith('Progress')) console.log(name, JSON.stringify(data));
    if (waiting && waiting.names.includes(name)) waiting.resolve([name, data]);
  }
  await qep.initAudio({ config: '', tsfn: listener });
  ${body}
`;
const run = (body) => runNode(['--input-type=module', '-e', program(body)], { env });
const lines = (r) => r.stdout.trim().split('\n');

test('recording and playing a message with nothing but await', async () => {
  const file = path.join(dir, 'await.m4a');
  const r = await run(`
    let end = next('recorderCompleted', 'recorderFailed');
    await qep.startRecord({ filePath: ${JSON.stringify(file)}, maxDuration: 1000 });
    await end;
    end = next('playerEnded', 'playerFailed');
    await qep.startPlay({ routeType: 0, filePath: ${JSON.stringify(file)} });
    await end;
  `);
  assert.equal(r.code, 0, describe(r));
  const out = lines(r);
  assert.deepEqual(out.map((l) => l.split(' ')[0]),
    ['recorderStarted', 'recorderCompleted', 'playerStarted', 'playerEnded'], describe(r));
  const total = Number(out[1].split(' ')[1]);
  assert.ok(total >= 900, describe(r));
});

test('a program that completes a recording it started ends after the completed event', async () => {
  const file = path.join(dir, 'complete.m4a');
  const r = await run(`
    const end = next('recorderCompleted', 'recorderFailed');
    await qep.startRecord({ filePath: ${JSON.stringify(file)}, maxDuration: 300000 });
    await next('recorderStarted');
    await qep.completeRecord();
    // Nothing awaited any more: the completed event still arrives, then the program ends.
  `);
  assert.equal(r.code, 0, describe(r));
  assert.deepEqual(lines(r).map((l) => l.split(' ')[0]), ['recorderStarted', 'recorderCompleted'], describe(r));
});

test('events of a request arrive before the program ends, without awaiting them', async () => {
  const r = await run(`
    await qep.startPlay({ routeType: 0, filePath: '' });
    await qep.startRecord({ filePath: ${JSON.stringify(path.join(dir, 'never.m4a'))}, maxDuration: 300001 });
  `);
  assert.equal(r.code, 0, describe(r));
  assert.deepEqual(lines(r), ['playerFailed 3', 'recorderFailed 4'], describe(r));
});

test('uninitAudio during a recording lets the program end after the recording ended', async () => {
  const r = await run(`
    await qep.startRecord({ filePath: ${JSON.stringify(path.join(dir, 'uninit.m4a'))}, maxDuration: 300000 });
    await next('recorderStarted');
    await qep.uninitAudio();
  `);
  assert.equal(r.code, 0, describe(r));
  // The shut-down reports the recording it ended (queued behind the request that asked for it).
  assert.deepEqual(lines(r).map((l) => l.split(' ')[0]), ['recorderStarted', 'recorderCompleted'], describe(r));
});

test('an idle module holds nothing open', async () => {
  const r = await run(`console.log(qep.isRecording(), qep.isPlaying());`);
  assert.equal(r.code, 0, describe(r));
  assert.equal(r.stdout, '0 0\n', describe(r));
  fs.rmSync(dir, { recursive: true, force: true });
});
