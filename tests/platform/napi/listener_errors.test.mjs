// What the listener throws is the program's uncaught exception, as for any callback Node calls:
// process.on('uncaughtException') sees it and the events go on; unhandled, it ends the program
// (or the Worker) with the exception printed. The packed module, in child programs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { hasNpm, installPackedModule } from './packed_module.mjs';
import { describe, runNode } from './run_node.mjs';

const skip = !hasNpm && 'npm not installed';
const pkg = skip ? null : installPackedModule('listener-errors');
const env = { ...process.env, QEPSIM_CAPTURE_SIGNAL: 'sine:440:-20', QEPSIM_PACING: '20' };

async function run(name, source) {
  fs.writeFileSync(path.join(pkg.app, name), source);
  return runNode([name], { cwd: pkg.app, env });
}

test('a handler sees every exception the listener throws, and 200 events arrive in order', { skip }, async () => {
  const r = await run('handled.js', `
    const qep = require('qepaudio');
    const events = [];
    const caught = [];
    process.on('uncaughtException', (e, origin) => caught.push([e.message, origin, e.stack.includes('listener')]));
    function listener(name, data) {
      events.push([name, data]);
      // Every tenth call throws.
      if (events.length % 10 === 0) throw new Error('listener fault ' + events.length);
    }
    process.on('exit', () => console.log(JSON.stringify({ events, caught })));
    (async () => {
      await qep.initAudio({ config: '', tsfn: listener });
      for (let i = 0; i < 200; ++i) {
        if (i % 2 === 0) await qep.startPlay({ routeType: 0, filePath: '' });
        else await qep.startRecord({ filePath: 'never.m4a', maxDuration: 300001 + i });
      }
    })();
  `);
  // The program ends by itself once the events are in.
  assert.equal(r.code, 0, describe(r));
  const { events, caught } = JSON.parse(r.stdout);
  assert.equal(events.length, 200, describe(r));
  events.forEach(([name, data], i) => {
    assert.deepEqual([name, data], i % 2 === 0 ? ['playerFailed', 3] : ['recorderFailed', 4]);
  });
  assert.deepEqual(caught, Array.from({ length: 20 }, (_, i) => [`listener fault ${(i + 1) * 10}`, 'uncaughtException', true]));
});

// Unhandled: thrown at the first event, or while a recording runs; an async listener's rejection
// ends the program as well.
const kUnhandled = [
  ['an Error', `throw new Error('listener fault')`, 'Error: listener fault'],
  ['a TypeError', `throw new TypeError('no such field')`, 'TypeError: no such field'],
  ['a text', `throw 'a text thrown'`, 'a text thrown'],
  ['a rejection of an async listener', `return Promise.reject(new Error('async fault'))`, 'Error: async fault'],
];

for (const [what, statement, printed] of kUnhandled) {
  test(`unhandled, ${what} from the listener ends the program with it printed`, { skip }, async () => {
    const r = await run('unhandled.js', `
      const qep = require('qepaudio');
      function listener(name) {
        console.log(name);
        ${statement};
      }
      qep.initAudio({ config: '', tsfn: listener }).then(() => qep.startPlay({ routeType: 0, filePath: '' }));
    `);
    assert.equal(r.signal, null, describe(r));
    assert.equal(r.code, 1, describe(r));
    assert.equal(r.stdout, 'playerFailed\n', describe(r));
    assert.ok(r.stderr.includes(printed), describe(r));
  });
}

test('unhandled, an exception thrown while a recording runs ends the program with it printed', { skip }, async () => {
  const r = await run('recording.js', `
    const qep = require('qepaudio');
    let progress = 0;
    function listener(name) {
      if (name === 'recorderProgress' && ++progress === 2) throw new Error('fault while recording');
    }
    qep.initAudio({ config: '', tsfn: listener })
      .then(() => qep.startRecord({ filePath: 'long.m4a', maxDuration: 300000 }));
  `);
  assert.equal(r.signal, null, describe(r));
  assert.equal(r.code, 1, describe(r));
  assert.ok(r.stderr.includes('Error: fault while recording'), describe(r));
  assert.ok(r.stderr.includes('at listener'), describe(r));
});

test("unhandled in a Worker, it ends the Worker: the parent's 'error' event has it", { skip }, async () => {
  fs.writeFileSync(path.join(pkg.app, 'throwing-worker.js'), `
    const qep = require('qepaudio');
    qep.initAudio({ config: '', tsfn: () => { throw new RangeError('worker listener fault'); } })
      .then(() => qep.startPlay({ routeType: 0, filePath: '' }));
  `);
  const r = await run('worker-parent.js', `
    const { Worker } = require('node:worker_threads');
    const worker = new Worker('./throwing-worker.js');
    worker.on('error', (e) => console.log(JSON.stringify(['error', e instanceof RangeError, e.message])));
    worker.on('exit', (code) => console.log(JSON.stringify(['exit', code])));
  `);
  assert.equal(r.code, 0, describe(r));
  assert.deepEqual(r.stdout.trim().split('\n').map((l) => JSON.parse(l)),
    [['error', true, 'worker listener fault'], ['exit', 1]], describe(r));
  fs.rmSync(pkg.work, { recursive: true, force: true });
});
