'use strict';
// The dirtally command: in process with a stand-in getFolderSize for output, order,
// concurrency and the status line; as a real process on a small tree for the rest.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { main, humanSize } = require('../../lib/cli.js');
const { nodeCommand } = require('./helpers/child.js');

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

function notFound(p) {
  return Object.assign(new Error(`Path does not exist: ${p}`), { code: 'GenericFailure' });
}

// A stand-in that answers at once from a table of sizes; other paths do not exist.
function fakeSizes(sizes) {
  const calls = [];
  const getFolderSize = async (p) => {
    calls.push(p);
    if (!Object.hasOwn(sizes, p)) throw notFound(p);
    return sizes[p];
  };
  return { getFolderSize, calls };
}

// A stand-in whose answers the test gives, one path at a time. Once the test is
// over, every call still waiting, or made later, gets 0n, so that a failed test
// leaves no run behind.
function controlledSizes(t) {
  const pending = new Map();
  let over = false;
  const getFolderSize = (p) => (over ? Promise.resolve(0n)
    : new Promise((resolve, reject) => pending.set(p, { resolve, reject })));
  t.after(() => {
    over = true;
    for (const { resolve } of pending.values()) resolve(0n);
  });
  return { getFolderSize, pending };
}

// Lets timers and promise callbacks run until `cond()` holds.
async function until(cond) {
  for (let i = 0; i < 1000 && !cond(); i++) await new Promise((r) => setTimeout(r, 1));
  assert.ok(cond(), 'the awaited condition never held');
}

const BIG = 2n ** 60n + 1n; // far past 2^53: exact only as a BigInt
const SIZES = { a: 1536n, b: 10n, c: BIG, '.': 512n, '-x': 1n };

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
  { name: 'one directory: no total line', argv: ['a'], out: '1.5 KiB\ta\n' },
  { name: 'no directory given: the current one', argv: [], out: '512 B\t.\n' },
  { name: 'two or more: argument order and a total', argv: ['b', 'a'], out: '10 B\tb\n1.5 KiB\ta\n1.5 KiB\ttotal\n' },
  {
    name: '--bytes: exact sizes past 2^53',
    argv: ['--bytes', 'b', 'c', 'a'],
    out: `10\tb\n${BIG}\tc\n1536\ta\n${BIG + 1546n}\ttotal\n`,
  },
  { name: '--sort: largest first', argv: ['-s', 'b', 'c', 'a'], out: '1.0 EiB\tc\n1.5 KiB\ta\n10 B\tb\n1.0 EiB\ttotal\n' },
  { name: 'a directory named like an option after --', argv: ['-b', '--', '-x'], out: '1\t-x\n' },
];
for (const c of outputCases) {
  test(`output: ${c.name}`, async () => {
    const io = streams();
    const code = await main(c.argv, { ...io, ...fakeSizes(SIZES) });
    assert.deepEqual({ code, out: io.text('stdout'), err: io.text('stderr') }, { code: 0, out: c.out, err: '' });
  });
}

test('a failing directory is reported on stderr, the others still print, exit 1', async () => {
  const io = streams();
  const fake = fakeSizes(SIZES);
  const code = await main(['--bytes', 'a', 'missing', 'b'], { ...io, ...fake });
  assert.equal(code, 1);
  assert.equal(io.text('stdout'), '1536\ta\n10\tb\n1546\ttotal\n');
  assert.equal(io.text('stderr'), 'dirtally: Path does not exist: missing\n');

  // Failures go after every measured directory when sorting.
  const sorted = streams();
  assert.equal(await main(['-s', 'missing', 'b', 'a'], { ...sorted, ...fake }), 1);
  assert.deepEqual(sorted.log, [
    ['stdout', '1.5 KiB\ta\n'], ['stdout', '10 B\tb\n'], ['stderr', 'dirtally: Path does not exist: missing\n'],
    ['stdout', '1.5 KiB\ttotal\n'],
  ]);
});

test('--json: one line, exact sizes as strings, failures included, sort honoured', async () => {
  const io = streams();
  const code = await main(['--json', '--sort', 'a', 'missing', 'c'], { ...io, ...fakeSizes(SIZES) });
  assert.equal(code, 1);
  const out = io.text('stdout');
  assert.match(out, /^[^\n]+\n$/);
  assert.deepEqual(JSON.parse(out), {
    directories: [
      { path: 'c', size: BIG.toString() },
      { path: 'a', size: '1536' },
      { path: 'missing', error: 'Path does not exist: missing' },
    ],
    total: (BIG + 1536n).toString(),
  });
  assert.equal(io.text('stderr'), 'dirtally: Path does not exist: missing\n');
});

test('every directory is asked for before any answer is awaited; output keeps argument order', async (t) => {
  const io = streams();
  const fake = controlledSizes(t);
  const run = main(['-b', 'a', 'b', 'c'], { ...io, getFolderSize: fake.getFolderSize });
  assert.deepEqual([...fake.pending.keys()], ['a', 'b', 'c']);
  fake.pending.get('c').resolve(3n);
  fake.pending.get('b').reject(notFound('b'));
  fake.pending.get('a').resolve(1n);
  assert.equal(await run, 1);
  assert.equal(io.text('stdout'), '1\ta\n3\tc\n4\ttotal\n');
});

