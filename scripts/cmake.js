'use strict';
// The one home of how this package drives CMake, shared by scripts/build.js (the
// build from source), scripts/sanitize.js (the sanitizer builds) and scripts/prebuild.js
// (the prebuilt objects): the generator, the Node-API headers, the compiler probe,
// dropping a build folder made with another generator or compiler, and the extra
// arguments in DIRTALLY_CMAKE_ARGS.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const jobs = Math.max(1, os.availableParallelism?.() ?? os.cpus().length);

// The output of a step that failed, for the reader of the error.
class StepError extends Error {
  constructor(message, output) {
    super(message);
    this.output = output;
  }
}

const quiet = (cmd, args, options = {}) => spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 256 << 20, ...options });
const runs = (cmd, args) => quiet(cmd, args, { stdio: 'ignore' }).status === 0;

// Runs a step; its output is shown as it comes with `verbose`, else kept for the
// error when it fails.
function step(label, cmd, args, { env = process.env, cwd = root, verbose = false } = {}) {
  if (verbose) {
    const r = spawnSync(cmd, args, { stdio: 'inherit', env, cwd });
    if (r.error) throw new StepError(`${label} failed: ${r.error.message}`);
    if (r.status !== 0) throw new StepError(`${label} failed (${cmd} ${args.join(' ')})`);
    return r;
  }
  const r = quiet(cmd, args, { env, cwd });
  if (r.error) throw new StepError(`${label} failed: ${r.error.message}`);
  if (r.status !== 0) throw new StepError(`${label} failed (${cmd} ${args.join(' ')})`, (r.stdout || '') + (r.stderr || ''));
  return r;
}

function generator() {
  if (runs('ninja', ['--version'])) return 'Ninja';
  if (runs('make', ['--version'])) return 'Unix Makefiles';
  throw new Error('neither ninja nor make was found on PATH (install ninja-build)');
}

function nodeApiHeaders() {
  try {
    return require('node-api-headers').include_dir;
  } catch (e) {
    throw new Error(`the node-api-headers package is missing (run \`npm install\` first): ${e.message}`);
  }
}

// A C++20 program that needs what the sources need from the library.
const CXX20_PROBE = `#include <span>
#include <concepts>
#include <thread>
int main() { int x = 0; std::thread t([&] { x = std::same_as<int, int> ? 1 : 0; }); t.join(); return x - 1; }
`;

// The first of `candidates` that compiles `source` with `flags`; with `run`, the
// program must also run and exit 0 with `runArgs` (a sanitizer may build and still
// refuse to run here).
function findCompiler(candidates, { flags = [], source = CXX20_PROBE, run = false, runArgs = [] } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dirtally-cxx-'));
  try {
    const src = path.join(dir, 'probe.cc');
    const exe = path.join(dir, 'probe');
    fs.writeFileSync(src, source);
    for (const cxx of [...new Set(candidates.filter(Boolean))]) {
      const compile = run ? [src, '-o', exe, '-pthread'] : ['-fsyntax-only', src];
      if (quiet(cxx, ['-std=c++20', ...flags, ...compile]).status !== 0) continue;
      if (!run || quiet(exe, runArgs, { env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' } }).status === 0) return cxx;
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  return null;
}

// DIRTALLY_CMAKE_ARGS: a JSON array of strings, each one argument as CMake gets it,
// so that a value may hold spaces: '["-DCMAKE_CXX_FLAGS=-O2 -g", "--log-level=VERBOSE"]'.
function extraArgs(text = process.env.DIRTALLY_CMAKE_ARGS) {
  if (text === undefined || text.trim() === '') return [];
  let list;
  try {
    list = JSON.parse(text);
  } catch {
    list = null;
  }
  if (!Array.isArray(list) || !list.every((a) => typeof a === 'string')) {
    throw new Error(`DIRTALLY_CMAKE_ARGS must be a JSON array of strings, such as '["-DFOO=a b"]', not ${text}`);
  }
  return list;
}

// A build folder configured with another generator or compiler cannot be reused.
// CMake keeps the compiler as a resolved path, so the choice is kept beside it.
const TOOLCHAIN_STAMP = 'dirtally-toolchain.txt';

function dropStaleCache(buildDir, { gen, cxx }) {
  const stamp = path.join(buildDir, TOOLCHAIN_STAMP);
  const want = `${gen}\n${cxx}\n`;
  let have = null;
  try {
    have = fs.readFileSync(stamp, 'utf8');
  } catch {
    // no stamp: a folder of unknown make, unless there is nothing yet
  }
  if (have !== want && fs.existsSync(path.join(buildDir, 'CMakeCache.txt'))) {
    fs.rmSync(buildDir, { recursive: true, force: true });
  }
  fs.mkdirSync(buildDir, { recursive: true });
  fs.writeFileSync(stamp, want);
}

// Configures and builds `buildDir` from `sourceDir`. `options` become -D arguments.
// `wrap` runs each command under another (['chroot', dir]): then `sourceDir` and
// `buildDir` are paths as that command sees them, and `hostDir` maps one back.
function configureAndBuild({
  label, sourceDir = root, buildDir, gen, cxx, buildType = 'Release', options = {}, extra = [], targets = [],
  verbose = false, wrap = [], hostDir = (p) => p, env = process.env,
}) {
  dropStaleCache(hostDir(buildDir), { gen, cxx });
  const defines = Object.entries({ CMAKE_BUILD_TYPE: buildType, CMAKE_CXX_COMPILER: cxx, ...options })
    .filter(([, v]) => v !== undefined).map(([k, v]) => `-D${k}=${v}`);
  const [cmd, ...pre] = [...wrap, 'cmake'];
  step(`${label}: configuring`, cmd, [...pre, '-S', sourceDir, '-B', buildDir, '-G', gen, ...defines, ...extra],
    { verbose, env });
  const targetArgs = targets.flatMap((t) => ['--target', t]);
  step(`${label}: building`, cmd, [...pre, '--build', buildDir, '--parallel', String(jobs), ...targetArgs],
    { verbose, env });
}

module.exports = {
  root, jobs, StepError, quiet, runs, step, generator, nodeApiHeaders, findCompiler, extraArgs, configureAndBuild,
};
