// The audio device's preferred rates with an ArkTS helper that answers (the test addon
// jsobj_harness.node installs the thread-safe functions and runs the device over the simulated
// OHAudio layer): the render rate is the preferred output device's first rate; the capture rate
// is the last of the candidates 48000, 32000, 16000, 8000 from the profile's start on that the
// preferred input device supports, else its first rate. Without a routing answer the helper's
// own rates are taken; without a helper the device keeps its defaults.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const h = require(path.join(path.dirname(process.env.QEP_LIB), 'jsobj_harness.node'));

const SPEAKER = 2;
const MIC = 15;
const DEFAULT_RATE = 16000;  // the device's rates before anyone tells it better

// The helper's answers; GetPreferred*SampleRate 0 means it cannot tell.
let helperRates = { rnd: 0, cap: 0 };
const calls = [];
const methods = {
  Init: () => 0,
  GetDeviceType: () => false,
  SetAudioSource: () => undefined,
  SetStreamType: () => 0,
  GetPreferredRndSampleRate: () => helperRates.rnd,
  GetPreferredCapSampleRate: () => helperRates.cap,
  UnInit: () => undefined,
};
const factory = (className) => ({ className });
function caller(obj, method, ...args) {
  calls.push(method);
  return methods[method](obj, ...args);
}
const count = (lines, text) => lines.filter((l) => l.includes(text)).length;

beforeEach(() => {
  h.install(factory, caller);
  h.resetSimulator();
  helperRates = { rnd: 0, cap: 0 };
  calls.length = 0;
  h.takeLog();
});

test('the preferred devices give the render rate and, by the profile, the capture rate', async () => {
  // Capture: the last candidate from the start (high 48000, medium 32000, low 16000) that the
  // microphone supports; none: the microphone's first rate.
  const cases = [
    { rates: [44100, 48000, 32000], high: 32000, medium: 32000, low: 44100 },
    { rates: [48000, 16000, 8000], high: 8000, medium: 8000, low: 8000 },
    { rates: [48000], high: 48000, medium: 48000, low: 48000 },
    { rates: [96000, 32000], high: 32000, medium: 32000, low: 96000 },
  ];
  for (const c of cases) {
    h.routing([[SPEAKER, [44100, 48000]]], [[MIC, c.rates]]);
    for (const profile of ['high', 'medium', 'low']) {
      calls.length = 0;
      const r = await h.deviceRates(profile);
      const log = h.takeLog();
      const what = `${profile} over [${c.rates}]`;
      assert.equal(r.render, 44100, what);
      assert.equal(r.capture, c[profile], what);
      assert.equal(count(log, `[INFO] device -- preferred rnd sample rate:44100`), 1, what);
      assert.equal(count(log, `[INFO] device -- preferred cap sample rate:${c[profile]}`), 1, what);
      assert.equal(count(log, 'Failed to get'), 0, log.join('\n'));
      // The routing manager answered: the helper is not asked.
      assert.ok(calls.includes('Init'), what);
      assert.ok(!calls.includes('GetPreferredRndSampleRate'), what);
      assert.ok(!calls.includes('GetPreferredCapSampleRate'), what);
    }
  }
});

test('a missing or empty device list, or a failing call, leaves the rates to the helper', async () => {
  const cases = [
    { name: 'no devices', outputs: [], inputs: [], failQueries: 0 },
    { name: 'devices without rates', outputs: [[SPEAKER, []]], inputs: [[MIC, []]], failQueries: 0 },
    { name: 'failing calls', outputs: [[SPEAKER, [44100]]], inputs: [[MIC, [48000]]], failQueries: 2 },
  ];
  for (const c of cases) {
    for (const helper of [{ rnd: 22050, cap: 24000 }, { rnd: 0, cap: 0 }]) {
      h.resetSimulator();
      h.routing(c.outputs, c.inputs);
      helperRates = helper;
      calls.length = 0;
      const what = `${c.name}, helper ${helper.rnd}/${helper.cap}`;
      const r = await h.deviceRates('high', c.failQueries);
      const log = h.takeLog();
      const render = helper.rnd > 0 ? helper.rnd : DEFAULT_RATE;
      const capture = helper.cap > 0 ? helper.cap : DEFAULT_RATE;
      assert.deepEqual([r.render, r.capture], [render, capture], what);
      assert.ok(calls.includes('GetPreferredRndSampleRate'), what);
      assert.ok(calls.includes('GetPreferredCapSampleRate'), what);
      // A device without rates is a route: it only has nothing to offer.
      assert.equal(count(log, '[ERROR] device -- Failed to get current route'),
        c.name === 'devices without rates' ? 0 : 2, `${what}\n${log.join('\n')}`);
      assert.equal(count(log, 'routing manager'), 0, what);
      assert.equal(count(log, '[WARNING] device -- failed to get preferred rnd sample rate'),
        helper.rnd > 0 ? 0 : 1, what);
      assert.equal(count(log, '[WARNING] device -- failed to get preferred cap sample rate'),
        helper.cap > 0 ? 0 : 1, what);
      assert.equal(count(log, `[INFO] device -- preferred rnd sample rate:${render}`), 1, what);
      assert.equal(count(log, `[INFO] device -- preferred cap sample rate:${capture}`), 1, what);
    }
  }
});

test('without a routing manager the helper alone is asked', async () => {
  h.failRouting(1);  // the system error, 6800301
  helperRates = { rnd: 32000, cap: 8000 };
  const r = await h.deviceRates('low');
  const log = h.takeLog();
  assert.deepEqual([r.render, r.capture], [32000, 8000]);
  assert.equal(count(log, '[ERROR] device -- Failed to get audio routing manager:6800301'), 1, log.join('\n'));
  assert.equal(count(log, 'Failed to get current route'), 0);
});

test('without an ArkTS side nobody is asked and the device keeps its rates', async () => {
  h.uninstall();
  h.routing([[SPEAKER, [44100]]], [[MIC, [48000]]]);
  const r = await h.deviceRates('high');
  const log = h.takeLog();
  assert.deepEqual([r.render, r.capture], [DEFAULT_RATE, DEFAULT_RATE]);
  assert.equal(calls.length, 0);
  assert.equal(count(log, 'routing manager'), 0);
  assert.equal(count(log, 'Failed to get current route'), 0);
  assert.equal(count(log, '[WARNING] device -- failed to get preferred rnd sample rate'), 1);
  assert.equal(count(log, '[WARNING] device -- failed to get preferred cap sample rate'), 1);
});
