'use strict';
// The dirtally command as a process, next to du on the same tree, for options
// whose edges the other tests leave out: a root that is itself excluded, patterns
// that name a whole path, -d 0 and an empty depth, and --strict.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const path = require('node:path');

const { makeTree, locked } = require('./helpers/tree.js');
const { runNode, nodeCommand, collect, packageRoot } = require('./helpers/child.js');

const cliPath = path.join(packageRoot, 'lib', 'cli.js');
const TRY_HELP = "Try 'dirtally --help' for more information.\n";
// The flags under which dirtally counts what du counts by default; -b prints bytes, as du -B1.
const AS_DU = ['--disk-usage', '--dedupe-hard-links', '-b'];

// `dirtally argv...` in `cwd`; without root's power to read any folder, main()
// alone in a child. Resolves to { status, stdout, stderr }.
async function runCli(argv, { cwd, withoutDacPowers = false }) {
  if (withoutDacPowers) {
    const code = `require(${JSON.stringify(cliPath)}).main(process.argv.slice(1)).then((c) => { process.exitCode = c; });`;
    const r = await runNode(code, { args: ['--', ...argv], cwd, withoutDacPowers });
    return { status: r.status, stdout: r.stdout, stderr: r.stderr };
  }
  const [command, args] = nodeCommand([cliPath, ...argv]);
  const r = await collect(spawn(command, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] }));
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

function du(argv, cwd) {
  const r = spawnSync('du', ['-B1', ...argv], { cwd, encoding: 'utf8' });
  assert.equal(r.error, undefined);
  return { status: r.status, stdout: r.stdout };
}

// t/a/b/c and t/b/c share their last two names, t/ub/c ends like them; every file is
// bigger than a block, so each folder left out shows in the sizes.
const LAYOUT = {
  t: {
    a: { b: { c: { f: Buffer.alloc(5000) } }, f: Buffer.alloc(9000) },
    b: { c: { x: Buffer.alloc(13000) } },
    ub: { c: { y: Buffer.alloc(17000) } },
    g: Buffer.alloc(100),
  },
};

test('a root that matches --exclude prints nothing and exits 0, as du does', async (t) => {
  const dir = makeTree(t, LAYOUT);
  const cases = [
    ['--exclude=t', 't'],
    ['--exclude=t', '-d', '1', 't'],
    ['--exclude=*', 't'],
    ['--exclude=t', './t'], // matched against the part after each '/'
    ['--exclude=t/', 't/'],
    [`--exclude=${dir}/t`, `${dir}/t`],
    ['--exclude=t', 't/'], // 't/' is not 't': counted, by du too
  ];
  for (const argv of cases) {
    await t.test(argv.join(' ').replace(dir, '<dir>').replace(dir, '<dir>'), async () => {
      // du refuses -s beside -d.
      const expected = du(argv.includes('-d') ? argv : ['-s', ...argv], dir);
      assert.equal(expected.status, 0);
      assert.deepEqual(await runCli([...AS_DU, ...argv], { cwd: dir }), { ...expected, stderr: '' });
    });
  }
  await t.test('beside another path: the excluded root adds nothing to the total, the other counts in full', async () => {
    const inner = du(['-s', 't/a'], dir).stdout.split('\t')[0];
    assert.deepEqual(await runCli([...AS_DU, '--exclude=t', 't', 't/a'], { cwd: dir }),
      { status: 0, stdout: `${inner}\tt/a\n${inner}\ttotal\n`, stderr: '' });
  });
});

test('--exclude with a whole path leaves out exactly the folder du leaves out', async (t) => {
  const dir = makeTree(t, LAYOUT);
  const cases = [
    ['t/a/b', 't'],
    ['*/b/c', 't'],
    ['b/c', 't'], // a tail of the path: both t/a/b/c and t/b/c
    ['t/b/c', 't'], // the whole path: only t/b/c
    ['ub/c', 't'],
    ['/b/c', 't'], // no tail starts with '/': nothing
    ['b/c/', 't'],
    ['t/?/b', 't'],
    ['*t/a', 't'],
    ['t/a/f', 't'], // a file
    ['t/*', 't'], // everything below t, t itself counted
    ['t/a/b', './t'],
    ['t/a/b', 't/'], // one separator after a root that ends in '/'
    [`${dir}/t/a/b`, `${dir}/t`],
  ];
  for (const [pattern, root] of cases) {
    const argv = ['-d', '9', `--exclude=${pattern}`, root];
    const expected = du(argv, dir);
    assert.equal(expected.status, 0);
    assert.deepEqual(await runCli([...AS_DU, ...argv], { cwd: dir }), { ...expected, stderr: '' }, argv.join(' '));
  }
});

test('-d 0 is -s; an empty maximum depth is refused in du\'s words', async (t) => {
  const dir = makeTree(t, LAYOUT);
  const summary = du(['-s', 't'], dir);
  for (const argv of [['-d', '0', 't'], ['-d0', 't'], ['--max-depth=0', 't'], ['-s', '-d', '0', 't'], ['-s', 't']]) {
    assert.deepEqual(await runCli([...AS_DU, ...argv], { cwd: dir }), { ...summary, stderr: '' }, argv.join(' '));
  }
  for (const argv of [['-d', '', 't'], ['--max-depth=', 't'], ['--max-depth', '', 't']]) {
    assert.equal(du(argv, dir).status, 1, `du ${argv.join(' ')}`);
    assert.deepEqual(await runCli(argv, { cwd: dir }),
      { status: 1, stdout: '', stderr: `dirtally: invalid maximum depth ''\n${TRY_HELP}` }, JSON.stringify(argv));
  }
});

test('--strict: a path with any part that cannot be read gets no size, and the run exits 1', async (t) => {
  const dir = makeTree(t, {
    partial: { ok: 'o'.repeat(5), locked: locked({ hidden: 'h' }), sub: { g: 'gg' } },
    clean: { c: 'ccc', sub: { d: 'dddd' } },
    closed: locked({ inside: 'i' }),
  });
  const cannotRead = (p) => `dirtally: cannot read directory '${p}': Permission denied\n`;
  const cases = [
    { argv: ['-b', '--strict', 'partial'], status: 1, stdout: '', stderr: cannotRead('partial/locked') },
    // None of its lines, not even those of its readable folders.
    { argv: ['-b', '--strict', '-d', '1', 'partial', 'clean'], status: 1, stdout: '4\tclean/sub\n7\tclean\n7\ttotal\n', stderr: cannotRead('partial/locked') },
    { argv: ['-b', '--strict', 'closed'], status: 1, stdout: '', stderr: cannotRead('closed') },
    { argv: ['-b', '--strict', '-d', '1', 'clean'], status: 0, stdout: '4\tclean/sub\n7\tclean\n', stderr: '' },
  ];
  for (const c of cases) {
    const r = await runCli(c.argv, { cwd: dir, withoutDacPowers: true });
    assert.deepEqual(r, { status: c.status, stdout: c.stdout, stderr: c.stderr }, c.argv.join(' '));
  }
  // In JSON: the path with its errors and no size; the total leaves it out.
  const r = await runCli(['--strict', '--json', 'partial', 'clean'], { cwd: dir, withoutDacPowers: true });
  assert.equal(r.status, 1, r.stderr);
  const out = JSON.parse(r.stdout);
  const shown = out.directories.map((d) => [d.path, d.size, (d.errors || []).map((e) => `${e.syscall} ${e.code} ${e.path}`)]);
  assert.deepEqual(shown.sort(), [['clean', '7', []], ['partial', undefined, ['openat EACCES partial/locked']]]);
  assert.equal(out.total, '7');
});
