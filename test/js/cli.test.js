'use strict';
// The dirtally command: in process with a stand-in measure for output, order,
// options and the status line; as a real process on a small tree for the rest.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { main, humanSize } = require('../../lib/cli.js');
const { makeTree, locked } = require('./helpers/tree.js');
const { runNode } = require('./helpers/child.js');

const root = path.resolve(__dirname, '..', '..');
const cliPath = path.join(root, 'lib', 'cli.js');
const CLEAR_LINE = '\r\x1b[K';

// Streams that record, in one shared log, every write as [stream name, text].
function streams({ tty = false } = {}) {
  const log = [];
  const stream = (name, isTTY) => ({ isTTY, write(text) { log.push([name, String(text)]); return true; } });
  const text = (name) => log.filter(([n]) => n === name).map(([, t]) => t).join('');
  return { log, stdout: stream('stdout', false), stderr: stream('stderr', tty), text };
}

const failure = (message) => Object.assign(new Error(message), { code: 'GenericFailure' });
const notFound = (p) => failure(`Path does not exist: ${p}`);

// A stand-in measure that answers at once from a table: a size, a result, or an
// Error to reject with; other paths do not exist. Every call is recorded.
function fakeMeasure(table) {
  const calls = [];
  const measure = async (p, options) => {
    calls.push({ path: p, options });
    const entry = table[p];
    if (entry === undefined) throw notFound(p);
    if (entry instanceof Error) throw entry;
    return typeof entry === 'bigint' ? { path: p, size: entry, children: [], errors: [] } : { path: p, children: [], errors: [], ...entry };
  };
  // Real paths: each path is its own unless the table says otherwise.
  const realpath = async (p) => (table[p] && table[p].real) || `/real/${p}`;
  return { measure, realpath, calls };
}

// A stand-in whose answers the test gives, one path at a time. Once the test is
// over, every call still waiting, or made later, gets an empty result.
function controlledMeasure(t) {
  const pending = new Map();
  let over = false;
  const empty = (p) => ({ path: p, size: 0n, children: [], errors: [] });
  const measure = (p, options) => (over ? Promise.resolve(empty(p))
    : new Promise((resolve, reject) => pending.set(p, { resolve, reject, options })));
  t.after(() => {
    over = true;
    for (const [p, { resolve }] of pending) resolve(empty(p));
  });
  return { measure, realpath: async (p) => `/real/${p}`, pending };
}

// Lets timers and promise callbacks run until `cond()` holds.
async function until(cond) {
  for (let i = 0; i < 1000 && !cond(); i++) await new Promise((r) => setTimeout(r, 1));
  assert.ok(cond(), 'the awaited condition never held');
}

const BIG = 2n ** 60n + 1n; // far past 2^53: exact only as a BigInt
const TREE = {
  path: 't',
  size: 1600n,
  children: [
    { path: 't/x', size: 100n, children: [{ path: 't/x/deep', size: 60n, children: [] }] },
    { path: 't/y', size: 1500n, children: [] },
  ],
};
const SIZES = {
  a: 1536n, b: 10n, c: BIG, '.': 512n, '-x': 1n, t: TREE,
  inner: { size: 10n, real: '/real/a/inner' }, again: { size: 1536n, real: '/real/a' },
};

test('human-readable sizes: IEC units, one decimal, whole bytes under 1 KiB', () => {
  const cases = [
    [0n, '0 B'],
    [1023n, '1023 B'],
    [1024n, '1.0 KiB'],
    [1536n, '1.5 KiB'],
    [1310720n, '1.3 MiB'], // 1.25 MiB: halves round up
    [1048575n, '1.0 MiB'], // 1023.999 KiB rounds up into the next unit, not "1024.0 KiB"
    [10n * 1024n ** 3n - 1n, '10.0 GiB'],
    [2n ** 53n + 1n, '8.0 PiB'],
    [2n ** 64n, '16.0 EiB'],
    [2048n * 1024n ** 8n, '2048.0 YiB'], // past the largest unit it stays there
  ];
  for (const [bytes, text] of cases) assert.equal(humanSize(bytes), text, `${bytes} bytes`);
});

