'use strict';
// lib/addon.js's choice of native object for each addon (load() for getFolderSize's,
// loadScan() for the engine's): the environment's names, then build/, then the
// prebuilt object that fits as node-gyp-build picks it, and what it says when none
// loads. Each case loads a copy of the loader in a tree laid out for it.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { packageRoot } = require('./helpers/child.js');
const { makeTree } = require('./helpers/tree.js');

const addonPath = process.env.DIRTALLY_ADDON ?? path.join(packageRoot, 'build', 'dirtally.node');
const objectBytes = () => fs.readFileSync(addonPath);
const here = `${process.platform}-${process.arch}`;
const musl = process.env.LIBC === 'musl' || fs.existsSync('/etc/alpine-release');
const [ourLibc, otherLibc] = musl ? ['musl', 'glibc'] : ['glibc', 'musl'];

// Runs `fn` with the loader's environment variables set as `env` says (unset
// where absent), and puts them back after.
function withEnvironment(env, fn) {
  const names = ['DIRTALLY_ADDON', 'DIRTALLY_SCAN_ADDON'];
  const saved = Object.fromEntries(names.map((n) => [n, process.env[n]]));
  for (const n of names) {
    if (env[n] === undefined) delete process.env[n];
    else process.env[n] = env[n];
  }
  try {
    return fn();
  } finally {
    for (const n of names) {
      if (saved[n] === undefined) delete process.env[n];
      else process.env[n] = saved[n];
    }
  }
}

// A copy of lib/addon.js in a fresh package laid out as `layout` says, under the
// folders `at`. Calls its `which` ('load' or 'loadScan') with `env`, and returns
// the package folder, what was loaded (relative to it) or what was thrown.
function loadCopy(t, { layout = {}, at = [], which = 'load', env = {} }) {
  let tree = { lib: { 'addon.js': fs.readFileSync(path.join(packageRoot, 'lib', 'addon.js')) }, ...layout };
  for (const dir of [...at].reverse()) tree = { [dir]: tree };
  const dir = path.join(makeTree(t, tree), ...at);
  return withEnvironment(env, () => {
    try {
      const exports = require(path.join(dir, 'lib', 'addon.js'))[which]();
      const loaded = Object.keys(require.cache).filter((f) => f.startsWith(dir + path.sep) && f.endsWith('.node'));
      return { dir, exports, loaded: loaded.map((f) => path.relative(dir, f)) };
    } catch (e) {
      return { dir, thrown: e };
    }
  });
}

test('each addon: build/ first, then the prebuilt object that fits, as node-gyp-build picks it', async (t) => {
  const nodeGypBuild = require('node-gyp-build');
  const object = objectBytes();
  const cases = [
    {
      name: 'another libc, another CPU and the other addon are passed over',
      which: 'load',
      layout: {
        prebuilds: {
          [here]: { [`dirtally.napi.${ourLibc}.node`]: object, [`dirtally.napi.${otherLibc}.node`]: 'x',
            [`dirtally_scan.napi.${ourLibc}.node`]: 'x' },
          'other-cpu': { [`dirtally.napi.${ourLibc}.node`]: 'x' },
        },
      },
      chosen: `prebuilds/${here}/dirtally.napi.${ourLibc}.node`,
      sameAsNodeGypBuild: false,
    },
    {
      name: 'the file with the most tags that fit wins',
      which: 'load',
      layout: { prebuilds: { [here]: { 'dirtally.napi.node': 'x', [`dirtally.napi.${ourLibc}.node`]: object } } },
      chosen: `prebuilds/${here}/dirtally.napi.${ourLibc}.node`,
      sameAsNodeGypBuild: true,
    },
    {
      name: 'the engine: its own prebuilt object, not getFolderSize\'s',
      which: 'loadScan',
      layout: {
        prebuilds: { [here]: { [`dirtally.napi.${ourLibc}.node`]: 'x', [`dirtally_scan.napi.${ourLibc}.node`]: object } },
      },
      chosen: `prebuilds/${here}/dirtally_scan.napi.${ourLibc}.node`,
    },
    {
      name: 'a build from source comes before a prebuilt object',
      which: 'load',
      layout: { build: { 'dirtally.node': object }, prebuilds: { [here]: { [`dirtally.napi.${ourLibc}.node`]: 'x' } } },
      chosen: 'build/dirtally.node',
    },
    {
      name: 'the engine built from source',
      which: 'loadScan',
      layout: { build: { 'dirtally.node': 'x', 'dirtally_scan.node': object } },
      chosen: 'build/dirtally_scan.node',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, (tt) => {
      const { dir, loaded, thrown } = loadCopy(tt, c);
      assert.equal(thrown, undefined);
      assert.deepEqual(loaded, [c.chosen]);
      // With one addon in the folder, node-gyp-build itself reads the layout the same way.
      if (c.sameAsNodeGypBuild) assert.equal(nodeGypBuild.resolve(dir), path.join(dir, c.chosen));
    });
  }
});

