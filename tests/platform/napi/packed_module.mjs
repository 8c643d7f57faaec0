// The npm package as a user gets it: build/node-package packed with `npm pack` and installed from
// the tarball, without network, into a new project in the test's own directory. One pack and
// install per test file; programs run with `cwd: app` find the package as 'qepaudio'.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const hasNpm = spawnSync('npm', ['--version']).status === 0;

// npm's cache and logs stay in `work`.
export function npmIn(work) {
  const env = { ...process.env, npm_config_cache: path.join(work, 'npm-cache'), npm_config_update_notifier: 'false' };
  return (args, cwd) => {
    const r = spawnSync('npm', args, { cwd, env, encoding: 'utf8' });
    assert.equal(r.status, 0, `npm ${args.join(' ')}: ${r.stdout}${r.stderr}`);
    return r.stdout;
  };
}

// Packs and installs; `packed` is npm's description of the tarball, `installed` the package's
// directory in the project.
export function installPackedModule(prefix) {
  const base = process.env.QEP_TEST_HOME ?? os.tmpdir();
  fs.mkdirSync(base, { recursive: true });
  const work = fs.mkdtempSync(path.join(base, `${prefix}-`));
  const npm = npmIn(work);
  const [packed] = JSON.parse(npm(['pack', process.env.QEP_PACKAGE, '--pack-destination', work, '--json']));
  const app = path.join(work, 'app');
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'voice-app', version: '1.0.0', private: true }));
  npm(['install', '--offline', '--no-audit', '--no-fund', path.join(work, packed.filename)], app);
  return { work, app, packed, installed: path.join(app, 'node_modules', 'qepaudio') };
}
