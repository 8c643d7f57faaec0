// Bad arguments never throw at the caller and never reach the library: every promise method
// given no argument, undefined, null, a throwing getter, a number that is not a whole 32-bit integer, or a text with a
// NUL in it rejects with an Error of code -1 whose message names the method and the property and
// says what is wrong (a TypeError or RangeError where that is the fault), raises no event and
// writes no file.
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

const throwing = (name, rest) => Object.defineProperty({ ...rest }, name, {
  enumerable: true,
  get() { throw new Error(`getter ${name}`); },
});
const trap = new Proxy({}, { get() { throw new Error('proxy'); } });
// A call without any argument.
const NONE = Symbol('no argument');
const label = (arg) => {
  if (arg === NONE) return '';
  try {
    return JSON.stringify(arg, (k, v) => (typeof v === 'number' && !Number.isFinite(v) ? String(v) : v));
  } catch {
    return 'an object whose getter throws';
  }
};

const whole = 'must be a whole number from -2147483648 to 2147483647, got';
// Each case: the method, its argument, and the Error it rejects with.
const cases = [
  // No argument, undefined, null, or no object at all, as the argument: refused as the argument.
  ['setAdvancedConfig', null, TypeError, 'setAdvancedConfig: the argument must be an object, got null'],
  ['initAudio', null, TypeError, 'initAudio: the argument must be an object, got null'],
  ['enableAgc', null, TypeError, 'enableAgc: the argument must be an object, got null'],
  ['enableAns', null, TypeError, 'enableAns: the argument must be an object, got null'],
  ['setAnsParam', null, TypeError, 'setAnsParam: the argument must be an object, got null'],
  ['startRecord', null, TypeError, 'startRecord: the argument must be an object, got null'],
  ['startPlay', null, TypeError, 'startPlay: the argument must be an object, got null'],
  ['setAdvancedConfig', NONE, TypeError, 'setAdvancedConfig: the argument must be an object, got undefined'],
  ['initAudio', NONE, TypeError, 'initAudio: the argument must be an object, got undefined'],
  ['enableAgc', NONE, TypeError, 'enableAgc: the argument must be an object, got undefined'],
  ['enableAns', NONE, TypeError, 'enableAns: the argument must be an object, got undefined'],
  ['setAnsParam', NONE, TypeError, 'setAnsParam: the argument must be an object, got undefined'],
  ['startRecord', NONE, TypeError, 'startRecord: the argument must be an object, got undefined'],
  ['startPlay', NONE, TypeError, 'startPlay: the argument must be an object, got undefined'],
  ['startRecord', undefined, TypeError, 'startRecord: the argument must be an object, got undefined'],
  ['enableAgc', undefined, TypeError, 'enableAgc: the argument must be an object, got undefined'],
  ['startRecord', 5, TypeError, 'startRecord: the argument must be an object, got a number'],
  ['startRecord', file, TypeError, 'startRecord: the argument must be an object, got a string'],
  // Getters that throw: the exception is the cause.
  ['startRecord', throwing('filePath', { maxDuration: 1000 }), Error, 'startRecord: reading filePath threw: getter filePath'],
  ['startRecord', throwing('maxDuration', { filePath: file }), Error, 'startRecord: reading maxDuration threw: getter maxDuration'],
  ['startRecord', trap, Error, 'startRecord: reading filePath threw: proxy'],
  ['startPlay', throwing('routeType', { filePath: file }), Error, 'startPlay: reading routeType threw: getter routeType'],
  ['startPlay', throwing('filePath', { routeType: 0 }), Error, 'startPlay: reading filePath threw: getter filePath'],
  ['setAdvancedConfig', throwing('value', { key: 'k' }), Error, 'setAdvancedConfig: reading value threw: getter value'],
  ['initAudio', throwing('tsfn', { config: '' }), Error, 'initAudio: reading tsfn threw: getter tsfn'],
  ['initAudio', throwing('config', { tsfn: listener }), Error, 'initAudio: reading config threw: getter config'],
  ['enableAgc', throwing('enable', {}), Error, 'enableAgc: reading enable threw: getter enable'],
  ['setAnsParam', trap, Error, 'setAnsParam: reading mode threw: proxy'],
  // Numbers that are not whole 32-bit integers.
  ['startRecord', { filePath: file, maxDuration: 2 ** 32 + 800 }, RangeError, `startRecord: maxDuration ${whole} 4294968096`],
  ['startRecord', { filePath: file, maxDuration: 2 ** 31 }, RangeError, `startRecord: maxDuration ${whole} 2147483648`],
  ['startRecord', { filePath: file, maxDuration: -(2 ** 31) - 1 }, RangeError, `startRecord: maxDuration ${whole} -2147483649`],
  ['startRecord', { filePath: file, maxDuration: NaN }, RangeError, `startRecord: maxDuration ${whole} NaN`],
  ['startRecord', { filePath: file, maxDuration: Infinity }, RangeError, `startRecord: maxDuration ${whole} Infinity`],
  ['startRecord', { filePath: file, maxDuration: 1000.5 }, RangeError, `startRecord: maxDuration ${whole} 1000.5`],
  ['setAnsParam', { mode: 1.9 }, RangeError, `setAnsParam: mode ${whole} 1.9`],
  ['setAnsParam', { mode: NaN }, RangeError, `setAnsParam: mode ${whole} NaN`],
  ['setAnsParam', { mode: -Infinity }, RangeError, `setAnsParam: mode ${whole} -Infinity`],
  ['startPlay', { routeType: 0.5, filePath: file }, RangeError, `startPlay: routeType ${whole} 0.5`],
  ['startPlay', { routeType: 2 ** 32 + 1, filePath: file }, RangeError, `startPlay: routeType ${whole} 4294967297`],
  // Texts with a NUL in them: the C side would see only what comes before it.
  ['startRecord', { filePath: `${file}\0.txt`, maxDuration: 1000 }, TypeError, 'startRecord: filePath must not contain a NUL character'],
  ['startPlay', { routeType: 0, filePath: `${file}\0` }, TypeError, 'startPlay: filePath must not contain a NUL character'],
  ['setAdvancedConfig', { key: 'log\0level', value: '1' }, TypeError, 'setAdvancedConfig: key must not contain a NUL character'],
  ['setAdvancedConfig', { key: 'k', value: 'v\0w' }, TypeError, 'setAdvancedConfig: value must not contain a NUL character'],
  ['initAudio', { config: 'a\0b', tsfn: listener }, TypeError, 'initAudio: config must not contain a NUL character'],
];

test('bad arguments reject with an Error of code -1 that says what is wrong, and reach nothing', async () => {
  await qep.initAudio({ config: '', tsfn: listener });
  for (const [method, arg, type, message] of cases) {
    const what = `${method}(${label(arg)})`;
    let result;
    assert.doesNotThrow(() => { result = arg === NONE ? qep[method]() : qep[method](arg); }, what);
    assert.ok(result instanceof Promise, what);
    const error = await result.then(() => assert.fail(`${what} resolved`), (e) => e);
    assert.ok(error instanceof type, `${what}: ${error}`);
    assert.equal(error.constructor, type, what);
    assert.deepEqual([error.code, error.message], [-1, message], what);
    // A thrown getter is the cause; nothing else has one.
    assert.equal(error.cause instanceof Error, message.includes(' threw: '), what);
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
