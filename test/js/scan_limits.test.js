'use strict';
// The engine at the edges of what a process has: a descriptor limit of 32, where
// Node.js itself holds most of them, at every concurrency and in every counting
// mode; and a chain of folders 100,000 deep, broken down to the bottom, in a
// memory that grows with the tree, not with the square of its depth.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { makeTree } = require('./helpers/tree.js');
const { collect, nodeCommand, packageRoot } = require('./helpers/child.js');

const cliPath = path.join(packageRoot, 'lib', 'cli.js');
const MiB = 1024 * 1024;
// Against a sanitized build, whose shadow memory multiplies what a process holds,
// the memory bounds say nothing about the engine: the chain is still checked level
// by level, with room to spare.
const SANITIZED = Boolean(process.env.DIRTALLY_SANITIZED_BUILD);

// ------------------------------------------------------------- a low descriptor limit

// The totals of a tree as a plain recursive walk counts them: `size` 'apparent'
// (st_size of regular files) or 'disk' (st_blocks * 512 of every entry, the root
// and directories too); `hardLinks` 'each' (every name) or 'once' (by device and
// inode). { size, files }.
function walkTotals(root, { size, hardLinks }) {
  const seen = new Set();
  const own = (st) => (size === 'disk' ? st.blocks * 512n : st.isFile() ? st.size : 0n);
  const out = { size: own(fs.lstatSync(root, { bigint: true })), files: 0 };
  (function visit(dir) {
    for (const name of fs.readdirSync(dir)) {
      const p = path.join(dir, name);
      const st = fs.lstatSync(p, { bigint: true });
      if (st.isDirectory()) {
        out.size += own(st);
        visit(p);
        continue;
      }
      if (hardLinks === 'once' && st.nlink > 1n) {
        const key = `${st.dev}:${st.ino}`;
        if (seen.has(key)) continue;
        seen.add(key);
      }
      out.size += own(st);
      if (st.isFile()) out.files++;
    }
  })(root);
  return out;
}

// Runs `node argv...` under a descriptor limit of `limit`, soft and hard.
function underLimit(limit, argv, options = {}) {
  const [node, args] = nodeCommand(argv);
  return collect(spawn('prlimit', [`--nofile=${limit}:${limit}`, node, ...args],
    { stdio: ['ignore', 'pipe', 'pipe'], timeout: 120_000, killSignal: 'SIGKILL', ...options }));
}

// Every counting mode at each concurrency, one scan after another; reports the
// descriptors the process had open before the first scan and each scan's outcome.
const EVERY_MODE = `
const fs = require('node:fs');
const { measure } = require(process.argv[1]);
const root = process.argv[2];
const open = fs.readdirSync('/proc/self/fd').length - 1;
(async () => {
  const outcomes = [];
  for (const concurrency of [1, 4, 15]) {
    for (const size of ['apparent', 'disk']) {
      for (const hardLinks of ['each', 'once']) {
        for (const errors of ['throw', 'collect']) {
          const options = { concurrency, size, hardLinks, errors };
          const outcome = await measure(root, options).then(
            (r) => ({ size: String(r.size), files: r.files, errors: r.errors.slice(0, 3).map((e) => e.syscall + ' ' + e.code + ' ' + e.path) }),
            (e) => ({ rejected: e.message }));
          outcomes.push({ options, ...outcome });
        }
      }
    }
  }
  process.stdout.write(JSON.stringify({ open, outcomes }));
})();
`;

