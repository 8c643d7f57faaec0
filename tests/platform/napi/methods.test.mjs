// The module's methods: exactly fifteen, their results, the rejection table, and requests made
// before initAudio.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { EventWaiter } from './event_waiter.mjs';
import { describe, runNode } from './run_node.mjs';

const mod = { exports: {} };
process.dlopen(mod, process.env.QEP_LIB);
const qep = mod.exports;

const base = process.env.QEP_TEST_HOME ?? os.tmpdir();
fs.mkdirSync(base, { recursive: true });

test('exactly the fifteen methods', () => {
  assert.deepEqual(Object.getOwnPropertyNames(qep).sort(), [
    'cancelRecord', 'completeRecord', 'enableAgc', 'enableAns', 'getVersion', 'initAudio',
    'isPlaying', 'isRecording', 'setAdvancedConfig', 'setAnsParam', 'setAudioRouteType',
    'startPlay', 'startRecord', 'stopPlay', 'uninitAudio',
  ]);
  for (const name of Object.getOwnPropertyNames(qep)) assert.equal(typeof qep[name], 'function');
});

test('version, queries and route', () => {
  assert.equal(qep.getVersion(), '1.0.4.59');
  assert.equal(qep.isRecording(), 0);
  assert.equal(qep.isPlaying(), 0);
  assert.equal(qep.setAudioRouteType({ routeType: 1 }), undefined);
  assert.equal(qep.setAudioRouteType(), undefined);
  assert.equal(qep.setAudioRouteType({ routeType: 'x' }), undefined);
});

test('missing, null or mistyped properties reject with a TypeError of code -1 naming them', async () => {
  const cases = [
    ['setAdvancedConfig', { key: 'k' }, 'setAdvancedConfig: value must be a string, got undefined'],
    ['setAdvancedConfig', { key: 1, value: 'v' }, 'setAdvancedConfig: key must be a string, got a number'],
    ['enableAgc', {}, 'enableAgc: enable must be a boolean, got undefined'],
    ['enableAgc', { enable: 1 }, 'enableAgc: enable must be a boolean, got a number'],
    ['enableAns', { enable: null }, 'enableAns: enable must be a boolean, got null'],
    ['setAnsParam', { mode: '1' }, 'setAnsParam: mode must be a number, got a string'],
    ['startRecord', { maxDuration: 1000 }, 'startRecord: filePath must be a string, got undefined'],
    ['startRecord', { filePath: 'a.m4a' }, 'startRecord: maxDuration must be a number, got undefined'],
    ['startRecord', { filePath: 'a.m4a', maxDuration: '1000' }, 'startRecord: maxDuration must be a number, got a string'],
    ['startPlay', { filePath: 'a.m4a' }, 'startPlay: routeType must be a number, got undefined'],
    ['startPlay', { routeType: 0 }, 'startPlay: filePath must be a string, got undefined'],
    ['startPlay', { routeType: 0, filePath: 7 }, 'startPlay: filePath must be a string, got a number'],
    ['startPlay', { routeType: 0, filePath: {} }, 'startPlay: filePath must be a string, got an object'],
    ['initAudio', { tsfn: () => {} }, 'initAudio: config must be a string, got undefined'],
    ['initAudio', { config: '' }, 'initAudio: tsfn must be a function, got undefined'],
    ['initAudio', { config: '', tsfn: 5 }, 'initAudio: tsfn must be a function, got a number'],
    ['initAudio', { config: '', tsfn: 'listener' }, 'initAudio: tsfn must be a function, got a string'],
  ];
  for (const [method, arg, message] of cases) {
    const result = qep[method](arg);
    assert.ok(result instanceof Promise, method);
    await assert.rejects(result, (e) => e instanceof TypeError && e.code === -1 && e.message === message,
      `${method} ${JSON.stringify(arg)}`);
  }
  // Unhandled, the rejection prints what is wrong, not "#<Object>".
  const r = await runNode(['-e', `
    const mod = { exports: {} };
    process.dlopen(mod, process.env.QEP_LIB);
    mod.exports.startRecord({ filePath: 'a.m4a' });
  `]);
  assert.equal(r.code, 1, describe(r));
  assert.match(r.stderr, /^TypeError: startRecord: maxDuration must be a number, got undefined$/m, describe(r));
  assert.match(r.stderr, /code: -1/, describe(r));
});

// Before the first initAudio no listener would get a request's error 2: the request's promise
// rejects with it, and the request reaches nothing. A bad argument is still told first.
test('requests that need the engine reject with an Error of code 2 before initAudio', async () => {
  const dir = fs.mkdtempSync(path.join(base, 'before-init-'));
  const file = path.join(dir, 'early.m4a');
  const cases = [
    ['enableAgc', { enable: true }, 'EnableAGC'],
    ['enableAns', { enable: false }, 'EnableANS'],
    ['setAnsParam', { mode: 1 }, 'SetANSParam'],
    ['startRecord', { filePath: file, maxDuration: 1000 }, 'StartRecord'],
    ['completeRecord', undefined, 'CompleteRecord'],
    ['cancelRecord', undefined, 'CancelRecord'],
    ['startPlay', { routeType: 0, filePath: file }, 'StartPlay'],
    ['stopPlay', undefined, 'StopPlay'],
  ];
  for (const [method, arg, request] of cases) {
    await assert.rejects(qep[method](arg), (e) => e.constructor === Error && e.code === 2 &&
      e.message === `${method}: initAudio has not been called (${request}, ate not init!)`, method);
  }
  await assert.rejects(qep.startRecord({ filePath: file }), (e) => e instanceof TypeError && e.code === -1);
  // Taken at once, without the engine: no error 2.
  assert.equal(await qep.setAdvancedConfig({ key: 'k', value: 'v' }), undefined);
  assert.equal(await qep.uninitAudio(), undefined);
  assert.equal(qep.setAudioRouteType({ routeType: 0 }), undefined);

  // Once initAudio was called the requests reach the library; the early ones left nothing behind.
  const events = [];
  const waiter = new EventWaiter(60000);
  await qep.initAudio({ config: '', tsfn: (name, data) => { events.push([name, data]); waiter.notify(); } });
  assert.equal(await qep.stopPlay(), undefined);
  await qep.startPlay({ routeType: 0, filePath: '' });
  await waiter.until(() => events.some(([name]) => name === 'playerFailed'), () => JSON.stringify(events));
  assert.deepEqual(events, [['playerFailed', 3]]);
  assert.deepEqual(fs.readdirSync(dir), []);
  await qep.uninitAudio();
  fs.rmSync(dir, { recursive: true, force: true });
});
