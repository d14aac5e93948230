'use strict';
// Each prebuilt object (prebuilds/, made by `npm run prebuild`) as the systems it must
// load on see it: no glibc symbol version newer than GLIBC_2.28 (what Node.js 18 and
// later need themselves), nothing from libstdc++ (GLIBCXX_, CXXABI_), no library
// beyond libc, libm, libpthread, libdl and the dynamic loader, one defined dynamic
// symbol, and never unloaded. Read with binutils' readelf, which reads any CPU's ELF.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const EXPECTED = ['linux-arm64/dirtally.napi.glibc.node', 'linux-x64/dirtally.napi.glibc.node'];
const NEWEST_GLIBC = [2, 28];
const ALLOWED_NEEDED = /^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|ld-linux-x86-64\.so\.2|ld-linux-aarch64\.so\.1)$/;
const MACHINE = { 'linux-x64': 'Advanced Micro Devices X86-64', 'linux-arm64': 'AArch64' };

function readelf(args, file) {
  const r = spawnSync('readelf', ['-W', ...args, file], { encoding: 'utf8' });
  if (r.error) throw r.error;
  assert.equal(r.status, 0, `readelf ${args.join(' ')} ${file}: ${r.stderr}`);
  return r.stdout;
}

const newerThan = ([major, minor], [maxMajor, maxMinor]) => major > maxMajor || (major === maxMajor && minor > maxMinor);

test('both prebuilt objects are there', () => {
  const dir = path.join(root, 'prebuilds');
  const found = fs.existsSync(dir) ? fs.readdirSync(dir, { recursive: true }).filter((f) => f.endsWith('.node')).sort() : [];
  assert.deepEqual(found, EXPECTED, 'run `npm run prebuild` first');
});

for (const rel of EXPECTED) {
  test(`prebuilds/${rel}`, async (t) => {
    const file = path.join(root, 'prebuilds', rel);
    const target = rel.split('/')[0];

    await t.test('built for its CPU', () => {
      assert.match(readelf(['-h'], file), new RegExp(`Machine:\\s+${MACHINE[target]}`));
    });

    await t.test(`no symbol version newer than GLIBC_${NEWEST_GLIBC.join('.')}, none of libstdc++`, () => {
      const versions = [...new Set([...readelf(['-V'], file).matchAll(/Name: (\S+)\s+Flags/g)].map((m) => m[1]))].sort();
      t.diagnostic(`${rel}: ${versions.join(' ')}`);
      assert.ok(versions.some((v) => v.startsWith('GLIBC_')), `no GLIBC_ version read at all: ${versions}`);
      // Every version must be a public glibc one no newer than that: no GLIBCXX_ or
      // CXXABI_ (libstdc++), GCC_ (libgcc_s) or GLIBC_PRIVATE.
      const unwanted = versions.filter((v) => {
        const glibc = /^GLIBC_(\d+)\.(\d+)(\.\d+)?$/.exec(v);
        return !glibc || newerThan([Number(glibc[1]), Number(glibc[2])], NEWEST_GLIBC);
      });
      assert.deepEqual(unwanted, []);
    });

    await t.test('needs only libc, libm, libpthread, libdl and the loader; never unloaded', () => {
      const dynamic = readelf(['-d'], file);
      const needed = [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
      t.diagnostic(`${rel}: NEEDED ${needed.join(' ')}`);
      assert.ok(needed.length > 0, dynamic);
      assert.deepEqual(needed.filter((lib) => !ALLOWED_NEEDED.test(lib)), []);
      assert.match(dynamic, /\(FLAGS_1\)\s+Flags:.*\bNODELETE\b/);
    });

    await t.test('the one defined dynamic symbol is napi_register_module_v1', () => {
      // Symbol table rows: Num: Value Size Type Bind Vis Ndx Name; UND marks a symbol needed.
      const defined = readelf(['--dyn-syms'], file).split('\n')
        .map((line) => line.trim().split(/\s+/))
        .filter((f) => /^\d+:$/.test(f[0]) && f.length >= 8 && f[6] !== 'UND' && f[4] !== 'LOCAL')
        .map((f) => f[7]);
      assert.deepEqual(defined, ['napi_register_module_v1']);
    });
  });
}
