// The npm package as a user gets it: packed with `npm pack`, installed from the tarball into a
// new project without network, loaded there with require() and import, and the README's Node
// example run there as printed: it records a message from the simulated microphone and plays
// it back, and the file holds the tone for the length reported.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { describe, runNode } from './run_node.mjs';
import { decodeFile, measureTone } from './signal.mjs';

const hasNpm = spawnSync('npm', ['--version']).status === 0;
const base = process.env.QEP_TEST_HOME ?? os.tmpdir();
fs.mkdirSync(base, { recursive: true });
const work = fs.mkdtempSync(path.join(base, 'package-'));
const app = path.join(work, 'app');
// npm's cache and logs stay in the test's directory.
const npmEnv = { ...process.env, npm_config_cache: path.join(work, 'npm-cache'), npm_config_update_notifier: 'false' };
const npm = (args, cwd) => {
  const r = spawnSync('npm', args, { cwd, env: npmEnv, encoding: 'utf8' });
  assert.equal(r.status, 0, `npm ${args.join(' ')}: ${r.stdout}${r.stderr}`);
  return r.stdout;
};
const readme = fs.readFileSync(new URL('../../../README.md', import.meta.url), 'utf8');

test('npm pack makes a tarball that installs offline into a project', { skip: !hasNpm && 'npm not installed' }, () => {
  const [packed] = JSON.parse(npm(['pack', process.env.QEP_PACKAGE, '--pack-destination', work, '--json']));
  assert.deepEqual(packed.files.map((f) => f.path).sort(),
    ['index.d.ts', 'index.js', 'libohaudio.so', 'package.json', 'qepaudio.node']);
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'voice-app', version: '1.0.0', private: true }));
  npm(['install', '--offline', '--no-audit', '--no-fund', path.join(work, packed.filename)], app);
  const installed = path.join(app, 'node_modules', 'qepaudio');
  const manifest = JSON.parse(fs.readFileSync(path.join(installed, 'package.json'), 'utf8'));
  assert.equal(manifest.main, 'index.js');
  assert.equal(manifest.types, 'index.d.ts');
  assert.equal(fs.readFileSync(path.join(installed, 'index.d.ts'), 'utf8'),
    fs.readFileSync(new URL('../../../platform/napi/index.d.ts', import.meta.url), 'utf8'));
});

test('require() and import give the fifteen methods', { skip: !hasNpm && 'npm not installed' }, async () => {
  const names = ['cancelRecord', 'completeRecord', 'enableAgc', 'enableAns', 'getVersion', 'initAudio', 'isPlaying',
    'isRecording', 'setAdvancedConfig', 'setAnsParam', 'setAudioRouteType', 'startPlay', 'startRecord', 'stopPlay',
    'uninitAudio'];
  const required = await runNode(['-e', `
    const qep = require('qepaudio');
    const names = Object.keys(qep).filter((n) => typeof qep[n] === 'function').sort();
    console.log(JSON.stringify(names), qep.getVersion(), qep.isRecording());
  `], { cwd: app });
  assert.equal(required.code, 0, describe(required));
  assert.equal(required.stdout, `${JSON.stringify(names)} 1.0.4.59 0\n`, describe(required));
  const imported = await runNode(['--input-type=module', '-e', `
    import { getVersion, isPlaying } from 'qepaudio';
    import * as qep from 'qepaudio';
    console.log(getVersion(), isPlaying(), Object.keys(qep).filter((n) => n !== 'default').length);
  `], { cwd: app });
  assert.equal(imported.code, 0, describe(imported));
  assert.equal(imported.stdout, '1.0.4.59 0 15\n', describe(imported));
});

test("the README's Node example runs as printed and records and plays a message", { skip: !hasNpm && 'npm not installed' }, async () => {
  // The example is the JavaScript block that requires the package; the command that runs it is
  // the line of a shell block that ends in `node <its file>`.
  const code = [...readme.matchAll(/```js\n(\/\/ (\S+)\n[\s\S]*?)```/g)].find((m) => m[1].includes("require('qepaudio')"));
  assert.ok(code, 'no example in README.md');
  const [, source, script] = code;
  const command = readme.match(new RegExp(`^((?:\\w+=\\S+ )*)node ${script.replace('.', '\\.')}$`, 'm'));
  assert.ok(command, `no command running ${script} in README.md`);
  fs.writeFileSync(path.join(app, script), source);
  const vars = Object.fromEntries(command[1].trim().split(/\s+/).filter(Boolean).map((a) => a.split('=')));
  // Only faster than real time; what runs is as printed.
  const r = await runNode([script], { cwd: app, env: { ...process.env, ...vars, QEPSIM_PACING: '5' } });
  assert.equal(r.code, 0, describe(r));
  const lines = r.stdout.trim().split('\n').map((l) => l.trim().split(' '));
  const names = lines.map(([name]) => name).filter((n) => !n.endsWith('Progress'));
  assert.deepEqual(names, ['recorderStarted', 'recorderCompleted', 'playerStarted', 'playerEnded'], describe(r));
  const recordedMs = Number(lines.find(([name]) => name === 'recorderCompleted')[1]);
  assert.ok(recordedMs >= 1900, describe(r));

  const { rate, samples } = decodeFile(path.join(app, 'message.m4a'));
  assert.ok(Math.abs(samples.length / rate - recordedMs / 1000) < 0.1, `${samples.length / rate} s, ${recordedMs} ms`);
  const tone = measureTone(samples, rate);
  assert.ok(Math.abs(tone.loudMs - recordedMs) <= 100, `tone ${tone.loudMs} ms, ${recordedMs} ms recorded`);
  assert.ok(Math.abs(tone.levelDbfs - -20) < 1, `level ${tone.levelDbfs} dBFS`);
  assert.ok(Math.abs(tone.pitchHz - 440) < 2, `pitch ${tone.pitchHz} Hz`);
  fs.rmSync(work, { recursive: true, force: true });
});
