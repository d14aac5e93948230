'use strict';
// Runs every C++ test (CTest over GoogleTest) and every JavaScript test (node --test).

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = process.env.DIRTALLY_BUILD_DIR ? path.resolve(process.env.DIRTALLY_BUILD_DIR) : path.join(root, 'build');

function run(cmd, args) {
  const r = spawnSync(cmd, args, { stdio: 'inherit', cwd: root });
  if (r.error) throw r.error;
  return r.status === 0;
}

if (!fs.existsSync(path.join(buildDir, 'CTestTestfile.cmake'))) {
  process.stderr.write('dirtally: no build with tests found; run `npm install` first\n');
  process.exit(1);
}
const jsDir = path.join(root, 'test', 'js');
const jsTests = fs.readdirSync(jsDir).filter((f) => f.endsWith('.test.js') || f.endsWith('.test.mjs')).sort()
  .map((f) => path.join('test', 'js', f));

const cppOk = run('ctest', ['--test-dir', buildDir, '--output-on-failure', '-j', '4']);
const jsOk = jsTests.length === 0 ? true : run(process.execPath, ['--test', ...jsTests]);
process.exit(cppOk && jsOk ? 0 : 1);
