'use strict';
// measure(): every size it reports against getFolderSize of the same path, its
// rejections against getFolderSize's, partial totals against sizes the test wrote,
// abort, progress and bad options.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { getFolderSize, measure } = require('../..');
const { makeMeasure } = require('../../lib/measure.js');
const { makeTree, symlink, hardlink, sparse, locked } = require('./helpers/tree.js');
const { runNode, packageRoot } = require('./helpers/child.js');

const join = (dir, name) => (dir.endsWith('/') ? `${dir}${name}` : `${dir}/${name}`);

// The subdirectories of `dir` in the order its stream lists them: the walk's order.
function subdirsInStreamOrder(dir) {
  const d = fs.opendirSync(dir);
  const out = [];
  try {
    for (let e; (e = d.readSync()) !== null;) if (e.isDirectory()) out.push(join(dir, e.name));
  } finally {
    d.closeSync();
  }
  return out;
}

// Every node of a result against getFolderSize of its path, and its children
// against the directory's own listing, down to `depth`.
async function checkAgainstWalk(node, depth) {
  assert.equal(node.size, await getFolderSize(node.path), `size of ${node.path}`);
  const expected = depth > 0 ? subdirsInStreamOrder(node.path) : [];
  assert.deepEqual(node.children.map((c) => c.path), expected, `children of ${node.path}`);
  for (const child of node.children) {
    assert.deepEqual(Object.keys(child).sort(), ['children', 'path', 'size']);
    await checkAgainstWalk(child, depth - 1);
  }
}

function chain(levels) {
  const here = { f: 'x'.repeat(levels), [`g${levels}`]: sparse(2 ** levels) };
  if (levels > 0) here[`level${levels}`] = chain(levels - 1);
  return here;
}

function files(count, size) {
  const out = {};
  for (let i = 0; i < count; i++) out[`f${i}`] = 'y'.repeat(size);
  return out;
}

test('sizes and breakdown equal getFolderSize of each path', async (t) => {
  const many = {};
  for (let i = 0; i < 24; i++) many[`d${i}`] = { ...files(360, i % 3), sub: { z: 'z' } };
  const base = makeTree(t, {
    mixed: {
      a: 'a'.repeat(10),
      empty: {},
      sub: { b: 'b'.repeat(200), deep: { c: 'c'.repeat(3000), deeper: { d: 'd' } }, again: hardlink('../a') },
      'link-to-dir': symlink('sub'),
      'link-to-file': symlink('a'),
      dangling: symlink('nowhere'),
      '.hidden': { e: 'e'.repeat(7) },
      big: sparse(2 ** 43),
    },
    chain: chain(14), // deeper than the levels listed to split the tree
    wide: { ...files(2100, 1), one: { two: { w: 'w' } } }, // more files than are counted here
    many, // more names than are listed on the JavaScript thread
  });
  const fifo = spawnSync('mkfifo', [path.join(base, 'mixed', 'sub', 'fifo')]);
  assert.equal(fifo.status, 0, String(fifo.stderr));
  fs.symlinkSync('mixed', path.join(base, 'link-to-mixed'));

  const roots = [
    ['a directory', path.join(base, 'mixed')],
    ['a trailing slash', `${path.join(base, 'mixed')}/`],
    ['a relative path', path.relative(process.cwd(), path.join(base, 'mixed'))],
    ['a link to a directory', path.join(base, 'link-to-mixed')],
    ['a chain', path.join(base, 'chain')],
    ['a folder of many files', path.join(base, 'wide')],
    ['many folders of many files', path.join(base, 'many')],
  ];
  for (const [name, root] of roots) {
    await t.test(name, async () => {
      for (const depth of [0, 1, 2, 3]) {
        for (const concurrency of [1, 2, undefined]) {
          const result = await measure(root, { depth, concurrency });
          assert.equal(result.path, root);
          assert.deepEqual(result.errors, []);
          await checkAgainstWalk(result, depth);
        }
      }
    });
  }
});

// Runs, in a child without root's power to read any folder, getFolderSize and
// measure on each path and reports how each settled and what reached stderr.
const COMPARE = `
const { getFolderSize, measure } = require(process.argv[1]);
const [paths, options] = JSON.parse(process.argv[2]);
const settle = (p) => p.then((r) => ({ ok: typeof r === 'bigint' ? String(r) : r }),
  (e) => ({ message: e.message, code: e.code }));
(async () => {
  const out = [];
  for (const p of paths) {
    process.stderr.write('--- walk\\n');
    const walk = await settle(getFolderSize(p));
    process.stderr.write('--- measure\\n');
    const measured = await settle(measure(p, options));
    out.push({ walk, measured });
  }
  process.stdout.write(JSON.stringify(out, (k, v) => (typeof v === 'bigint' ? String(v) : v)));
})();
`;

