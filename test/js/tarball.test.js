'use strict';
// The published package: `npm pack` (which makes the prebuilt objects first), then
// `npm install` of the tarball into empty projects, offline but for npm's cache:
// with scripts off and no build tool on PATH, it works from the prebuilt object; with
// scripts on, the install script takes the prebuilt object and builds nothing; with
// --build-from-source it builds from the shipped sources. In each, require, import
// and the command are used from there. One full build.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');

function runOk(cmd, args, opts) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 64 << 20, ...opts });
  if (r.error) throw r.error;
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')} failed:\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

// npm's environment with the machine's `nodedir` setting out of the way: no npm_*
// variable from an outer npm (`npm test` passes its whole configuration down), and
// copies of the user and global npmrc files without their nodedir line.
function npmEnvWithoutNodedir(dir) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!/^npm_/i.test(k)) env[k] = v;
  env.PATH = `${path.dirname(process.execPath)}${path.delimiter}${env.PATH ?? ''}`;
  for (const which of ['userconfig', 'globalconfig']) {
    const file = runOk('npm', ['config', 'get', which], { env, cwd: dir }).trim();
    let text = '';
    try {
      text = fs.readFileSync(file, 'utf8');
    } catch {
      // no such file: nothing to copy
    }
    const copy = path.join(dir, `${which}.npmrc`);
    fs.writeFileSync(copy, text.split('\n').filter((line) => !/^\s*nodedir\s*=/i.test(line)).join('\n'));
    env[`npm_config_${which}`] = copy;
  }
  return env;
}

// Runs require, import and the command in `app`, where dirtally is installed, on a
// small tree; `env` is the environment for the command.
function checkWorks(app, tmp, env) {
  const installed = path.join(app, 'node_modules', 'dirtally');
  const data = path.join(tmp, 'data');
  fs.mkdirSync(path.join(data, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(data, 'f'), Buffer.alloc(1536));
  fs.writeFileSync(path.join(data, 'sub', 'g'), Buffer.alloc(10));

  const cjs = runOk(process.execPath, ['-e', `
    const { getFolderSize } = require('dirtally');
    getFolderSize(process.argv[1]).then((n) => console.log(typeof n, String(n), require.resolve('dirtally')));
  `, data], { cwd: app, env });
  assert.equal(cjs, `bigint 1546 ${path.join(installed, 'lib', 'index.js')}\n`);

  const esm = runOk(process.execPath, ['--input-type=module', '-e', `
    import { getFolderSize } from 'dirtally';
    import { createRequire } from 'node:module';
    const same = getFolderSize === createRequire(import.meta.url)('dirtally').getFolderSize;
    console.log(same, String(await getFolderSize(process.argv[1])));
  `, data], { cwd: app, env });
  assert.equal(esm, 'true 1546\n');

  assert.equal(runOk('npx', ['--no-install', 'dirtally', '--bytes', data, path.join(data, 'sub')], { cwd: app, env }),
    `1546\t${data}\n10\t${path.join(data, 'sub')}\n1546\ttotal\n`);
  assert.equal(runOk(path.join(app, 'node_modules', '.bin', 'dirtally'), [], { cwd: data, env }), '1.6K\t.\n');
}

// The native objects that `app`'s copy of dirtally has loaded, relative to it.
function loadedObject(app, env) {
  return runOk(process.execPath, ['-e', `require('dirtally');
    const root = require('node:path').dirname(require.resolve('dirtally/package.json'));
    console.log(Object.keys(require.cache).filter((f) => f.endsWith('.node')).map((f) => f.slice(root.length + 1)).join(' '));
  `], { cwd: app, env }).trim();
}

function newApp(tmp, name) {
  const app = path.join(tmp, name);
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), `{ "name": "${name}", "version": "1.0.0", "private": true }\n`);
  return app;
}

const prebuilt = `prebuilds/${process.platform}-${process.arch}/dirtally.napi.glibc.node`;

