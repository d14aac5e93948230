"use strict";
// The dirtally command: in process with stand-ins for measure and stat, for output,
// order, options, du's messages and the status line; as a real process for du's
// sizes, the write errors, and the new counting modes against du on the same tree.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

const { main } = require('../../lib/cli.js');
const { humanSize } = require('../../lib/du_size_text.js');
const { usableCpus } = require('../../lib/measure_options.js');
const { makeTree, hardlink, locked, sparse, symlink: symlinkTo } = require('./helpers/tree.js');
const { runNode, nodeCommand, collect } = require('./helpers/child.js');

const root = path.resolve(__dirname, '..', '..');
const cliPath = path.join(root, 'lib', 'cli.js');
const CLEAR_LINE = '\r\x1b[K';
const TRY_HELP = "Try 'dirtally --help' for more information.\n";

// Streams that record, in one shared log, every write as [stream name, text].
function streams({ tty = false, columns } = {}) {
  const log = [];
  const stream = (name, isTTY) => ({ isTTY, columns, write(data) { log.push([name, Buffer.from(data).toString('latin1')]); return true; } });
  const text = (name) => log.filter(([n]) => n === name).map(([, t]) => t).join('');
  return { log, stdout: stream('stdout', false), stderr: stream('stderr', tty), text };
}

const failure = (message) => Object.assign(new Error(message), { code: 'GenericFailure' });
const denied = (p, syscall = 'openat') => ({
  path: p, pathBuffer: Buffer.from(p), code: 'EACCES', syscall, reason: 'Permission denied',
  message: `IO error for operation on ${p}: Permission denied (os error 13)`,
});
const dir = (p, size, children = [], more = {}) => ({ path: p, pathBuffer: Buffer.from(p), size, files: 1, children, ...more });

// A scan's folder records (as the engine's stream gives them) for a breakdown like
// measure's: each folder above `depth` listed before anything below it, each one
// done after everything below it; `order` picks the order of siblings' subtrees.
function feedRecords(tree, depth, onRecord, order = (kids) => kids) {
  let nextId = 0;
  const walk = (node, parentId, index, level) => {
    const id = nextId++;
    const bytes = node.pathBuffer ?? Buffer.from(node.path);
    const name = level === 0 ? bytes : bytes.subarray(bytes.lastIndexOf('/') + 1);
    const base = { id, parentId, index, depth: level, bytes: name, nameStart: 0, nameEnd: name.length };
    const kids = level < depth ? node.children : [];
    if (level < depth) onRecord({ ...base, kind: 'listed', start: 0, end: kids.length, found: kids.map((_, i) => i) });
    for (const i of order(kids.map((_, k) => k))) walk(kids[i], id, i, level + 1);
    onRecord({ ...base, kind: 'done', size: node.size, files: node.files });
  };
  walk(tree, 0, 0, 0);
}

// A stand-in scan that answers at once from a table: a size, a result, or an
// Error to reject with; a path not in it rejects as a missing root does. stat
// answers for the table's files ({ file: size }) and fails with ENOENT for paths
// not in the table. Every call is recorded.
function fakeMeasure(table, order) {
  const calls = [];
  const scanFolders = async (p, options, onRecord) => {
    calls.push({ path: p, options });
    const entry = table[p];
    if (entry === undefined || entry.file !== undefined) throw failure(`Path ${entry ? 'is not a directory' : 'does not exist'}: ${p}`);
    if (entry instanceof Error) throw entry;
    const tree = typeof entry === 'bigint' ? { ...dir(p, entry), errors: [] } : { ...dir(p, 0n), errors: [], ...entry };
    feedRecords(tree, options.depth, onRecord, order);
    return { size: tree.size, files: tree.files, errors: tree.errors, directories: 1, rootExcluded: false, credits: [] };
  };
  const stat = async (p) => {
    const entry = table[p];
    if (entry === undefined) throw Object.assign(new Error(`ENOENT: no such file or directory, stat '${p}'`), { code: 'ENOENT' });
    const isFile = entry.file !== undefined;
    return { isDirectory: () => !isFile, isFile: () => isFile, size: isFile ? entry.file : 4096, blocks: isFile ? 8 : 8 };
  };
  // Real paths: each path is its own unless the table says otherwise.
  const realpath = async (p) => (table[p] && table[p].real) || `/real/${p}`;
  return { scanFolders, stat, realpath, calls };
}

