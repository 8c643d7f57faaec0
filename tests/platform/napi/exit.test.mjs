// A program that ends while a recording or a playback runs ends cleanly, however it ends:
// process.exit() from the listener or from a later tick, or an uncaught exception. The ways
// take turns in child processes run side by side, 20 per activity (fewer under the
// sanitizers), with the simulated device 20 times faster than real time; the library's own
// shut-down at exit still raises events then.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { describe, runNode } from './run_node.mjs';

// Fewer under the sanitizers, where every child costs several times as much.
const kRuns = Number(process.env.QEP_EXIT_RUNS ?? 20);

const base = process.env.QEP_TEST_HOME ?? os.tmpdir();
fs.mkdirSync(base, { recursive: true });
const dir = fs.mkdtempSync(path.join(base, 'exit-'));
// Long enough that no playback ends by itself before its child exits.
const messagePath = path.join(dir, 'message.m4a');
const made = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=16000:duration=30',
  '-c:a', 'aac', '-b:a', '32k', messagePath]);
assert.equal(made.status, 0, String(made.stderr));

const env = { ...process.env, QEPSIM_CAPTURE_SIGNAL: 'sine:440:-20', QEPSIM_PACING: '20' };

// argv: activity ("record" or "play"), how it ends, how many progress events it waits for, file.
const child = `
  const qep = require(process.env.QEP_ADDON);
  const [activity, how, wait, file] = process.argv.slice(1);
  const progress = activity === 'record' ? 'recorderProgress' : 'playerProgress';
  let seen = 0;
  function listener(name) {
    if (name !== progress || ++seen !== Number(wait)) return;
    console.log('running');
    if (how === 'exit') process.exit(0);
    if (how === 'exit-later') setImmediate(() => process.exit(0));
    if (how === 'throw') setImmediate(() => { throw new Error('the program fails'); });
  }
  qep.initAudio({ config: '', tsfn: listener }).then(() =>
    activity === 'record'
      ? qep.startRecord({ filePath: file, maxDuration: 300000 })
      : qep.startPlay({ routeType: 0, filePath: file }));
`;
const ways = [
  ['exit', 0],
  ['exit-later', 0],
  ['throw', 1],
];

async function exitWhile(activity) {
  const runs = [];
  for (let i = 0; i < kRuns; ++i) {
    const [how, code] = ways[i % ways.length];
    const file = activity === 'record' ? path.join(dir, `record-${i}.m4a`) : messagePath;
    // The end falls at a different point of the activity from run to run.
    const wait = 1 + (i % 4);
    runs.push(runNode(['-e', child, activity, how, String(wait), file], { env }).then((r) => ({ r, how, code })));
  }
  for (const { r, how, code } of await Promise.all(runs)) {
    assert.equal(r.signal, null, `${activity}, ${how}: ${describe(r)}`);
    assert.equal(r.code, code, `${activity}, ${how}: ${describe(r)}`);
    assert.equal(r.stdout, 'running\n', `${activity}, ${how}: ${describe(r)}`);
  }
}

test(`exit while recording: ${kRuns} runs, none dies`, async () => {
  await exitWhile('record');
});

test(`exit while playing: ${kRuns} runs, none dies`, async () => {
  await exitWhile('play');
  fs.rmSync(dir, { recursive: true, force: true });
});
