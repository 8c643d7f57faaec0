// The npm package as a user gets it: packed with `npm pack`, installed from the tarball into a
// new project without network, loaded there with require() and import, and the Node examples
// of the repository's README and of the package's own README run there as printed: each records
// a message from the simulated microphone and plays it back, and the file holds the tone for the
// length reported; examples/record_message.js, interrupted with SIGINT, completes its message.
// The package says what it needs and what it is: README, licence, system libraries, os, cpu and
// engines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { hasNpm, installPackedModule } from './packed_module.mjs';
import { describe, runNode } from './run_node.mjs';
import { decodeFile, measureTone } from './signal.mjs';

const skip = !hasNpm && 'npm not installed';
const pkg = skip ? null : installPackedModule('package');
const app = pkg?.app;
const readme = fs.readFileSync(new URL('../../../README.md', import.meta.url), 'utf8');

test('npm pack makes a tarball that installs offline into a project', { skip }, () => {
  assert.deepEqual(pkg.packed.files.map((f) => f.path).sort(),
    ['LICENSE', 'README.md', 'index.d.ts', 'index.js', 'libohaudio.so', 'package.json', 'qepaudio.node']);
  const manifest = JSON.parse(fs.readFileSync(path.join(pkg.installed, 'package.json'), 'utf8'));
  assert.equal(manifest.main, 'index.js');
  assert.equal(manifest.types, 'index.d.ts');
  assert.equal(fs.readFileSync(path.join(pkg.installed, 'index.d.ts'), 'utf8'),
    fs.readFileSync(new URL('../../../platform/napi/index.d.ts', import.meta.url), 'utf8'));
});

test('the manifest names the system, processor and Node it runs on, and its licence', { skip }, () => {
  const manifest = JSON.parse(fs.readFileSync(path.join(pkg.installed, 'package.json'), 'utf8'));
  assert.deepEqual(manifest.os, ['linux']);
  assert.deepEqual(manifest.cpu, [process.arch]);
  const least = manifest.engines.node.match(/^>=(\d+)$/);
  assert.ok(least && Number(process.versions.node.split('.')[0]) >= Number(least[1]), manifest.engines.node);
  assert.equal(manifest.license, 'UNLICENSED');
  // The module records and plays; it has no method that decodes.
  assert.match(manifest.description, /^Records and plays voice messages\b/);
  assert.match(fs.readFileSync(path.join(pkg.installed, 'LICENSE'), 'utf8'), /All rights reserved/);
});

test('the declarations and the README name no file the package lacks', { skip }, () => {
  const shipped = new Set(pkg.packed.files.map((f) => f.path));
  for (const file of ['index.d.ts', 'README.md']) {
    const text = fs.readFileSync(path.join(pkg.installed, file), 'utf8');
    // Headers, declarations, addons and the package's own files; system libraries are the system's.
    for (const [name] of text.matchAll(/\b(?:[\w-]+\.(?:h|d\.ts|node)|README\.md|LICENSE)(?![\w.])/g)) {
      assert.ok(shipped.has(name), `${file} names ${name}`);
    }
  }
  // What the declarations pointed to before is gone from them.
  assert.doesNotMatch(fs.readFileSync(path.join(pkg.installed, 'index.d.ts'), 'utf8'), /qep_audio\.h/);
});

test("the package README names every system library the addon needs, and the thread rule's error code", { skip }, () => {
  const text = fs.readFileSync(path.join(pkg.installed, 'README.md'), 'utf8');
  const needed = new Set();
  for (const file of ['qepaudio.node', 'libohaudio.so']) {
    const r = spawnSync('readelf', ['-d', path.join(pkg.installed, file)], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    for (const [, lib] of r.stdout.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)) needed.add(lib);
  }
  needed.delete('libohaudio.so');
  // The sanitizers' runtimes, which only a sanitizer build of the addon needs.
  for (const lib of needed) if (/^lib(asan|ubsan)\.so/.test(lib)) needed.delete(lib);
  // The dynamic loader is the system's own.
  for (const lib of needed) if (!lib.startsWith('ld-linux')) assert.ok(text.includes(`\`${lib}\``), `README lacks ${lib}`);
  assert.ok(needed.has('libavformat.so.59') && needed.has('libfdk-aac.so.2'), [...needed].join(' '));
  assert.ok(text.includes('ERR_QEPAUDIO_THREAD'));
});

