'use strict';
// Configures and builds the addon with CMake (Ninja, else Make) in Release mode.
// Quiet unless DIRTALLY_VERBOSE_BUILD=1; on failure it shows the tool output that explains it.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = process.env.DIRTALLY_BUILD_DIR
  ? path.resolve(process.env.DIRTALLY_BUILD_DIR)
  : path.join(root, 'build');
const verbose = process.env.DIRTALLY_VERBOSE_BUILD === '1';

function fail(line, output) {
  if (output) process.stderr.write(output.endsWith('\n') ? output : output + '\n');
  process.stderr.write(`dirtally: ${line}\n`);
  process.exit(1);
}

function runs(cmd, args) {
  const r = spawnSync(cmd, args, { stdio: 'ignore' });
  return r.status === 0;
}

function findCompiler() {
  const candidates = process.env.CXX ? [process.env.CXX] : ['c++', 'g++', 'clang++'];
  const probeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'dirtally-cxx-'));
  const src = path.join(probeDir, 'probe.cc');
  fs.writeFileSync(src, '#include <span>\n#include <concepts>\nint main() { return std::same_as<int, int> ? 0 : 1; }\n');
  try {
    for (const cxx of candidates) {
      if (runs(cxx, ['-std=c++20', '-fsyntax-only', src])) return cxx;
    }
  } finally {
    fs.rmSync(probeDir, { recursive: true, force: true });
  }
  return null;
}

function step(label, cmd, args) {
  if (verbose) {
    const r = spawnSync(cmd, args, { stdio: 'inherit' });
    if (r.status !== 0) fail(`${label} failed (${cmd} ${args.join(' ')})`);
    return;
  }
  const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.error) fail(`${label} failed: ${r.error.message}`);
  if (r.status !== 0) {
    fail(`${label} failed; rerun with DIRTALLY_VERBOSE_BUILD=1 for the full log`, (r.stdout || '') + (r.stderr || ''));
  }
}

if (!runs('cmake', ['--version'])) fail('cannot build: cmake was not found on PATH (install cmake 3.18 or later)');
const cxx = findCompiler();
if (!cxx) fail('cannot build: no C++20 compiler found (install g++ 10 or later, or clang++ 12 or later, or set CXX)');
let generator = null;
if (runs('ninja', ['--version'])) generator = 'Ninja';
else if (runs('make', ['--version'])) generator = 'Unix Makefiles';
else fail('cannot build: neither ninja nor make was found on PATH (install ninja-build)');

let headers;
try {
  headers = require('node-api-headers').include_dir;
} catch (e) {
  fail(`cannot build: the node-api-headers package is missing (${e.message})`);
}

const configure = [
  '-S', root, '-B', buildDir, '-G', generator,
  '-DCMAKE_BUILD_TYPE=Release',
  `-DCMAKE_CXX_COMPILER=${cxx}`,
  `-DNODE_API_HEADERS_DIR=${headers}`,
];
if (process.env.DIRTALLY_CMAKE_ARGS) configure.push(...process.env.DIRTALLY_CMAKE_ARGS.split(/\s+/).filter(Boolean));

// A cache made with another generator cannot be reused.
const cache = path.join(buildDir, 'CMakeCache.txt');
if (fs.existsSync(cache) && !fs.readFileSync(cache, 'utf8').includes(`CMAKE_GENERATOR:INTERNAL=${generator}\n`)) {
  fs.rmSync(buildDir, { recursive: true, force: true });
}

console.log(`dirtally: building the addon with CMake (${generator}, ${path.basename(cxx)}, Release) in ${path.relative(process.cwd(), buildDir) || '.'}`);
step('configuring', 'cmake', configure);
step('building', 'cmake', ['--build', buildDir, '--parallel', String(Math.max(1, os.availableParallelism?.() ?? os.cpus().length))]);
console.log('dirtally: build done');
