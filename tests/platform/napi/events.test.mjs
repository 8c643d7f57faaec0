// Events from the engine wrapper reach the first listener, in order, with their data types; the
// process ends by itself. A throwing listener: listener_errors.test.mjs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';

import { EventWaiter } from './event_waiter.mjs';

const mod = { exports: {} };
process.dlopen(mod, process.env.QEP_LIB);
const qep = mod.exports;

const events = [];
const waiter = new EventWaiter(20000);
function listener(name, data) {
  events.push([name, data]);
  waiter.notify();
}
// Resolves once `done` holds (hang guard: 20 s).
const until = (done) => waiter.until(done, () => 'events did not arrive');

test('200 quick failing requests give 200 events in order', async () => {
  assert.equal(await qep.initAudio({ config: 'opaque', tsfn: listener }), undefined);
  // A second listener is never called.
  let second = 0;
  await qep.initAudio({ config: '', tsfn: () => { second += 1; } });
  events.length = 0;
  for (let i = 0; i < 200; ++i) {
    if (i % 2 === 0) await qep.startPlay({ routeType: 0, filePath: '' });
    else await qep.startRecord({ filePath: '/tmp/never.m4a', maxDuration: 300001 + i });
  }
  await until(() => events.length >= 200);
  assert.equal(events.length, 200);
  events.forEach(([name, data], i) => {
    if (i % 2 === 0) assert.deepEqual([name, data], ['playerFailed', 3]);
    else assert.deepEqual([name, data], ['recorderFailed', 4]);
  });
  assert.equal(second, 0);
});

test('error events carry code and message; events without data get undefined', async () => {
  events.length = 0;
  await qep.uninitAudio();
  await qep.stopPlay();
  await until(() => events.length >= 1);
  assert.deepEqual(events[0], ['error', { code: 2, message: 'StopPlay, ate not init!' }]);
  events.length = 0;
  await qep.initAudio({ config: '', tsfn: () => {} });
  await qep.startRecord({ filePath: '/tmp/a.wav', maxDuration: 1000 });
  await until(() => events.length >= 1);
  assert.deepEqual(events[0], ['recorderFailed', 31]);
  assert.equal(qep.isRecording(), 0);
});

test('a process using the module exits by itself with code 0', () => {
  const script = `
    const m = { exports: {} };
    process.dlopen(m, process.env.QEP_LIB);
    const keep = setInterval(() => {}, 1000);
    const tsfn = (n) => { if (n === 'playerFailed') { console.log('event'); clearInterval(keep); } };
    m.exports.initAudio({ config: '', tsfn }).then(() => m.exports.startPlay({ routeType: 0, filePath: '' }));
  `;
  const r = spawnSync(process.execPath, ['-e', script], { env: process.env, timeout: 60000, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout.trim(), 'event');
});
