// Bad arguments never throw at the caller and never reach the library: every promise method
// given null, a throwing getter, a number that is not a whole 32-bit integer, or a text with a
// NUL in it rejects with {code: -1, message: ""}, raises no event and writes no file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { EventWaiter } from './event_waiter.mjs';

const mod = { exports: {} };
process.dlopen(mod, process.env.QEP_LIB);
const qep = mod.exports;

const base = process.env.QEP_TEST_HOME ?? os.tmpdir();
fs.mkdirSync(base, { recursive: true });
const dir = fs.mkdtempSync(path.join(base, 'arguments-'));
const file = path.join(dir, 'a.m4a');

const events = [];
const waiter = new EventWaiter(60000);
function listener(name, data) {
  events.push([name, data]);
  waiter.notify();
}

const isRefusal = (e) => e.code === -1 && e.message === '' && Object.keys(e).length === 2;
const throwing = (name, rest) => Object.defineProperty({ ...rest }, name, {
  enumerable: true,
  get() { throw new Error(`getter ${name}`); },
});
const trap = new Proxy({}, { get() { throw new Error('proxy'); } });
const label = (arg) => {
  try {
    return JSON.stringify(arg, (k, v) => (typeof v === 'number' && !Number.isFinite(v) ? String(v) : v));
  } catch {
    return 'an object whose getter throws';
  }
};

const cases = [
  // null, or no object at all, as the argument.
  ['setAdvancedConfig', null],
  ['initAudio', null],
  ['enableAgc', null],
  ['enableAns', null],
  ['setAnsParam', null],
  ['startRecord', null],
  ['startPlay', null],
  ['startRecord', 5],
  ['startRecord', file],
  // Getters that throw.
  ['startRecord', throwing('filePath', { maxDuration: 1000 })],
  ['startRecord', throwing('maxDuration', { filePath: file })],
  ['startRecord', trap],
  ['startPlay', throwing('routeType', { filePath: file })],
  ['startPlay', throwing('filePath', { routeType: 0 })],
  ['setAdvancedConfig', throwing('value', { key: 'k' })],
  ['initAudio', throwing('tsfn', { config: '' })],
  ['initAudio', throwing('config', { tsfn: listener })],
  ['enableAgc', throwing('enable', {})],
  ['setAnsParam', trap],
  // Numbers that are not whole 32-bit integers.
  ['startRecord', { filePath: file, maxDuration: 2 ** 32 + 800 }],
  ['startRecord', { filePath: file, maxDuration: 2 ** 31 }],
  ['startRecord', { filePath: file, maxDuration: -(2 ** 31) - 1 }],
  ['startRecord', { filePath: file, maxDuration: NaN }],
  ['startRecord', { filePath: file, maxDuration: Infinity }],
  ['startRecord', { filePath: file, maxDuration: 1000.5 }],
  ['setAnsParam', { mode: 1.9 }],
  ['setAnsParam', { mode: NaN }],
  ['setAnsParam', { mode: -Infinity }],
  ['startPlay', { routeType: 0.5, filePath: file }],
  ['startPlay', { routeType: 2 ** 32 + 1, filePath: file }],
  // Texts with a NUL in them: the C side would see only what comes before it.
  ['startRecord', { filePath: `${file}\0.txt`, maxDuration: 1000 }],
  ['startPlay', { routeType: 0, filePath: `${file}\0` }],
  ['setAdvancedConfig', { key: 'log\0level', value: '1' }],
  ['setAdvancedConfig', { key: 'k', value: 'v\0w' }],
  ['initAudio', { config: 'a\0b', tsfn: listener }],
];

test('bad arguments reject with {code: -1, message: ""} and reach nothing', async () => {
  await qep.initAudio({ config: '', tsfn: listener });
  for (const [method, arg] of cases) {
    const what = `${method}(${label(arg)})`;
    let result;
    assert.doesNotThrow(() => { result = qep[method](arg); }, what);
    assert.ok(result instanceof Promise, what);
    await assert.rejects(result, isRefusal, what);
  }
  // Methods without properties do not read their argument.
  for (const method of ['completeRecord', 'cancelRecord', 'stopPlay']) assert.equal(await qep[method](null), undefined);
  // The route's setter has no promise: a bad argument makes no call and throws nothing.
  for (const arg of [null, throwing('routeType', {}), { routeType: NaN }, trap]) {
    assert.equal(qep.setAudioRouteType(arg), undefined);
  }
  // A request of its own ends the check: its event is the only one.
  await qep.startPlay({ routeType: 0, filePath: '' });
  await waiter.until(() => events.length >= 1, () => 'no event');
  assert.deepEqual(events, [['playerFailed', 3]]);
  assert.deepEqual(fs.readdirSync(dir), []);
  assert.equal(qep.isRecording(), 0);
});

test('whole numbers at the ends of the 32-bit range are taken as they are', async () => {
  events.length = 0;
  // Both read in full and refused by the library itself, as its events say.
  await qep.startRecord({ filePath: file, maxDuration: 2 ** 31 - 1 });
  await qep.startRecord({ filePath: file, maxDuration: -(2 ** 31) });
  await waiter.until(() => events.length >= 2, () => JSON.stringify(events));
  assert.deepEqual(events, [['recorderFailed', 4], ['recorderFailed', 4]]);
  await qep.uninitAudio();
  fs.rmSync(dir, { recursive: true, force: true });
});
