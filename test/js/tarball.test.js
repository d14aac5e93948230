'use strict';
// The published package: `npm pack`, then `npm install` of the tarball in an empty
// project, offline but for npm's cache, which builds the addon from the shipped
// sources; then require, import and the command are used from there. One full build.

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

test('the packed tarball installs offline, builds without nodedir, and works', { timeout: 15 * 60_000 }, async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'dirtally-tarball-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const env = npmEnvWithoutNodedir(tmp);
  assert.match(runOk('npm', ['config', 'get', 'nodedir'], { env, cwd: tmp }).trim(), /^(undefined|null|)$/);

  // What ships: the build inputs and the entry points; no tests, bench, CI or build output.
  const packed = JSON.parse(runOk('npm', ['pack', '--json', '--pack-destination', tmp], { env, cwd: root }));
  const files = packed[0].files.map((f) => f.path).sort();
  for (const needed of ['CMakeLists.txt', 'README.md', 'index.d.ts', 'lib/cli.js', 'lib/index.js', 'lib/index.mjs',
    'package.json', 'scripts/build.js']) {
    assert.ok(files.includes(needed), `${needed} is not in the tarball`);
  }
  assert.ok(files.some((f) => f.startsWith('src/')), 'no source in the tarball');
  const unwanted = files.filter((f) => /^(test|bench|build|node_modules|\.ci)\//.test(f) || f === 'scripts/test.js');
  assert.deepEqual(unwanted, []);

  const app = path.join(tmp, 'app');
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), '{ "name": "app", "version": "1.0.0", "private": true }\n');
  runOk('npm', ['install', '--prefer-offline', '--no-audit', '--no-fund', path.join(tmp, packed[0].filename)],
    { env, cwd: app });

  const installed = path.join(app, 'node_modules', 'dirtally');
  assert.ok(fs.existsSync(path.join(installed, 'build', 'dirtally.node')), 'the addon was not built on install');
  assert.ok(!fs.existsSync(path.join(installed, 'build', 'dirtally_cpp_tests')), 'the C++ tests were built');
  const manifest = JSON.parse(fs.readFileSync(path.join(installed, 'package.json'), 'utf8'));
  assert.ok(fs.existsSync(path.join(installed, manifest.exports['.'].types)), 'exports types file missing');

  const data = path.join(tmp, 'data');
  fs.mkdirSync(path.join(data, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(data, 'f'), Buffer.alloc(1536));
  fs.writeFileSync(path.join(data, 'sub', 'g'), Buffer.alloc(10));

  const cjs = runOk(process.execPath, ['-e', `
    const { getFolderSize } = require('dirtally');
    getFolderSize(process.argv[1]).then((n) => console.log(typeof n, String(n), require.resolve('dirtally')));
  `, data], { cwd: app });
  assert.equal(cjs, `bigint 1546 ${path.join(installed, 'lib', 'index.js')}\n`);

  const esm = runOk(process.execPath, ['--input-type=module', '-e', `
    import { getFolderSize } from 'dirtally';
    import { createRequire } from 'node:module';
    const same = getFolderSize === createRequire(import.meta.url)('dirtally').getFolderSize;
    console.log(same, String(await getFolderSize(process.argv[1])));
  `, data], { cwd: app });
  assert.equal(esm, 'true 1546\n');

  const bin = path.join(app, 'node_modules', '.bin', 'dirtally');
  assert.equal(runOk(bin, ['--bytes', data, path.join(data, 'sub')], { cwd: app, env }),
    `1546\t${data}\n10\t${path.join(data, 'sub')}\n1546\ttotal\n`);
  assert.equal(runOk(bin, [], { cwd: data, env }), '1.5 KiB\t.\n');
});
