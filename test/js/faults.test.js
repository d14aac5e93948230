'use strict';
// System-call failures that no fixture produces, injected by the LD_PRELOAD shim
// build/libdirtally_fault_shim.so (test/shim/fault_shim.c): opendir, readdir,
// stat and lstat failing with a chosen errno for paths under a case's own folder,
// names whose type the stream does not give (DT_UNKNOWN), entries that vanish for
// real between their listing and their status read, and a tree renamed mid-walk.
//
// Each group runs in two child processes, the calls in the main thread in one and
// in a Worker in the other, each case's call awaited before the next so that
// standard error reads in call order. Every case checks the settlement (message and
// code byte for byte), the exact error lines, and the shim's log of what it did
// inject: a skip-silently case whose fault never fired would otherwise pass.
// The children also list what their open descriptors point to before and after
// the calls: none opened by a call may be left open.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { makeTree } = require('./helpers/tree.js');
const { packageRoot, collect, preloadWith } = require('./helpers/child.js');
const { TRAVERSE, osError, ioError } = require('./helpers/walk_texts.js');

const buildDir = process.env.DIRTALLY_SANITIZED_BUILD ?? path.join(packageRoot, 'build');
const SHIM = path.join(buildDir, 'libdirtally_fault_shim.so');
const HANG_MS = 60_000;

const INJECTED = ['EIO', 'EACCES', 'ENAMETOOLONG', 'EMFILE', 'EINTR'];

// Outcomes as the child reports them, with the standard error line they must leave.
const total = (n) => ({ outcome: { total: String(n) }, line: '' });
const failure = (message) => ({ outcome: { message, code: 'GenericFailure' }, line: '' });
const traverse = (text) => ({
  outcome: { message: `${TRAVERSE}${text}`, code: 'GenericFailure' },
  line: `error: ${text}\n`,
});

// Every file size distinct, so a miscount tells which file it was.
const TREE = { a: 'a'.repeat(10), b: 'b'.repeat(200), empty: {}, sub: { c: 'c'.repeat(3000), deeper: { d: 'd'.repeat(40000) } } };
const TREE_TOTAL = 43210;
// Deeper than the walk keeps streams open (10), so shallow levels get drained:
// level k holds f (2^k bytes) and, but for the last, the directory of level k+1.
const DEEP_LEVELS = 14;
function chain(k = 0) {
  const here = { f: 'x'.repeat(2 ** k) };
  if (k + 1 < DEEP_LEVELS) here.l = chain(k + 1);
  return here;
}
const DEEP_TOTAL = 2 ** DEEP_LEVELS - 1;
const deepDir = (root, k) => path.join(root, ...Array(k).fill('l'));

