'use strict';
// measure() on the scan engine: every mode on random trees against a plain recursive
// walk written here (node:fs, names as Buffers), the defaults against getFolderSize,
// each error class in both modes, names that are not UTF-8, abort, progress and bad
// options.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { getEventListeners } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');

const { getFolderSize, measure } = require('../..');
const { makeMeasure } = require('../../lib/measure.js');
const { makeTree, locked, symlink } = require('./helpers/tree.js');
const { runNode, packageRoot } = require('./helpers/child.js');
const { TRAVERSE, ioError } = require('./helpers/walk_texts.js');

// ------------------------------------------------------------- the reference walk

const SLASH = Buffer.from('/');
const joinBytes = (dir, name) => (dir.at(-1) === 0x2f ? Buffer.concat([dir, name]) : Buffer.concat([dir, SLASH, name]));

// The names of `dir` in the order its stream gives them: the engine's order too.
function namesInStreamOrder(dir) {
  const d = fs.opendirSync(dir, { encoding: 'buffer' });
  const out = [];
  try {
    for (let e; (e = d.readSync()) !== null;) out.push(e.name);
  } finally {
    d.closeSync();
  }
  return out;
}

// du's --exclude: the pattern against the whole path and each part after a '/', '*'
// and '?' matching any byte, '/' included.
function excluder(patterns) {
  const res = patterns.map((p) => new RegExp(`^${p.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.')}$`, 's'));
  return (bytes) => {
    const text = bytes.toString('latin1');
    const tails = [text, ...[...text.matchAll(/\/(?!\/)/g)].map((m) => text.slice(m.index + 1))];
    return res.some((re) => tails.some((t) => re.test(t)));
  };
}

// The tree as the engine must count it, in walk order (depth first, stream order).
function reference(root, { size = 'apparent', hardLinks = 'each', exclude = [], depth = 0 } = {}) {
  const excluded = excluder(exclude);
  const seen = new Set();
  const own = (st) => (size === 'disk' ? st.blocks * 512n : st.isFile() ? st.size : 0n);
  function visit(dirBytes, level, st) {
    const node = { path: dirBytes.toString(), pathBuffer: dirBytes, size: size === 'disk' ? own(st) : 0n, files: 0, children: [] };
    for (const name of namesInStreamOrder(dirBytes)) {
      const p = joinBytes(dirBytes, name);
      if (excluded(p)) continue;
      const entry = fs.lstatSync(p, { bigint: true });
      if (entry.isDirectory()) {
        const child = visit(p, level + 1, entry);
        node.size += child.size;
        node.files += child.files;
        if (level < depth) node.children.push(child);
        continue;
      }
      const key = `${entry.dev}:${entry.ino}`;
      if (hardLinks === 'once' && entry.nlink > 1n) {
        if (seen.has(key)) continue;
        seen.add(key);
      }
      node.size += own(entry);
      if (entry.isFile()) node.files += 1;
    }
    return node;
  }
  const rootBytes = Buffer.from(root);
  return visit(rootBytes, 0, fs.statSync(rootBytes, { bigint: true }));
}

// ------------------------------------------------------------- random trees

// A small generator with a seed, so that a failing tree can be made again.
function random(seed) {
  let s = seed >>> 0;
  return (n) => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s % n;
  };
}

const ODD_NAMES = [Buffer.from([0x66, 0xff, 0x67]), Buffer.from([0xc3, 0x28]), Buffer.from('caf\u00e9'), Buffer.from([0xed, 0xa0, 0x80])];

