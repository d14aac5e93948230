'use strict';
// The addon as a shared object and as a module: one exported symbol, no link against
// Node.js itself, never unloaded, one export; and the loader's choice of object.
// The object is build/dirtally.node, or the one DIRTALLY_ADDON names.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { nodeCommand, packageRoot } = require('./helpers/child.js');
const { makeTree } = require('./helpers/tree.js');

const addonPath = process.env.DIRTALLY_ADDON ?? path.join(packageRoot, 'build', 'dirtally.node');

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

// A copy of the package's loader in a fresh tree laid out as `layout` says, loaded
// with DIRTALLY_ADDON out of the way. Resolves to what it exported or threw.
function loadCopy(t, layout, at = []) {
  const lib = Object.fromEntries(fs.readdirSync(path.join(packageRoot, 'lib')).filter((f) => f.endsWith('.js'))
    .map((f) => [f, fs.readFileSync(path.join(packageRoot, 'lib', f))]));
  let tree = { lib, ...layout };
  for (const dir of [...at].reverse()) tree = { [dir]: tree };
  const base = makeTree(t, tree);
  const dir = path.join(base, ...at);
  const saved = process.env.DIRTALLY_ADDON;
  delete process.env.DIRTALLY_ADDON;
  try {
    return { dir, exports: require(path.join(dir, 'lib', 'index.js')) };
  } catch (e) {
    return { dir, thrown: e };
  } finally {
    if (saved !== undefined) process.env.DIRTALLY_ADDON = saved;
  }
}

const prebuiltDir = `${process.platform}-${process.arch}`;
const objectBytes = () => fs.readFileSync(addonPath);

test('the loader without a usable addon', async (t) => {
  const cases = [
    {
      name: 'a checkout of the repository: says to run npm install there',
      layout: { build: {}, test: { 'CMakeLists.txt': '' } },
      check: (e, dir) => {
        assert.equal(e.message, `dirtally: the native addon is not built (${path.join(dir, 'build', 'dirtally.node')}`
          + ` is missing); run \`npm install\` in ${dir}`);
      },
    },
    {
      name: 'an installed package with scripts off: names the platform and npm rebuild',
      layout: { prebuilds: { 'other-cpu': { 'dirtally.napi.glibc.node': 'x' } } },
      check: (e, dir) => {
        assert.match(e.message, /npm rebuild dirtally/);
        assert.ok(e.message.includes(`no prebuilt addon fits ${prebuiltDir}`), e.message);
        assert.ok(e.message.includes(path.join(dir, 'build', 'dirtally.node')), e.message);
      },
    },
    {
      name: 'installed by pnpm: how to allow the build there, not npm advice',
      at: ['node_modules', '.pnpm', 'dirtally@0.1.0', 'node_modules', 'dirtally'],
      layout: {},
      check: (e) => {
        assert.match(e.message, /pnpm approve-builds/);
        assert.match(e.message, /`pnpm rebuild dirtally`/);
        assert.doesNotMatch(e.message, /(?<!p)npm rebuild/);
      },
    },
    {
      // A present but broken addon must not be reported as one never built.
      name: 'a build that is not a shared object: the loading error itself',
      layout: { build: { 'dirtally.node': 'not an ELF file' } },
      check: (e) => {
        assert.doesNotMatch(e.message, /npm rebuild|not built/);
        assert.match(e.message, /dirtally\.node/);
      },
    },
    {
      name: 'a prebuilt object that does not load: which one, why, and how to build one',
      layout: { prebuilds: { [prebuiltDir]: { 'dirtally.napi.glibc.node': 'not an ELF file' } } },
      check: (e, dir) => {
        const file = path.join(dir, 'prebuilds', prebuiltDir, 'dirtally.napi.glibc.node');
        assert.ok(e.message.startsWith(`dirtally: the prebuilt addon ${file} does not load here (`), e.message);
        assert.match(e.message, /npm rebuild dirtally/);
        assert.ok(e.cause instanceof Error);
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, (tt) => {
      const { dir, thrown } = loadCopy(tt, c.layout, c.at);
      assert.ok(thrown instanceof Error, 'loading the copy throws');
      c.check(thrown, dir);
    });
  }
});

test('the loader picks build/ first, then the prebuilt object that fits, as node-gyp-build does', async (t) => {
  const nodeGypBuild = require('node-gyp-build');
  const musl = process.env.LIBC === 'musl' || fs.existsSync('/etc/alpine-release');
  const fitting = musl ? 'dirtally.napi.musl.node' : 'dirtally.napi.glibc.node';
  const otherLibc = musl ? 'dirtally.napi.glibc.node' : 'dirtally.napi.musl.node';
  const cases = [
    {
      name: 'a prebuilt object of the other libc and one for another CPU are passed over',
      layout: { prebuilds: { [prebuiltDir]: { [fitting]: objectBytes(), [otherLibc]: 'x' }, 'other-cpu': { [fitting]: 'x' } } },
      chosen: ['prebuilds', prebuiltDir, fitting],
    },
    {
      name: 'a build from source comes before a prebuilt object',
      layout: { build: { 'dirtally.node': objectBytes() }, prebuilds: { [prebuiltDir]: { [fitting]: 'x' } } },
      chosen: ['build', 'dirtally.node'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, (tt) => {
      const { dir, exports, thrown } = loadCopy(tt, c.layout);
      assert.equal(thrown, undefined);
      assert.equal(typeof exports.getFolderSize, 'function');
      const loaded = Object.keys(require.cache).filter((f) => f.startsWith(dir + path.sep) && f.endsWith('.node'));
      assert.deepEqual(loaded, [path.join(dir, ...c.chosen)]);
      if (c.chosen[0] === 'prebuilds') {
        // node-gyp-build itself reads the layout the same way.
        assert.equal(nodeGypBuild.resolve(dir), path.join(dir, ...c.chosen));
      }
    });
  }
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
