'use strict';
// How many worker threads the task runtime runs: one per CPU the affinity mask
// allows (taskset); when the system lets fewer start, the ones that did; with none,
// loading the addon throws an Error that require passes on, and the process lives on. The test-only
// build/libdirtally_thread_shim.so (test/shim/thread_shim.c) lets only the first
// DIRTALLY_THREADS threads of std::thread start. Each case is a child process
// (fixtures/thread_limits_child.js), in the main thread or with the addon loaded
// only in a Worker.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { makeTree } = require('./helpers/tree.js');
const { nodeCommand, packageRoot, preloadWith } = require('./helpers/child.js');

const child = path.join(__dirname, 'fixtures', 'thread_limits_child.js');
const shim = path.join(packageRoot, 'build', 'libdirtally_thread_shim.so');
function runChild(dir, where, threads) {
  const r = spawnSync(...nodeCommand([child, dir, where]), {
    encoding: 'utf8',
    env: { ...process.env, LD_PRELOAD: preloadWith(shim), DIRTALLY_THREADS: threads },
    timeout: 60_000,
    killSignal: 'SIGKILL',
  });
  assert.equal(r.error, undefined, `child failed to run: ${r.error}`);
  assert.deepEqual([r.status, r.signal, r.stderr], [0, null, ''], `the child ends well; stdout: ${r.stdout}`);
  return JSON.parse(r.stdout);
}

const WHERE = ['main', 'worker'];

test('with fewer threads than asked for, the runtime runs on those that started', (t) => {
  const dir = makeTree(t, { a: 'abc', sub: { b: 'de' } });
  for (const threads of ['1', '2', '']) {
    for (const where of WHERE) {
      assert.deepEqual(runChild(dir, where, threads), { loaded: true, totals: ['5'] },
        `DIRTALLY_THREADS=${threads}, addon in the ${where}`);
    }
  }
});

test('with no thread at all, loading throws and the process lives on', (t) => {
  const dir = makeTree(t, { a: 'abc' });
  const noThread = {
    isError: true,
    code: 'GenericFailure',
    message: 'Failed to start the task runtime: Resource temporarily unavailable',
  };
  for (const where of WHERE) {
    assert.deepEqual(runChild(dir, where, '0'), {
      loaded: false,
      threw: noThread,
      // A function kept from the failed load tries again, and throws the same.
      keptCall: { threw: noThread },
    }, `addon in the ${where}`);
  }
});

// The CPUs this process may run on, from its affinity mask ("0-3,8,10-11").
function allowedCpus() {
  const list = fs.readFileSync('/proc/self/status', 'utf8').match(/^Cpus_allowed_list:\s*(\S+)$/m)[1];
  return list.split(',').flatMap((range) => {
    const [first, last = first] = range.split('-').map(Number);
    return Array.from({ length: last - first + 1 }, (_, i) => first + i);
  });
}

test('the runtime starts one worker per CPU that the affinity mask allows', () => {
  const cpus = allowedCpus();
  assert.ok(cpus.length >= 2, `this test needs two CPUs to pin to; the mask allows ${cpus.join(',')}`);
  // The threads that loading the getFolderSize addon adds to the process.
  const code = `
    const fs = require('node:fs');
    const threads = () => fs.readdirSync('/proc/self/task').length;
    const before = threads();
    require(${JSON.stringify(path.join(packageRoot, 'lib', 'addon.js'))}).load();
    process.stdout.write(String(threads() - before));`;
  for (const pinned of [cpus.slice(0, 1), cpus.slice(0, 2)]) {
    const [node, args] = nodeCommand(['-e', code]);
    const r = spawnSync('taskset', ['-c', pinned.join(','), node, ...args], { encoding: 'utf8', timeout: 60_000 });
    assert.equal(r.error, undefined, `taskset failed to run: ${r.error}`);
    assert.deepEqual([r.status, r.stderr], [0, ''], `taskset -c ${pinned.join(',')}`);
    assert.equal(Number(r.stdout), pinned.length, `workers started under taskset -c ${pinned.join(',')}`);
  }
});
