'use strict';
// Each prebuilt object (prebuilds/, made by `npm run build:prebuilt`), every addon for
// every CPU, as the systems it must load on see it: no glibc symbol version newer
// than its CPU's first glibc release (2.14 for x64, 2.17 for arm64, well below what
// Node.js 18 needs itself), nothing from libstdc++ (GLIBCXX_, CXXABI_), no library
// beyond libc, libm, libpthread, libdl and the dynamic loader, one defined dynamic
// symbol, and never unloaded. Read with binutils' readelf, which reads any CPU's ELF.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { OBJECTS } = require('../../scripts/prebuild.js');

const root = path.resolve(__dirname, '..', '..');
const NEWEST_GLIBC = { x64: [2, 14], arm64: [2, 17] };
const ALLOWED_NEEDED = /^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|ld-linux-x86-64\.so\.2|ld-linux-aarch64\.so\.1)$/;
const MACHINE = { x64: 'Advanced Micro Devices X86-64', arm64: 'AArch64' };

function readelf(args, file) {
  const r = spawnSync('readelf', ['-W', ...args, file], { encoding: 'utf8' });
  if (r.error) throw r.error;
  assert.equal(r.status, 0, `readelf ${args.join(' ')} ${file}: ${r.stderr}`);
  return r.stdout;
}

const newerThan = ([major, minor], [maxMajor, maxMinor]) => major > maxMajor || (major === maxMajor && minor > maxMinor);

test('every prebuilt object is there, and nothing else', () => {
  const dir = path.join(root, 'prebuilds');
  const found = fs.existsSync(dir) ? fs.readdirSync(dir, { recursive: true }).filter((f) => f.endsWith('.node')).sort() : [];
  assert.deepEqual(found, OBJECTS.map(({ file }) => path.relative(dir, file)).sort(), 'run `npm run build:prebuilt` first');
});

for (const { arch, file } of OBJECTS) {
  const rel = path.relative(path.join(root, 'prebuilds'), file);
  test(`prebuilds/${rel}`, async (t) => {
    await t.test('built for its CPU', () => {
      assert.match(readelf(['-h'], file), new RegExp(`Machine:\\s+${MACHINE[arch]}`));
    });

    const newest = NEWEST_GLIBC[arch];
    await t.test(`no symbol version newer than GLIBC_${newest.join('.')}, none of libstdc++`, () => {
      const versions = [...new Set([...readelf(['-V'], file).matchAll(/Name: (\S+)\s+Flags/g)].map((m) => m[1]))].sort();
      t.diagnostic(`${rel}: ${versions.join(' ')}`);
      assert.ok(versions.some((v) => v.startsWith('GLIBC_')), `no GLIBC_ version read at all: ${versions}`);
      // Every version must be a public glibc one no newer than that: no GLIBCXX_ or
      // CXXABI_ (libstdc++), GCC_ (libgcc_s) or GLIBC_PRIVATE.
      const unwanted = versions.filter((v) => {
        const glibc = /^GLIBC_(\d+)\.(\d+)(\.\d+)?$/.exec(v);
        return !glibc || newerThan([Number(glibc[1]), Number(glibc[2])], newest);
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
