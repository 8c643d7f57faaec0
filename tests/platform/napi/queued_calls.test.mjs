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

// The log writer is held as a hung disk would hold it: the rotation lock is swapped for a FIFO
// nobody writes and the log file removed, so that the writer, making the file again, waits in
// the lock's open until the test opens the FIFO too, once the calls have returned (until then
// the writer is held without end). Far more lines are logged than the writer's queue holds; a
// call that waited for room in it would never return.
test('stopPlay and the other queueing methods return while the log writer is held', async () => {
  const home = freshDir('queued-calls-');
  const lock = path.join(home, 'QEPLogs', 'qepaudiolog.lock');
  let released = false;
  const r = await run(home, `
    const logs = path.join(process.env.QEP_TEST_HOME, 'QEPLogs');
    const lock = path.join(logs, 'qepaudiolog.lock');
    fs.rmSync(lock, { force: true });
    if (spawnSync('mkfifo', [lock]).status !== 0) throw new Error('mkfifo failed');
    fs.rmSync(path.join(logs, 'qepaudiolog1.txt'));
    for (let i = 0; i < 4000; ++i) {
      qep.stopPlay();
      qep.setAudioRouteType({ routeType: i & 1 });
      qep.cancelRecord();
    }
    console.log('returned');
    await qep.uninitAudio();
  `,
  (stdout, child) => {
    if (released || !stdout.includes('returned')) return;
    released = true;
    // Opens the FIFO (without waiting) once the child's writer waits in its open.
    const release = () => {
      try {
        fs.closeSync(fs.openSync(lock, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK));
      } catch {
        if (child.exitCode === null && child.signalCode === null) setTimeout(release, 5);
      }
    };
    release();
  });
  assert.equal(r.code, 0, describe(r));
  assert.equal(r.stdout, 'returned\n', describe(r));
  fs.rmSync(home, { recursive: true, force: true });
});

// A FIFO nobody reads in place of the newest log file is refused, not waited on: initAudio
// returns (the JavaScript thread is not held), the listener hears error 15 once, and the library
// works on without a log.
test('initAudio returns when the log file is a FIFO nobody reads', async () => {
  const home = freshDir('fifo-log-');
  const logs = path.join(home, 'QEPLogs');
  fs.mkdirSync(logs);
  const fifo = path.join(logs, 'qepaudiolog1.txt');
  assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
  const r = await runNode(['--input-type=module', '-e', `
    const mod = { exports: {} };
    process.dlopen(mod, process.env.QEP_LIB);
    const qep = mod.exports;
    const errors = [];
    let logError;
    let ended;
    const logErrorSeen = new Promise((resolve) => { logError = resolve; });
    const end = new Promise((resolve) => { ended = resolve; });
    await qep.initAudio({ config: '', tsfn: (name, data) => {
      if (name === 'error') {
        errors.push(data.code + ' ' + data.message);
        if (data.code === 15) logError();
      }
      if (name === 'recorderCompleted' || name === 'recorderFailed') ended(name);
    } });
    console.log('initialised');
    await qep.startRecord({ filePath: ${JSON.stringify(path.join(home, 'message.m4a'))}, maxDuration: 300 });
    console.log(await end);
    await logErrorSeen;
    await qep.uninitAudio();
    console.log(errors.join('\\n'));
  `], { env: { ...process.env, QEP_TEST_HOME: home, QEPSIM_PACING: '10' } });
  assert.equal(r.code, 0, describe(r));
  const lines = r.stdout.split('\n');
  assert.deepEqual(lines.slice(0, 2), ['initialised', 'recorderCompleted'], describe(r));
  assert.deepEqual(lines.slice(2).filter((l) => l.startsWith('15 ')).length, 1, describe(r));
  assert.match(r.stdout, /15 \[KWT\] error: Invalid log path/, describe(r));
  assert.ok(fs.lstatSync(fifo).isFIFO());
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
