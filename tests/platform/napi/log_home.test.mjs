// Log files go under the home the password database names. The test runs preload a lookup
// that names $QEP_TEST_HOME (libqep_test_home.so), so no run writes into the real home.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const home = process.env.QEP_TEST_HOME;

test('the log directory is in the home the password lookup gives',
  { skip: !home && 'QEP_TEST_HOME not set' }, async () => {
    // Node asks the password database as the library does.
    assert.equal(os.userInfo().homedir, home);
    const mod = { exports: {} };
    process.dlopen(mod, process.env.QEP_LIB);
    assert.equal(await mod.exports.setAdvancedConfig({ key: 'k', value: 'v' }), undefined);
    const logs = path.join(home, 'QEPLogs');
    assert.ok(fs.readdirSync(logs).some((name) => name.startsWith('qepaudiolog')), logs);
  });
