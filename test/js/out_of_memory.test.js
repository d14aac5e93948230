'use strict';
// Exhausted memory on a worker thread ends the process with one line on stderr; it
// never becomes a rejection, and never leaves a promise pending for ever. The
// test-only build/libdirtally_nomem_shim.so (test/shim/nomem_shim.c) makes every
// allocation fail on each thread that has opened the test's folder, so the walks'
// worker threads run out while the main thread and Node.js's own threads do not.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { makeTree } = require('./helpers/tree.js');
const { nodeCommand, packageRoot, preloadWith } = require('./helpers/child.js');

const shim = path.join(packageRoot, 'build', 'libdirtally_nomem_shim.so');
// Many calls at once, so that every worker thread of the runtime takes part: of
// getFolderSize, or of measure on the engine.
const CALLS = `
const [dir, api] = require('node:worker_threads').workerData ?? process.argv.slice(1);
const { getFolderSize, measure } = require(${JSON.stringify(packageRoot)});
const call = api === 'measure' ? (p) => measure(p).then((r) => r.size) : getFolderSize;
const calls = Array.from({ length: 64 }, () => call(dir));
Promise.allSettled(calls).then((settled) => {
  process.stdout.write('settled: ' + JSON.stringify(settled.map((s) => s.reason?.message ?? String(s.value))));
});
`;
const IN_WORKER = `
const { Worker } = require('node:worker_threads');
new Worker(${JSON.stringify(CALLS)}, { eval: true, workerData: process.argv.slice(1) });
`;

for (const api of ['getFolderSize', 'measure']) {
  for (const [where, code] of [['main thread', CALLS], ['Worker', IN_WORKER]]) {
    test(`out of memory on worker threads ends the process with a diagnostic: ${api} from the ${where}`, (t) => {
      const dir = makeTree(t, { a: 'abc', sub: { b: 'de' } });
      // No core file: the abort is what the test expects.
      const [node, nodeArgs] = nodeCommand(['-e', code, dir, api]);
      const r = spawnSync('sh', ['-c', 'ulimit -c 0 && exec "$0" "$@"', node, ...nodeArgs], {
        encoding: 'utf8',
        env: { ...process.env, LD_PRELOAD: preloadWith(shim), DIRTALLY_NOMEM: dir },
        timeout: 60_000,
        killSignal: 'SIGKILL',
      });
      assert.equal(r.error, undefined, `child failed to run: ${r.error}`);
      assert.deepEqual([r.status, r.signal], [null, 'SIGABRT'], `stdout: ${r.stdout}\nstderr: ${r.stderr}`);
      assert.equal(r.stderr, 'dirtally: fatal error: out of memory on a task runtime worker\n');
      assert.equal(r.stdout, '');
    });
  }
}

test('the shim alone changes nothing', (t) => {
  const dir = makeTree(t, { a: 'abc', sub: { b: 'de' } });
  const r = spawnSync(...nodeCommand(['-e', CALLS, dir, 'getFolderSize']), {
    encoding: 'utf8', env: { ...process.env, LD_PRELOAD: preloadWith(shim), DIRTALLY_NOMEM: '' }, timeout: 60_000,
  });
  assert.deepEqual([r.status, r.stderr], [0, '']);
  assert.equal(r.stdout, `settled: ${JSON.stringify(Array(64).fill('5'))}`);
});

test('under a limit of the address space, a scan of 100,000 folders on every worker thread completes', (t) => {
  // In memory where the system has a tmpfs for it: 100,000 folders on a disk take seconds to make and remove.
  const dir = fs.mkdtempSync(path.join(fs.existsSync('/dev/shm') ? '/dev/shm' : os.tmpdir(), 'dirtally-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const made = spawnSync('bash', ['-c', 'cd "$0" && mkdir g{0..99} && for g in g*; do (cd $g && mkdir d{0..999}); done', dir]);
  assert.equal(made.status, 0, String(made.stderr));
  // The address space a process takes once both addons are loaded (Node.js 24
  // reserves much more of it than 18), and half a gigabyte more: what the scan needs
  // fits many times over, one allocator arena of 64 MiB for each of many threads does not.
  const loaded = spawnSync(...nodeCommand(['-e', `require(${JSON.stringify(path.join(packageRoot, 'lib', 'addon.js'))}).loadScan();
    process.stdout.write(/^VmSize:\\s+(\\d+)/m.exec(require('node:fs').readFileSync('/proc/self/status', 'utf8'))[1]);`]), { encoding: 'utf8' });
  assert.equal(loaded.status, 0, loaded.stderr);
  const limitKiB = Number(loaded.stdout) + 512 * 1024;
  const code = `require(${JSON.stringify(packageRoot)}).measure(process.argv[1], { concurrency: 64, errors: 'collect' })
    .then((r) => process.stdout.write(JSON.stringify({ size: String(r.size), errors: r.errors.length })));`;
  const [node, nodeArgs] = nodeCommand(['-e', code, dir]);
  const r = spawnSync('sh', ['-c', `ulimit -c 0 && ulimit -v ${limitKiB} && exec "$0" "$@"`, node, ...nodeArgs], {
    encoding: 'utf8', timeout: 120_000, killSignal: 'SIGKILL',
  });
  assert.deepEqual({ status: r.status, stderr: r.stderr, stdout: r.stdout },
    { status: 0, stderr: '', stdout: JSON.stringify({ size: '0', errors: 0 }) });
});
