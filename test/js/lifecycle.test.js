'use strict';
// Calls in flight while their environment goes away: the process exits, Workers are
// terminated or exit, the addon is loaded only in Workers. Each case runs in a child
// process (fixtures/lifecycle_child.js) on a 20,000-file tree made once here, big
// enough that walks are still running when the event comes. A case passes when the
// child ends as it should, with its totals right and nothing on stderr; the time
// limit only catches hangs.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { nodeCommand, collect } = require('./helpers/child.js');
const { sizedFileTree } = require('./helpers/tree.js');

const child = path.join(__dirname, 'fixtures', 'lifecycle_child.js');
const HANG_MS = 300_000; // generous: 1,000 Workers under emulation on 2 cores take minutes
// Workers in the engine's termination storm; the compatibility and sanitizer runs
// ask for fewer (scripts/repeat_runs.js).
const SCAN_WORKERS = Number(process.env.DIRTALLY_TEST_SCAN_WORKERS ?? 1000);
assert.ok(Number.isInteger(SCAN_WORKERS) && SCAN_WORKERS > 0, 'DIRTALLY_TEST_SCAN_WORKERS: a positive integer');
const TEST_TIMEOUT = { timeout: 4 * HANG_MS };

let base;
const data = {};

test.before(() => {
  base = fs.mkdtempSync(path.join(os.tmpdir(), 'dirtally-lifecycle-'));
  data.big = sizedFileTree(path.join(base, 'big'), 20_000, 200, (i) => (i * 7) % 101);
  // Six small trees whose totals differ, so a total given to the wrong call shows.
  data.trees = [0, 1, 2, 3, 4, 5].map((k) =>
    sizedFileTree(path.join(base, `t${k}`), 5 + 3 * k, 4, (j) => 100 * (k + 1) + j));
  data.missing = path.join(base, 'missing');
  assert.equal(new Set(data.trees.map((t) => t.total)).size, data.trees.length);
});
test.after(() => fs.rmSync(base, { recursive: true, force: true }));

// Runs one case to its end, or kills it once HANG_MS have passed.
async function run(name, options = {}) {
  const r = await collect(spawn(...nodeCommand([child, name, JSON.stringify({ ...data, ...options })]), {
    stdio: ['ignore', 'pipe', 'pipe'], timeout: HANG_MS, killSignal: 'SIGKILL',
  }));
  return { code: r.status, signal: r.signal, hung: r.signal === 'SIGKILL', stdout: r.stdout, stderr: r.stderr,
    lines: r.stdout.split('\n').filter(Boolean) };
}

function assertEnded(r, code, what) {
  const detail = `${what}\nstdout:\n${r.stdout}\nstderr:\n${r.stderr}`;
  assert.equal(r.hung, false, `hung: ${detail}`);
  assert.deepEqual({ code: r.code, signal: r.signal }, { code, signal: null }, detail);
  assert.equal(r.stderr, '', `stderr: ${detail}`);
}

test('pending calls alone keep the event loop alive until they settle', TEST_TIMEOUT, async () => {
  const r = await run('loopAlive');
  assertEnded(r, 0, 'loopAlive');
  assert.deepEqual(r.lines.sort(), ['rejected GenericFailure', `total ${data.big.total}`]);
});

test('process.exit(7) while walks run ends the process with code 7', TEST_TIMEOUT, async () => {
  for (const when of ['sync', 'timer', 'settle', 'workers']) {
    const r = await run('exitMidWalk', { when });
    assertEnded(r, 7, `exit ${when}`);
    assert.deepEqual(r.lines, [], when);
  }
});

test('Workers terminated mid-walk leave the addon working', TEST_TIMEOUT, async () => {
  // The main thread loads the addon before the Workers, or only once they are gone.
  for (const mainFirst of [true, false]) {
    const r = await run('terminateWorkers', { mainFirst, count: 20 });
    assertEnded(r, 0, `mainFirst ${mainFirst}`);
    assert.deepEqual(r.lines, [`total ${data.big.total}`], `mainFirst ${mainFirst}`);
  }
});

test('a Worker that calls process.exit() with calls pending exits with its code', TEST_TIMEOUT, async () => {
  for (const mainFirst of [true, false]) {
    const r = await run('workerExits', { mainFirst });
    assertEnded(r, 0, `mainFirst ${mainFirst}`);
    assert.deepEqual(r.lines, ['worker exit codes 3 3 3 3', `total ${data.big.total}`], `mainFirst ${mainFirst}`);
  }
});

test('the addon loaded only in Workers: the main thread lives on and can load it again', TEST_TIMEOUT, async () => {
  const [t0, t1, t2] = data.trees;
  for (const thenMain of [false, true]) {
    const r = await run('workerOnly', { thenMain });
    assertEnded(r, 0, `thenMain ${thenMain}`);
    const expected = [`worker total ${t0.total} exit 0`, `worker total ${t1.total} exit 0`];
    if (thenMain) expected.push(`total ${t2.total}`);
    assert.deepEqual(r.lines, expected, `thenMain ${thenMain}`);
  }
});

test('many calls at once in the main thread and four Workers each settle with their own total', TEST_TIMEOUT, async () => {
  const calls = 80; // ten rounds over the seven trees and the missing path
  const r = await run('concurrent', { trees: [data.big, ...data.trees], calls });
  assertEnded(r, 0, 'concurrent');
  assert.equal(r.lines.length, 1, r.stdout);
  const { outcomes, codes } = JSON.parse(r.lines[0]);
  assert.deepEqual(codes, [0, 0, 0, 0]);
  assert.deepEqual(outcomes, Array(5).fill({ calls, settled: calls, wrong: [] }));
});

test('the engine: pending scans alone keep the event loop alive until they settle', TEST_TIMEOUT, async () => {
  const r = await run('scanLoopAlive');
  assertEnded(r, 0, 'scanLoopAlive');
  assert.deepEqual(r.lines.sort(), ['rejected GenericFailure', `total ${data.big.total}`]);
});

test('the engine: process.exit(7) while scans run ends the process with code 7', TEST_TIMEOUT, async () => {
  for (const when of ['sync', 'timer', 'settle', 'progress', 'workers']) {
    const r = await run('exitMidScan', { when });
    assertEnded(r, 7, `exit ${when}`);
    assert.deepEqual(r.lines, [], when);
  }
});

test(`the engine: ${SCAN_WORKERS.toLocaleString('en')} Workers terminated mid-scan leave it working`, TEST_TIMEOUT, async () => {
  for (const [mainFirst, count] of [[true, SCAN_WORKERS], [false, 50]]) {
    const r = await run('terminateScanWorkers', { mainFirst, count, batch: 25 });
    assertEnded(r, 0, `mainFirst ${mainFirst}`);
    assert.deepEqual(r.lines, [`total ${data.big.total}`], `mainFirst ${mainFirst}`);
  }
});

test('the engine: a Worker that calls process.exit() with scans pending exits with its code', TEST_TIMEOUT, async () => {
  const r = await run('scanWorkerExits');
  assertEnded(r, 0, 'scanWorkerExits');
  assert.deepEqual(r.lines, ['worker exit codes 3 3 3 3', `total ${data.big.total}`]);
});
