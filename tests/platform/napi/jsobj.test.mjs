// ArkTS helper objects inside Node, through the test addon jsobj_harness.node (built beside
// libQEPAudio.so): with no thread-safe functions everything fails at once and nothing aborts;
// with real ones and a JS factory and method caller, values of every type code make the round
// trip, failures come back as codes, and time-outs neither answer late nor free a running step.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const h = require(path.join(path.dirname(process.env.QEP_LIB), 'jsobj_harness.node'));

// What the JS side saw: one entry per factory or caller invocation.
const seen = [];
// Methods of the test class; `this` is unused, the object comes as the first argument.
const methods = {
  echoBack: (obj, x) => x,
  returns: () => undefined,
  sum: (obj, ...xs) => xs.reduce((a, b) => a + b, 0),
  identity: (obj, o) => o,
  fail: () => { throw new Error('method fault'); },
  GetPreferredCapSampleRate: () => 48000,
  GetDeviceType: () => 1,
  CheckPermission: () => true,
  Init: (obj, handle, flag) => (handle === 1234 && flag === 1 ? 0 : -9),
  SetStreamType: (obj, type) => type * 10,
  UnInit: () => undefined,
};
function factory(className, ...args) {
  seen.push(['new', className, args]);
  if (className === 'Throwing') throw new Error('factory fault');
  if (className === 'NotAnObject') return 5;
  return { className, args };
}
function caller(obj, method, ...args) {
  seen.push([method, args, obj.className]);
  return methods[method](obj, ...args);
}
const has = (lines, text) => lines.some((l) => l.includes(text));

test('without thread-safe functions creation and calls fail at once and Node does not abort', async () => {
  const live = h.liveCount();
  h.takeLog();
  const made = await h.create('ZuZozuvUvoruz');
  assert.equal(made.rc, -1);
  let log = h.takeLog();
  assert.ok(has(log, '[ERROR] jshelp -- InternalNewJsObj NewJsObject FAILED [this=0x'), log.join(''));
  assert.ok(has(log, ', className=ZuZozuvUvoruz, rval=-1]\n'));
  assert.ok(!has(log, 'time out'), 'the failed post is not waited for');
  const r = await h.callInt(made.id, 'GetPreferredCapSampleRate');
  assert.deepEqual([r.rc, r.lastError], [-1, -1]);
  const b = await h.callBool(made.id, 'CheckPermission');
  assert.deepEqual([b.rc, b.value], [-1, false]);
  log = h.takeLog();
  assert.ok(has(log, 'of obj [0x'));
  assert.ok(has(log, 'with sig [()I] and [0] arguments  not ready!\n'));
  // Deleting what was never constructed: -3, no Node-API call with an empty function.
  assert.equal((await h.remove(made.id)).rc, -3);
  assert.ok(has(h.takeLog(), '[ERROR] osutils jsobj -- not construct yet\n'));
  assert.equal(h.liveCount(), live);
});

test('with real thread-safe functions the helper is created, called and deleted', async () => {
  h.install(factory, caller);
  seen.length = 0;
  const made = await h.create('ZuZozuvUvoruz');
  assert.equal(made.rc, 0);
  assert.deepEqual(seen[0], ['new', 'ZuZozuvUvoruz', []]);
  const again = await h.callIntJZ(made.id, 'Init', 1234, 1);
  assert.deepEqual([again.rc, again.value], [0, 0]);
  assert.deepEqual(seen[1], ['Init', [1234, 1], 'ZuZozuvUvoruz']);
  const rate = await h.callInt(made.id, 'GetPreferredCapSampleRate');
  assert.deepEqual([rate.rc, rate.lastError], [48000, 0]);
  const allowed = await h.callBool(made.id, 'CheckPermission');
  assert.deepEqual([allowed.rc, allowed.value, allowed.lastError], [0, true, 0]);
  const stream = await h.callIntI(made.id, 'SetStreamType', 2);
  assert.deepEqual([stream.rc, stream.value], [0, 20]);
  const un = await h.callVoid(made.id, 'UnInit');
  assert.equal(un.lastError, 0);
  // A throwing method: -4, the exception does not escape into Node.
  const bad = await h.callInt(made.id, 'fail');
  assert.deepEqual([bad.rc, bad.lastError], [-1, -4]);
  const log = h.takeLog();
  assert.ok(has(log, '[ERROR] osutils jsobj -- failed to call js method, err:-4, status:'), log.join(''));
  assert.ok(has(log, '[ERROR] jshelp -- InternalCallMethod FAILED [method=fail, sig=()I, error:-4]\n'));
  assert.equal((await h.remove(made.id)).rc, 0);
});