test('require() and import give the fifteen methods', { skip }, async () => {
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

// Node's default for SIGINT would leave only a hidden file; the example takes the signal and
// completes the message, which then holds the tone for the length it reports.
test('examples/record_message.js records until SIGINT, then completes the message and ends', { skip }, async () => {
  fs.copyFileSync(new URL('../../../examples/record_message.js', import.meta.url), path.join(app, 'record_message.js'));
  const env = { ...process.env, QEPSIM_CAPTURE_SIGNAL: 'sine:440:-20', QEPSIM_PACING: '5' };
  let interruptedAtMs = 0;
  // Interrupted once it reported a second of audio.
  const onStdout = (out, child) => {
    const progress = [...out.matchAll(/^(\d+) ms$/gm)].map((m) => Number(m[1]));
    if (interruptedAtMs === 0 && progress.some((ms) => ms >= 1000)) {
      interruptedAtMs = Math.max(...progress);
      child.kill('SIGINT');
    }
  };
  const r = await runNode(['record_message.js', 'interrupted.m4a'], { cwd: app, env, onStdout });
  assert.equal(r.code, 0, describe(r));
  const lines = r.stdout.trim().split('\n').filter((l) => !/^\d+ ms$/.test(l));
  assert.equal(lines.length, 3, describe(r));
  assert.equal(lines[0], 'recording into interrupted.m4a; Ctrl-C completes it');
  assert.equal(lines[1], 'completing');
  const reported = lines[2].match(/^interrupted\.m4a: (\d+) ms$/);
  assert.ok(reported, describe(r));
  const recordedMs = Number(reported[1]);
  assert.ok(recordedMs >= interruptedAtMs, describe(r));

  const { rate, samples } = decodeFile(path.join(app, 'interrupted.m4a'));
  assert.ok(Math.abs(samples.length / rate - recordedMs / 1000) < 0.1, `${samples.length / rate} s, ${recordedMs} ms`);
  const tone = measureTone(samples, rate);
  assert.ok(Math.abs(tone.loudMs - recordedMs) <= 100, `tone ${tone.loudMs} ms, ${recordedMs} ms recorded`);
  assert.ok(Math.abs(tone.pitchHz - 440) < 2, `pitch ${tone.pitchHz} Hz`);
  // Nothing hidden is left beside it.
  assert.deepEqual(fs.readdirSync(app).filter((f) => f.includes('interrupted')), ['interrupted.m4a']);
});

// The example is the JavaScript block that requires the package; the command that runs it is
// the line of a shell block that ends in `node <its file>`.
async function runExample(text, where) {
  const code = [...text.matchAll(/```js\n(\/\/ (\S+)\n[\s\S]*?)```/g)].find((m) => m[1].includes("require('qepaudio')"));
  assert.ok(code, `no example in ${where}`);
  const [, source, script] = code;
  const command = text.match(new RegExp(`^((?:\\w+=\\S+ )*)node ${script.replace('.', '\\.')}$`, 'm'));
  assert.ok(command, `no command running ${script} in ${where}`);
  fs.writeFileSync(path.join(app, script), source);
  fs.rmSync(path.join(app, 'message.m4a'), { force: true });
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
}

test("the README's Node example runs as printed and records and plays a message", { skip }, async () => {
  await runExample(readme, 'README.md');
});

test("the package README's example runs as printed and records and plays a message", { skip }, async () => {
  await runExample(fs.readFileSync(path.join(pkg.installed, 'README.md'), 'utf8'), 'the package README');
  fs.rmSync(pkg.work, { recursive: true, force: true });
});
