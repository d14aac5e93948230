'use strict';
// What the engine never does, whatever the tree: follow a folder that was swapped for
// a symbolic link mid-scan out of the root, or hold more than a few descriptors per
// participant, however deep and wide the tree.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { measure } = require('../..');
const { makeTree, sparse } = require('./helpers/tree.js');
const { spawnSync } = require('node:child_process');

const { spawnNode, collect, nodeCommand, packageRoot } = require('./helpers/child.js');

const OUTSIDE = 2n ** 40n; // a byte of it counted shows at once

test('a folder swapped for a link to a large tree while scans run: no byte outside the root is counted', async (t) => {
  const files = {};
  for (let i = 0; i < 300; i++) files[`f${i}`] = 'x';
  const base = makeTree(t, {
    root: { a: { b: { sub: { ...files, inner: { ...files } } } }, c: 'cc' },
    // Its folder `more` has no namesake inside: met in a breakdown, it shows.
    outside: { huge: sparse(Number(OUTSIDE)), more: { g: 'g' } },
  });
  const sub = path.join(base, 'root', 'a', 'b', 'sub');
  // Swaps the folder for a link and back, as fast as it can, until killed.
  const swapper = spawnNode(`
    const fs = require('node:fs');
    const [sub, target, parked] = process.argv.slice(1);
    let swaps = 0;
    process.on('SIGTERM', () => { process.stdout.write(String(swaps)); process.exit(0); });
    (function round() {
      for (let i = 0; i < 50; i++) {
        fs.renameSync(sub, parked);
        fs.symlinkSync(target, sub);
        fs.unlinkSync(sub);
        fs.renameSync(parked, sub);
        swaps++;
      }
      if (swaps === 50) process.stdout.write('swapping\\n');
      setImmediate(round);
    })();
  `, { args: [sub, path.join(base, 'outside'), path.join(base, 'parked')] });
  // The scans start once the swapping has: a child can take seconds to start (under
  // emulation, say), longer than the scans take.
  const swapping = new Promise((resolve) => swapper.stdout.once('data', resolve));
  const ended = collect(swapper);
  await Promise.race([swapping, ended]);
  const seen = { scans: 0, rejected: 0 };
  try {
    for (let i = 0; i < 200; i++) {
      const options = { depth: 6, ...[{ errors: 'collect' }, { size: 'disk' }, { concurrency: 1 }, {}][i % 4] };
      const outcome = await measure(path.join(base, 'root'), options).then((r) => r, (e) => e);
      seen.scans++;
      if (outcome instanceof Error) {
        seen.rejected++;
        continue;
      }
      // A folder met twice, as a listing may show a name renamed while it is read, is
      // still inside; anything of the outside tree is not.
      const names = [];
      (function gather(node) {
        names.push(path.basename(node.path));
        node.children.forEach(gather);
      })(outcome);
      assert.ok(!names.includes('more') && (options.size === 'disk' || outcome.size < OUTSIDE),
        `scan ${i} counted ${outcome.size} bytes, folders ${names.join(' ')}, with ${JSON.stringify(options)}`);
    }
  } finally {
    swapper.kill('SIGTERM');
  }
  const r = await ended;
  assert.ok(Number(r.stdout.trim().split('\n').pop()) > 0, `the folder was never swapped: ${r.stdout}${r.stderr}`);
  assert.ok(seen.rejected < seen.scans, JSON.stringify(seen));
});

// Counts the descriptors below the tree while each scan runs, in a child whose
// limit is 64: a quarter of it may be held by folders whose work below wants them,
// two more per participant, and a few for the moment.
const BOUNDED_CHILD = `
const fs = require('node:fs');
const { measure } = require(process.argv[1]);
const base = process.argv[2];
const open = () => fs.readdirSync('/proc/self/fd').filter((fd) => {
  try {
    return fs.readlinkSync('/proc/self/fd/' + fd).startsWith(base);
  } catch {
    return false;
  }
}).length;
(async () => {
  const out = [];
  for (const concurrency of [1, 2, 4]) {
    let most = 0;
    const result = await measure(base, { concurrency, depth: 50, onProgress: () => { most = Math.max(most, open()); } });
    out.push({ concurrency, most, files: result.files, errors: result.errors.length, left: open() });
  }
  process.stdout.write(JSON.stringify(out));
})();
`;

test('descriptors stay bounded on a deep and wide tree: a quarter of the limit held, 2 per participant and 4 more', async (t) => {
  const base = makeTree(t, {});
  // 40 levels deep, 6 folders wide at each of the first three levels, files all along:
  // 259 folders that each wait for their subfolders to be opened.
  let level = [base];
  let folders = 0;
  for (let depth = 0; depth < 40; depth++) {
    const next = [];
    for (const dir of level) {
      for (let k = 0; k < (depth < 3 ? 6 : 1); k++) {
        const p = path.join(dir, `d${k}`);
        fs.mkdirSync(p);
        fs.writeFileSync(path.join(p, 'f0'), 'y');
        fs.writeFileSync(path.join(p, 'f1'), 'y');
        next.push(p);
        folders++;
      }
    }
    level = next;
  }
  const [command, args] = nodeCommand(['-e', BOUNDED_CHILD, packageRoot, base]);
  const r = spawnSync('prlimit', ['--nofile=64:64', command, ...args], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  for (const { concurrency, most, files, errors, left } of JSON.parse(r.stdout)) {
    assert.deepEqual({ files, errors, left }, { files: 2 * folders, errors: 0, left: 0 }, `${concurrency} participants`);
    assert.ok(most <= 64 / 4 + 2 * concurrency + 4, `${most} descriptors on the tree with ${concurrency} participants`);
  }
});
