'use strict';
// The addons as shared objects (one exported symbol, no link against Node.js itself,
// never unloaded) and getFolderSize's as a module (one export). The objects are the
// ones the loader finds: build/, or the files DIRTALLY_ADDON and DIRTALLY_SCAN_ADDON
// name (test/js/loader.test.js has the loader's choices).

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const { nodeCommand, packageRoot } = require('./helpers/child.js');

const addonPath = process.env.DIRTALLY_ADDON ?? path.join(packageRoot, 'build', 'dirtally.node');

function tool(command, args) {
  const r = spawnSync(command, args, { encoding: 'utf8' });
  if (r.error) throw r.error;
  assert.equal(r.status, 0, `${command} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// Both addons, each as the loader finds it: getFolderSize's and the scan engine.
const { load, loadScan } = require('../../lib/addon.js');
const fileOf = (loaded) => Object.values(require.cache).find((m) => m.exports === loaded).filename;
const objects = [
  { name: 'the getFolderSize addon', file: fileOf(load()) },
  { name: 'the scan engine', file: fileOf(loadScan()) },
];

for (const { name, file } of objects) {
  test(`${name}: the one dynamic symbol defined is napi_register_module_v1`, () => {
    const names = tool('nm', ['-D', '--defined-only', file])
      .split('\n').filter(Boolean).map((line) => line.trim().split(/\s+/).pop());
    assert.deepEqual(names, ['napi_register_module_v1']);
  });

  test(`${name}: no Node.js, libuv or V8 library is needed, and the object is never unloaded`, () => {
    const dynamic = tool('readelf', ['-d', file]);
    const needed = [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
    assert.ok(needed.length > 0, `readelf listed no NEEDED entry at all:\n${dynamic}`);
    assert.deepEqual(needed.filter((lib) => /node|uv|v8/i.test(lib)), []);
    const flags = /\(FLAGS_1\)\s+Flags:(.*)$/m.exec(dynamic);
    assert.ok(flags, `no FLAGS_1 entry:\n${dynamic}`);
    assert.ok(flags[1].trim().split(/\s+/).includes('NODELETE'), flags[0]);
  });
}

test('the module exports getFolderSize and nothing else', () => {
  const addon = require(addonPath);
  assert.deepEqual(Reflect.ownKeys(addon), ['getFolderSize']);
  const { getFolderSize } = addon;
  assert.equal(typeof getFolderSize, 'function');
  assert.equal(getFolderSize.name, 'getFolderSize');
  assert.equal(getFolderSize.length, 0);
  assert.equal(require(path.join(packageRoot, 'lib', 'index.js')).getFolderSize, getFolderSize);
});

test('the engine exports scan and nothing else', () => {
  const engine = loadScan();
  assert.deepEqual(Reflect.ownKeys(engine), ['scan']);
  assert.equal(engine.scan.name, 'scan');
});

test('DIRTALLY_ADDON names the object to load, and nothing else is tried', async (t) => {
  const missing = path.join(packageRoot, 'no-such-addon.node');
  const r = spawnSync(...nodeCommand(['-e', `require(${JSON.stringify(path.join(packageRoot, 'lib', 'index.js'))})`]), {
    env: { ...process.env, DIRTALLY_ADDON: missing }, encoding: 'utf8',
  });
  assert.notEqual(r.status, 0);
  assert.ok(r.stderr.includes(missing), r.stderr);
  assert.doesNotMatch(r.stderr, /npm (install|rebuild)/);
  t.diagnostic(`the object under test: ${addonPath}`);
});
