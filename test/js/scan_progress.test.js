'use strict';
// Progress reports on a tree where many folders cannot be opened: a folder found
// stays counted in `total` whether or not it can be read, so `total` never goes
// down, and the last report still has done === total.

const test = require('node:test');
const assert = require('node:assert/strict');

const { makeTree, locked } = require('./helpers/tree.js');
const { runNode, packageRoot } = require('./helpers/child.js');

// Scans the root with onProgress at each concurrency, again (up to ten times) until
// one scan has reported before its end; prints every scan's reports as [done,
// total, bytes] and its outcome.
const REPORTS = `
const { measure } = require(process.argv[1]);
(async () => {
  const scans = [];
  for (const concurrency of [1, 2, 4]) {
    for (let tries = 0; tries < 10; tries++) {
      const seen = [];
      const r = await measure(process.argv[2], { errors: 'collect', concurrency,
        onProgress: (p) => seen.push([p.done, p.total, String(p.bytes)]) });
      scans.push({ concurrency, seen, size: String(r.size), errors: r.errors.map((e) => e.syscall + ' ' + e.code) });
      if (seen.length >= 2) break;
    }
  }
  process.stdout.write(JSON.stringify(scans));
})();
`;

test('progress on a tree with 300 folders that cannot be opened: total never goes down, the last report has done === total', async (t) => {
  // Every folder sits in the root, so that the first listing finds them all: the
  // 300 that cannot be opened and 60 readable ones, whose 200 files each keep the
  // scan going for long enough to report on the way.
  const layout = {};
  for (let i = 0; i < 300; i++) layout[`locked${i}`] = locked({ hidden: 'h' });
  for (let i = 0; i < 60; i++) {
    layout[`r${i}`] = {};
    for (let j = 0; j < 200; j++) layout[`r${i}`][`f${j}`] = 'x';
  }
  const root = makeTree(t, layout);
  const r = await runNode(REPORTS, { args: [packageRoot, root], withoutDacPowers: true });
  assert.equal(r.status, 0, r.stderr);
  const scans = JSON.parse(r.stdout);
  assert.ok(scans.some((s) => s.seen.length >= 2), 'no scan reported before its end');
  for (const [i, { concurrency, seen, size, errors }] of scans.entries()) {
    const where = `scan ${i} at concurrency ${concurrency}: ${JSON.stringify(seen.length > 6 ? [...seen.slice(0, 3), '...', ...seen.slice(-3)] : seen)}`;
    assert.deepEqual([size, errors.length, new Set(errors).size], ['12000', 300, 1], where);
    assert.equal(errors[0], 'openat EACCES', where);
    for (const [k, [done, total, bytes]] of seen.entries()) {
      assert.ok(done <= total, `${where}: report ${k}`);
      if (k === 0) continue;
      const [doneBefore, totalBefore, bytesBefore] = seen[k - 1];
      assert.ok(total >= totalBefore, `${where}: total went from ${totalBefore} down to ${total} at report ${k}`);
      assert.ok(done >= doneBefore && BigInt(bytes) >= BigInt(bytesBefore), `${where}: report ${k}`);
    }
    const [done, total, bytes] = seen.at(-1);
    assert.deepEqual({ done, bytes }, { done: total, bytes: size }, `${where}: the last report`);
  }
});