test('DIRTALLY_ADDON and DIRTALLY_SCAN_ADDON: the engine beside the named object, unless named itself', async (t) => {
  // Files that do not exist: what the loader tried shows in the error, nothing else was tried.
  const cases = [
    { env: { DIRTALLY_ADDON: '/x/dirtally.node' }, which: 'load', tried: '/x/dirtally.node' },
    { env: { DIRTALLY_ADDON: '/x/dirtally.node' }, which: 'loadScan', tried: '/x/dirtally_scan.node' },
    { env: { DIRTALLY_ADDON: '/x/dirtally.napi.glibc.node' }, which: 'loadScan', tried: '/x/dirtally_scan.napi.glibc.node' },
    { env: { DIRTALLY_ADDON: '/x/dirtally.node', DIRTALLY_SCAN_ADDON: '/y/engine.node' }, which: 'loadScan', tried: '/y/engine.node' },
    { env: { DIRTALLY_ADDON: '/x/dirtally.node', DIRTALLY_SCAN_ADDON: '/y/engine.node' }, which: 'load', tried: '/x/dirtally.node' },
    { env: { DIRTALLY_SCAN_ADDON: '/y/engine.node' }, which: 'loadScan', tried: '/y/engine.node' },
    { env: { DIRTALLY_ADDON: '/x/other.node' }, which: 'loadScan', message: /does not start with `dirtally`.*DIRTALLY_SCAN_ADDON/ },
    { env: { DIRTALLY_ADDON: 'build/dirtally.node' }, which: 'load', message: /DIRTALLY_ADDON must be an absolute path/ },
    { env: { DIRTALLY_SCAN_ADDON: 'dirtally_scan.node' }, which: 'loadScan', message: /DIRTALLY_SCAN_ADDON must be an absolute path/ },
  ];
  for (const c of cases) {
    await t.test(`${c.which}() with ${JSON.stringify(c.env)}`, (tt) => {
      // A build in the package: a variable that names a file must never fall back to it.
      const { thrown } = loadCopy(tt, { ...c, layout: { build: { 'dirtally.node': 'x', 'dirtally_scan.node': 'x' } } });
      assert.ok(thrown instanceof Error, 'loading throws');
      if (c.tried) {
        assert.equal(thrown.code, 'MODULE_NOT_FOUND', thrown.message);
        assert.ok(thrown.message.includes(`'${c.tried}'`), thrown.message);
      } else {
        assert.match(thrown.message, c.message);
      }
    });
  }
});

test('the loader without a usable addon says why, and how to build one', async (t) => {
  const cases = [
    {
      name: 'a checkout of the repository: run npm install there',
      layout: { build: {}, test: { 'CMakeLists.txt': '' } },
      check: (e, dir) => assert.equal(e.message, `dirtally: the native addon is not built `
        + `(${path.join(dir, 'build', 'dirtally.node')} is missing); run \`npm install\` in ${dir}`),
    },
    {
      name: 'an installed package with no object for this CPU: the command that builds it in place',
      layout: { prebuilds: { 'other-cpu': { 'dirtally.napi.glibc.node': 'x' } } },
      check: (e, dir) => {
        assert.ok(e.message.startsWith(`dirtally: no prebuilt addon fits ${here} (${ourLibc}) and none was built `
          + `from source (${path.join(dir, 'build', 'dirtally.node')} is missing): build it in place with `
          + `\`node ${path.join(dir, 'scripts', 'build.js')}\`; it needs cmake`), e.message);
      },
    },
    {
      name: 'the engine alone missing: the same, for its own file',
      which: 'loadScan',
      at: ['node_modules', '.pnpm', 'dirtally@0.1.0', 'node_modules', 'dirtally'],
      layout: { prebuilds: { [here]: { [`dirtally.napi.${ourLibc}.node`]: 'x' } } },
      check: (e, dir) => {
        assert.ok(e.message.includes(`(${path.join(dir, 'build', 'dirtally_scan.node')} is missing)`), e.message);
        assert.ok(e.message.includes(`\`node ${path.join(dir, 'scripts', 'build.js')}\``), e.message);
      },
    },
    {
      name: 'a folder whose name the shell would split is quoted in the command',
      at: ["it's here"],
      check: (e, dir) => assert.ok(e.message.includes(`\`node '${dir.replace("'", "'\\''")}/scripts/build.js'\``),
        e.message),
    },
    {
      name: 'a prebuilt object that does not load: which one, why, and the command',
      layout: { prebuilds: { [here]: { [`dirtally.napi.${ourLibc}.node`]: 'not an ELF file' } } },
      check: (e, dir) => {
        const file = path.join(dir, 'prebuilds', here, `dirtally.napi.${ourLibc}.node`);
        assert.ok(e.message.startsWith(`dirtally: the prebuilt addon ${file} does not load here (`), e.message);
        assert.ok(e.message.includes(`\`node ${path.join(dir, 'scripts', 'build.js')}\``), e.message);
        assert.ok(e.cause instanceof Error);
      },
    },
    {
      // A present but broken build must not be reported as one never built.
      name: 'a build that is not a shared object: the loading error itself',
      layout: { build: { 'dirtally.node': 'not an ELF file' } },
      check: (e) => {
        assert.doesNotMatch(e.message, /build\.js|not built/);
        assert.match(e.message, /dirtally\.node/);
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, (tt) => {
      const { dir, thrown } = loadCopy(tt, c);
      assert.ok(thrown instanceof Error, 'loading throws');
      c.check(thrown, dir);
    });
  }
});
