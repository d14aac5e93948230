'use strict';
// What getFolderSize settles with: the total of the regular files' sizes, or a
// rejection whose message quotes the path as given.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { getFolderSize } = require('../..');
const { makeTree, symlink, hardlink, sparse, locked } = require('./helpers/tree.js');
const { folderSizesInChild, nodeCommand, packageRoot } = require('./helpers/child.js');

// Every size is distinct, so a wrong total tells which entry was miscounted.
const SMALL_TREE = {
  outside: { big: 'o'.repeat(5000) }, // reached only through a link
  tree: {
    a: 'a'.repeat(10),
    empty: {},
    sub: {
      b: 'b'.repeat(200),
      deep: { c: 'c'.repeat(3000) },
      'a-again': hardlink('../a'), // a second name of a: counted again
    },
    'link-to-file': symlink('a'),
    'link-to-dir': symlink('sub'),
    'link-outside': symlink('../outside/big'),
    dangling: symlink('nowhere'),
  },
  'link-to-tree': symlink('tree'),
};
const SMALL_TREE_TOTAL = 10n + 200n + 3000n + 10n;

// Deeper than the walk keeps directories open at once, with files beside every
// subdirectory; file sizes are distinct powers of two (sparse, so no disk is used).
function deepChain(levels, level = 0) {
  const here = { a: sparse(2 ** (2 * level)), z: sparse(2 ** (2 * level + 1)) };
  if (level + 1 < levels) here.d = deepChain(levels, level + 1);
  return here;
}

function rejection(message) {
  return (e) => {
    assert.ok(e instanceof Error);
    assert.deepEqual({ code: e.code, message: e.message }, { code: 'GenericFailure', message });
    assert.equal(Object.hasOwn(e, 'cause'), false, 'no own cause');
    return true;
  };
}

test('totals', async (t) => {
  const base = makeTree(t, { small: SMALL_TREE, emptyRoot: {}, deep: deepChain(20) });
  const cases = [
    { name: 'regular files only: hard links per name, links neither followed nor counted', path: 'small/tree', total: SMALL_TREE_TOTAL },
    { name: 'a root that is a link to a directory is followed', path: 'small/link-to-tree', total: SMALL_TREE_TOTAL },
    { name: 'an empty directory', path: 'emptyRoot', total: 0n },
    { name: 'a chain of directories deeper than the open-stream limit', path: 'deep', total: 2n ** 40n - 1n },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      assert.equal(await getFolderSize(path.join(base, c.path)), c.total);
    });
  }
});

test('a total past 2^53 is exact', async (t) => {
  // 1024 sparse files of 8 TiB make 2^53 bytes; one more byte is a total that no
  // double holds. They use no disk, and 8 TiB fits in one file on ext4, XFS, btrfs, tmpfs.
  const layout = { one: 'x' };
  for (let i = 0; i < 1024; i++) layout[`f${i}`] = sparse(2 ** 43);
  const dir = makeTree(t, layout);
  assert.equal(fs.statSync(path.join(dir, 'f0')).size, 2 ** 43);
  assert.equal(await getFolderSize(dir), 2n ** 53n + 1n);
});

test('totals past 2^64 are exact', async (t) => {
  // tmpfs takes files of 2^63 - 1 bytes (ext4 stops at 16 TiB), sparse, so they use
  // no memory. It is mounted in a mount namespace of the child's own: nothing
  // outside sees it, and it goes away with the child. Node.js cannot truncate past
  // 2^53, so truncate(1) makes the files.
  const max = 2n ** 63n - 1n;
  const cases = [
    { name: 'the largest total that fits 64 bits', sizes: [max, max, 1n] },
    { name: 'one more byte', sizes: [max, max, 2n] },
    { name: 'past 2^66', sizes: Array(9).fill(max) },
  ];
  const mountPoint = makeTree(t, {});
  const make = cases.flatMap((c, i) => [`mkdir c${i}`, ...c.sizes.map((size, j) => `truncate -s ${size} c${i}/f${j}`)]);
  // $1 is the mount point; the rest is the Node.js command.
  const script = [
    'mountPoint=$1',
    'shift',
    'mount -t tmpfs -o size=1m dirtally-test "$mountPoint"',
    'cd "$mountPoint"',
    ...make,
    'exec "$@"',
  ].join('\n');
  const report = `
    const { getFolderSize } = require(process.argv[1]);
    Promise.all(process.argv.slice(2).map((p) => getFolderSize(p))).then((totals) => {
      process.stdout.write(JSON.stringify(totals.map(String)));
    });`;
  const [node, nodeArgs] = nodeCommand(['-e', report, packageRoot, ...cases.map((_, i) => `c${i}`)]);
  // Root mounts in a mount namespace of its own; anyone else also takes a user
  // namespace, where they are root over that mount (where the kernel allows it).
  const userNamespace = process.getuid() === 0 ? [] : ['--map-root-user'];
  const r = spawnSync('unshare', [...userNamespace, '--mount', '--propagation', 'private', 'sh', '-ec', script, 'sh',
    mountPoint, node, ...nodeArgs], { encoding: 'utf8', timeout: 60_000 });
  assert.equal(r.status, 0, `unshare ${[...userNamespace, '--mount'].join(' ')} and mount, then the calls `
    + `(without root this needs unprivileged user namespaces): ${r.error ?? ''}${r.stderr}`);
  const totals = JSON.parse(r.stdout);
  for (const [i, c] of cases.entries()) {
    assert.equal(totals[i], String(c.sizes.reduce((a, b) => a + b)), c.name);
  }
});