// One row per type code: argument as passed, what JS received, what JS returned, what the
// native slot holds.
const rows = [
  { code: 1, arg: -5, js: -5, ret: 385, back: -127 },
  { code: 2, arg: -1234, js: -1234, ret: 70000, back: 4464 },
  { code: 3, arg: -123456789, js: -123456789, ret: 2147483647, back: 2147483647 },
  { code: 4, arg: 4000000000, js: 4000000000, ret: 4294967295, back: 4294967295 },
  { code: 5, arg: 1099511627777, js: 1099511627777, ret: -1099511627777, back: -1099511627777 },
  { code: 7, arg: 1.5, js: 1.5, ret: 0.1, back: Math.fround(0.1) },
  { code: 8, arg: Math.PI, js: Math.PI, ret: -2.5e300, back: -2.5e300 },
  { code: 9, arg: true, js: 1, ret: true, back: true },
  { code: 9, arg: false, js: 0, ret: false, back: false },
  { code: 11, arg: 'héllo', js: 'héllo', ret: 'x'.repeat(200), back: 'x'.repeat(126) },
  { code: 12, arg: -4503599627370497, js: -4503599627370497, ret: 4503599627370497, back: 4503599627370497 },
];

test('round trip of every argument and return type code', async () => {
  h.install(factory, caller);
  const made = await h.rawNew('Echo', [], 2000);
  assert.equal(made.rc, 0);
  for (const row of rows) {
    seen.length = 0;
    methods.returns = () => row.ret;
    const r = await h.rawCall(made.id, 'returns', [[row.code, row.arg]], row.code, 3000, false);
    assert.equal(r.rc, 0, `code ${row.code}`);
    assert.deepEqual(seen[0], ['returns', [row.js], 'Echo'], `code ${row.code}`);
    assert.equal(r.untouched, false, `code ${row.code}`);
    assert.equal(r.value, row.back, `code ${row.code}`);
  }
  // Code 10: an object reference goes in as the object and comes back as a new reference.
  const token = { tag: 'same object' };
  methods.identity = (o, x) => { assert.equal(x, token); return x; };
  const ref = await h.rawCall(made.id, 'identity', [[10, token]], 10, 3000, false);
  assert.equal(ref.rc, 0);
  assert.equal(ref.value, token);
  // Return codes 0, 6 and above 12 store nothing and still succeed; so does a value of
  // another type than asked for.
  methods.echoBack = (o, x) => x;
  for (const code of [0, 6, 13, 100]) {
    const r = await h.rawCall(made.id, 'echoBack', [[3, 7]], code, 3000, false);
    assert.deepEqual([r.rc, r.untouched], [0, true], `return code ${code}`);
  }
  const wrong = await h.rawCall(made.id, 'echoBack', [[11, 'text']], 3, 3000, false);
  assert.deepEqual([wrong.rc, wrong.untouched], [0, true]);
  assert.equal((await h.remove(made.id)).rc, 0);
});

test('sixteen arguments fill the descriptor; unsupported argument codes fail conversion', async () => {
  h.install(factory, caller);
  const made = await h.rawNew('Echo', [], 2000);
  const args = Array.from({ length: 16 }, (_, i) => [3, i + 1]);
  seen.length = 0;
  const r = await h.rawCall(made.id, 'sum', args, 3, 3000, false);
  assert.deepEqual([r.rc, r.value], [0, 136]);
  assert.deepEqual(seen[0][1], Array.from({ length: 16 }, (_, i) => i + 1));
  h.takeLog();
  for (const code of [0, 6, 13, -1]) {
    seen.length = 0;
    const c = await h.rawCall(made.id, 'sum', [[3, 1], [code, 2]], 3, 3000, false);
    assert.deepEqual([c.rc, c.untouched], [-3, true], `argument code ${code}`);
    assert.equal(seen.length, 0, 'the method is not called');
  }
  assert.ok(has(h.takeLog(), '[ERROR] osutils jsobj -- failed to call js method, err:-3, status:'));
  // The same for a creation: -2.
  const n = await h.rawNew('Echo', [[6, 1]], 2000);
  assert.equal(n.rc, -2);
  assert.ok(has(h.takeLog(), '[ERROR] osutils jsobj -- failed to new js object, err:-2, status:'));
  // A factory that throws (-3) or answers with no object (-4).
  assert.equal((await h.rawNew('Throwing', [], 2000)).rc, -3);
  assert.equal((await h.rawNew('NotAnObject', [], 2000)).rc, -4);
  // Creation arguments follow the class name.
  seen.length = 0;
  assert.equal((await h.rawNew('Echo', [[5, 77], [11, 'a']], 2000)).rc, 0);
  assert.deepEqual(seen[0], ['new', 'Echo', [77, 'a']]);
  assert.equal((await h.remove(made.id)).rc, 0);
  assert.equal((await h.remove(made.id)).rc, -100, 'gone');
});