// Folders, files of chosen sizes, links to files, folders and nowhere, hard links to
// files made before, FIFOs, names that are not UTF-8, empty folders, and one chain
// `chainDepth` deep.
function randomTree(base, seed, { entries = 400, chainDepth = 50 } = {}) {
  const pick = random(seed);
  const dirs = [Buffer.from(base)];
  const files = [];
  let fifos = 0;
  let chain = Buffer.from(base);
  for (let i = 0; i < chainDepth; i++) {
    chain = joinBytes(chain, Buffer.from(`c${i}`));
    fs.mkdirSync(chain);
    fs.writeFileSync(joinBytes(chain, Buffer.from('f.log')), 'x'.repeat(i));
  }
  for (let i = 0; i < entries; i++) {
    const dir = dirs[pick(dirs.length)];
    const name = pick(12) === 0 ? Buffer.concat([ODD_NAMES[pick(ODD_NAMES.length)], Buffer.from(String(i))])
      : Buffer.from(`${['n', 'd', 'node', 'x.log', 'b'][pick(5)]}${i}`);
    const p = joinBytes(dir, name);
    const kind = pick(20);
    if (kind < 6) {
      fs.mkdirSync(p);
      dirs.push(p);
    } else if (kind < 14) {
      const size = [0, 1, 100, 4096, 70_000][pick(5)];
      fs.writeFileSync(p, Buffer.alloc(size, 0x61));
      files.push(p);
    } else if (kind < 16 && files.length > 0) {
      fs.linkSync(files[pick(files.length)], p);
    } else if (kind < 18) {
      fs.symlinkSync(['nowhere', '..', '/', 'x.log1'][pick(4)], p);
    } else if (kind < 19 && fifos < 3) {
      const r = spawnSync('mkfifo', [path.join(base, `fifo${i}`)]); // arguments cannot hold every byte
      assert.equal(r.status, 0, String(r.stderr));
      fifos++;
    } else {
      fs.mkdirSync(p); // stays empty
    }
  }
}

// The engine's node against the reference's, down the whole breakdown.
function assertSameNode(actual, expected, where) {
  const { children, ...fields } = actual;
  assert.deepEqual(Object.keys(actual), ['path', 'pathBuffer', 'size', 'files', 'children'], where);
  assert.deepEqual({ ...fields, pathBuffer: Buffer.from(fields.pathBuffer) },
    { path: expected.path, pathBuffer: expected.pathBuffer, size: expected.size, files: expected.files }, where);
  assert.deepEqual(children.map((c) => c.path), expected.children.map((c) => c.path), `children of ${where}`);
  children.forEach((c, i) => assertSameNode(c, expected.children[i], `${where}/${i}`));
}

test('every mode on random trees equals a plain recursive walk, every node of the breakdown', async (t) => {
  const trees = [1, 2, 3].map((seed) => {
    const base = makeTree(t, {});
    randomTree(base, seed);
    return base;
  });
  const modes = [];
  for (const size of ['apparent', 'disk']) {
    for (const hardLinks of ['each', 'once']) {
      for (const exclude of [[], ['*.log', 'n?de*', 'd1*/*']]) {
        for (const [depth, concurrency] of [[0, undefined], [2, 1], [60, undefined], [60, 2]]) {
          modes.push({ size, hardLinks, exclude, depth, concurrency });
        }
      }
    }
  }
  for (const root of trees) {
    // The reference itself against du, where they count the same: blocks, links each or once.
    for (const exclude of [[], ['*.log', 'n?de*', 'd1*/*']]) {
      for (const [hardLinks, flags] of [['each', ['-l']], ['once', []]]) {
        const du = spawnSync('du', ['-sB1', ...flags, ...exclude.map((e) => `--exclude=${e}`), root], { encoding: 'utf8' });
        assert.equal(du.stdout.split('\t')[0], String(reference(root, { size: 'disk', hardLinks, exclude }).size));
      }
    }
    for (const mode of modes) {
      const where = `${root} ${JSON.stringify(mode)}`;
      const result = await measure(root, mode);
      assert.deepEqual(result.errors, [], where);
      const { errors, ...node } = result;
      assertSameNode(node, reference(root, mode), where);
    }
    assert.equal((await measure(root)).size, await getFolderSize(root), `defaults: ${root}`);
    assert.equal((await measure(`${root}/`)).size, await getFolderSize(root), `trailing slash: ${root}`);
  }
});