// A stand-in whose answers the test gives, one path at a time. Once the test is
// over, every call still waiting, or made later, gets an empty result.
function controlledMeasure(t) {
  const pending = new Map();
  let over = false;
  const outcome = (size) => ({ size, files: 1, errors: [], directories: 1, rootExcluded: false, credits: [] });
  const scanFolders = (p, options, onRecord) => (over ? Promise.resolve(outcome(0n))
    : new Promise((resolve, reject) => pending.set(p, { resolve, reject, options, onRecord })));
  t.after(() => {
    over = true;
    for (const [, { resolve }] of pending) resolve(outcome(0n));
  });
  const answer = (p, size) => {
    const { resolve, options, onRecord } = pending.get(p);
    feedRecords(dir(p, size), options.depth, onRecord);
    resolve(outcome(size));
  };
  return { scanFolders, realpath: async (p) => `/real/${p}`, pending, answer };
}

// Lets timers and promise callbacks run until `cond()` holds.
async function until(cond) {
  for (let i = 0; i < 1000 && !cond(); i++) await new Promise((r) => setTimeout(r, 1));
  assert.ok(cond(), 'the awaited condition never held');
}

const BIG = 2n ** 60n + 1n; // far past 2^53: exact only as a BigInt
const TREE = {
  ...dir('t', 1600n, [
    dir('t/x', 100n, [dir('t/x/deep', 60n)]),
    dir('t/y', 1500n),
  ]),
};
const SIZES = {
  a: 1536n, ab: 7n, b: 10n, c: BIG, '.': 512n, '-x': 1n, t: TREE, notes: { file: 3 },
  inner: { size: 10n, real: '/real/a/inner' }, again: { size: 1536n, real: '/real/a' },
};

test('-h and --si print sizes byte for byte as du -h --apparent-size and du --si do', (t) => {
  // Every power-of-1024 and power-of-1000 boundary up to 2^60, and one below and
  // above each, as sparse files on tmpfs, which takes sizes up to 2^63 - 1.
  const sizes = new Set([0n, 1n]);
  for (let k = 1n; k <= 6n; k++) {
    for (const unit of [1024n ** k, 1000n ** k]) {
      for (const at of [unit, 10n * unit, 1023n * unit, unit + unit / 2n, (unit * 99n) / 10n]) {
        for (const d of [-1n, 0n, 1n]) if (at + d < 2n ** 63n) sizes.add(at + d);
      }
    }
  }
  assert.ok(fs.existsSync('/dev/shm'), 'needs /dev/shm (tmpfs) for sparse files past what ext4 allows (16 TiB)');
  const at = fs.mkdtempSync('/dev/shm/dirtally-du-');
  t.after(() => fs.rmSync(at, { recursive: true, force: true }));
  const list = [...sizes];
  const files = list.map((size, i) => {
    const file = path.join(at, String(i));
    fs.writeFileSync(file, '');
    // truncate(1), since fs.truncateSync takes a Number, exact only to 2^53.
    const r = spawnSync('truncate', ['-s', String(size), file]);
    assert.equal(r.status, 0, String(r.stderr));
    return file;
  });
  for (const [flag, base] of [['-h', 1024], ['--si', 1000]]) {
    const du = spawnSync('du', [flag, '--apparent-size', ...files], { encoding: 'utf8' });
    assert.equal(du.status, 0, du.stderr);
    const expected = du.stdout.trim().split('\n').map((line) => line.split('\t')[0]);
    assert.deepEqual(list.map((size) => humanSize(size, base)), expected, flag);
  }
  // Past what du can count: the largest letter stays.
  assert.deepEqual([2n ** 64n, 2n ** 70n + 1n, 1024n ** 11n].map((n) => humanSize(n)), ['16E', '1.1Z', '1024Q']);
});