// A case: its tree (`root` is <case folder>/tree), the shim rules, what the call
// settles with, and what the shim's log must show, [call, action, path] each.
// `order` lists the root's names as its directory stream gives them.
const GROUPS = {
  'the status reads of the root': [
    ...INJECTED.map((e) => ({
      name: `first stat ${e}`,
      rules: (root) => [`stat:${e}:${root}$`],
      expect: (root) => failure(`Path does not exist: ${root}`),
      fired: (root) => [['stat', e, root]],
    })),
    ...INJECTED.map((e) => ({
      name: `second stat ${e}`,
      rules: (root) => [`stat:${e}:skip=1:${root}$`],
      expect: (root) => failure(`Path is not a directory: ${root}`),
      fired: (root) => [['stat', e, root]],
    })),
    ...INJECTED.map((e) => ({
      name: `the walk's lstat of the root ${e}`,
      rules: (root) => [`lstat:${e}:times=1:${root}$`],
      expect: (root) => traverse(ioError(root, e)),
      fired: (root) => [['lstat', e, root]],
    })),
    {
      name: 'the counting lstat of the root',
      rules: (root) => [`lstat:EIO:skip=1:${root}$`],
      expect: (root) => traverse(ioError(root, 'EIO')),
      fired: (root) => [['lstat', 'EIO', root]],
    },
    {
      name: 'a root link whose target read by the walk fails',
      path: (root) => `${root}-link`,
      rules: (root) => [`stat:EACCES:skip=2:${root}-link$`],
      expect: (root) => traverse(ioError(`${root}-link`, 'EACCES')),
      fired: (root) => [['stat', 'EACCES', `${root}-link`]],
    },
    ...['EMFILE', 'EINTR'].map((e) => ({
      name: `opendir of the root ${e}`,
      rules: (root) => [`opendir:${e}:${root}$`],
      expect: (root) => traverse(ioError(root, e)),
      fired: (root) => [['opendir', e, root]],
    })),
    {
      name: 'readdir of the root, first call',
      rules: (root) => [`readdir:EINTR:${root}$`],
      expect: () => traverse(osError('EINTR')),
      fired: (root) => [['readdir', 'EINTR', root]],
    },
  ],

  'directories that cannot be opened or read': [
    ...INJECTED.map((e) => ({
      name: `opendir of a subdirectory ${e}`,
      rules: (root) => [`opendir:${e}:${root}/sub$`],
      expect: (root) => traverse(ioError(`${root}/sub`, e)),
      fired: (root) => [['opendir', e, `${root}/sub`]],
    })),
    ...INJECTED.map((e) => ({
      name: `readdir of a subdirectory ${e}: no path in the text`,
      rules: (root) => [`readdir:${e}:${root}/sub$`],
      expect: () => traverse(osError(e)),
      fired: (root) => [['readdir', e, `${root}/sub`]],
    })),
    {
      name: 'readdir failing after a name was read',
      rules: (root) => [`readdir:EIO:skip=1:${root}/sub$`],
      expect: () => traverse(osError('EIO')),
      fired: (root) => [['readdir', 'EIO', `${root}/sub`]],
    },
    {
      name: 'two directories that fail: the first met ends the walk, the other is never opened',
      rules: (root) => [`opendir:EIO:${root}/sub$`, `opendir:EACCES:${root}/empty$`],
      expect: (root, order) => {
        const first = order.find((n) => n === 'sub' || n === 'empty');
        return traverse(ioError(`${root}/${first}`, first === 'sub' ? 'EIO' : 'EACCES'));
      },
      fired: (root, order) => {
        const first = order.find((n) => n === 'sub' || n === 'empty');
        return [['opendir', first === 'sub' ? 'EIO' : 'EACCES', `${root}/${first}`]];
      },
    },
    {
      name: 'a directory removed between its listing and its opening',
      rules: (root) => [`opendir:UNLINK:${root}/empty$`],
      expect: (root) => traverse(ioError(`${root}/empty`, 'ENOENT')),
      fired: (root) => [['opendir', 'UNLINK', `${root}/empty`]],
      after: (root) => assert.equal(fs.existsSync(`${root}/empty`), false, 'the shim removed it'),
    },
  ],

  'names of unknown type': [
    {
      name: 'every name DT_UNKNOWN: the type comes from lstat, the total is the same',
      rules: (root) => [`readdir:DTUNKNOWN:${root}/`],
      expect: () => total(TREE_TOTAL),
      fired: (root) => ['a', 'b', 'empty', 'sub', 'sub/c', 'sub/deeper', 'sub/deeper/d']
        .map((n) => ['readdir', 'DTUNKNOWN', `${root}/${n}`]),
    },
    ...INJECTED.map((e) => ({
      name: `a DT_UNKNOWN file whose lstat fails ${e}: a walk error for that file`,
      rules: (root) => [`readdir:DTUNKNOWN:${root}/sub/c$`, `lstat:${e}:${root}/sub/c$`],
      expect: (root) => traverse(ioError(`${root}/sub/c`, e)),
      fired: (root) => [['readdir', 'DTUNKNOWN', `${root}/sub/c`], ['lstat', e, `${root}/sub/c`]],
    })),
    {
      name: 'a DT_UNKNOWN directory whose lstat fails',
      rules: (root) => [`readdir:DTUNKNOWN:${root}/sub$`, `lstat:EIO:${root}/sub$`],
      expect: (root) => traverse(ioError(`${root}/sub`, 'EIO')),
      fired: (root) => [['readdir', 'DTUNKNOWN', `${root}/sub`], ['lstat', 'EIO', `${root}/sub`]],
    },
    {
      name: 'a DT_UNKNOWN file whose type read works and whose counting read fails',
      rules: (root) => [`readdir:DTUNKNOWN:${root}/b$`, `lstat:EIO:skip=1:${root}/b$`],
      expect: (root) => traverse(ioError(`${root}/b`, 'EIO')),
      fired: (root) => [['readdir', 'DTUNKNOWN', `${root}/b`], ['lstat', 'EIO', `${root}/b`]],
    },
    {
      name: 'a DT_UNKNOWN file gone between its type read and its counting read: skipped',
      rules: (root) => [`readdir:DTUNKNOWN:${root}/b$`, `lstat:ENOENT:skip=1:${root}/b$`],
      expect: () => total(TREE_TOTAL - 200),
      fired: (root) => [['readdir', 'DTUNKNOWN', `${root}/b`], ['lstat', 'ENOENT', `${root}/b`]],
    },
  ],

  // Only an entry that went away after its listing is skipped; any other failure
  // means the entry is there and uncounted, so the total would be short.
  'status reads for counting fail: the walk fails, unless the entry went away': [
    ...INJECTED.map((e) => ({
      name: `a file's lstat ${e}`,
      rules: (root) => [`lstat:${e}:${root}/sub/c$`],
      expect: (root) => traverse(ioError(`${root}/sub/c`, e)),
      fired: (root) => [['lstat', e, `${root}/sub/c`]],
    })),
    ...['ENOENT', 'ENOTDIR'].map((e) => ({
      name: `a file's lstat ${e}: skipped silently`,
      rules: (root) => [`lstat:${e}:${root}/sub/c$`],
      expect: () => total(TREE_TOTAL - 3000),
      fired: (root) => [['lstat', e, `${root}/sub/c`]],
    })),
    {
      name: "a directory's own lstat EIO",
      rules: (root) => [`lstat:EIO:${root}/sub$`],
      expect: (root) => traverse(ioError(`${root}/sub`, 'EIO')),
      fired: (root) => [['lstat', 'EIO', `${root}/sub`]],
    },
    {
      // Its stream was opened when its entry was produced.
      name: "a directory's own lstat ENOENT: its contents are still walked",
      rules: (root) => [`lstat:ENOENT:${root}/sub$`],
      expect: () => total(TREE_TOTAL),
      fired: (root) => [['lstat', 'ENOENT', `${root}/sub`]],
    },
    {
      name: 'everything below a directory gone: skipped silently',
      rules: (root) => [`lstat:ENOENT:${root}/sub/`],
      expect: () => total(10 + 200),
      fired: (root) => ['c', 'deeper', 'deeper/d'].map((n) => ['lstat', 'ENOENT', `${root}/sub/${n}`]),
    },
    {
      name: 'a file removed for real between its listing and its status read',
      rules: (root) => [`lstat:UNLINK:${root}/b$`],
      expect: () => total(TREE_TOTAL - 200),
      fired: (root) => [['lstat', 'UNLINK', `${root}/b`]],
      after: (root) => assert.equal(fs.existsSync(`${root}/b`), false, 'the shim removed it'),
    },
  ],

  'deeper than the open streams: faults met while draining a level': [
    {
      name: 'every name DT_UNKNOWN: drained names get their type from lstat',
      tree: 'deep',
      rules: (root) => [`readdir:DTUNKNOWN:${root}/`],
      expect: () => total(DEEP_TOTAL),
      fired: (root) => Array.from({ length: DEEP_LEVELS }, (_, k) => [
        ['readdir', 'DTUNKNOWN', path.join(deepDir(root, k), 'f')],
        ...(k > 0 ? [['readdir', 'DTUNKNOWN', deepDir(root, k)]] : []),
      ]).flat(),
    },
    {
      name: 'a failing readdir of a drained level',
      tree: 'deep',
      rules: (root) => [`readdir:EIO:skip=1:${deepDir(root, 1)}$`],
      expect: () => traverse(osError('EIO')),
      fired: (root) => [['readdir', 'EIO', deepDir(root, 1)]],
    },
    {
      name: 'a DT_UNKNOWN name of a drained level whose lstat fails',
      tree: 'deep',
      rules: (root) => [`readdir:DTUNKNOWN:${deepDir(root, 2)}/f$`, `lstat:EACCES:${deepDir(root, 2)}/f$`],
      expect: (root) => traverse(ioError(`${deepDir(root, 2)}/f`, 'EACCES')),
      fired: (root) => [['readdir', 'DTUNKNOWN', `${deepDir(root, 2)}/f`], ['lstat', 'EACCES', `${deepDir(root, 2)}/f`]],
    },
    {
      name: 'opendir failing with ten streams open',
      tree: 'deep',
      rules: (root) => [`opendir:EMFILE:${deepDir(root, 12)}$`],
      expect: (root) => traverse(ioError(deepDir(root, 12), 'EMFILE')),
      fired: (root) => [['opendir', 'EMFILE', deepDir(root, 12)]],
    },
  ],

  // One rename a process: the shim takes its two paths from the environment.
  'the tree renamed before its walk begins': [{
    name: 'between the checks and the walk',
    rename: true,
    rules: (root) => [`lstat:RENAME:times=1:${root}$`],
    expect: (root) => traverse(ioError(root, 'ENOENT')),
    fired: (root) => [['lstat', 'RENAME', root]],
  }],
  'the tree renamed mid-walk': [{
    name: 'once the first directory is open: its names are skipped, the second cannot be opened',
    tree: 'pair',
    rename: true,
    rules: (root, order) => [`lstat:RENAME:${root}/${order[0]}$`],
    expect: (root, order) => traverse(ioError(`${root}/${order[1]}`, 'ENOENT')),
    fired: (root, order) => [['lstat', 'RENAME', `${root}/${order[0]}`]],
    after: (root) => assert.equal(fs.existsSync(`${path.dirname(root)}/moved`), true, 'the shim renamed it'),
  }],
};