test('paths as the walk spells them: relative, trailing slash, a link to the root, names that are not UTF-8', async (t) => {
  const odd = Buffer.from([0x62, 0xff, 0xfe, 0x2e, 0x64]);
  const base = makeTree(t, { tree: { a: { b: 'bb' }, c: 'ccc' } });
  fs.symlinkSync('tree', path.join(base, 'link'));
  const oddDir = joinBytes(Buffer.from(path.join(base, 'tree')), odd);
  fs.mkdirSync(oddDir);
  fs.mkdirSync(joinBytes(oddDir, Buffer.from('inside')));
  fs.writeFileSync(joinBytes(joinBytes(oddDir, Buffer.from('inside')), Buffer.from('f')), 'ffff');
  const tree = path.join(base, 'tree');
  for (const root of [tree, `${tree}/`, path.relative(process.cwd(), tree), path.join(base, 'link')]) {
    const result = await measure(root, { depth: 2 });
    assert.equal(result.path, root);
    assert.equal(result.size, 9n);
    const { errors, ...node } = result;
    assert.deepEqual(errors, []);
    assertSameNode(node, reference(root, { depth: 2 }), root);
    const oddNode = result.children.find((c) => c.pathBuffer.includes(odd));
    assert.ok(oddNode, 'the folder with the odd name keeps its place');
    assert.equal(oddNode.path, `${root.endsWith('/') ? root : `${root}/`}b\ufffd\ufffd.d`);
    assert.deepEqual(oddNode.children.map((c) => [path.basename(c.path), c.size, c.files]), [['inside', 4n, 1]]);
  }
});

test('a chain 5,000 folders deep, past PATH_MAX', async (t) => {
  const base = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'dirtally-test-'));
  t.after(() => spawnSync('rm', ['-rf', base])); // rm goes deeper than fs.rmSync's paths can
  fs.writeFileSync(path.join(base, 'top'), 'x'.repeat(3));
  process.chdir(base);
  try {
    for (let i = 0; i < 5000; i++) {
      fs.mkdirSync('dd');
      process.chdir('dd');
    }
    fs.writeFileSync('bottom', 'y'.repeat(4));
  } finally {
    process.chdir(packageRoot);
  }
  const result = await measure(base, { depth: 1, errors: 'collect' });
  assert.deepEqual([result.size, result.errors, result.children.map((c) => c.size)], [7n, [], [4n]]);
});

// ------------------------------------------------------------- errors

// Runs measure on each case, in a child without root's power to read any folder, in
// both modes, beside getFolderSize; reports settlements and what reached stderr.
const COMPARE = `
const { getFolderSize, measure } = require(process.argv[1]);
const paths = JSON.parse(process.argv[2]);
const bigints = (k, v) => (typeof v === 'bigint' ? String(v) : v && v.type === 'Buffer' ? undefined : v);
const settle = (p) => p.then((r) => ({ ok: r }), (e) => ({ message: e.message, code: e.code }));
(async () => {
  const out = [];
  for (const p of paths) {
    const walk = await settle(getFolderSize(p));
    process.stderr.write('--- measure\\n');
    const thrown = await settle(measure(p, { depth: 1 }));
    const collected = await settle(measure(p, { errors: 'collect', depth: 1 }));
    process.stderr.write('--- done\\n');
    out.push({ walk, thrown, collected });
  }
  process.stdout.write(JSON.stringify(out, bigints));
})();
`;

async function measureUnprivileged(paths) {
  const r = await runNode(COMPARE, { args: [packageRoot, JSON.stringify(paths)], withoutDacPowers: true });
  assert.equal(r.status, 0, r.stderr);
  const quiet = [...r.stderr.matchAll(/--- measure\n([^]*?)--- done\n/g)].map((m) => m[1]);
  assert.deepEqual(quiet, paths.map(() => ''), 'measure writes nothing to standard error');
  return JSON.parse(r.stdout);
}