test('under a limit of 32 descriptors, on a deep and wide tree: every mode at concurrency 1, 4 and 15 counts all of it', async (t) => {
  const root = makeTree(t, {});
  // A chain 60 folders deep, a file of its own size in each folder; beside it 40
  // folders with two levels of two folders below, three files in each folder, and
  // hard links within each and to the chain's first file.
  let at = root;
  for (let level = 0; level < 60; level++) {
    at = path.join(at, 'c');
    fs.mkdirSync(at);
    fs.writeFileSync(path.join(at, 'f'), 'c'.repeat(level + 1));
  }
  const chainFile = path.join(root, 'c', 'f');
  for (let i = 0; i < 40; i++) {
    const top = path.join(root, `w${i}`);
    for (const dir of [top, ...['a', 'b'].flatMap((x) => [path.join(top, x), path.join(top, x, 'a'), path.join(top, x, 'b')])]) {
      fs.mkdirSync(dir);
      for (let f = 0; f < 3; f++) fs.writeFileSync(path.join(dir, `f${f}`), Buffer.alloc(100 * i + 10 * f + 1, 0x77));
    }
    fs.linkSync(path.join(top, 'f0'), path.join(top, 'a', 'b', 'again'));
    fs.linkSync(chainFile, path.join(top, 'b', 'chain'));
  }
  const expected = {};
  for (const size of ['apparent', 'disk']) {
    for (const hardLinks of ['each', 'once']) expected[`${size} ${hardLinks}`] = walkTotals(root, { size, hardLinks });
  }
  // The walk's disk counts are du's.
  for (const [hardLinks, flags] of [['each', ['-l']], ['once', []]]) {
    const du = spawnSync('du', ['-B1', '-s', ...flags, root], { encoding: 'utf8' });
    assert.equal(du.stdout, `${expected[`disk ${hardLinks}`].size}\t${root}\n`, du.stderr);
  }
  assert.notEqual(expected['apparent each'].size, expected['apparent once'].size);

  const r = await underLimit(32, ['-e', EVERY_MODE, packageRoot, root]);
  assert.equal(r.status, 0, `node under --nofile=32 (signal ${r.signal}): ${r.stderr}`);
  const { open, outcomes } = JSON.parse(r.stdout);
  assert.equal(outcomes.length, 24);
  for (const { options, ...outcome } of outcomes) {
    const want = expected[`${options.size} ${options.hardLinks}`];
    assert.deepEqual(outcome, { size: String(want.size), files: want.files, errors: [] },
      `${JSON.stringify(options)}, with ${open} descriptors open before the scans`);
  }

  // The command line, on every CPU, under the same limit.
  const cases = [
    [['-b'], `${expected['apparent each'].size}\t${root}\n`],
    [['--disk-usage', '--dedupe-hard-links', '-b'], spawnSync('du', ['-B1', '-s', root], { encoding: 'utf8' }).stdout],
  ];
  for (const [flags, out] of cases) {
    const cli = await underLimit(32, [cliPath, ...flags, root]);
    assert.deepEqual({ status: cli.status, stdout: cli.stdout, stderr: cli.stderr }, { status: 0, stdout: out, stderr: '' }, flags.join(' '));
  }
});

// ------------------------------------------------------------- 100,000 levels

const LEVELS = 100_000;