const TREES = { standard: TREE, deep: chain(), pair: { x: { f: 'f' }, y: { g: 'gg' } } };

// Calls getFolderSize on each path in turn, in the main thread or in a Worker, and
// prints { outcomes, fdsBefore, fdsAfter, modules, pid }: the descriptors' targets and
// the files mapped into the process. The main thread loads no addon when a
// Worker makes the calls.
const CHILD = `
const { Worker } = require('node:worker_threads');
const [pkg, where, json] = process.argv.slice(1);
const body = async ({ pkg, paths }) => {
  const { getFolderSize } = require(pkg);
  const fs = require('node:fs');
  // The listing's own descriptor is closed by the time its link is read.
  const fds = () => fs.readdirSync('/proc/self/fd').flatMap((fd) => {
    try { return [fs.readlinkSync('/proc/self/fd/' + fd)]; } catch { return []; }
  });
  const fdsBefore = fds();
  const outcomes = [];
  for (const p of paths) {
    try {
      outcomes.push({ total: String(await getFolderSize(p)) });
    } catch (e) {
      outcomes.push({ message: e.message, code: e.code });
    }
  }
  const fdsAfter = fds();
  const modules = [...new Set(fs.readFileSync('/proc/self/maps', 'utf8').split('\\n')
    .map((line) => line.split(/\\s+/)[5]).filter((file) => file?.startsWith('/')))];
  return { outcomes, fdsBefore, fdsAfter, modules, pid: process.pid };
};
const data = { pkg, paths: JSON.parse(json) };
const print = (r) => process.stdout.write(JSON.stringify(r));
if (where === 'main') {
  body(data).then(print);
} else {
  const w = new Worker('const { parentPort, workerData } = require("node:worker_threads");' +
    '(' + body + ')(workerData).then((r) => parentPort.postMessage(r));', { eval: true, workerData: data });
  w.on('message', print);
  w.on('error', (e) => { console.error(e); process.exitCode = 1; });
}
`;