const outputCases = [
  { name: 'one path: no total line', argv: ['a'], out: '1.5K\ta\n' },
  { name: 'du habits: -sh', argv: ['-sh', 'a'], out: '1.5K\ta\n' },
  { name: '--si', argv: ['--si', 'a'], out: '1.6k\ta\n' },
  { name: 'the last of -h, --si, -b wins', argv: ['-b', '--si', '-h', 'a', '--bytes'], out: '1536\ta\n' },
  { name: 'no path given: the current directory', argv: [], out: '512\t.\n' },
  { name: 'two or more: argument order and a total', argv: ['b', 'a'], out: '10\tb\n1.5K\ta\n1.6K\ttotal\n' },
  { name: 'a file argument counts itself', argv: ['-b', 'notes', 'b'], out: '3\tnotes\n10\tb\n13\ttotal\n' },
  {
    name: '--bytes: exact sizes past 2^53',
    argv: ['--bytes', 'b', 'c', 'a'],
    out: `10\tb\n${BIG}\tc\n1536\ta\n${BIG + 1546n}\ttotal\n`,
  },
  { name: '--sort: largest first', argv: ['--sort', 'b', 'c', 'a'], out: '1.1E\tc\n1.5K\ta\n10\tb\n1.1E\ttotal\n' },
  { name: 'a path named like an option after --', argv: ['-b', '--', '-x'], out: '1\t-x\n' },
  { name: '-d: children before their parent', argv: ['-b', '-d', '2', 't'], out: '60\tt/x/deep\n100\tt/x\n1500\tt/y\n1600\tt\n' },
  { name: '--max-depth with --sort: every line largest first', argv: ['-b', '--max-depth=2', '--sort', 't', 'b'], out: '1600\tt\n1500\tt/y\n100\tt/x\n60\tt/x/deep\n10\tb\n1610\ttotal\n' },
  { name: 'paths inside another, or given twice, count once in the total', argv: ['-b', 'a', 'inner', 'again', 'b', 'a'], out: '1536\ta\n10\tinner\n1536\tagain\n10\tb\n1536\ta\n1546\ttotal\n' },
  { name: 'long options abbreviated as getopt_long takes them', argv: ['--by', '--max=1', 'a'], out: '1536\ta\n' },
  { name: 'a path that only starts like another is not inside it', argv: ['-b', 'a', 'ab'], out: '1536\ta\n7\tab\n1543\ttotal\n' },
];
for (const c of outputCases) {
  test(`output: ${c.name}`, async () => {
    const io = streams();
    const code = await main(c.argv, { ...io, ...fakeMeasure(SIZES) });
    assert.deepEqual({ code, out: io.text('stdout'), err: io.text('stderr') }, { code: 0, out: c.out, err: '' });
  });
}

test('names cannot forge a line or reach the terminal as an escape sequence', async () => {
  // Bytes as the scan gives them: a line break, a tab, a CSI sequence, DEL, and a byte that is not UTF-8.
  const name = Buffer.from('e/x\ny\t\x1b[31m\x7f\xff', 'latin1');
  const tree = { ...dir('e', 5n, [{ ...dir('e/x\ny\t\x1b[31m\x7f\ufffd', 5n), pathBuffer: name }]), errors: [{ ...denied('e/x\ny\t\x1b[31m\x7f\ufffd/in'), pathBuffer: Buffer.concat([name, Buffer.from('/in')]) }] };
  const fake = fakeMeasure({ e: tree, 'a\rb': 1n });
  const io = streams();
  assert.equal(await main(['-b', '-d', '1', 'e', 'a\rb', 'no\x1b]0;title\x07'], { ...io, ...fake }), 1);
  const shown = 'e/x\\ny\\t\\x1b[31m\\x7f\xff';
  assert.equal(io.text('stdout'), `5\t${shown}\n5\te\n1\ta\\rb\n6\ttotal\n`);
  assert.equal(io.text('stderr'), `dirtally: cannot read directory '${shown}/in': Permission denied\n` +
    "dirtally: cannot access 'no\\x1b]0;title\\x07': No such file or directory\n");

  const json = streams();
  await main(['--json', '-d', '1', 'e'], { ...json, ...fake });
  const out = Buffer.from(json.text('stdout'), 'latin1').toString('utf8');
  assert.match(out, /^[\x20-\x7e\u0080-\uffff]+\n$/u, 'no control character but the last line break');
  assert.equal(JSON.parse(out).directories[0].children[0].path, 'e/x\ny\t\x1b[31m\x7f\ufffd');
});