// In the child, in a tmpfs of its own (process.argv[2]): makes the chain
// chain/d/d/..., each folder holding a 1-byte file f and the next folder, the last
// one only f, going down with chdir since the paths pass PATH_MAX; then measures it
// broken down to the bottom and checks every level there, so that no copy of the
// result leaves the child. Reports { levels, mismatch, errors, before, peak }, the
// peaks of resident memory before the scan and after the check in KiB; or { rejected }.
const CHAIN = `
const fs = require('node:fs');
const { measure } = require(process.argv[1]);
const [mountPoint, levels] = [process.argv[2], Number(process.argv[3])];
process.chdir(mountPoint);
fs.mkdirSync('chain');
process.chdir('chain');
for (let i = 0; i < levels; i++) {
  fs.mkdirSync('d');
  const fd = fs.openSync('d/f', 'w');
  fs.ftruncateSync(fd, 1); // a sparse byte: no page of memory for it
  fs.closeSync(fd);
  process.chdir('d');
}
process.chdir(mountPoint);
const before = process.resourceUsage().maxRSS;
measure('chain', { depth: 2 ** 32 - 1 }).then((r) => {
  let mismatch = null;
  const check = (k, node, want) => {
    if (mismatch) return;
    const got = { size: node.size, files: node.files, pathLength: node.path.length, children: node.children.length };
    for (const key of Object.keys(want)) {
      if (got[key] !== want[key]) mismatch = { level: k, key, got: String(got[key]), want: String(want[key]) };
    }
  };
  let node = r;
  let k = 0;
  const expectAt = (k) => ({ size: BigInt(k === 0 ? levels : levels - k + 1), files: k === 0 ? levels : levels - k + 1,
    pathLength: 5 + 2 * k, children: k === levels ? 0 : 1 });
  check(0, node, expectAt(0));
  while (!mismatch && node.children.length > 0) {
    node = node.children[0];
    k++;
    check(k, node, expectAt(k));
    // The spelling itself, text and bytes, at the top and at the bottom (reading
    // every level's would cost as much as all the paths are long).
    if (!mismatch && (k <= 3 || k === levels)) {
      const spelled = 'chain' + '/d'.repeat(k);
      if (node.path !== spelled || !Buffer.from(node.pathBuffer).equals(Buffer.from(spelled))) {
        mismatch = { level: k, key: 'path', got: node.path.slice(-40), want: spelled.slice(-40) };
      }
    }
  }
  const peak = process.resourceUsage().maxRSS;
  process.stdout.write(JSON.stringify({ levels: k, mismatch, errors: r.errors.length, before, peak }));
}, (e) => process.stdout.write(JSON.stringify({ rejected: e.message })));
`;

test('a chain 100,000 folders deep broken down to the bottom: every level exact, in less than 512 MiB', async (t) => {
  const mountPoint = makeTree(t, {});
  // A tmpfs in a mount namespace of the child's own: the paths pass PATH_MAX many
  // times over, and the whole chain goes away with the child.
  const [node, nodeArgs] = nodeCommand(['-e', CHAIN, packageRoot, mountPoint, String(LEVELS)]);
  const userNamespace = process.getuid() === 0 ? [] : ['--map-root-user'];
  const script = 'mount -t tmpfs -o size=1g,nr_inodes=300k dirtally-test "$1"; shift; exec "$@"';
  const child = spawn('unshare', [...userNamespace, '--mount', '--propagation', 'private', 'sh', '-ec', script, 'sh',
    mountPoint, node, ...nodeArgs], { stdio: ['ignore', 'pipe', 'pipe'], timeout: 120_000, killSignal: 'SIGKILL' });
  const ended = collect(child);
  // A guard, not the check: a child whose memory goes far past the bound is
  // stopped before it takes the machine's (it would take tens of GiB).
  const GUARD = (SANITIZED ? 8192 : 1024) * MiB;
  let stopped = null;
  const watch = setInterval(() => {
    let status;
    try {
      status = fs.readFileSync(`/proc/${child.pid}/status`, 'utf8');
    } catch {
      return; // ended
    }
    const rss = Number((/^VmRSS:\s+(\d+) kB$/m.exec(status) || [0, 0])[1]) * 1024;
    if (rss > GUARD && stopped === null) {
      stopped = rss;
      child.kill('SIGKILL');
    }
  }, 20);
  const r = await ended.finally(() => clearInterval(watch));
  assert.equal(stopped, null, `stopped with ${Math.round(stopped / MiB)} MiB resident, past the guard of ${GUARD / MiB} MiB`);
  assert.equal(r.status, 0, `unshare and mount, then the scan (without root this needs unprivileged user namespaces; signal ${r.signal}): ${r.stderr}`);
  const report = JSON.parse(r.stdout);
  assert.deepEqual({ rejected: report.rejected, levels: report.levels, mismatch: report.mismatch, errors: report.errors },
    { rejected: undefined, levels: LEVELS, mismatch: null, errors: 0 });
  assert.ok(SANITIZED || report.peak * 1024 < 512 * MiB,
    `peak resident memory ${Math.round(report.peak / 1024)} MiB (${Math.round(report.before / 1024)} MiB before the scan)`);
});
