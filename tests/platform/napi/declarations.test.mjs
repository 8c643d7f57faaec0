// The declarations shipped with the module (platform/napi/index.d.ts) name exactly what the
// loaded module exports, so the type check of an app's use speaks for the real module.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

const mod = { exports: {} };
process.dlopen(mod, process.env.QEP_LIB);

test('index.d.ts declares exactly the exported names', () => {
  const text = fs.readFileSync(new URL('../../../platform/napi/index.d.ts', import.meta.url), 'utf8');
  const declared = [...text.matchAll(/^export (?:declare )?(?:function|const|let|class) (\w+)/gm)].map((m) => m[1]);
  assert.deepEqual(declared.sort(), Object.getOwnPropertyNames(mod.exports).sort());
});