const outputCases = [
  { name: 'one path: no total line', argv: ['a'], out: '1.5 KiB\ta\n' },
  { name: 'du habits: -sh is the default', argv: ['-sh', 'a'], out: '1.5 KiB\ta\n' },
  { name: 'no path given: the current directory', argv: [], out: '512 B\t.\n' },
  { name: 'two or more: argument order and a total', argv: ['b', 'a'], out: '10 B\tb\n1.5 KiB\ta\n1.5 KiB\ttotal\n' },
  {
    name: '--bytes: exact sizes past 2^53',
    argv: ['--bytes', 'b', 'c', 'a'],
    out: `10\tb\n${BIG}\tc\n1536\ta\n${BIG + 1546n}\ttotal\n`,
  },
  { name: '--sort: largest first', argv: ['--sort', 'b', 'c', 'a'], out: '1.0 EiB\tc\n1.5 KiB\ta\n10 B\tb\n1.0 EiB\ttotal\n' },
  { name: 'a path named like an option after --', argv: ['-b', '--', '-x'], out: '1\t-x\n' },
  { name: '-d: children before their parent', argv: ['-b', '-d', '2', 't'], out: '60\tt/x/deep\n100\tt/x\n1500\tt/y\n1600\tt\n' },
  { name: '--max-depth with --sort: every line largest first', argv: ['-b', '--max-depth=2', '--sort', 't', 'b'], out: '1600\tt\n1500\tt/y\n100\tt/x\n60\tt/x/deep\n10\tb\n1610\ttotal\n' },
  { name: 'paths inside another, or given twice, count once in the total', argv: ['-b', 'a', 'inner', 'again', 'b', 'a'], out: '1536\ta\n10\tinner\n1536\tagain\n10\tb\n1536\ta\n1546\ttotal\n' },
];
for (const c of outputCases) {
  test(`output: ${c.name}`, async () => {
    const io = streams();
    const code = await main(c.argv, { ...io, ...fakeMeasure(SIZES) });
    assert.deepEqual({ code, out: io.text('stdout'), err: io.text('stderr') }, { code: 0, out: c.out, err: '' });
  });
}

test('options reach measure: depth, jobs as concurrency, collect unless --strict', async () => {
  const cases = [
    [['a'], { depth: 0, concurrency: undefined, errors: 'collect' }],
    [['-d1', '-j', '3', 'a'], { depth: 1, concurrency: 3, errors: 'collect' }],
    [['--strict', '--jobs=7', 'a'], { depth: 0, concurrency: 7, errors: 'throw' }],
  ];
  for (const [argv, expected] of cases) {
    const fake = fakeMeasure(SIZES);
    assert.equal(await main(argv, { ...streams(), ...fake }), 0);
    const { depth, concurrency, errors } = fake.calls[0].options;
    assert.deepEqual({ depth, concurrency, errors }, expected, argv.join(' '));
    assert.equal(typeof fake.calls[0].options.onProgress, 'function');
  }
});

test('failures: a path that cannot be measured is named, a partial one printed, walk errors not repeated', async () => {
  const walkError = failure('Failed to traverse directory: IO error for operation on w/locked: Permission denied (os error 13)');
  const partial = {
    size: 7n,
    errors: [{ path: 'p/locked', message: 'IO error for operation on p/locked: Permission denied (os error 13)', code: 'EACCES' }],
  };
  const fake = fakeMeasure({ ...SIZES, w: walkError, p: partial });
  const cases = [
    { argv: ['-b', 'a', 'missing', 'b'], out: '1536\ta\n10\tb\n1546\ttotal\n', err: 'dirtally: Path does not exist: missing\n' },
    { argv: ['-b', 'p', 'b'], out: '7\tp\n10\tb\n17\ttotal\n', err: '' }, // the walk named the place already
    { argv: ['-b', 'w', 'b'], out: '10\tb\n10\ttotal\n', err: '' },
    { argv: ['-b', 'missing', 'w'], out: '', err: 'dirtally: Path does not exist: missing\n' }, // no total when all failed
    { argv: ['--sort', 'missing', 'b', 'a'], out: '1.5 KiB\ta\n10 B\tb\n1.5 KiB\ttotal\n', err: 'dirtally: Path does not exist: missing\n' },
  ];
  for (const c of cases) {
    const io = streams();
    assert.equal(await main(c.argv, { ...io, ...fake }), 1, c.argv.join(' '));
    assert.deepEqual({ out: io.text('stdout'), err: io.text('stderr') }, { out: c.out, err: c.err }, c.argv.join(' '));
  }
});