async function compareInChild(paths, options) {
  const r = await runNode(COMPARE, { args: [packageRoot, JSON.stringify([paths, options])], withoutDacPowers: true });
  assert.equal(r.status, 0, r.stderr);
  // stderr of each call, in order: [walk, measure] per path
  const blocks = r.stderr.split(/^--- (?:walk|measure)\n/m).slice(1);
  return JSON.parse(r.stdout).map((o, i) => ({ ...o, walkErr: blocks[2 * i], measureErr: blocks[2 * i + 1] }));
}

// Unreadable folders at several places in walk order: first, last, deep, at the root.
function lockedTrees() {
  return {
    nested: { top: { a: { b: { c: { d: { e: { f: { g: { h: { locked: locked({ x: 'x' }) } } } } } } } } }, y: 'y' },
    several: {
      p: { q: { locked: locked() }, r: 'r'.repeat(3) },
      s: { locked: locked({ t: 't' }) },
      u: { v: { w: { locked: locked() } } },
      z: 'z'.repeat(5),
    },
    rootLocked: locked({ inside: 'i' }),
    listOnly: { k: 'k'.repeat(4), listed: locked({ m: 'm', n: { o: 'o' } }, 0o444) },
    clean: { c: 'c' },
  };
}

test("errors: 'throw' rejects as getFolderSize does, with the first error in walk order", async (t) => {
  const base = makeTree(t, { ...lockedTrees(), file: 'f', dangling: symlink('nowhere') });
  const names = ['nested', 'several', 'rootLocked', 'listOnly', 'clean', 'file', 'dangling', 'missing'];
  const paths = names.map((n) => path.join(base, n));
  for (const options of [{}, { concurrency: 2 }, { concurrency: 1 }, { depth: 2 }]) {
    const results = await compareInChild(paths, options);
    results.forEach((r, i) => {
      const measured = r.measured.ok ? { ok: r.measured.ok.size } : r.measured;
      assert.deepEqual(measured, r.walk, `${names[i]} with ${JSON.stringify(options)}`);
    });
  }
});

test("errors: 'collect' counts what can be read and names each unreadable place once", async (t) => {
  const base = makeTree(t, lockedTrees());
  const cases = [
    { name: 'nested', size: 1n, places: ['nested/top/a/b/c/d/e/f/g/h/locked'] },
    { name: 'several', size: 8n, places: ['several/p/q/locked', 'several/s/locked', 'several/u/v/w/locked'] },
    { name: 'rootLocked', size: 0n, places: ['rootLocked'] },
    { name: 'clean', size: 1n, places: [] },
  ];
  for (const depth of [0, 2]) {
    const results = await compareInChild(cases.map((c) => path.join(base, c.name)), { errors: 'collect', depth });
    cases.forEach((c, i) => {
      const r = results[i].measured.ok;
      assert.ok(r, JSON.stringify(results[i].measured));
      assert.equal(r.size, String(c.size), c.name);
      const texts = c.places.map((p) => `IO error for operation on ${path.join(base, p)}: Permission denied (os error 13)`);
      // Walk order decides the order of the errors; the stream order of a folder is not the test's to choose.
      assert.deepEqual([...r.errors].sort((a, b) => a.path.localeCompare(b.path)),
        c.places.map((p, j) => ({ path: path.join(base, p), message: texts[j], code: 'EACCES' })), c.name);
      assert.deepEqual(results[i].measureErr.split('\n').filter(Boolean).sort(), texts.map((x) => `error: ${x}`), c.name);
    });
  }

  // A folder that can be listed but not searched: its files' sizes cannot be read.
  const [listOnly] = await compareInChild([path.join(base, 'listOnly')], { errors: 'collect', depth: 1 });
  const r = listOnly.measured.ok;
  assert.equal(r.size, '4');
  assert.ok(r.errors.length >= 1, JSON.stringify(r));
  assert.deepEqual(r.children.map((c) => [path.basename(c.path), c.size]), [['listed', '0']]);
  assert.equal(listOnly.measureErr.split('\n').filter(Boolean).length, r.errors.length, 'one line per error');
  for (const e of r.errors) assert.ok(e.path.startsWith(path.join(base, 'listOnly', 'listed')), e.path);

  // Errors about the root itself still reject.
  await assert.rejects(measure(path.join(base, 'missing'), { errors: 'collect' }),
    { code: 'GenericFailure', message: `Path does not exist: ${path.join(base, 'missing')}` });
});

// A getFolderSize whose answers the test gives; every call is recorded.
function heldWalks(t) {
  const calls = [];
  const getFolderSize = (p) => new Promise((resolve, reject) => calls.push({ path: p, resolve, reject }));
  t.after(() => {
    for (const c of calls) c.resolve(0n);
  });
  return { calls, measure: makeMeasure(getFolderSize) };
}

