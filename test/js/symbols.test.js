'use strict';
// The built addon as a shared object and as a module: one exported symbol, no link
// against Node.js itself, never unloaded, one export; and the loader without it.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { packageRoot } = require('./helpers/child.js');
const { makeTree } = require('./helpers/tree.js');

const addonPath = path.join(packageRoot, 'build', 'dirtally.node');

function tool(command, args) {
  const r = spawnSync(command, args, { encoding: 'utf8' });
  if (r.error) throw r.error;
  assert.equal(r.status, 0, `${command} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

test('the one dynamic symbol defined is napi_register_module_v1', () => {
  const names = tool('nm', ['-D', '--defined-only', addonPath])
    .split('\n').filter(Boolean).map((line) => line.trim().split(/\s+/).pop());
  assert.deepEqual(names, ['napi_register_module_v1']);
});

test('no Node.js, libuv or V8 library is needed, and the object is never unloaded', () => {
  const dynamic = tool('readelf', ['-d', addonPath]);
  const needed = [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
  assert.ok(needed.length > 0, `readelf listed no NEEDED entry at all:\n${dynamic}`);
  assert.deepEqual(needed.filter((lib) => /node|uv|v8/i.test(lib)), []);
  const flags = /\(FLAGS_1\)\s+Flags:(.*)$/m.exec(dynamic);
  assert.ok(flags, `no FLAGS_1 entry:\n${dynamic}`);
  assert.ok(flags[1].trim().split(/\s+/).includes('NODELETE'), flags[0]);
});

test('the module exports getFolderSize and nothing else', () => {
  const addon = require(addonPath);
  assert.deepEqual(Reflect.ownKeys(addon), ['getFolderSize']);
  const { getFolderSize } = addon;
  assert.equal(typeof getFolderSize, 'function');
  assert.equal(getFolderSize.name, 'getFolderSize');
  assert.equal(getFolderSize.length, 0);
  assert.equal(require(path.join(packageRoot, 'lib', 'index.js')).getFolderSize, getFolderSize);
});

test('the loader without a usable addon', async (t) => {
  const loader = fs.readFileSync(path.join(packageRoot, 'lib', 'index.js'));
  const cases = [
    {
      name: 'missing: says how to build it',
      build: {},
      check: (e, missing) => {
        assert.ok(e instanceof Error);
        assert.match(e.message, /npm rebuild dirtally/);
        assert.ok(e.message.includes(missing), e.message);
      },
    },
    {
      // A present but broken addon must not be reported as one never built.
      name: 'not a shared object: the loading error itself',
      build: { 'dirtally.node': 'not an ELF file' },
      check: (e) => {
        assert.ok(e instanceof Error);
        assert.doesNotMatch(e.message, /npm rebuild/);
        assert.match(e.message, /dirtally\.node/);
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, (tt) => {
      const dir = makeTree(tt, { lib: { 'index.js': loader }, build: c.build });
      let thrown;
      try {
        require(path.join(dir, 'lib', 'index.js'));
      } catch (e) {
        thrown = e;
      }
      assert.ok(thrown, 'loading the copy throws');
      c.check(thrown, path.join(dir, 'build', 'dirtally.node'));
    });
  }
});
