'use strict';
// The tree changing while scans run: a folder above pending work renamed back and
// forth, folders made and removed all the time, a folder removed while it is open.
// Work already under way goes on from the directories it holds; an entry that went
// away is skipped without a word, in either error mode.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { getFolderSize, measure } = require('../..');
const { makeTree } = require('./helpers/tree.js');
const { spawnNode, collect, nodeCommand, packageRoot } = require('./helpers/child.js');

const cliPath = path.join(packageRoot, 'lib', 'cli.js');

// Starts a child that calls `code` (the text of a function of the round's number and
// `args`) round after round, changing the tree, until it gets SIGTERM. Resolves once
// it has made its first round, with { stop }: stop() ends it and resolves to the
// rounds it made.
async function startChanging(code, args) {
  const child = spawnNode(`
    const fs = require('node:fs');
    const path = require('node:path');
    let rounds = 0;
    process.on('SIGTERM', () => { process.stdout.write(String(rounds)); process.exit(0); });
    const step = (${code});
    (function round() {
      step(rounds, ...process.argv.slice(1));
      if (++rounds === 1) process.stdout.write('changing\\n');
      setImmediate(round);
    })();
  `, { args });
  // The scans start once the changes have: a child can take longer to start than the scans take.
  const started = new Promise((resolve) => child.stdout.once('data', resolve));
  const ended = collect(child);
  const first = await Promise.race([started.then(() => null), ended]);
  assert.equal(first, null, `the child that changes the tree ended before it began: ${first && first.stderr}`);
  return {
    async stop() {
      child.kill('SIGTERM');
      const r = await ended;
      const rounds = Number(r.stdout.trim().split('\n').pop());
      assert.ok(rounds > 0, `the tree was never changed: ${r.stdout}${r.stderr}`);
      return rounds;
    },
  };
}

const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
// An error record in a line: what failed, why, where.
const oneLine = (e) => `${e.syscall} ${e.code} ${e.path}`;

test('a folder above pending work renamed back and forth while scans run: every folder entered is counted exactly', async (t) => {
  // root/top/d<i>/s<j>/f: 300 folders of 3 folders of one 1-byte file each.
  const base = makeTree(t, {});
  const root = path.join(base, 'root');
  const FOLDERS = 300;
  const TOTAL = BigInt(FOLDERS * 3);
  for (let i = 0; i < FOLDERS; i++) {
    for (let j = 0; j < 3; j++) {
      const dir = path.join(root, 'top', `d${i}`, `s${j}`);
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, 'f'), 'x');
    }
  }
  const renamer = await startChanging(`(_round, top, other) => {
    for (let i = 0; i < 50; i++) {
      fs.renameSync(top, other);
      fs.renameSync(other, top);
    }
  }`, [path.join(root, 'top'), path.join(root, 'top2')]);

  // The root holds the one folder, under either name. A scan that lists it under
  // one name and finds it under the other when it comes to read it finds it again
  // by its inode; but a listing read while the folder moves (in more than one call)
  // may not show it at all, as du's would not: then the scan counts nothing. Once a
  // scan has entered it, renaming it can take nothing from its count: each folder
  // shown counts all of it.
  let entered = 0;
  let scans = 0;
  try {
    for (let round = 0; round < 100 && entered < 20; round++) {
      const calls = [8, 1, 3, 15].map((concurrency, k) => ({ concurrency, errors: k % 2 === 0 ? 'collect' : 'throw', depth: 1 }));
      const outcomes = await Promise.all(calls.map((options) => settle(measure(root, options))));
      for (const [k, { value, error }] of outcomes.entries()) {
        const where = `scan ${scans++} with ${JSON.stringify(calls[k])}`;
        assert.equal(error, undefined, `${where} rejected: ${error && error.message}`);
        assert.deepEqual(value.errors.slice(0, 5).map(oneLine), [], `${where}: ${value.errors.length} errors`);
        const shown = value.children.map((c) => [path.basename(c.path), c.size, c.files]);
        for (const [name, size, files] of shown) {
          assert.ok(['top', 'top2'].includes(name), `${where}: ${name}`);
          assert.ok((size === TOTAL && files === FOLDERS * 3) || (size === 0n && files === 0),
            `${where} counted ${size} bytes in ${files} files under ${name}, of ${TOTAL}`);
        }
        assert.equal(value.size, value.children.reduce((sum, c) => sum + c.size, 0n), where);
        if (value.size > 0n) entered++;
      }
    }

    // The command line, which collects errors and prints them, the same way.
    let cliEntered = 0;
    for (let run = 0; run < 10 && cliEntered < 2; run++) {
      const [command, args] = nodeCommand([cliPath, '-b', '-d', '1', 'root']);
      const r = await collect(spawn(command, args, { cwd: base, stdio: ['ignore', 'pipe', 'pipe'] }));
      assert.deepEqual({ status: r.status, stderr: r.stderr }, { status: 0, stderr: '' }, r.stdout);
      const lines = r.stdout.split('\n').slice(0, -1).map((l) => l.split('\t'));
      const [rootSize, rootName] = lines.pop();
      assert.equal(rootName, 'root', r.stdout);
      for (const [size, name] of lines) {
        assert.ok(['root/top', 'root/top2'].includes(name) && [String(TOTAL), '0'].includes(size), r.stdout);
      }
      assert.equal(rootSize, String(lines.reduce((sum, [size]) => sum + BigInt(size), 0n)), r.stdout);
      if (rootSize !== '0') cliEntered++;
    }
    assert.ok(cliEntered > 0, 'no run of the command line entered the folder');
  } finally {
    await renamer.stop();
  }
  assert.ok(entered >= 20, `only ${entered} of ${scans} scans entered the folder`);
});

