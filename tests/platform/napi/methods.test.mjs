// The module's methods: exactly fifteen, their results, and the rejection table.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const mod = { exports: {} };
process.dlopen(mod, process.env.QEP_LIB);
const qep = mod.exports;

const isRefusal = (e) => e.code === -1 && e.message === '' && Object.keys(e).length === 2;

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

test('missing, null or mistyped properties reject', async () => {
  const cases = [
    ['setAdvancedConfig', { key: 'k' }],
    ['setAdvancedConfig', { key: 1, value: 'v' }],
    ['enableAgc', {}],
    ['enableAgc', undefined],
    ['enableAgc', { enable: 1 }],
    ['enableAns', { enable: null }],
    ['setAnsParam', { mode: '1' }],
    ['startRecord', { maxDuration: 1000 }],
    ['startRecord', { filePath: 'a.m4a' }],
    ['startRecord', { filePath: 'a.m4a', maxDuration: '1000' }],
    ['startPlay', { filePath: 'a.m4a' }],
    ['startPlay', { routeType: 0 }],
    ['startPlay', { routeType: 0, filePath: 7 }],
    ['initAudio', { tsfn: () => {} }],
    ['initAudio', { config: '' }],
    ['initAudio', { config: '', tsfn: 5 }],
  ];
  for (const [method, arg] of cases) {
    const result = arg === undefined ? qep[method]() : qep[method](arg);
    assert.ok(result instanceof Promise, method);
    await assert.rejects(result, isRefusal, `${method} ${JSON.stringify(arg)}`);
  }
});

test('methods without properties resolve', async () => {
  for (const method of ['uninitAudio', 'completeRecord', 'cancelRecord', 'stopPlay']) {
    assert.equal(await qep[method](), undefined);
  }
  assert.equal(await qep.setAdvancedConfig({ key: 'k', value: 'v' }), undefined);
});
