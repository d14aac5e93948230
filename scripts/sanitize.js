'use strict';
// Sanitizer runs, each build in a folder of its own (CMake option DIRTALLY_SANITIZE,
// cmake/sanitizers.cmake):
//
//   asan     build-asan/: every C++ test under AddressSanitizer and UBSan
//   tsan     build-tsan/: the task runtime, walk and scan tests under ThreadSanitizer
//   fuzz     build-fuzz/: the path text fuzz target (clang), for a bounded time
//   js-asan  the JavaScript tests against build-asan/ (Node.js with libasan preloaded),
//            both addons: getFolderSize's and the scan engine
//   js-tsan  the JavaScript tests against build-tsan/ (Node.js with libtsan preloaded)
//
// `node scripts/sanitize.js` runs every stage; name stages to run only those
// (`node scripts/sanitize.js js-asan js-tsan`). DIRTALLY_FUZZ_SECONDS sets
// the fuzzing time (default 30); DIRTALLY_SANITIZE_JS picks the JavaScript test
// files. CXX, when set, is tried first for asan and tsan.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const cmake = require('./cmake.js');
const { FILES_AT_ONCE, TEST_ENV } = require('./repeat_runs.js');

const { root, quiet, step } = cmake;
const jobs = String(cmake.jobs);
const sanitizeDir = path.join(root, 'test', 'sanitize');

const DEFAULT_STAGES = ['asan', 'tsan', 'fuzz', 'js-asan', 'js-tsan'];
const ALL_STAGES = DEFAULT_STAGES;

// Sanitizer options for every run. Any finding ends the process with a failure.
const ASAN_OPTIONS = [
  'halt_on_error=1', 'detect_leaks=1', 'abort_on_error=0', 'detect_stack_use_after_return=1',
  'check_initialization_order=1', 'strict_init_order=1',
].join(':');
const UBSAN_OPTIONS = 'halt_on_error=1:print_stacktrace=1';
const TSAN_OPTIONS = 'halt_on_error=1:second_deadlock_stack=1';

function say(line) {
  process.stdout.write(`dirtally: ${line}\n`);
}

const FUZZ_PROBE = `#include <cstddef>
#include <cstdint>
#include <span>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }
`;

const isClang = (cxx) => /clang/i.test(quiet(cxx, ['--version']).stdout || '');

// The shared sanitizer runtime to preload into Node.js: it must be the one the
// addon was built against (GCC's libasan, or clang's libclang_rt.asan).
function runtimeLibrary(cxx, sanitizer) {
  const arch = { x64: 'x86_64', arm64: 'aarch64' }[process.arch] ?? process.arch;
  const name = isClang(cxx) ? `libclang_rt.${sanitizer}-${arch}.so` : `lib${sanitizer}.so`;
  const found = (quiet(cxx, [`-print-file-name=${name}`]).stdout || '').trim();
  if (!path.isAbsolute(found) || !fs.existsSync(found)) throw new Error(`${cxx} has no ${name} to preload`);
  return fs.realpathSync(found);
}

// A Debug build with the sanitizer, in its own folder (afresh when the generator or
// compiler changed).
function configureAndBuild(label, buildDir, cxx, sanitize, targets = []) {
  say(`${label}: building in ${path.relative(root, buildDir)} with ${cxx}`);
  cmake.configureAndBuild({
    label, buildDir, gen: cmake.generator(), cxx, buildType: 'Debug', targets,
    options: { DIRTALLY_SANITIZE: sanitize, NODE_API_HEADERS_DIR: cmake.nodeApiHeaders() },
  });
}

const sanitizerCompilers = () => [process.env.CXX, 'g++', 'clang++'];
const compilers = new Map();

function compilerFor(sanitize) {
  if (!compilers.has(sanitize)) {
    const flags = sanitize === 'address' ? ['-fsanitize=address,undefined'] : ['-fsanitize=thread'];
    const cxx = cmake.findCompiler(sanitizerCompilers(), { flags, run: true });
    if (!cxx) throw new Error(`no compiler here builds and runs a program with ${flags.join(' ')}`);
    compilers.set(sanitize, cxx);
  }
  return compilers.get(sanitize);
}

const asanDir = path.join(root, 'build-asan');
const tsanDir = path.join(root, 'build-tsan');
const fuzzDir = path.join(root, 'build-fuzz');
const built = new Set();

function buildOnce(sanitize) {
  const dir = sanitize === 'address' ? asanDir : tsanDir;
  if (!built.has(dir)) {
    configureAndBuild(sanitize === 'address' ? 'asan' : 'tsan', dir, compilerFor(sanitize), sanitize);
    built.add(dir);
  }
  return dir;
}

function ctest(label, buildDir, env, extra = []) {
  say(`${label}: running the C++ tests`);
  step(`${label}: C++ tests`, 'ctest', ['--test-dir', buildDir, '--output-on-failure', '-j', jobs, ...extra],
    { env: { ...process.env, ...env } });
}