test('a method that has not started by 3000 ms times out with -2 and is skipped later', async () => {
  h.install(factory, caller);
  const made = await h.create('ZuZozuvUvoruz');
  assert.equal(made.rc, 0);
  seen.length = 0;
  h.takeLog();
  // The JS thread is held inside this call, so the posted step cannot start in time.
  const r = h.blockedCallInt(made.id, 'GetPreferredCapSampleRate');
  assert.deepEqual([r.value, r.lastError], [-1, -2]);
  assert.ok(r.ms >= 2990, `waited ${r.ms} ms`);
  const log = h.takeLog();
  assert.ok(has(log, '[ERROR] osutils jsobj -- call js method time out\n'), log.join(''));
  assert.ok(has(log, '[ERROR] jshelp -- InternalCallMethod FAILED [method=GetPreferredCapSampleRate, sig=()I, error:-2]\n'));
  // The next call is answered by its own step; the stale one ran first and did nothing.
  const next = await h.callInt(made.id, 'GetDeviceType');
  assert.equal(next.rc, 1);
  assert.deepEqual(seen.map((s) => s[0]), ['GetDeviceType']);
  assert.equal((await h.remove(made.id)).rc, 0);
});

test('a step already started is waited for past the time-out', async () => {
  h.install(factory, caller);
  const made = await h.rawNew('Echo', [], 2000);
  const late = h.lateSteps();
  // The method answers only once the native side has timed out and is waiting again.
  methods.slow = () => (h.waitLateSteps(late + 1) ? 77 : -77);
  const r = await h.rawCall(made.id, 'slow', [], 3, 200, false);
  assert.deepEqual([r.rc, r.value], [0, 77]);
  assert.ok(!has(h.takeLog(), 'time out'));
  assert.equal((await h.remove(made.id)).rc, 0);
});

test('a step still running after the second wait is given up, not freed under it, and answers nobody', async () => {
  h.install(factory, caller);
  const live = h.liveCount();
  const made = await h.rawNew('Echo', [], 2000);
  const returned = h.returned();
  let liveDuringStep = -1;
  methods.stuck = () => {
    // Hold the step until the native caller gave up and its owner destroyed the object.
    const gaveUp = h.waitReturned(returned + 1);
    liveDuringStep = gaveUp ? h.liveCount() : -1;
    return 5;
  };
  h.takeLog();
  const r = await h.rawCall(made.id, 'stuck', [], 3, 200, true);
  assert.equal(r.rc, -2);
  assert.ok(has(h.takeLog(), '[ERROR] osutils jsobj -- call js method time out\n'));
  // The destroyed object lived on while the step ran, was freed after it, and the late answer
  // never reached the return slot.
  assert.equal(liveDuringStep, live + 1);
  assert.equal(h.liveCount(), live);
  assert.equal(h.lastSlotIntact(), true);
});

test('a deletion that is not answered in time fails with -2 and the object can be made again', async () => {
  h.install(factory, caller);
  const made = await h.create('ZuZozuvUvoruz');
  // The last step succeeded: its result code 0 must not turn the time-out into a success.
  assert.equal((await h.callInt(made.id, 'GetDeviceType')).rc, 1);
  h.takeLog();
  const r = h.blockedRemove(made.id, 200);
  assert.deepEqual([r.rc, r.constructed], [-2, false]);
  assert.ok(r.ms >= 190, `waited ${r.ms} ms`);
  assert.ok(has(h.takeLog(), '[ERROR] osutils jsobj -- delete object time out\n'));
  const gone = await h.callInt(made.id, 'GetDeviceType');
  assert.deepEqual([gone.rc, gone.lastError], [-1, -3]);
  // Made again on the same native object: every answer belongs to its own call.
  assert.equal((await h.create('ZuZozuvUvoruz', made.id)).rc, 0);
  assert.equal((await h.callInt(made.id, 'GetDeviceType')).rc, 1);
  assert.equal((await h.callInt(made.id, 'GetPreferredCapSampleRate')).rc, 48000);
  assert.equal((await h.remove(made.id)).rc, 0);
});

test('after the functions are removed every post fails at once, without a Node-API call', async () => {
  h.install(factory, caller);
  const made = await h.create('ZuZozuvUvoruz');
  assert.equal((await h.callInt(made.id, 'GetDeviceType')).rc, 1);
  h.uninstall();
  h.takeLog();
  // Node aborts on an empty thread-safe function: the posts must refuse it themselves.
  const call = await h.callInt(made.id, 'GetDeviceType');
  assert.deepEqual([call.rc, call.lastError], [-1, -1]);
  assert.ok(!has(h.takeLog(), 'time out'));
  const del = h.blockedRemove(made.id, 3000);
  assert.deepEqual([del.rc, del.constructed], [-1, true]);
  assert.equal((await h.create('ZuZozuvUvoruz')).rc, -1);
});