function runChild(where, env, paths) {
  return collect(spawn(process.execPath, ['-e', CHILD, packageRoot, where, JSON.stringify(paths)], {
    env, stdio: ['ignore', 'pipe', 'pipe'], timeout: HANG_MS, killSignal: 'SIGKILL',
  }));
}

// The sanitizer runtimes' log files, <log_path>.<pid>, as the sanitize script sets them.
const SANITIZER_LOGS = ['ASAN_OPTIONS', 'TSAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']
  .flatMap((name) => /(?:^|:)log_path=([^:]+)/.exec(process.env[name] ?? '')?.slice(1) ?? [])
  .map((prefix) => `${prefix}.`);

// The targets of the descriptors opened during the calls and still open after them,
// but for those a sanitizer runtime opens on its own, which no walk opens: with a
// report, even one then suppressed, the node executable (a loaded module) stays
// open and the runtime reads the process's own /proc/<pid>/maps, maybe on
// another thread while the list is taken; a report opens its log file.
function leftOpen({ fdsBefore, fdsAfter, modules, pid }) {
  const left = [...fdsAfter];
  for (const target of fdsBefore) {
    const i = left.indexOf(target);
    if (i !== -1) left.splice(i, 1);
  }
  const runtimes = [...SANITIZER_LOGS, `/proc/${pid}/`];
  return left.filter((target) => !modules.includes(target) && !runtimes.some((p) => target.startsWith(p)));
}

