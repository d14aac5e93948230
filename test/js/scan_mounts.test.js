'use strict';
// Counts that need file systems of the test's own, mounted as tmpfs in a mount
// namespace of a child (as an ordinary user too, in a user namespace, where the
// kernel allows it): totals that pass 2^64 only once folders are added together,
// and hard links told apart by device as well as inode.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');

const { makeTree } = require('./helpers/tree.js');
const { nodeCommand, packageRoot } = require('./helpers/child.js');

// Runs the shell `script` in a mount namespace of its own, in `cwd`, then `node
// -e code args...` ("$@" in the script). Resolves to what the code printed, parsed.
function inMountNamespace(cwd, script, code, args) {
  const [node, nodeArgs] = nodeCommand(['-e', code, packageRoot, ...args]);
  const userNamespace = process.getuid() === 0 ? [] : ['--map-root-user'];
  const r = spawnSync('unshare', [...userNamespace, '--mount', '--propagation', 'private', 'sh', '-ec',
    `${script}\nexec "$@"`, 'sh', node, ...nodeArgs], { cwd, encoding: 'utf8', timeout: 60_000 });
  assert.equal(r.status, 0, `unshare ${[...userNamespace, '--mount'].join(' ')} and mount, then the scans `
    + `(without root this needs unprivileged user namespaces): ${r.error ?? ''}${r.stderr}`);
  return JSON.parse(r.stdout);
}

// Each option set of process.argv[3] (JSON) on the root process.argv[2]:
// { size, files, children: [[name, size, files]...], errors } with sizes as strings.
const MEASURE_EACH = `
const { measure } = require(process.argv[1]);
const path = require('node:path');
(async () => {
  const out = [];
  for (const options of JSON.parse(process.argv[3])) {
    const r = await measure(process.argv[2], options);
    out.push({ size: String(r.size), files: r.files, errors: r.errors.length,
      children: r.children.map((c) => [path.basename(c.path), String(c.size), c.files]).sort() });
  }
  process.stdout.write(JSON.stringify(out));
})();
`;

test('a total that passes 2^64 only when folders are added together is exact, and so is each folder', (t) => {
  // tmpfs takes sparse files up to 2^63 - 1 bytes, using no memory; truncate(1)
  // makes them, since Node.js truncates only to 2^53.
  const max = 2n ** 63n - 1n;
  const folders = {
    a: [max, 2n ** 62n], // 2^63 + 2^62 - 1
    b: [max, max], // 2^64 - 2: the most below 2^64 that two such files make
    c: [2n ** 62n + 5n, 7n],
  };
  const sum = (sizes) => sizes.reduce((x, y) => x + y, 0n);
  // c also holds a second name of a's largest file: counted again for each name,
  // once (under a's name, met first in walk order or not) with hardLinks 'once'.
  const each = { a: sum(folders.a), b: sum(folders.b), c: sum(folders.c) + max };
  for (const size of Object.values(each)) assert.ok(size < 2n ** 64n);
  const total = each.a + each.b + each.c;
  assert.ok(total > 2n ** 65n);

  const dir = makeTree(t, {});
  const make = Object.entries(folders).flatMap(([name, sizes]) => [`mkdir ${name}`,
    ...sizes.map((size, i) => `truncate -s ${size} ${name}/f${i}`)]);
  const script = ['mount -t tmpfs -o size=1m dirtally-test .', 'cd "$PWD"', ...make, 'ln a/f0 c/again'].join('\n');
  const modes = [
    { depth: 1 },
    { depth: 1, concurrency: 1 },
    { depth: 0, concurrency: 3 },
    { depth: 1, hardLinks: 'once' },
    { depth: 0, hardLinks: 'once', concurrency: 1 },
  ];
  const results = inMountNamespace(dir, script, MEASURE_EACH, ['.', JSON.stringify(modes)]);
  for (const [i, options] of modes.entries()) {
    const once = options.hardLinks === 'once';
    const want = once ? total - max : total;
    assert.deepEqual([results[i].size, results[i].files, results[i].errors], [String(want), once ? 6 : 7, 0], JSON.stringify(options));
    if (options.depth === 1 && !once) {
      assert.deepEqual(results[i].children, [['a', String(each.a), 2], ['b', String(each.b), 2], ['c', String(each.c), 3]],
        JSON.stringify(options));
    }
    if (options.depth === 1 && once) {
      // The second name is counted in a or in c, whichever comes first in walk order.
      const sizes = Object.fromEntries(results[i].children.map(([name, size]) => [name, BigInt(size)]));
      assert.equal(sizes.b, each.b);
      assert.ok((sizes.a === each.a && sizes.c === each.c - max) || (sizes.a === each.a - max && sizes.c === each.c),
        JSON.stringify(results[i].children));
    }
  }
});

test("hardLinks 'once' tells files apart by device and inode: the same inode number on two file systems counts twice", (t) => {
  // Two fresh tmpfs mounts number their files alike: the same files made in the
  // same order in each get the same inode numbers on different devices. Each file
  // has a second name beside it, so that 'once' has links to look at; the sizes
  // differ between the mounts, so that each mount's share shows.
  const root = makeTree(t, { one: {}, two: {} });
  const files = ['p', 'q', 'r'];
  const make = (mount, scale) => files.flatMap((name, i) => [
    `head -c ${(i + 1) * scale} /dev/zero > ${mount}/${name}`, `ln ${mount}/${name} ${mount}/${name}.again`]);
  const script = [
    'mount -t tmpfs -o size=1m dirtally-test one',
    'mount -t tmpfs -o size=1m dirtally-test two',
    ...make('one', 1000),
    ...make('two', 3000),
  ].join('\n');
  const code = `
    const fs = require('node:fs');
    const path = require('node:path');
    const { execFileSync } = require('node:child_process');
    const { measure } = require(process.argv[1]);
    const root = process.argv[2];
    const names = JSON.parse(process.argv[3]);
    const ids = (mount) => names.map((n) => { const st = fs.statSync(path.join(root, mount, n)); return [st.dev, st.ino]; });
    (async () => {
      const out = { one: ids('one'), two: ids('two'), scans: [] };
      for (const options of [{ hardLinks: 'once' }, { hardLinks: 'once', concurrency: 1, depth: 1 }, { hardLinks: 'once', size: 'disk' }, {}]) {
        const r = await measure(root, options);
        out.scans.push({ options, size: String(r.size), files: r.files, errors: r.errors.length });
      }
      out.du = execFileSync('du', ['-B1', '-s', root], { encoding: 'utf8' });
      process.stdout.write(JSON.stringify(out));
    })();
  `;
  const r = inMountNamespace(root, script, code, [root, JSON.stringify(files)]);
  const same = files.filter((_, i) => r.one[i][1] === r.two[i][1] && r.one[i][0] !== r.two[i][0]);
  assert.ok(same.length > 0, `no file has the same inode number on both mounts: ${JSON.stringify(r)}`);
  const bytes = (scale) => files.reduce((s, _, i) => s + BigInt((i + 1) * scale), 0n);
  const once = bytes(1000) + bytes(3000);
  const expected = [
    [String(once), 6],
    [String(once), 6],
    [r.du.split('\t')[0], 6], // du counts each file by device and inode too
    [String(2n * once), 12],
  ];
  assert.deepEqual(r.scans.map((s) => [s.size, s.files]), expected, `files sharing an inode number: ${same.join(' ')}`);
  assert.deepEqual(r.scans.map((s) => s.errors), [0, 0, 0, 0]);
});
