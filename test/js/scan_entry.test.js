'use strict';
// The engine as a shared object and as a module: napi_register_module_v1 its one
// dynamic symbol, no Node.js library needed, never unloaded, `scan` its one export;
// and where the loader finds it.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const { nodeCommand, packageRoot } = require('./helpers/child.js');

const sanitized = process.env.DIRTALLY_SANITIZED_BUILD;
const enginePath = process.env.DIRTALLY_SCAN_ADDON
  ?? (process.env.DIRTALLY_ADDON
    ? path.join(path.dirname(process.env.DIRTALLY_ADDON), path.basename(process.env.DIRTALLY_ADDON).replace(/^dirtally/, 'dirtally_scan'))
    : path.join(sanitized ?? path.join(packageRoot, 'build'), 'dirtally_scan.node'));

function tool(command, args) {
  const r = spawnSync(command, args, { encoding: 'utf8' });
  if (r.error) throw r.error;
  assert.equal(r.status, 0, `${command} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

test('the engine defines one dynamic symbol, needs no Node.js library and is never unloaded', () => {
  const names = tool('nm', ['-D', '--defined-only', enginePath]).split('\n').filter(Boolean).map((l) => l.trim().split(/\s+/).pop());
  assert.deepEqual(names, ['napi_register_module_v1']);
  const dynamic = tool('readelf', ['-d', enginePath]);
  const needed = [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
  assert.deepEqual(needed.filter((lib) => /node|uv|v8/i.test(lib)), []);
  assert.match(/\(FLAGS_1\)\s+Flags:(.*)$/m.exec(dynamic)?.[1] ?? '', /\bNODELETE\b/);
});

test('the engine exports scan and nothing else; the loader gives it', () => {
  const engine = require(enginePath);
  assert.deepEqual(Reflect.ownKeys(engine), ['scan']);
  assert.equal(engine.scan.name, 'scan');
  assert.equal(require('../../lib/addon.js').loadScan(), engine);
});

test('the loader: DIRTALLY_SCAN_ADDON names the engine; else it sits beside the file DIRTALLY_ADDON names', () => {
  const where = (env) => {
    const r = spawnSync(...nodeCommand(['-e', `try { require('./lib/addon.js').loadScan(); } catch (e) { console.log(e.message); }`]),
      { cwd: packageRoot, env: { ...process.env, DIRTALLY_SCAN_ADDON: '', DIRTALLY_ADDON: '', ...env }, encoding: 'utf8' });
    return r.stdout.trim();
  };
  assert.match(where({ DIRTALLY_ADDON: '/nowhere/dirtally.napi.glibc.node' }), /\/nowhere\/dirtally_scan\.napi\.glibc\.node/);
  assert.match(where({ DIRTALLY_ADDON: '/nowhere/dirtally.node' }), /\/nowhere\/dirtally_scan\.node/);
  assert.match(where({ DIRTALLY_ADDON: '/nowhere/dirtally.node', DIRTALLY_SCAN_ADDON: '/elsewhere/x.node' }), /\/elsewhere\/x\.node/);
  assert.match(where({ DIRTALLY_SCAN_ADDON: 'relative.node' }), /DIRTALLY_SCAN_ADDON must be an absolute path/);
});