test('abort: before the call, and while walks run', async (t) => {
  const deep = { x: { y: { z: { w: {} } } } };
  const base = makeTree(t, { d: { a: deep, b: deep, c: deep, e: deep, f: deep } });
  const held = heldWalks(t);
  const reason = new Error('stop');
  await assert.rejects(held.measure(base, { signal: AbortSignal.abort(reason) }), (e) => e === reason);
  assert.deepEqual(held.calls, [], 'no walk starts for an aborted signal');

  const controller = new AbortController();
  const run = held.measure(path.join(base, 'd'), { concurrency: 2, signal: controller.signal });
  await new Promise((r) => setImmediate(r));
  assert.equal(held.calls.length, 2);
  controller.abort(reason);
  await assert.rejects(run, (e) => e === reason);
  for (const c of held.calls) c.resolve(1n);
  await new Promise((r) => setImmediate(r));
  assert.equal(held.calls.length, 2, 'no walk starts after the abort');
});

test('progress: bytes, walks done and planned, once more at the end', async (t) => {
  const base = makeTree(t, { a: { x: 'x'.repeat(10) }, b: { y: 'y'.repeat(20) }, c: { d: { z: 'z' } }, f: 'f' });
  for (const concurrency of [1, 3]) {
    const seen = [];
    const result = await measure(base, { concurrency, onProgress: (p) => seen.push(p) });
    assert.equal(result.size, 32n);
    const last = seen.at(-1);
    assert.deepEqual(last, { bytes: 32n, done: last.total, total: last.total });
    assert.equal(seen.length, last.total + 1, 'one call per walk, one at the end');
    for (const [i, p] of seen.entries()) assert.ok(p.done <= p.total && (i === 0 || p.done >= seen[i - 1].done));
  }
});

test('bad arguments throw at the call', () => {
  assert.throws(() => measure(42), { code: 'StringExpected' });
  assert.throws(() => measure(), { code: 'StringExpected' });
  // The codes, classes and message forms of Node.js's own validators.
  const typeError = 'ERR_INVALID_ARG_TYPE';
  const valueError = 'ERR_INVALID_ARG_VALUE';
  const rangeError = 'ERR_OUT_OF_RANGE';
  const cases = [
    [null, typeError, /^The "options" argument must be of type object\. Received null$/],
    ['deep', typeError, /"options" argument/],
    [[], typeError, /^The "options" argument must be of type object\. Received an instance of Array$/],
    [{ depth: '1' }, typeError, /^The "options\.depth" property must be of type number\. Received type string \('1'\)$/],
    [{ depth: -1 }, rangeError, /^The value of "options\.depth" is out of range\. It must be >= 0 && <= 4294967295\. Received -1$/],
    [{ depth: 1.5 }, rangeError, /^The value of "options\.depth" is out of range\. It must be an integer\. Received 1\.5$/],
    [{ depth: 2 ** 40 }, rangeError, /Received 1_099_511_627_776$/],
    [{ concurrency: 0 }, rangeError, /"options\.concurrency" is out of range\. It must be >= 1 && <= 4294967295\. Received 0$/],
    [{ concurrency: Infinity }, rangeError, /"options\.concurrency" is out of range\. It must be an integer\. Received Infinity$/],
    [{ errors: 'ignore' }, valueError, /^The property 'options\.errors' must be one of: 'throw', 'collect'\. Received 'ignore'$/],
    [{ size: 'blocks' }, valueError, /^The property 'options\.size' must be one of: 'apparent', 'disk'\. Received 'blocks'$/],
    [{ hardLinks: true }, valueError, /^The property 'options\.hardLinks' must be one of: 'each', 'once'\. Received true$/],
    [{ exclude: 5 }, typeError, /^The "options\.exclude" property must be of type string or an instance of Array\. Received type number \(5\)$/],
    [{ exclude: ['*.o', null] }, typeError, /^The "options\.exclude\[1\]" property must be of type string\. Received null$/],
    [{ exclude: 'a\0b' }, valueError, /^The property 'options\.exclude' must be a string without null bytes/],
    [{ oneFileSystem: 'yes' }, typeError, /^The "options\.oneFileSystem" property must be of type boolean\. Received type string \('yes'\)$/],
    [{ signal: {} }, typeError, /^The "options\.signal" property must be an instance of AbortSignal\. Received an instance of Object$/],
    [{ signal: null }, typeError, /"options\.signal" property must be an instance of AbortSignal\. Received null$/],
    [{ onProgress: 'log' }, typeError, /^The "options\.onProgress" property must be of type function\. Received type string \('log'\)$/],
  ];
  for (const [options, code, message] of cases) {
    const Class = code === rangeError ? RangeError : TypeError;
    assert.throws(() => measure('.', options), (e) => e instanceof Class && e.code === code && message.test(e.message),
      JSON.stringify(options));
  }
});