test('--json: one line, exact sizes as strings, breakdown, partial errors and failures', async () => {
  const partial = { size: 7n, errors: [{ path: 'p/l', message: 'IO error for operation on p/l: Permission denied (os error 13)', code: 'EACCES' }] };
  const io = streams();
  const code = await main(['--json', '--sort', '-d', '1', 'a', 'missing', 'c', 'p', 't'], { ...io, ...fakeMeasure({ ...SIZES, p: partial, t: { ...TREE, children: TREE.children.map((x) => ({ ...x, children: [] })) } }) });
  assert.equal(code, 1);
  const out = io.text('stdout');
  assert.match(out, /^[^\n]+\n$/);
  assert.deepEqual(JSON.parse(out), {
    directories: [
      { path: 'c', size: BIG.toString() },
      { path: 't', size: '1600', children: [{ path: 't/y', size: '1500' }, { path: 't/x', size: '100' }] },
      { path: 'a', size: '1536' },
      { path: 'p', size: '7', errors: partial.errors },
      { path: 'missing', error: 'Path does not exist: missing' },
    ],
    total: (BIG + 1536n + 7n + 1600n).toString(),
  });
  assert.equal(io.text('stderr'), 'dirtally: Path does not exist: missing\n');
});

test('paths are measured one after another; each prints when it is done', async (t) => {
  const io = streams();
  const fake = controlledMeasure(t);
  const run = main(['-b', 'a', 'b'], { ...io, ...fake });
  await until(() => fake.pending.has('a'));
  assert.equal(fake.pending.has('b'), false, 'b waits for a');
  fake.pending.get('a').resolve({ path: 'a', size: 1n, children: [], errors: [] });
  await until(() => fake.pending.has('b'));
  assert.equal(io.text('stdout'), '1\ta\n');
  fake.pending.get('b').resolve({ path: 'b', size: 2n, children: [], errors: [] });
  assert.equal(await run, 0);
  assert.equal(io.text('stdout'), '1\ta\n2\tb\n3\ttotal\n');
});

test('status line on a terminal: bytes so far, walks done of planned, cleared before each result', async (t) => {
  const io = streams({ tty: true });
  const fake = controlledMeasure(t);
  let clock = 0;
  const run = main(['-b', 'a', 'b'], {
    ...io, ...fake, now: () => clock, statusDelayMs: 0, statusIntervalMs: 3_600_000,
  });
  await until(() => io.text('stderr').includes('0 of 0 walks done'));
  clock = 1500;
  fake.pending.get('a').options.onProgress({ bytes: 2048n, done: 1, total: 4 });
  assert.match(io.text('stderr'), /dirtally: 2\.0 KiB so far, 1 of 4 walks done, 1\.5 s\r$/);
  fake.pending.get('a').resolve({ path: 'a', size: 4096n, children: [], errors: [] });
  await until(() => fake.pending.has('b'));
  fake.pending.get('b').options.onProgress({ bytes: 1024n, done: 1, total: 2 });
  assert.match(io.text('stderr'), /5\.0 KiB so far, 2 of 6 walks done/);
  fake.pending.get('b').resolve({ path: 'b', size: 1n, children: [], errors: [] });
  assert.equal(await run, 0);

  for (const [i, [name]] of io.log.entries()) {
    if (name === 'stdout') assert.deepEqual(io.log[i - 1], ['stderr', CLEAR_LINE], 'the status line is cleared before a result');
  }
  for (const [, text] of io.log.filter(([name]) => name === 'stderr')) assert.ok(text.startsWith(CLEAR_LINE), JSON.stringify(text));
  assert.deepEqual(io.log.at(-1), ['stdout', '4097\ttotal\n']);
});

test('no status line when stderr is not a terminal, nor for a run that ends at once', async (t) => {
  const piped = streams({ tty: false });
  const fake = controlledMeasure(t);
  const run = main(['a'], { ...piped, ...fake, statusDelayMs: 0, statusIntervalMs: 1 });
  await new Promise((r) => setTimeout(r, 20));
  fake.pending.get('a').resolve({ path: 'a', size: 1n, children: [], errors: [] });
  assert.equal(await run, 0);
  assert.equal(piped.text('stderr'), '');

  const quick = streams({ tty: true });
  assert.equal(await main(['a', 'b'], { ...quick, ...fakeMeasure(SIZES) }), 0);
  assert.equal(quick.text('stderr'), '');
});