test('options reach measure: depth, jobs, the counting modes, collect always', async () => {
  // The command uses every CPU unless -j says otherwise; measure's own default leaves some.
  const defaults = { depth: 0, concurrency: usableCpus(), errors: 'collect', size: 'apparent', hardLinks: 'each', exclude: [], oneFileSystem: false };
  const cases = [
    [['a'], {}],
    [['-d1', '-j', '3', 'a'], { depth: 1, concurrency: 3 }],
    [['--strict', '--jobs=7', 'a'], { concurrency: 7 }],
    [['--disk-usage', '--dedupe-hard-links', '-x', 'a'], { size: 'disk', hardLinks: 'once', oneFileSystem: true }],
    [['--disk-usage', '--apparent-size', '--dedupe-hard-links', '-l', 'a'], {}], // the last of each pair wins
    [['--one-file-system', '--exclude=*.log', '--exclude', 'node_modules', 'a'], { oneFileSystem: true, exclude: ['*.log', 'node_modules'] }],
    // A value as it is, whatever it looks like; long options abbreviated.
    [['--exclude', '--disk-usage', '--one-file', '--max', '1', '--exclude', '-x', 'a'], { exclude: ['--disk-usage', '-x'], oneFileSystem: true, depth: 1 }],
  ];
  for (const [argv, expected] of cases) {
    const fake = fakeMeasure(SIZES);
    assert.equal(await main(argv, { ...streams(), ...fake }), 0);
    const { onProgress, signal, ...options } = fake.calls[0].options;
    assert.deepEqual(options, { ...defaults, ...expected }, argv.join(' '));
    assert.equal(typeof onProgress, 'function');
  }
});

test('failures: each unreadable place named once as du names it, partial sizes printed, status 1', async () => {
  const partial = {
    size: 7n,
    errors: [denied('p/locked'), denied('p/half', 'getdents64'), { ...denied('p/gone', 'fstatat'), code: 'EIO', reason: 'Input/output error', message: 'IO error for operation on p/gone: Input/output error (os error 5)' }],
  };
  const fake = fakeMeasure({ ...SIZES, p: partial, z: failure('Cancelled') });
  const placeLines = "dirtally: cannot read directory 'p/locked': Permission denied\n" +
    "dirtally: cannot read directory 'p/half': Permission denied\n" +
    "dirtally: cannot access 'p/gone': Input/output error\n";
  const cases = [
    { argv: ['-b', 'a', 'missing', 'b'], out: '1536\ta\n10\tb\n1546\ttotal\n', err: "dirtally: cannot access 'missing': No such file or directory\n" },
    { argv: ['-b', 'p', 'b'], out: '7\tp\n10\tb\n17\ttotal\n', err: placeLines },
    { argv: ['-b', '--strict', 'p', 'b'], out: '10\tb\n10\ttotal\n', err: placeLines }, // no size for a partial path
    { argv: ['-b', 'missing', 'z'], out: '', err: "dirtally: cannot access 'missing': No such file or directory\ndirtally: Cancelled\n" }, // no total when all failed
    { argv: ['--sort', 'missing', 'b', 'a'], out: '1.5K\ta\n10\tb\n1.6K\ttotal\n', err: "dirtally: cannot access 'missing': No such file or directory\n" },
  ];
  for (const c of cases) {
    const io = streams();
    assert.equal(await main(c.argv, { ...io, ...fake }), 1, c.argv.join(' '));
    assert.deepEqual({ out: io.text('stdout'), err: io.text('stderr') }, { out: c.out, err: c.err }, c.argv.join(' '));
  }

  // A measure that throws at the call (the scan engine does not load) fails the same
  // for every path: said once, and the run ends.
  const io = streams();
  let calls = 0;
  const broken = () => { calls++; throw new Error('dirtally: the prebuilt scan engine does not load here'); };
  assert.equal(await main(['a', 'b'], { ...io, scanFolders: broken }), 1);
  assert.deepEqual({ calls, out: io.text('stdout'), err: io.text('stderr') },
    { calls: 1, out: '', err: 'dirtally: the prebuilt scan engine does not load here\n' });
});