test('status line on a terminal: elapsed time and count, cleared before the results', async (t) => {
  const io = streams({ tty: true });
  const fake = controlledSizes(t);
  let clock = 0;
  const run = main(['-b', 'a', 'b'], {
    ...io, getFolderSize: fake.getFolderSize, now: () => clock, statusDelayMs: 0, statusIntervalMs: 3_600_000,
  });
  await until(() => io.text('stderr').includes('0 of 2 done'));
  clock = 1500;
  fake.pending.get('b').resolve(2n);
  await until(() => io.text('stderr').includes('1 of 2 done'));
  assert.match(io.text('stderr'), /1 of 2 done, 1\.5 s/);
  fake.pending.get('a').resolve(1n);
  assert.equal(await run, 0);

  const firstOut = io.log.findIndex(([name]) => name === 'stdout');
  assert.deepEqual(io.log[firstOut - 1], ['stderr', CLEAR_LINE], 'the status line is cleared before any result');
  assert.ok(io.log.slice(firstOut).every(([name]) => name === 'stdout'), 'nothing is drawn after the results');
  for (const [, t] of io.log.filter(([name]) => name === 'stderr')) assert.ok(t.startsWith(CLEAR_LINE), JSON.stringify(t));
  assert.equal(io.text('stdout'), '1\ta\n2\tb\n3\ttotal\n');
});

test('no status line when stderr is not a terminal, nor for a run that ends at once', async (t) => {
  const piped = streams({ tty: false });
  const fake = controlledSizes(t);
  const run = main(['a'], { ...piped, getFolderSize: fake.getFolderSize, statusDelayMs: 0, statusIntervalMs: 1 });
  await new Promise((r) => setTimeout(r, 20));
  fake.pending.get('a').resolve(1n);
  assert.equal(await run, 0);
  assert.equal(piped.text('stderr'), '');

  const quick = streams({ tty: true });
  assert.equal(await main(['a', 'b'], { ...quick, ...fakeSizes(SIZES) }), 0);
  assert.equal(quick.text('stderr'), '');
});

const usageCases = [
  { name: 'unknown long option', argv: ['--bogus', 'a'] },
  { name: 'unknown short option', argv: ['-x'] },
  { name: 'value given to a flag', argv: ['--bytes=1', 'a'] },
];
for (const c of usageCases) {
  test(`usage error exits 2 without measuring: ${c.name}`, async () => {
    const io = streams();
    const fake = fakeSizes(SIZES);
    assert.equal(await main(c.argv, { ...io, ...fake }), 2);
    assert.equal(io.text('stdout'), '');
    assert.match(io.text('stderr'), /^dirtally: .+\nTry 'dirtally --help' for more information\.\n$/);
    assert.deepEqual(fake.calls, []);
  });
}

test('--help and --version print to stdout and exit 0 without measuring', async () => {
  const { version } = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  for (const [argv, expected] of [[['--help', 'a'], /^Usage: dirtally \[options\] \[dir\.\.\.\]\n[^]*512 B/], [['-V'], `dirtally ${version}\n`]]) {
    const io = streams();
    const fake = fakeSizes(SIZES);
    assert.equal(await main(argv, { ...io, ...fake }), 0);
    if (typeof expected === 'string') assert.equal(io.text('stdout'), expected);
    else assert.match(io.text('stdout'), expected);
    assert.deepEqual(fake.calls, []);
  }
});

test('as a process on a real tree, with the addon', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dirtally-cli-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'a', 'sub'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'empty'));
  fs.writeFileSync(path.join(dir, 'a', 'f'), Buffer.alloc(1536));
  fs.writeFileSync(path.join(dir, 'a', 'sub', 'g'), Buffer.alloc(10));
  fs.writeFileSync(path.join(dir, 'file'), 'x');
  const run = (argv, cwd = dir) => {
    const r = spawnSync(...nodeCommand([cliPath, ...argv]), { cwd, encoding: 'utf8' });
    return { code: r.status, out: r.stdout, err: r.stderr };
  };

  const cases = [
    { argv: ['--bytes', 'a', 'missing', 'empty'], code: 1, out: '1546\ta\n0\tempty\n1546\ttotal\n', err: 'dirtally: Path does not exist: missing\n' },
    { argv: ['file'], code: 1, out: '', err: 'dirtally: Path is not a directory: file\n' },
    { argv: [], cwd: path.join(dir, 'a'), code: 0, out: '1.5 KiB\t.\n', err: '' },
    { argv: ['--json', 'a'], code: 0, out: '{"directories":[{"path":"a","size":"1546"}],"total":"1546"}\n', err: '' },
    { argv: ['--nope'], code: 2, out: '', err: /^dirtally: Unknown option '--nope'/ },
  ];
  for (const c of cases) {
    await t.test(c.argv.join(' ') || '(no arguments)', () => {
      const r = run(c.argv, c.cwd);
      assert.equal(r.code, c.code, r.err);
      assert.equal(r.out, c.out);
      if (c.err instanceof RegExp) assert.match(r.err, c.err);
      else assert.equal(r.err, c.err);
    });
  }
});