const usageCases = [
  { name: 'unknown long option', argv: ['--bogus', 'a'] },
  { name: 'unknown short option', argv: ['-x'] },
  { name: 'value given to a flag', argv: ['--bytes=1', 'a'] },
  { name: 'a depth that is no count', argv: ['-d', 'two', 'a'], err: "invalid maximum depth 'two'" },
  { name: 'a negative depth', argv: ['--max-depth=-1', 'a'], err: "invalid maximum depth '-1'" },
  { name: '-s with a depth', argv: ['-s', '-d', '1', 'a'], err: '--summarize conflicts with --max-depth 1' },
  { name: 'no jobs', argv: ['-j', '0', 'a'], err: "invalid number of jobs '0'" },
];
for (const c of usageCases) {
  test(`usage error exits 2 without measuring: ${c.name}`, async () => {
    const io = streams();
    const fake = fakeMeasure(SIZES);
    assert.equal(await main(c.argv, { ...io, ...fake }), 2);
    assert.equal(io.text('stdout'), '');
    assert.match(io.text('stderr'), /^dirtally: .+\nTry 'dirtally --help' for more information\.\n$/);
    if (c.err) assert.ok(io.text('stderr').startsWith(`dirtally: ${c.err}\n`), io.text('stderr'));
    assert.deepEqual(fake.calls, []);
  });
}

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

test('as a process on a real tree, with the addon', async (t) => {
  const dir = makeTree(t, {
    a: { f: Buffer.alloc(1536), sub: { g: Buffer.alloc(10) } },
    empty: {},
    file: 'x',
    partial: { ok: 'o'.repeat(5), locked: locked({ hidden: 'h' }), deeper: { locked: locked() } },
  });
  fs.symlinkSync('a', path.join(dir, 'link-to-a'));
  const run = async (argv, { cwd = dir, withoutDacPowers = false } = {}) => {
    const code = `require(${JSON.stringify(cliPath)}).main(process.argv.slice(1)).then((c) => { process.exitCode = c; });`;
    const r = await runNode(code, { args: ['--', ...argv], cwd, withoutDacPowers });
    return { code: r.status, out: r.stdout, err: r.stderr };
  };
  const denied = (p) => `error: IO error for operation on ${p}: Permission denied (os error 13)\n`;

  const cases = [
    { argv: ['-sh', 'a'], code: 0, out: '1.5 KiB\ta\n', err: '' },
    { argv: ['-b', '-d', '1', 'a'], code: 0, out: '10\ta/sub\n1546\ta\n', err: '' },
    { argv: ['-b', 'file', 'a/f'], code: 0, out: '1\tfile\n1536\ta/f\n1537\ttotal\n', err: '' },
    { argv: ['-b', 'a', 'a/sub', 'link-to-a', 'a', 'empty'], code: 0, out: '1546\ta\n10\ta/sub\n1546\tlink-to-a\n1546\ta\n0\tempty\n1546\ttotal\n', err: '' },
    { argv: ['--bytes', 'a', 'missing'], code: 1, out: '1546\ta\n1546\ttotal\n', err: 'dirtally: Path does not exist: missing\n' },
    { argv: [], cwd: path.join(dir, 'a'), code: 0, out: '1.5 KiB\t.\n', err: '' },
    { argv: ['--nope'], code: 2, out: '', err: /^dirtally: Unknown option '--nope'/ },
    {
      argv: ['-b', '-d', '1', 'partial'],
      withoutDacPowers: true,
      code: 1,
      out: /^(0\tpartial\/(locked|deeper)\n){2}5\tpartial\n$/,
      err: (e) => assert.deepEqual(e.split(/(?<=\n)/).sort(), [denied('partial/deeper/locked'), denied('partial/locked')]),
    },
    {
      argv: ['-b', '--strict', 'partial', 'a'],
      withoutDacPowers: true,
      code: 1,
      out: '1546\ta\n1546\ttotal\n',
      err: (e) => assert.match(e, /^(error: IO error for operation on partial\/(deeper\/)?locked: Permission denied \(os error 13\)\n)+$/),
    },
  ];
  for (const c of cases) {
    await t.test(c.argv.join(' ') || '(no arguments)', async () => {
      const r = await run(c.argv, c);
      assert.equal(r.code, c.code, r.err);
      if (c.out instanceof RegExp) assert.match(r.out, c.out);
      else assert.equal(r.out, c.out);
      if (c.err instanceof RegExp) assert.match(r.err, c.err);
      else if (typeof c.err === 'function') c.err(r.err);
      else assert.equal(r.err, c.err);
    });
  }
});
