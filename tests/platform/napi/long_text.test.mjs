// Text the module passes on to the library, and a process that dies while it records, from
// JavaScript: a path of many megabytes is refused at once with the header's codes, as is a file
// name longer than the file system takes; configuration values of any length leave every log
// file within its size; a Node process ended by its default SIGINT or SIGTERM handling while it
// records leaves only a hidden file, which the next recording in that directory removes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { EventWaiter } from './event_waiter.mjs';
import { freshDir, loadModule, testHome } from './test_home.mjs';

const base = testHome();
const dir = freshDir('long-text-');
const qep = loadModule({ QEPSIM_CAPTURE_SIGNAL: 'sine:440:-20', QEPSIM_PACING: '4' });

const events = [];
const waiter = new EventWaiter(60000);
function listener(name, data) {
  events.push({ name, data });
  waiter.notify();
}
const until = (done, what) => waiter.until(done, () => `no ${what} within 60 s: ${JSON.stringify(events)}`);
const named = (name) => events.filter((e) => e.name === name);

// The log files' stated size: each up to 10 MiB; a line may pass it by at most its own length.
const kLogFileBytes = 10 * 1024 * 1024;
const kLongestLine = 17 * 1024;

function logFileSizes() {
  const logs = path.join(base, 'QEPLogs');
  if (!fs.existsSync(logs)) return [];
  return fs.readdirSync(logs).map((n) => fs.statSync(path.join(logs, n)).size);
}

test('over-long paths and names are refused at once with the header codes', async () => {
  await qep.initAudio({ config: '', tsfn: listener });
  const huge = path.join(dir, `${'p'.repeat(16 << 20)}.m4a`);
  await qep.startRecord({ filePath: huge, maxDuration: 1000 });
  await until(() => named('recorderFailed').length === 1, 'recorderFailed');
  assert.equal(named('recorderFailed')[0].data, 4);
  await qep.startPlay({ filePath: huge, routeType: 0 });
  await until(() => named('playerFailed').length === 1, 'playerFailed');
  assert.equal(named('playerFailed')[0].data, 3);

  const tooLong = path.join(dir, `${'n'.repeat(252)}.m4a`);  // 256 bytes
  await qep.startRecord({ filePath: tooLong, maxDuration: 1000 });
  await until(() => named('recorderFailed').length === 2, 'recorderFailed');
  assert.equal(named('recorderFailed')[1].data, 5);
  assert.equal(named('recorderStarted').length, 0);
  assert.deepEqual(fs.readdirSync(dir), []);
});

test('configuration texts of any length keep every log file within its size', async () => {
  for (const bytes of [4096, 65536, 65537, 16 << 20]) {
    await qep.setAdvancedConfig({ key: `long_value_${bytes}`, value: 'v'.repeat(bytes) });
  }
  await qep.setAdvancedConfig({ key: 'k'.repeat(4 << 20), value: '1' });
  // The lines are written by the time a request queued after them has been answered.
  assert.equal(qep.isRecording(), 0);
  const sizes = logFileSizes();
  assert.ok(sizes.length > 0);
  for (const size of sizes) assert.ok(size <= kLogFileBytes + kLongestLine, `${size} bytes`);
});

// Starts a Node program that records `file` and prints "busy" once the recording runs.
function recordingChild(file) {
  const code = `
    const mod = { exports: {} };
    process.dlopen(mod, process.env.QEP_LIB);
    let told = false;
    mod.exports.initAudio({ config: '', tsfn: (name) => {
      if (name === 'recorderProgress' && !told) { told = true; console.log('busy'); }
    } }).then(() => mod.exports.startRecord({ filePath: ${JSON.stringify(file)}, maxDuration: 300000 }));
  `;
  const child = spawn(process.execPath, ['-e', code], { stdio: ['ignore', 'pipe', 'inherit'] });
  const ended = new Promise((resolve) => child.on('close', (c, signal) => resolve(signal)));
  const busy = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.setEncoding('utf8').on('data', (d) => {
      out += d;
      if (out.includes('busy\n')) resolve();
    });
    child.on('close', () => reject(new Error(`ended before its recording ran: ${out}`)));
  });
  return { child, busy, ended };
}

const hiddenOf = (d, name) => fs.readdirSync(d).filter((n) => n.startsWith(`.${name}.`));

test('a Node process ended while it records leaves a hidden file the next recording removes', async () => {
  const messages = fs.mkdtempSync(path.join(base, 'ended-'));
  for (const signal of ['SIGINT', 'SIGTERM']) {
    const name = `${signal}.m4a`;
    const c = recordingChild(path.join(messages, name));
    await c.busy;
    c.child.kill(signal);
    assert.equal(await c.ended, signal);
    assert.equal(hiddenOf(messages, name).length, 1, fs.readdirSync(messages).join());
    assert.ok(!fs.existsSync(path.join(messages, name)));
  }
  const before = named('recorderCompleted').length;
  await qep.startRecord({ filePath: path.join(messages, 'next.aac'), maxDuration: 500 });
  await until(() => named('recorderCompleted').length === before + 1, 'recorderCompleted');
  assert.deepEqual(fs.readdirSync(messages), ['next.aac']);
  await qep.uninitAudio();
});
