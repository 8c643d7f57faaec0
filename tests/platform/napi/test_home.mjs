// Where a test keeps its files, and the module under test loaded with the simulator's settings.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// $QEP_TEST_HOME (the system's temporary directory without it), made if missing.
export function testHome() {
  const base = process.env.QEP_TEST_HOME ?? os.tmpdir();
  fs.mkdirSync(base, { recursive: true });
  return base;
}

// A new directory under the test home; the files of a failed run are kept there for a look.
export function freshDir(prefix) {
  return fs.mkdtempSync(path.join(testHome(), prefix));
}

// Loads the module from $QEP_LIB. The simulator reads its QEPSIM_* settings from the environment
// on first use: `env` is set before the load.
export function loadModule(env = {}) {
  Object.assign(process.env, env);
  const mod = { exports: {} };
  process.dlopen(mod, process.env.QEP_LIB);
  return mod.exports;
}