test('folders made and removed while scans run: no scan rejects or names an error', async (t) => {
  // A part that stays, and beside it subtrees that another process keeps making and
  // removing: folders are gone when a scan comes to open them, or removed while it
  // reads them.
  const STAYS = { files: 200, bytes: 2000n };
  const layout = { stays: {} };
  for (let i = 0; i < 20; i++) {
    layout.stays[`k${i}`] = {};
    for (let j = 0; j < 10; j++) layout.stays[`k${i}`][`f${j}`] = 'x'.repeat(10);
  }
  const root = makeTree(t, layout);
  const churn = await startChanging(`(made, root) => {
    // Subtrees c0..c7, each 3 levels of 3 folders with a file in every folder; one
    // made and the oldest one removed at each step, so that about half are there.
    const at = (n) => path.join(root, 'c' + (n % 8));
    (function make(dir, level) {
      fs.mkdirSync(dir);
      fs.writeFileSync(path.join(dir, 'f'), 'abc');
      if (level < 3) for (let k = 0; k < 3; k++) make(path.join(dir, 'e' + k), level + 1);
    })(at(made), 0);
    fs.rmSync(at(made + 4), { recursive: true, force: true });
  }`, [root]);

  let scans = 0;
  try {
    for (let round = 0; round < 16; round++) {
      const calls = [1, 4, 8, 15].map((concurrency, k) => ({
        concurrency,
        errors: (round + k) % 2 === 0 ? 'collect' : 'throw',
        size: round % 4 === 3 ? 'disk' : 'apparent',
        hardLinks: round % 3 === 2 ? 'once' : 'each',
        depth: round % 2,
      }));
      const outcomes = await Promise.all(calls.map((options) => settle(measure(root, options))));
      for (const [k, { value, error }] of outcomes.entries()) {
        const where = `scan ${scans++} with ${JSON.stringify(calls[k])}`;
        assert.equal(error, undefined, `${where} rejected: ${error && error.message}`);
        assert.deepEqual(value.errors.slice(0, 5).map(oneLine), [], `${where}: ${value.errors.length} errors`);
        // What stays is always counted in full; the rest comes and goes.
        assert.ok(value.files >= STAYS.files, `${where}: ${value.files} files`);
        if (calls[k].size === 'apparent') assert.ok(value.size >= STAYS.bytes, `${where}: ${value.size} bytes`);
      }
    }
  } finally {
    await churn.stop();
  }
});

test('a folder removed while it is open, measured through /proc/self/fd: empty, as getFolderSize finds it', async (t) => {
  const base = makeTree(t, { gone: { f: 'abc', sub: { g: 'g' } } });
  const dir = path.join(base, 'gone');
  const fd = fs.openSync(dir, 'r');
  t.after(() => fs.closeSync(fd));
  fs.rmSync(dir, { recursive: true });
  const p = `/proc/self/fd/${fd}`;
  assert.equal(await getFolderSize(p), 0n);
  for (const options of [{}, { errors: 'collect' }, { depth: 1, errors: 'collect', concurrency: 1 }]) {
    const r = await measure(p, options);
    assert.deepEqual({ path: r.path, size: r.size, files: r.files, children: r.children, errors: r.errors },
      { path: p, size: 0n, files: 0, children: [], errors: [] }, JSON.stringify(options));
  }
});