test('rejections quote the path as given', async (t) => {
  const base = makeTree(t, {
    file: 'abc',
    'link-to-file': symlink('file'),
    dangling: symlink('nowhere'),
  });
  const at = (name) => path.join(base, name);
  const cases = [
    { name: 'a file', path: at('file'), message: `Path is not a directory: ${at('file')}` },
    { name: 'a link to a file', path: at('link-to-file'), message: `Path is not a directory: ${at('link-to-file')}` },
    { name: 'a dangling link', path: at('dangling'), message: `Path does not exist: ${at('dangling')}` },
    { name: 'a missing path, trailing slash kept', path: `${at('missing')}/`, message: `Path does not exist: ${at('missing')}/` },
    { name: 'a missing path, not ASCII', path: at('naïve-ü-€'), message: `Path does not exist: ${at('naïve-ü-€')}` },
  ];
  for (const c of cases) {
    await t.test(c.name, () => assert.rejects(getFolderSize(c.path), rejection(c.message)));
  }
});

test('relative paths resolve against the working directory', async (t) => {
  const base = makeTree(t, {
    tree: { f: 'fffff' },
    file: 'abc',
    'link-to-file': symlink('file'),
    dangling: symlink('nowhere'),
  });
  const cases = [
    { path: 'tree', outcome: { total: '5' } },
    { path: 'tree/', outcome: { total: '5' } },
    { path: './tree', outcome: { total: '5' } },
    { path: '.', outcome: { total: '8' } },
    { path: 'nope/', outcome: { message: 'Path does not exist: nope/' } },
    { path: './dangling', outcome: { message: 'Path does not exist: ./dangling' } },
    { path: './file', outcome: { message: 'Path is not a directory: ./file' } },
    { path: 'link-to-file', outcome: { message: 'Path is not a directory: link-to-file' } },
  ];
  const { outcomes } = await folderSizesInChild(cases.map((c) => c.path), { cwd: base });
  for (const [i, c] of cases.entries()) {
    const expected = c.outcome.message
      ? { message: c.outcome.message, code: 'GenericFailure', ownCause: false, isError: true }
      : c.outcome;
    assert.deepEqual(outcomes[i], expected, JSON.stringify(c.path));
  }
});

test('an unreadable subdirectory fails the walk, with one line on standard error', async (t) => {
  const base = makeTree(t, {
    locked: { f: 'abc', sub: { g: 'x' }, locked: locked({ hidden: 'h' }) },
    // Listed but not searched: its names are read, but no status of one can be.
    listOnly: { f: 'abc', 'r--': locked({ hidden: 'h' }, 0o444) },
  });
  const cases = [
    { tree: 'locked', failed: 'locked' },
    { tree: 'listOnly', failed: 'r--/hidden' },
  ];
  for (const c of cases) {
    const root = path.join(base, c.tree);
    const reason = `IO error for operation on ${root}/${c.failed}: Permission denied (os error 13)`;
    // A trailing slash on the root does not double the separator in the message.
    for (const given of [root, `${root}/`]) {
      await t.test(JSON.stringify(given.slice(base.length)), async () => {
        const { outcomes, stderr, status } = await folderSizesInChild([given], { withoutDacPowers: true });
        assert.equal(status, 0);
        assert.deepEqual(outcomes, [{
          message: `Failed to traverse directory: ${reason}`, code: 'GenericFailure', ownCause: false, isError: true,
        }]);
        assert.equal(stderr, `error: ${reason}\n`);
      });
    }
  }
});

test('a walk whose error line cannot be written rejects with a panic', async (t) => {
  const base = makeTree(t, { tree: { f: 'abc', locked: locked() } });
  const devFull = fs.openSync('/dev/full', 'w');
  t.after(() => fs.closeSync(devFull));
  const { outcomes, status, signal } = await folderSizesInChild([path.join(base, 'tree')], {
    withoutDacPowers: true,
    stdio: ['ignore', 'pipe', devFull],
  });
  assert.deepEqual({ status, signal }, { status: 0, signal: null }, 'the process lives on');
  assert.deepEqual(outcomes, [{ message: 'Panic in async function', code: 'GenericFailure', ownCause: false, isError: true }]);
});

test('concurrent calls each get their own total', async (t) => {
  // Trees of very different sizes, so that the calls settle in no fixed order.
  const layout = {};
  const expected = [];
  for (let i = 0; i < 32; i++) {
    const files = i % 8 === 0 ? 2000 : 1;
    const tree = { nested: {} };
    for (let j = 0; j < files; j++) tree.nested[`f${j}`] = 'x'.repeat(j % 3);
    tree.own = 'y'.repeat(i); // sets the trees apart even when their bulk is alike
    layout[`t${i}`] = tree;
    let total = BigInt(i);
    for (let j = 0; j < files; j++) total += BigInt(j % 3);
    expected.push(total);
  }
  const base = makeTree(t, layout);
  const names = Object.keys(layout);
  // Each tree twice, every call started before any settles.
  const order = [...names, ...names];
  const totals = await Promise.all(order.map((n) => getFolderSize(path.join(base, n))));
  assert.deepEqual(totals, order.map((n) => expected[names.indexOf(n)]));
});

test('two calls in a row, a long walk then a short one: each its own total', async (t) => {
  const big = {};
  for (let i = 0; i < 3000; i++) big[`f${i}`] = 'ab';
  const base = makeTree(t, { big, small: { f: 'abc' } });
  const first = getFolderSize(path.join(base, 'big'));
  const second = getFolderSize(path.join(base, 'small'));
  assert.deepEqual(await Promise.all([first, second]), [6000n, 3n]);
});