test("each error class, in 'collect' (every one, once) and 'throw' (getFolderSize's rejection)", async (t) => {
  const base = makeTree(t, {
    none: { a: 'a'.repeat(10), locked: locked({ x: 'xx' }), z: 'z' },
    listOnly: { k: 'k'.repeat(4), listed: locked({ m: 'm', n: { o: 'o' }, p: 'pp' }, 0o444) },
    searchOnly: { k: 'k'.repeat(4), searched: locked({ m: 'm' }, 0o111) },
    deep: { a: { b: { c: { locked: locked() } } }, y: 'y'.repeat(6) },
    rootLocked: locked({ inside: 'i' }),
    clean: { c: 'c' },
  });
  const at = (...p) => path.join(base, ...p);
  const error = (p, syscall) => ({ path: p, code: 'EACCES', syscall, reason: 'Permission denied', message: ioError(p, 'EACCES') });
  const listed = namesInStreamOrder(at('listOnly', 'listed')).map((n) => at('listOnly', 'listed', n.toString()));
  const cases = [
    { name: 'none', size: 11n, errors: [error(at('none', 'locked'), 'openat')] },
    { name: 'listOnly', size: 4n, errors: listed.map((p) => error(p, 'fstatat')) },
    { name: 'searchOnly', size: 4n, errors: [error(at('searchOnly', 'searched'), 'openat')] },
    { name: 'deep', size: 6n, errors: [error(at('deep', 'a', 'b', 'c', 'locked'), 'openat')] },
    { name: 'rootLocked', size: 0n, errors: [error(at('rootLocked'), 'open')] },
    { name: 'clean', size: 1n, errors: [] },
  ];
  const results = await measureUnprivileged(cases.map((c) => at(c.name)));
  cases.forEach((c, i) => {
    const { walk, thrown, collected } = results[i];
    assert.ok(collected.ok, `${c.name}: ${JSON.stringify(collected)}`);
    assert.equal(collected.ok.size, String(c.size), c.name);
    assert.deepEqual(collected.ok.errors, c.errors, c.name);
    if (c.errors.length === 0) {
      assert.deepEqual([thrown.ok.size, walk.ok], [String(c.size), String(c.size)], c.name);
    } else {
      assert.equal(thrown.message.startsWith(TRAVERSE), true, c.name);
      assert.deepEqual(thrown, walk, `${c.name}: the same rejection as getFolderSize`);
    }
  });
  // Unreadable folders keep their place in the breakdown.
  assert.deepEqual(results[0].collected.ok.children.map((k) => [path.basename(k.path), k.size]), [['locked', '0']]);

  await assert.rejects(measure(at('missing'), { errors: 'collect' }),
    { code: 'GenericFailure', message: `Path does not exist: ${at('missing')}` });
  await assert.rejects(measure(at('clean', 'c')), { code: 'GenericFailure', message: `Path is not a directory: ${at('clean', 'c')}` });
});

test('standard error a full non-blocking pipe: the same results, nothing more written', async (t) => {
  const base = makeTree(t, { tree: { a: 'aaa', locked: locked({ x: 'x' }) } });
  const tree = path.join(base, 'tree');
  const child = require('./helpers/child.js').spawnNode(`
    process.stderr; // makes descriptor 2 non-blocking
    const fs = require('node:fs');
    let filled = 0;
    for (;;) {
      try { filled += fs.writeSync(2, Buffer.alloc(65536, 0x2e)); } catch (e) { if (e.code === 'EAGAIN') break; throw e; }
    }
    const { measure } = require(process.argv[1]);
    const settle = (p) => p.then((r) => [String(r.size), r.errors.map((e) => e.code)], (e) => e.message);
    Promise.all([measure(process.argv[2], { errors: 'collect' }), measure(process.argv[2])].map(settle))
      .then((r) => process.stdout.write(JSON.stringify({ filled, r })));
  `, { args: [packageRoot, tree], withoutDacPowers: true });
  child.stderr.pause(); // nothing is read until the child has ended: the pipe stays full
  let stdout = '';
  child.stdout.setEncoding('utf8').on('data', (s) => { stdout += s; });
  const status = await new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  let stderr = '';
  child.stderr.setEncoding('latin1').on('data', (c) => { stderr += c; }).resume();
  await new Promise((resolve) => child.stderr.on('end', resolve));
  assert.equal(status, 0, stdout);
  const { filled, r } = JSON.parse(stdout);
  assert.deepEqual(r, [['3', ['EACCES']], `${TRAVERSE}${ioError(path.join(tree, 'locked'), 'EACCES')}`]);
  assert.ok(filled > 0 && /^\.*$/.test(stderr), `only the filler reached standard error: ${stderr.replace(/\.+/, '')}`);
});

// ------------------------------------------------------------- abort and progress

// An engine whose scans the test settles; every call recorded.
function heldEngine() {
  const calls = [];
  const scan = (root, options, onProgress) => {
    const call = { root, options, onProgress, aborts: 0 };
    call.promise = new Promise((resolve, reject) => Object.assign(call, { resolve, reject }));
    calls.push(call);
    return { promise: call.promise, abort: () => { call.aborts++; } };
  };
  return { calls, measure: makeMeasure(getFolderSize, () => scan) };
}