test('--json: one line, exact sizes as strings, every directory with children, files apart, errors and failures', async () => {
  const partial = { size: 7n, errors: [denied('p/l')] };
  const io = streams();
  const code = await main(['--json', '--sort', '-d', '1', 'a', 'missing', 'c', 'p', 'notes', 't'], { ...io, ...fakeMeasure({ ...SIZES, p: partial, t: { ...TREE, children: TREE.children.map((x) => ({ ...x, children: [] })) } }) });
  assert.equal(code, 1);
  const out = io.text('stdout');
  assert.match(out, /^[^\n]+\n$/);
  const node = (p, size, children = []) => ({ path: p, size, files: 1, children });
  const { pathBuffer, ...record } = denied('p/l');
  assert.deepEqual(JSON.parse(out), {
    directories: [
      node('c', BIG.toString()),
      node('t', '1600', [node('t/y', '1500'), node('t/x', '100')]),
      node('a', '1536'),
      { ...node('p', '7'), errors: [record] },
      { path: 'missing', error: "cannot access 'missing': No such file or directory" },
    ],
    files: [{ path: 'notes', size: '3' }],
    total: (BIG + 1536n + 7n + 3n + 1600n).toString(),
  });
  assert.equal(io.text('stderr'), "dirtally: cannot access 'missing': No such file or directory\ndirtally: cannot read directory 'p/l': Permission denied\n");
});

test('paths are measured one after another; each prints when it is done', async (t) => {
  const io = streams();
  const fake = controlledMeasure(t);
  const run = main(['-b', 'a', 'b'], { ...io, ...fake });
  await until(() => fake.pending.has('a'));
  assert.equal(fake.pending.has('b'), false, 'b waits for a');
  fake.answer('a', 1n);
  await until(() => fake.pending.has('b'));
  assert.equal(io.text('stdout'), '1\ta\n');
  fake.answer('b', 2n);
  assert.equal(await run, 0);
  assert.equal(io.text('stdout'), '1\ta\n2\tb\n3\ttotal\n');
});

