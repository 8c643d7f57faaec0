// Methods that only queue a request return at once, whatever holds the library's other threads;
// isPlaying and isRecording wait for the requests queued before them. Each program runs in a
// child process with a home (and so a log folder) of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { describe, runNode } from './run_node.mjs';
import { freshDir } from './test_home.mjs';

const run = (home, body, onStdout) => runNode(['--input-type=module', '-e', `
  import { spawnSync } from 'node:child_process';
  import fs from 'node:fs';
  import path from 'node:path';
  const mod = { exports: {} };
  process.dlopen(mod, process.env.QEP_LIB);
  const qep = mod.exports;
  let waiting = null;
  const next = (...names) => new Promise((resolve) => { waiting = { names, resolve }; });
  await qep.initAudio({ config: '', tsfn: (name, data) => {
    if (waiting && waiting.names.includes(name)) waiting.resolve([name, data]);
  } });
  ${body}
`], {
  env: { ...process.env, QEP_TEST_HOME: home, QEPSIM_CAPTURE_SIGNAL: 'sine:440:-20', QEPSIM_PACING: '10' },
  onStdout,
});

// The log file is swapped for a FIFO: the log writer, reopening it, waits for a reader, which the
// test opens only once the calls have returned (until then the writer is held without end). Far more lines are logged than the writer's queue
// holds; a call that waited for room in it would never return.
test('stopPlay and the other queueing methods return while the log writer is held', async () => {
  const home = freshDir('queued-calls-');
  let released = null;
  const r = await run(home, `
    const current = path.join(process.env.QEP_TEST_HOME, 'QEPLogs', 'qepaudiolog1.txt');
    // Renamed over it, so that the writer never finds the name free and makes a file again.
    const fifo = current + '.fifo';
    if (spawnSync('mkfifo', [fifo]).status !== 0) throw new Error('mkfifo failed');
    fs.renameSync(fifo, current);
    for (let i = 0; i < 4000; ++i) {
      qep.stopPlay();
      qep.setAudioRouteType({ routeType: i & 1 });
      qep.cancelRecord();
    }
    console.log('returned');
    await qep.uninitAudio();
  `,
  (stdout) => {
    if (released === null && stdout.includes('returned')) {
      // Drains the FIFO until the child's writer closes it.
      released = fs.createReadStream(path.join(home, 'QEPLogs', 'qepaudiolog1.txt')).resume();
    }
  });
  assert.equal(r.code, 0, describe(r));
  assert.equal(r.stdout, 'returned\n', describe(r));
  fs.rmSync(home, { recursive: true, force: true });
});

test('isPlaying and isRecording answer after the requests queued before them', async () => {
  const home = freshDir('queued-queries-');
  // A message far longer than the stop takes to follow its start.
  const message = path.join(home, 'long.m4a');
  const made = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-f', 'lavfi', '-i', 'sine=f=440:d=60', '-c:a', 'aac', message]);
  assert.equal(made.status, 0, String(made.stderr));
  const r = await run(home, `
    const answers = [];
    let end = next('recorderProgress', 'recorderFailed');
    await qep.startRecord({ filePath: ${JSON.stringify(path.join(home, 'short.m4a'))}, maxDuration: 300000 });
    assert(await end, 'recorderProgress');
    answers.push(qep.isRecording());
    end = next('recorderCompleted', 'recorderFailed');
    qep.completeRecord();
    assert(await end, 'recorderCompleted');
    answers.push(qep.isRecording());
    end = next('playerStarted', 'playerFailed');
    qep.startPlay({ routeType: 0, filePath: ${JSON.stringify(message)} });
    assert(await end, 'playerStarted');
    answers.push(qep.isPlaying());
    end = next('playerStopped', 'playerEnded', 'playerFailed');
    // Not awaited: isPlaying answers after the stop all the same.
    qep.stopPlay();
    answers.push(qep.isPlaying());
    assert(await end, 'playerStopped');
    console.log(JSON.stringify(answers));
    await qep.uninitAudio();
    function assert([name, data], want) {
      if (name !== want) throw new Error(name + ' ' + data + ' instead of ' + want);
    }
  `);
  assert.equal(r.code, 0, describe(r));
  assert.equal(r.stdout, '[1,0,1,0]\n', describe(r));
  fs.rmSync(home, { recursive: true, force: true });
});
