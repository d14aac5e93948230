'use strict';
// A scan whose threads are held in the kernel for good (a stuck network mount, here a
// status read that never returns, through the fault shim), then abandoned, holds up
// no scan after it: the engine's runtime gives waiting work workers of its own.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const { makeTree } = require('./helpers/tree.js');
const { nodeCommand, packageRoot, preloadWith } = require('./helpers/child.js');

const SHIM = path.join(process.env.DIRTALLY_SANITIZED_BUILD ?? path.join(packageRoot, 'build'), 'libdirtally_fault_shim.so');
const STUCK_FOLDERS = 64;

const CHILD = `
const { measure } = require(process.argv[1]);
const [stuck, healthy] = process.argv.slice(2);
const reason = new Error('given up');
const controller = new AbortController();
const first = measure(stuck, { signal: controller.signal, concurrency: ${STUCK_FOLDERS} })
  .then(() => 'resolved', (e) => (e === reason ? 'aborted' : String(e)));
// Long enough for every worker to be held by a status read that never returns.
setTimeout(async () => {
  controller.abort(reason);
  const after = await Promise.all(Array.from({ length: 15 }, () => measure(healthy).then((r) => String(r.size), String)));
  process.stdout.write(JSON.stringify({ first: await first, after }));
  process.exit(0); // the held threads never end
}, 1000);
`;

test('scans after one whose threads hang in the kernel, abandoned, all settle', (t) => {
  const layout = { stuck: {}, healthy: { a: 'abc', sub: { b: 'de' } } };
  // Folders in each folder, so that every listing shares work out and asks for one
  // more thread, until each is held.
  for (let i = 0; i < STUCK_FOLDERS; i++) layout.stuck[`d${i}`] = { e0: { hang: 'x' }, e1: { hang: 'x' } };
  const base = makeTree(t, layout);
  const stuck = path.join(base, 'stuck');
  const r = spawnSync(...nodeCommand(['-e', CHILD, packageRoot, stuck, path.join(base, 'healthy')]), {
    encoding: 'utf8',
    env: { ...process.env, LD_PRELOAD: preloadWith(SHIM), DIRTALLY_SHIM: 'lstat:HANG:/hang$' },
    timeout: 60_000,
    killSignal: 'SIGKILL',
  });
  assert.equal(r.signal, null, `killed after 60 s: the scans after the stuck one never settled. ${r.stderr}`);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), { first: 'aborted', after: Array(15).fill('5') });
});