test('status line on a terminal: bytes and directories so far, cut to the width, cleared before each result', async (t) => {
  const io = streams({ tty: true, columns: 80 });
  const fake = controlledMeasure(t);
  let clock = 0;
  const run = main(['-b', 'a', 'b'], {
    ...io, ...fake, now: () => clock, statusDelayMs: 0, statusIntervalMs: 3_600_000,
  });
  await until(() => io.text('stderr').includes('0 so far, 0 directories'));
  clock = 1500;
  fake.pending.get('a').options.onProgress({ bytes: 2048n, done: 1, total: 4 });
  assert.match(io.text('stderr'), /dirtally: 2\.0K so far, 1 directories, 1\.5 s\r$/);
  fake.answer('a', 4096n);
  await until(() => fake.pending.has('b'));
  clock = 2_000_000;
  io.stderr.columns = 40; // the window got narrower
  fake.pending.get('b').options.onProgress({ bytes: 1024n * 1024n * 1024n * 10n, done: 123456789, total: 123456789 });
  // 40 columns: 39 characters at most, so that the terminal never wraps the line.
  assert.match(io.text('stderr'), /\r\x1b\[Kdirtally: 11G so far, 123456790 directo\r$/);
  fake.answer('b', 1n);
  assert.equal(await run, 0);

  for (const [i, [name]] of io.log.entries()) {
    if (name === 'stdout') assert.deepEqual(io.log[i - 1], ['stderr', CLEAR_LINE], 'the status line is cleared before a result');
  }
  for (const [, text] of io.log.filter(([name]) => name === 'stderr')) {
    assert.ok(text.startsWith(CLEAR_LINE) && !text.includes('\n'), JSON.stringify(text));
    assert.ok(text.length - CLEAR_LINE.length - 1 <= 79, JSON.stringify(text));
  }
  assert.deepEqual(io.log.at(-1), ['stdout', '4097\ttotal\n']);
});

test('no status line when stderr is not a terminal, nor for a run that ends at once', async (t) => {
  const piped = streams({ tty: false });
  const fake = controlledMeasure(t);
  const run = main(['a'], { ...piped, ...fake, statusDelayMs: 0, statusIntervalMs: 1 });
  await new Promise((r) => setTimeout(r, 20));
  fake.answer('a', 1n);
  assert.equal(await run, 0);
  assert.equal(piped.text('stderr'), '');

  const quick = streams({ tty: true });
  assert.equal(await main(['a', 'b'], { ...quick, ...fakeMeasure(SIZES) }), 0);
  assert.equal(quick.text('stderr'), '');
});

const usageCases = [
  { argv: ['--bogus', 'a'], err: "unrecognized option '--bogus'" },
  { argv: ['--bogus=1'], err: "unrecognized option '--bogus=1'" },
  { argv: ['-sq'], err: "invalid option -- 'q'" },
  { argv: ['--bytes=1', 'a'], err: "option '--bytes' doesn't allow an argument" },
  { argv: ['a', '-d'], err: "option requires an argument -- 'd'" },
  { argv: ['--exclude'], err: "option '--exclude' requires an argument" },
  { argv: ['-a', 'x'], err: "'-a' is an option of du that dirtally does not have" },
  { argv: ['--block-size=1K'], err: "'--block-size=1K' is an option of du that dirtally does not have" },
  { argv: ['--s', 'a'], err: "option '--s' is ambiguous; possibilities: '--summarize' '--si' '--sort' '--strict' '--separate-dirs'" },
  { argv: ['--sep'], err: "'--separate-dirs' is an option of du that dirtally does not have" },
  { argv: ['-d', 'two', 'a'], err: "invalid maximum depth 'two'" },
  { argv: ['--max-depth=-1', 'a'], err: "invalid maximum depth '-1'" },
  { argv: ['-s', '-d', '1', 'a'], err: 'warning: summarizing conflicts with --max-depth=1' },
  { argv: ['-j', '0', 'a'], err: "invalid number of jobs '0'" },
];
test('usage errors: named in du\'s words, status 1, nothing measured', async () => {
  for (const c of usageCases) {
    const io = streams();
    const fake = fakeMeasure(SIZES);
    assert.equal(await main(c.argv, { ...io, ...fake }), 1, c.argv.join(' '));
    assert.deepEqual({ out: io.text('stdout'), err: io.text('stderr') }, { out: '', err: `dirtally: ${c.err}\n${TRY_HELP}` }, c.argv.join(' '));
    assert.deepEqual(fake.calls, []);
  }
});

test('--help and --version print to stdout and exit 0 without measuring', async () => {
  const { version } = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  for (const [argv, expected] of [[['--help', 'a'], /^Usage: dirtally \[options\] \[path\.\.\.\]\n[^]*--max-depth/], [['-V'], `dirtally ${version}\n`]]) {
    const io = streams();
    const fake = fakeMeasure(SIZES);
    assert.equal(await main(argv, { ...io, ...fake }), 0);
    if (typeof expected === 'string') assert.equal(io.text('stdout'), expected);
    else assert.match(io.text('stdout'), expected);
    assert.deepEqual(fake.calls, []);
  }
});

// `dirtally argv...` as a process, the way a shell starts it (the entry's own
// handlers included; under setpriv, main() alone); `stdout` as spawn takes it.
function runCli(argv, { cwd = root, stdout = 'pipe', withoutDacPowers = false } = {}) {
  if (withoutDacPowers) {
    const code = `require(${JSON.stringify(cliPath)}).main(process.argv.slice(1)).then((c) => { process.exitCode = c; });`;
    return runNode(code, { args: ['--', ...argv], cwd, withoutDacPowers });
  }
  const [command, args] = nodeCommand([cliPath, ...argv]);
  return collect(spawn(command, args, { cwd, stdio: ['ignore', stdout, 'pipe'] }));
}

test('as a process on a real tree', async (t) => {
  const dir = makeTree(t, {
    a: { f: Buffer.alloc(1000), sub: { g: Buffer.alloc(10) } },
    ab: { g: Buffer.alloc(7) },
    empty: {},
    file: 'x',
    partial: { ok: 'o'.repeat(5), locked: locked({ hidden: 'h' }), deeper: { locked: locked() } },
  });
  fs.symlinkSync('a', path.join(dir, 'link-to-a'));
  const cannotRead = (p) => `dirtally: cannot read directory '${p}': Permission denied\n`;

  const cases = [
    { argv: ['a'], out: '1010\ta\n' },
    { argv: ['-b', '-d', '1', 'a'], out: '10\ta/sub\n1010\ta\n' },
    { argv: ['-b', 'a', 'ab'], out: '1010\ta\n7\tab\n1017\ttotal\n' }, // ab is not inside a
    { argv: ['-b', 'file', 'a/f'], out: '1\tfile\n1000\ta/f\n1001\ttotal\n' },
    { argv: ['-b', 'a', 'a/sub', 'link-to-a', 'a', 'empty'], out: '1010\ta\n10\ta/sub\n1010\tlink-to-a\n1010\ta\n0\tempty\n1010\ttotal\n' },
    { argv: ['--bytes', 'a', 'missing'], code: 1, out: '1010\ta\n1010\ttotal\n', err: "dirtally: cannot access 'missing': No such file or directory\n" },
    { argv: [], cwd: path.join(dir, 'a'), out: '1010\t.\n' },
    { argv: ['--nope'], code: 1, out: '', err: `dirtally: unrecognized option '--nope'\n${TRY_HELP}` },
    {
      argv: ['-b', '-d', '1', 'partial'],
      withoutDacPowers: true,
      code: 1,
      out: /^(0\tpartial\/(locked|deeper)\n){2}5\tpartial\n$/,
      err: (e) => assert.deepEqual(e.split(/(?<=\n)/).sort(), [cannotRead('partial/deeper/locked'), cannotRead('partial/locked')]),
    },
    {
      argv: ['-b', '--strict', 'partial', 'a'],
      withoutDacPowers: true,
      code: 1,
      out: '1010\ta\n1010\ttotal\n',
      err: (e) => assert.deepEqual(e.split(/(?<=\n)/).sort(), [cannotRead('partial/deeper/locked'), cannotRead('partial/locked')]),
    },
  ];
  for (const c of cases) {
    await t.test(c.argv.join(' ') || '(no arguments)', async () => {
      const r = await runCli(c.argv, { cwd: dir, ...c });
      assert.equal(r.status, c.code ?? 0, r.stderr);
      if (c.out instanceof RegExp) assert.match(r.stdout, c.out);
      else assert.equal(r.stdout, c.out);
      if (typeof c.err === 'function') c.err(r.stderr);
      else assert.equal(r.stderr, c.err ?? '');
    });
  }
});

test('writing: a reader that goes away ends the run quietly; a full disk is named, status 1', async (t) => {
  // Far more output than a pipe holds, so that writes go on after the reader is gone.
  const layout = {};
  for (let i = 0; i < 3000; i++) layout[`${'d'.repeat(100)}${i}`] = {};
  const dir = makeTree(t, { big: layout });

  const [command, args] = nodeCommand([cliPath, '-b', '-d', '1', 'big']);
  const child = spawn(command, args, { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  const closed = collect(child);
  child.stdout.once('data', () => child.stdout.destroy()); // `| head -1`
  const piped = await closed;
  assert.deepEqual({ status: piped.status, signal: piped.signal, stderr: piped.stderr }, { status: 0, signal: null, stderr: '' });

  const full = fs.openSync('/dev/full', 'w');
  t.after(() => fs.closeSync(full));
  const r = await runCli(['-b', '-d', '1', 'big'], { cwd: dir, stdout: full });
  assert.deepEqual({ status: r.status, stderr: r.stderr }, { status: 1, stderr: 'dirtally: write error: No space left on device\n' });
});

test('the counting flags against du on the same tree, where they count the same', async (t) => {
  const dir = makeTree(t, {
    d: {
      f1: Buffer.alloc(5000),
      small: 'x',
      sparse: sparse(10 * 1024 * 1024),
      again: hardlink('f1'),
      sym: symlinkTo('f1'),
      empty: {},
      sub: { f2: Buffer.alloc(20000), 'x.log': Buffer.alloc(9000), link: hardlink('../f1'), deep: { f3: Buffer.alloc(100) } },
      skip: { big: Buffer.alloc(50000) },
    },
  });
  const disk = ['--disk-usage', '--dedupe-hard-links'];
  const cases = [
    [[...disk, '-b', 'd'], ['-sB1', 'd']],
    [['--disk-usage', '-l', '-b', 'd'], ['-sB1', '-l', 'd']],
    [[...disk, '-b', '-d', '1', 'd'], ['-B1', '-d', '1', 'd']],
    [[...disk, '-b', '-d', '2', 'd'], ['-B1', '-d', '2', 'd']],
    [[...disk, '-d', '2', 'd'], ['-h', '-d', '2', 'd']],
    [[...disk, '-b', '-d', '2', '--exclude=*.log', '--exclude', 'skip', '--exclude=sub/deep', 'd'],
      ['-B1', '-d', '2', '--exclude=*.log', '--exclude', 'skip', '--exclude=sub/deep', 'd']],
  ];
  for (const [ours, du] of cases) {
    const expected = spawnSync('du', du, { cwd: dir, encoding: 'utf8' });
    assert.equal(expected.status, 0, expected.stderr);
    const r = await runCli(ours, { cwd: dir });
    assert.deepEqual({ status: r.status, out: r.stdout, err: r.stderr }, { status: 0, out: expected.stdout, err: '' }, ours.join(' '));
  }
});

test('-x against du -x, with a file system mounted inside the tree (in a user namespace)', (t) => {
  const dir = makeTree(t, { d: { f: Buffer.alloc(3000), mnt: {}, sub: { g: 'g' } } });
  // unshare -rm: a mount namespace of this process's own, as an ordinary user too where the kernel allows it.
  const script = 'mount -t tmpfs none d/mnt && head -c 70000 /dev/zero > d/mnt/inside && ' +
    'for x in "" -x; do du -B1 -d 1 $x d; "$@" --disk-usage --dedupe-hard-links -b -d 1 $x d; done';
  const r = spawnSync('unshare', ['-rm', 'sh', '-c', script, 'sh', ...nodeCommand([cliPath]).flat()], { cwd: dir, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stderr, '');
  const [duAll, oursAll, duOne, oursOne] = r.stdout.split(/(?<=\td\n)/);
  assert.equal(oursAll, duAll);
  assert.equal(oursOne, duOne);
  assert.match(duAll, /\td\/mnt\n/);
  assert.notEqual(duOne, duAll, 'the mounted file system is left out');
});

test('lines stream in du\'s order, whatever order the folders finish in', async () => {
  const wide = dir('w', 60n, [
    dir('w/a', 10n, [dir('w/a/1', 4n), dir('w/a/2', 6n)]),
    dir('w/b', 20n),
    dir('w/c', 30n, [dir('w/c/1', 30n)]),
  ]);
  const expected = '4\tw/a/1\n6\tw/a/2\n10\tw/a\n20\tw/b\n30\tw/c/1\n30\tw/c\n60\tw\n';
  for (const [name, order] of [['in order', (k) => k], ['reversed', (k) => [...k].reverse()],
    ['middle first', (k) => (k.length === 3 ? [1, 2, 0] : k)]]) {
    const io = streams();
    assert.equal(await main(['-b', '-d', '2', 'w'], { ...io, ...fakeMeasure({ w: wide }, order) }), 0);
    assert.equal(io.text('stdout'), expected, name);
  }
});