// The names of `dir` in the order its stream gives them, as the walk will see them.
function streamOrder(dir) {
  const d = fs.opendirSync(dir);
  const names = [];
  for (let e; (e = d.readSync()) !== null;) names.push(e.name);
  d.closeSync();
  return names;
}

async function runGroup(t, cases, where) {
  const layout = {};
  for (const [i, c] of cases.entries()) layout[`c${i}`] = { tree: TREES[c.tree ?? 'standard'] };
  const base = makeTree(t, layout);
  const log = path.join(base, 'shim.log');
  const vars = { ...process.env, DIRTALLY_SHIM_LOG: log };
  vars.LD_PRELOAD = preloadWith(SHIM);
  const rules = [];
  const planned = cases.map((c, i) => {
    const folder = path.join(base, `c${i}`);
    const root = path.join(folder, 'tree');
    fs.symlinkSync('tree', `${root}-link`);
    const order = streamOrder(root);
    if (c.rename) Object.assign(vars, { DIRTALLY_SHIM_RENAME_FROM: root, DIRTALLY_SHIM_RENAME_TO: path.join(folder, 'moved') });
    rules.push(...c.rules(root, order));
    return { c, folder, root, order, call: c.path ? c.path(root) : root };
  });
  vars.DIRTALLY_SHIM = rules.join(';');

  const r = await runChild(where, vars, planned.map((p) => p.call));
  const detail = `${where}: status ${r.status}, signal ${r.signal}\nstdout: ${r.stdout}\nstderr: ${r.stderr}`;
  assert.deepEqual({ status: r.status, signal: r.signal }, { status: 0, signal: null }, detail);
  const report = JSON.parse(r.stdout);
  assert.deepEqual(leftOpen(report), [], `${where}: descriptors left open\n${detail}`);
  const fired = fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : [];

  let lines = '';
  for (const [i, { c, folder, root, order }] of planned.entries()) {
    const expected = c.expect(root, order);
    lines += expected.line;
    assert.deepEqual(report.outcomes[i], expected.outcome, `${where}: ${c.name}`);
    const mine = fired.filter((l) => l.slice(l.indexOf('/')).startsWith(`${folder}/`));
    assert.deepEqual(mine.sort(), c.fired(root, order).map((f) => f.join(' ')).sort(), `${where}: ${c.name}: injected`);
    if (c.after) c.after(root);
  }
  // Exactly the error lines of the failing walks, in call order, nothing else.
  assert.equal(r.stderr, lines, `${where}: standard error`);
}

for (const [group, cases] of Object.entries(GROUPS)) {
  test(group, { timeout: 2 * HANG_MS, concurrency: true }, async (t) => {
    await Promise.all(['main', 'worker'].map((where) => t.test(where === 'main' ? 'main thread' : 'Worker',
      (tt) => runGroup(tt, cases, where))));
  });
}