test('the packed tarball: prebuilt objects, and installs with scripts off, on, and from source', { timeout: 15 * 60_000 }, async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'dirtally-tarball-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const env = npmEnvWithoutNodedir(tmp);
  assert.match(runOk('npm', ['config', 'get', 'nodedir'], { env, cwd: tmp }).trim(), /^(undefined|null|)$/);

  // What ships: the build inputs, both prebuilt objects and the entry points; no
  // tests, bench, CI or build output.
  const packed = JSON.parse(runOk('npm', ['pack', '--json', '--pack-destination', tmp], { env, cwd: root }));
  const tarball = path.join(tmp, packed[0].filename);
  const files = packed[0].files.map((f) => f.path).sort();
  for (const needed of ['CMakeLists.txt', 'README.md', 'LICENSE', 'CHANGELOG.md', 'index.d.ts', 'index.d.mts',
    'lib/cli.js', 'lib/index.js', 'lib/index.mjs', 'lib/addon.js', 'package.json', 'scripts/install.js',
    'scripts/build.js', 'scripts/cmake.js',
    'prebuilds/linux-x64/dirtally.napi.glibc.node', 'prebuilds/linux-arm64/dirtally.napi.glibc.node']) {
    assert.ok(files.includes(needed), `${needed} is not in the tarball`);
  }
  assert.ok(files.some((f) => f.startsWith('src/')), 'no source in the tarball');
  const unwanted = files.filter((f) => /^(test|bench|build|node_modules|\.ci)\//.test(f)
    || (f.startsWith('scripts/') && !['scripts/install.js', 'scripts/build.js', 'scripts/cmake.js'].includes(f)));
  assert.deepEqual(unwanted, []);

  await t.test('scripts off, no compiler, CMake, Ninja or Make on PATH: the prebuilt object', () => {
    // PATH holds node, npm, npx and sh (which npx runs the command with) alone.
    const bin = path.join(tmp, 'bin');
    fs.mkdirSync(bin);
    fs.symlinkSync(process.execPath, path.join(bin, 'node'));
    fs.symlinkSync('/bin/sh', path.join(bin, 'sh'));
    for (const tool of ['npm', 'npx']) {
      const found = runOk('sh', ['-c', `command -v ${tool}`], { env }).trim();
      fs.symlinkSync(fs.realpathSync(found), path.join(bin, tool));
    }
    const bare = { ...env, PATH: bin };
    const tools = runOk('/bin/sh', ['-c', 'for t in cmake ninja make c++ g++ gcc cc clang++ clang; do '
      + 'command -v $t; done; true'], { env: bare });
    assert.equal(tools, '', 'a build tool is on the bare PATH');

    const app = newApp(tmp, 'scripts-off');
    runOk('npm', ['install', '--ignore-scripts', '--prefer-offline', '--no-audit', '--no-fund', tarball], { env: bare, cwd: app });
    assert.ok(!fs.existsSync(path.join(app, 'node_modules', 'dirtally', 'build')), 'something was built');
    assert.equal(loadedObject(app, bare), prebuilt);
    checkWorks(app, path.join(tmp, 'scripts-off-data'), bare);
  });

  await t.test('scripts on: the install script takes the prebuilt object and builds nothing', () => {
    const app = newApp(tmp, 'scripts-on');
    const out = runOk('npm', ['install', '--foreground-scripts', '--prefer-offline', '--no-audit', '--no-fund', tarball],
      { env, cwd: app });
    assert.match(out, new RegExp(`^dirtally: using the prebuilt addon ${prebuilt}; nothing to build$`, 'm'));
    assert.doesNotMatch(out, /building/);
    assert.ok(!fs.existsSync(path.join(app, 'node_modules', 'dirtally', 'build')), 'something was built');
    assert.equal(loadedObject(app, env), prebuilt);
  });

  await t.test('--build-from-source: builds the addon alone from the shipped sources, without nodedir', () => {
    const app = newApp(tmp, 'from-source');
    runOk('npm', ['install', '--build-from-source', '--prefer-offline', '--no-audit', '--no-fund', tarball], { env, cwd: app });
    const installed = path.join(app, 'node_modules', 'dirtally');
    assert.ok(fs.existsSync(path.join(installed, 'build', 'dirtally.node')), 'the addon was not built on install');
    assert.ok(!fs.existsSync(path.join(installed, 'build', 'dirtally_cpp_tests')), 'the C++ tests were built');
    const manifest = JSON.parse(fs.readFileSync(path.join(installed, 'package.json'), 'utf8'));
    assert.ok(fs.existsSync(path.join(installed, manifest.exports['.'].require.types)), 'exports types file missing');
    assert.ok(fs.existsSync(path.join(installed, manifest.exports['.'].import.types)), 'exports ESM types file missing');
    assert.equal(loadedObject(app, env), 'build/dirtally.node');
    checkWorks(app, path.join(tmp, 'from-source-data'), env);
  });
});