const settledRoot = (size) => ({
  apparent: size, disk: size, files: 0, entries: 1, errors: [], directories: 3, rootExcluded: false, nodes: undefined, credits: undefined,
});

test('abort: before the call, during the scan, after it settled', async () => {
  const held = heldEngine();
  const reason = new Error('stop');
  await assert.rejects(held.measure('.', { signal: AbortSignal.abort(reason) }), (e) => e === reason);
  assert.equal(held.calls.length, 0, 'no scan starts for an aborted signal');

  const during = new AbortController();
  const run = held.measure('.', { signal: during.signal });
  assert.equal(getEventListeners(during.signal, 'abort').length, 1);
  during.abort(reason);
  await assert.rejects(run, (e) => e === reason);
  assert.equal(held.calls[0].aborts, 1, 'the scan is abandoned');
  assert.equal(getEventListeners(during.signal, 'abort').length, 0);
  held.calls[0].resolve(settledRoot(5n)); // a late settlement changes nothing

  const after = new AbortController();
  const done = held.measure('.', { signal: after.signal });
  held.calls[1].resolve(settledRoot(7n));
  assert.equal((await done).size, 7n);
  assert.equal(getEventListeners(after.signal, 'abort').length, 0);
  after.abort(reason);
  assert.equal(held.calls[1].aborts, 0);
});

test('abort on the engine: 12 scans on one signal leave no listener; an abort mid-scan rejects at once', async (t) => {
  const base = makeTree(t, { a: { b: 'bb' } });
  const warnings = [];
  const onWarning = (w) => warnings.push(w.name);
  process.on('warning', onWarning);
  const controller = new AbortController();
  for (let i = 0; i < 12; i++) assert.equal((await measure(base, { signal: controller.signal })).size, 2n);
  await new Promise(setImmediate);
  process.off('warning', onWarning);
  assert.deepEqual(warnings, []);
  assert.equal(getEventListeners(controller.signal, 'abort').length, 0);

  const reason = new Error('enough');
  const run = measure(packageRoot, { signal: controller.signal, errors: 'collect' });
  controller.abort(reason);
  await assert.rejects(run, (e) => e === reason);
});

test('the engine abandoned: its own promise ends Cancelled or, if it was done first, with the total', async (t) => {
  const { scan } = require('../../lib/addon.js').loadScan();
  const options = { depth: 0, concurrency: 64, hardLinksOnce: false, collectErrors: true, oneFileSystem: false, listings: false, progress: false, exclude: [] };
  const handle = scan('/usr', options, () => {}, new ArrayBuffer(4096));
  handle.abort();
  handle.abort(); // more than once is harmless
  await handle.promise.then((r) => assert.equal(typeof r.apparent, 'bigint'), (e) => assert.equal(e.code, 'Cancelled'));
  handle.abort(); // and after the end
});

test('progress: bytes, folders done and found, once more at the end with done === total', async (t) => {
  const base = makeTree(t, {});
  randomTree(base, 7, { entries: 3000, chainDepth: 10 });
  const seen = [];
  const result = await measure(base, { onProgress: (p) => seen.push(p), concurrency: 2 });
  const last = seen.at(-1);
  const folders = 1 + spawnSync('find', [base, '-mindepth', '1', '-type', 'd'], { encoding: 'latin1' }).stdout.split('\n').filter(Boolean).length;
  assert.deepEqual(last, { bytes: result.size, done: folders, total: folders });
  for (const [i, p] of seen.entries()) {
    assert.ok(p.done <= p.total && p.bytes <= result.size, JSON.stringify(p, (k, v) => String(v)));
    if (i > 0) assert.ok(p.done >= seen[i - 1].done && p.bytes >= seen[i - 1].bytes);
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

test('one file system: the same tree counted the same', async (t) => {
  const base = makeTree(t, { a: { b: 'bb' }, l: symlink('/proc') });
  assert.deepEqual((await measure(base, { oneFileSystem: true, size: 'disk' })).size, reference(base, { size: 'disk' }).size);
});
