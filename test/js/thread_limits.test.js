'use strict';
// When the system lets few threads start, or none: the task runtime runs with the
// worker threads that did start; with none, loading the addon throws an Error that
// require passes on, and the process lives on. The test-only
// build/libdirtally_thread_shim.so (test/shim/thread_shim.c) lets only the first
// DIRTALLY_THREADS threads of std::thread start. Each case is a child process
// (fixtures/thread_limits_child.js), in the main thread or with the addon loaded
// only in a Worker.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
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
