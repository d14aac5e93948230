'use strict';
// The package's two entry points, reached by its own name as a user would.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');

test('require and import of "dirtally" give the same working function', async (t) => {
  assert.equal(require.resolve('dirtally'), path.join(root, 'lib', 'index.js'), 'the name resolves to this package');
  const cjs = require('dirtally');
  const esm = await import('dirtally');
  assert.deepEqual(Object.keys(cjs), ['getFolderSize', 'measure']);
  assert.deepEqual(Object.keys(esm).sort(), ['default', 'getFolderSize', 'measure']);
  for (const name of ['getFolderSize', 'measure']) {
    assert.equal(typeof cjs[name], 'function');
    assert.equal(esm[name], cjs[name]);
    assert.equal(esm.default[name], cjs[name]);
  }

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dirtally-entry-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'f'), 'abc');
  assert.equal(await esm.getFolderSize(dir), 3n);
  assert.equal((await esm.measure(dir)).size, 3n);
});