const stages = {
  asan() {
    const dir = buildOnce('address');
    ctest('asan', dir, { ASAN_OPTIONS, UBSAN_OPTIONS });
  },

  tsan() {
    const dir = buildOnce('thread');
    // gtest_discover_tests names each case Suite.Case.
    ctest('tsan', dir, { TSAN_OPTIONS }, ['-R', '^(TaskRuntime|DirWalk|WalkModel|Scan)']);
  },

  fuzz() {
    const cxx = cmake.findCompiler([process.env.DIRTALLY_FUZZ_CXX, 'clang++', 'clang++-14', 'clang++-15'],
      { flags: ['-fsanitize=fuzzer,address,undefined'], source: FUZZ_PROBE, run: true, runArgs: ['-runs=1'] });
    if (!cxx) throw new Error('no clang++ with libFuzzer found (install clang); set DIRTALLY_FUZZ_CXX to choose one');
    configureAndBuild('fuzz', fuzzDir, cxx, 'fuzzer', ['path_text_fuzz']);
    const seconds = process.env.DIRTALLY_FUZZ_SECONDS || '30';
    // New inputs go to the first folder; the seeds in the repository stay as they are.
    const corpus = path.join(fuzzDir, 'corpus');
    const artifacts = path.join(fuzzDir, 'artifacts') + path.sep;
    fs.mkdirSync(corpus, { recursive: true });
    fs.mkdirSync(artifacts, { recursive: true });
    say(`fuzz: path_text for ${seconds} s`);
    const r = step('fuzz: path_text', path.join(fuzzDir, 'path_text_fuzz'), [
      `-max_total_time=${seconds}`, '-timeout=10', `-artifact_prefix=${artifacts}`,
      corpus, path.join(root, 'test', 'fuzz', 'corpus'),
    ], { env: { ...process.env, ASAN_OPTIONS, UBSAN_OPTIONS } });
    const done = (r.stderr || '').split('\n').filter((l) => /^Done \d+ runs/.test(l));
    say(`fuzz: ${done.join(' ') || 'done'}`);
  },

  'js-asan'() {
    const dir = buildOnce('address');
    jsTests('js-asan', dir, {
      LD_PRELOAD: runtimeLibrary(compilerFor('address'), 'asan'),
      // The leak check runs only after a natural end: see test/sanitize/leak_check.cc.
      ASAN_OPTIONS: `${ASAN_OPTIONS}:leak_check_at_exit=0`,
      LSAN_OPTIONS: `suppressions=${path.join(sanitizeDir, 'lsan.supp')}:print_suppressions=0`,
      UBSAN_OPTIONS,
      DIRTALLY_LEAK_CHECK: '1',
    }, ['ASAN_OPTIONS', 'UBSAN_OPTIONS']);
  },

  'js-tsan'() {
    const dir = buildOnce('thread');
    jsTests('js-tsan', dir, {
      // The close hook shows TSan the closes libuv makes by syscall(2).
      LD_PRELOAD: `${runtimeLibrary(compilerFor('thread'), 'tsan')} ${path.join(dir, 'libdirtally_tsan_close_hook.so')}`,
      // Every report is read afterwards: exit codes stay those of the tests.
      TSAN_OPTIONS: `halt_on_error=0:exitcode=0:second_deadlock_stack=1:suppressions=${path.join(sanitizeDir, 'tsan.supp')}`,
    }, ['TSAN_OPTIONS'], { nodeInternalAllowed: true, leftOut: NOT_UNDER_TSAN });
  },
};

// A TSan report that names none of dirtally's code (its addons, its sources) in
// any stack, thread or location: Node.js and V8 are not built with TSan, so it
// sees their locks but not their atomics, and their own hand-offs look like races.
const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const OUR_CODE = new RegExp(`\\bdirtally(_\\w+)?\\.node\\b|${escapeRegExp(path.join(root, 'src') + path.sep)}`);
const isNodeInternal = (report) => !OUR_CODE.test(report);

// The allocation and thread shims sit behind the sanitizers' own malloc and
// pthread_create, which never reach them.
const NOT_SANITIZED = new Set(['out_of_memory.test.js', 'thread_limits.test.js']);
// Under TSan a stack overflow in a Worker ends Node.js with SIGSEGV, with or without
// the addon (a plain JavaScript recursion does it): its per-thread state takes room
// on each thread's stack that V8's limit does not allow for.
const NOT_UNDER_TSAN = new Set(['nested_values.test.js']);

// Every test/js test, every Node.js process of it loading the addons from
// `buildDir`. Reports go to files, one a process, since a test may capture its
// child's stderr. Any report fails the stage, but with `nodeInternalAllowed` a
// TSan report inside Node.js or V8 alone is only counted.
function jsTests(label, buildDir, env, optionVars, { nodeInternalAllowed = false, leftOut = new Set() } = {}) {
  const reports = path.join(buildDir, 'js-reports');
  fs.rmSync(reports, { recursive: true, force: true });
  fs.mkdirSync(reports);
  const full = { ...process.env, ...TEST_ENV, ...env, DIRTALLY_SANITIZED_BUILD: buildDir };
  for (const name of optionVars) full[name] += `:log_path=${path.join(reports, name.split('_')[0].toLowerCase())}`;
  full.NODE_OPTIONS = `${process.env.NODE_OPTIONS ?? ''} --require ${path.join(sanitizeDir, 'sanitized_addon.js')}`.trim();

  // The preload must have put the sanitized addons in place of build/'s: the
  // getFolderSize addon, and the engine, which measure() loads at its first call.
  const addons = ['dirtally.node', 'dirtally_scan.node'].map((name) => path.join(buildDir, name));
  const check = quiet(process.execPath, ['-e', `const { measure } = require(${JSON.stringify(path.join(root, 'lib', 'index.js'))});
    measure('.').then(() => {
      const maps = require('node:fs').readFileSync('/proc/self/maps', 'utf8');
      process.exit(${JSON.stringify(addons)}.every((file) => maps.includes(file)) ? 0 : 3);
    });`], { env: full, cwd: root });
  if (check.status !== 0) {
    throw new Error(`${label}: Node.js did not load the addons of ${path.relative(root, buildDir)}:\n${check.stderr}`);
  }

  const jsDir = path.join(root, 'test', 'js');
  // DIRTALLY_SANITIZE_JS=lifecycle.test.js,faults.test.js runs only those files.
  const only = process.env.DIRTALLY_SANITIZE_JS ? new Set(process.env.DIRTALLY_SANITIZE_JS.split(',')) : null;
  const files = fs.readdirSync(jsDir)
    .filter((f) => /\.test\.m?js$/.test(f) && !NOT_SANITIZED.has(f) && !leftOut.has(f) && (only === null || only.has(f)))
    .sort()
    .map((f) => path.join(jsDir, f));
  say(`${label}: running the JavaScript tests`);
  const r = spawnSync(process.execPath, ['--test', `--test-concurrency=${FILES_AT_ONCE}`, ...files],
    { cwd: root, env: full, stdio: 'inherit' });

  const ours = [];
  const internal = new Map();  // SUMMARY line -> count
  for (const f of fs.readdirSync(reports).sort()) {
    const text = fs.readFileSync(path.join(reports, f), 'utf8');
    const pieces = nodeInternalAllowed ? text.split(/^(?====+\nWARNING: ThreadSanitizer)/m) : [text];
    for (const piece of pieces.filter((p) => p.trim() !== '')) {
      if (nodeInternalAllowed && /^WARNING: ThreadSanitizer/m.test(piece) && isNodeInternal(piece)) {
        const summary = /^SUMMARY: (.*)$/m.exec(piece)?.[1] ?? '(no summary)';
        internal.set(summary, (internal.get(summary) ?? 0) + 1);
      } else {
        ours.push(`----- ${path.relative(root, path.join(reports, f))}\n${piece}`);
      }
    }
  }
  if (internal.size > 0) {
    const count = [...internal.values()].reduce((a, b) => a + b, 0);
    say(`${label}: ${count} report(s) inside Node.js or V8 alone, not counted (in ${path.relative(root, reports)}):`);
    for (const [summary, n] of [...internal].sort((a, b) => b[1] - a[1])) say(`  ${n} x ${summary}`);
  }
  for (const report of ours) process.stderr.write(`\n${report}\n`);
  if (ours.length > 0) throw new Error(`${label}: ${ours.length} sanitizer report(s), in ${path.relative(root, reports)}`);
  if (r.status !== 0) throw new Error(`${label}: the JavaScript tests failed`);
}

function main() {
  let names = process.argv.slice(2);
  if (names.length === 0) names = DEFAULT_STAGES;
  if (names.includes('all')) names = ALL_STAGES;
  const unknown = names.filter((n) => !ALL_STAGES.includes(n));
  if (unknown.length > 0) {
    process.stderr.write(`dirtally: unknown stage ${unknown.join(', ')}; the stages are ${ALL_STAGES.join(', ')}, all\n`);
    process.exit(2);
  }
  const failed = [];
  for (const name of names) {
    const started = Date.now();
    try {
      stages[name]();
      say(`${name}: passed (${((Date.now() - started) / 1000).toFixed(0)} s)`);
    } catch (e) {
      if (e.output) process.stderr.write(e.output);
      process.stderr.write(`dirtally: ${e.message}\n`);
      say(`${name}: FAILED (${((Date.now() - started) / 1000).toFixed(0)} s)`);
      failed.push(name);
    }
  }
  if (failed.length > 0) {
    say(`failed: ${failed.join(', ')}`);
    process.exit(1);
  }
}

main();
