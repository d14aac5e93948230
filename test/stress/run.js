'use strict';
// Stress runs of getFolderSize, each stage in child processes (calls_child.js):
//
//   node test/stress/run.js [--quick] [--keep]
//
//   concurrent  64 calls at once over 8 trees, 20 rounds, in the main thread and in
//               4 Workers at once, while another process (mutator.js) creates,
//               deletes and renames entries in 4 of the trees; 5 passes, each with a
//               new mutator (one pass on smaller trees with --quick). The unchanged
//               trees must give their exact totals; the changing ones a total or one
//               of the rejections a vanished path gives.
//   leaks       1,000 calls in the main thread, then 1,000 in a Worker: totals,
//               missing paths, files, unreadable folders (the child runs without
//               CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH), faults injected by the
//               LD_PRELOAD shim (test/shim/fault_shim.c) deep below ten open
//               streams, and bad inputs; the open descriptors (/proc/self/fd, each
//               with its target) must be the same after as before.
//   fd-limit    a 60-level chain under `prlimit --nofile=32`: one call, then 8 at
//               once (a total or "Too many open files" each), then one more that must
//               succeed; the same in a Worker under --nofile=36. Node.js 20 holds 17
//               descriptors before any call (stdio, epoll, eventfds, signal pipes), a
//               Worker about 5 more, and a walk at most 10 directory streams; measured
//               on Linux x86_64, a walk needs --nofile=27 in the main thread and 32 in
//               a Worker, so 32 and 36 leave room for descriptors inherited from the
//               shell or CI (the stage prints how many were open at its start).
//   path-max    a chain whose paths grow past PATH_MAX (4096), made with relative
//               mkdir and chdir: the walk fails on the first folder it cannot name,
//               "File name too long (os error 36)"; and a folder whose one file's
//               path alone is too long: the walk fails on that file the same way.
//
// Every stage checks that each call settles exactly once, that standard error holds
// exactly one "error: <text>" line for each walk that failed and nothing else, and
// that the child ends normally. Prints the figures and exits 1 on any finding.
// Needs the build (`npm install`: build/dirtally.node, build/libdirtally_fault_shim.so),
// setpriv and prlimit (util-linux), and root for the unreadable folders.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { bushyTree, chainTree, overLongChain, overLongFileTree, removeTree } = require('./trees.js');
const { collect, preloadWith, SETPRIV_ARGS, noDacCheck } = require('../js/helpers/child.js');
const { TRAVERSE, osError, ioError, escapeRegExp } = require('../js/helpers/walk_texts.js');

const argv = process.argv.slice(2);
const QUICK = argv.includes('--quick');
const KEEP = argv.includes('--keep');
for (const a of argv) if (!['--quick', '--keep'].includes(a)) throw new Error(`unknown option ${a}`);

const packageRoot = path.resolve(__dirname, '..', '..');
const buildDir = process.env.DIRTALLY_SANITIZED_BUILD ?? path.join(packageRoot, 'build');
const SHIM = path.join(buildDir, 'libdirtally_fault_shim.so');
const CHILD = path.join(__dirname, 'calls_child.js');
const PASSES = QUICK ? 1 : 5; // of the concurrent stage, each with a new mutator
const NOFILE = 32;
const NOFILE_WORKER = 36; // a Worker's own event loop and ports hold about 5 more
const SETTLE_MS = 120_000; // a call still pending after this is lost
const HANG_MS = 600_000; // a child still running after this is killed

const figures = {
  calls: 0, faultsByShim: 0, treeChanges: 0, badInputs: 0, crashes: 0, leakedFds: 0, lost: 0, doubled: 0,
  unexpected: 0, stderrMismatches: 0, walkErrors: 0,
};
const findings = [];

// The walk's rejection text for an operation on `p` that failed with `code`.
const traversal = (p, code) => `${TRAVERSE}${ioError(p, code)}`;

function say(line) {
  process.stdout.write(`${line}\n`);
}

// Runs a child to its end; resolves to { status, signal, stdout, stderr, ms }.
function run(command, args, { env = process.env, onSpawn } = {}) {
  const proc = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'], timeout: HANG_MS, killSignal: 'SIGKILL' });
  const done = collect(proc);
  if (onSpawn) onSpawn(proc);
  return done;
}

// Checks a stage child's end, report and standard error; adds to the figures.
function account(stage, r) {
  let report = null;
  try {
    report = JSON.parse(r.stdout.trim().split('\n').pop());
  } catch {
    // no report: counted below
  }
  if (r.signal !== null || r.status !== 0 || report === null) {
    figures.crashes++;
    findings.push(`${stage}: child ended with status ${r.status}, signal ${r.signal}${report ? '' : ', no report'}\n` +
      `  stderr (end): ${r.stderr.slice(-2000)}`);
    return null;
  }
  const t = report.tally;
  figures.calls += t.calls;
  figures.badInputs += t.badInputs;
  figures.lost += t.lost;
  figures.doubled += t.doubled;
  figures.unexpected += t.unexpectedCount;
  figures.walkErrors += t.traverseTexts.length;
  if (t.settled !== t.calls) findings.push(`${stage}: ${t.calls} calls, ${t.settled} settled`);
  if (t.lost) findings.push(`${stage}: ${t.lost} calls never settled`);
  if (t.doubled) findings.push(`${stage}: ${t.doubled} settlements of a call already settled`);
  if (t.unexpectedCount) findings.push(`${stage}: ${t.unexpectedCount} unexpected outcomes, first ones:\n    ${t.unexpected.join('\n    ')}`);
  for (const code of report.workerExitCodes ?? []) {
    if (code !== 0) {
      figures.crashes++;
      findings.push(`${stage}: a Worker exited with code ${code}`);
    }
  }
  // One line per failed walk, nothing else, in any order (threads interleave).
  const lines = r.stderr.split('\n');
  const tail = lines.pop();
  const expected = t.traverseTexts.map((text) => `error: ${text}`).sort();
  const got = lines.sort();
  if (tail !== '' || got.length !== expected.length || got.some((l, i) => l !== expected[i])) {
    figures.stderrMismatches++;
    const extra = got.filter((l) => !expected.includes(l)).slice(0, 5);
    findings.push(`${stage}: standard error has ${got.length} lines for ${expected.length} failed walks` +
      `${tail !== '' ? ', and an unterminated line' : ''}; lines not expected: ${JSON.stringify(extra).slice(0, 2000)}`);
  }
  return report;
}

function nodeArgs(stage, data) {
  return [CHILD, stage, JSON.stringify(data)];
}

function shimLogCount(log) {
  if (!fs.existsSync(log)) return 0;
  return fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).length;
}

// ------------------------------------------------------------------ concurrent

async function concurrentStage(base) {
  const rounds = 20;
  const files = QUICK ? 150 : 1500;
  const trees = [];
  for (let k = 0; k < 8; k++) {
    const dir = path.join(base, 'concurrent', `t${k}`);
    const total = bushyTree(dir, files + 25 * k, 1000 + k);
    const changing = k % 2 === 1;
    const expect = changing
      ? { anyOf: [
        { anyTotal: true },
        { message: `Path does not exist: ${dir}` },
        { message: `Path is not a directory: ${dir}` },
        { pattern: `^${escapeRegExp(`${TRAVERSE}IO error for operation on ${dir}`)}(/.*)?: No such file or directory \\(os error 2\\)$` },
      ] }
      : { total: String(total) };
    trees.push({ dir, expect, changing });
  }
  const changing = trees.filter((t) => t.changing).map((t) => t.dir);
  const kinds = {};
  let changes = 0;
  const seeds = [];
  for (let pass = 0; pass < PASSES; pass++) {
    const seed = (Date.now() + pass) % 1e9;
    seeds.push(seed);
    let mutator;
    let ready;
    const isReady = new Promise((resolve) => { ready = resolve; });
    const mutated = run(process.execPath, [path.join(__dirname, 'mutator.js'), JSON.stringify({ trees: changing, seed })], {
      onSpawn: (p) => {
        mutator = p;
        p.stdout.on('data', (s) => { if (String(s).includes('ready')) ready(); });
      },
    });
    await Promise.race([isReady, mutated]);
    const r = await run(process.execPath, nodeArgs('concurrent', {
      trees: trees.map(({ dir, expect }) => ({ dir, expect })), rounds, perRound: 64, workers: 4, settleMs: SETTLE_MS,
    }));
    mutator.kill('SIGTERM');
    const m = await mutated;
    let ops = null;
    try {
      ops = JSON.parse(m.stdout.trim().split('\n').pop()).ops;
    } catch {
      findings.push(`concurrent: the mutator (seed ${seed}) gave no report (status ${m.status}, signal ${m.signal}): ${m.stderr}`);
    }
    const made = ops ? Object.values(ops).reduce((a, b) => a + b, 0) : 0;
    if (ops && made === 0) findings.push(`concurrent: the mutator (seed ${seed}) changed nothing`);
    changes += made;
    const report = account(`concurrent (mutator seed ${seed})`, r);
    if (report) for (const [k, n] of Object.entries(report.tally.kinds)) kinds[k] = (kinds[k] ?? 0) + n;
  }
  figures.treeChanges += changes;
  const lines = Object.entries(kinds).sort((a, b) => b[1] - a[1]).map(([k, n]) => `${n} ${k}`);
  return `${PASSES} x ${rounds} rounds x 64 calls x 5 threads, ${changes} tree changes meanwhile ` +
    `(mutator seeds ${seeds.join(' ')}); outcomes:\n${' '.repeat(20)}${lines.join(`\n${' '.repeat(20)}`)}`;
}

// ----------------------------------------------------------------------- leaks

async function leaksStage(base) {
  const at = (...p) => path.join(base, 'leaks', ...p);
  const cases = [];
  const expectTotal = (target, total) => cases.push({ target, expect: { total: String(total) } });
  const expectMessage = (target, message) => cases.push({ target, expect: { message } });

  const okTotal = bushyTree(at('ok'), 120, 7);
  expectTotal(at('ok'), okTotal);
  expectMessage(at('missing'), `Path does not exist: ${at('missing')}`);
  fs.writeFileSync(at('file'), 'abc');
  expectMessage(at('file'), `Path is not a directory: ${at('file')}`);

  // Unreadable folders: near the top, and below ten open streams.
  bushyTree(at('locked'), 40, 3);
  fs.chmodSync(at('locked', 'a2', 'b1'), 0);
  expectMessage(at('locked'), traversal(at('locked', 'a2', 'b1'), 'EACCES'));
  chainTree(at('deepLocked'), 14);
  const level = (root, k) => path.join(root, ...Array(k).fill('l'));
  fs.chmodSync(level(at('deepLocked'), 12), 0);
  expectMessage(at('deepLocked'), traversal(level(at('deepLocked'), 12), 'EACCES'));

  // Faults from the shim.
  const rules = [];
  chainTree(at('deepEmfile'), 14);
  rules.push(`opendir:EMFILE:${level(at('deepEmfile'), 11)}$`);
  expectMessage(at('deepEmfile'), traversal(level(at('deepEmfile'), 11), 'EMFILE'));
  chainTree(at('deepReaddir'), 14);
  rules.push(`readdir:EIO:skip=1:${level(at('deepReaddir'), 3)}$`);
  expectMessage(at('deepReaddir'), `${TRAVERSE}${osError('EIO')}`);
  bushyTree(at('unknownType'), 60, 11);
  const unknownFile = at('unknownType', 'a1', 'b0', 'c0', 'f1');
  rules.push(`readdir:DTUNKNOWN:${unknownFile}$`, `lstat:EIO:${unknownFile}$`);
  expectMessage(at('unknownType'), traversal(unknownFile, 'EIO'));
  const skippedTotal = bushyTree(at('skipped'), 60, 13);
  rules.push(`lstat:ENOENT:${at('skipped', 'a1', 'b0', 'c0', 'f1')}$`); // 37 bytes: i * 37 % 509 for i = 1
  expectTotal(at('skipped'), skippedTotal - 37);
  bushyTree(at('interrupted'), 30, 17);
  rules.push(`readdir:EINTR:${at('interrupted')}$`);
  expectMessage(at('interrupted'), `${TRAVERSE}${osError('EINTR')}`);

  const log = at('shim.log');
  const env = { ...process.env, DIRTALLY_SHIM: rules.join(';'), DIRTALLY_SHIM_LOG: log };
  env.LD_PRELOAD = preloadWith(SHIM);
  const data = { cases, missing: at('missing'), calls: 1000, batch: 50, settleMs: SETTLE_MS };
  const r = await run('setpriv', [...SETPRIV_ARGS, process.execPath, '--require', noDacCheck, ...nodeArgs('leaks', data)], { env });
  if (r.status === 86) findings.push('leaks: setpriv left the child with CAP_DAC_OVERRIDE or CAP_DAC_READ_SEARCH');
  const report = account('leaks', r);
  const fired = shimLogCount(log);
  figures.faultsByShim += fired;
  if (fired === 0) findings.push('leaks: the shim injected nothing (is LD_PRELOAD working?)');
  for (const p of [at('locked', 'a2', 'b1'), level(at('deepLocked'), 12)]) fs.chmodSync(p, 0o755);
  if (!report) return 'no report';
  figures.leakedFds += report.leaked.length;
  if (report.leaked.length) findings.push(`leaks: descriptors differ after the calls:\n    ${report.leaked.join('\n    ')}`);
  return `${report.tally.calls} calls (${report.tally.rejections} rejections, ${report.tally.badInputs} bad inputs), ` +
    `${fired} shim faults, ${report.fdsBefore} descriptors before and ${report.leaked.length} changed after`;
}

// -------------------------------------------------------------------- fd limit

async function fdLimitStage(base) {
  const dir = path.join(base, 'fdlimit', 'chain60');
  const total = String(chainTree(dir, 60));
  const emfile = `^${escapeRegExp(`${TRAVERSE}IO error for operation on ${dir}`)}(/l)*: Too many open files \\(os error 24\\)$`;
  const one = { target: dir, expect: { total } };
  const burst = Array(8).fill({ target: dir, expect: { anyOf: [{ total }, { pattern: emfile }] } });
  const parts = [];
  for (const [where, limit] of [['main thread', NOFILE], ['Worker', NOFILE_WORKER]]) {
    const data = { one, burst, then: one, settleMs: SETTLE_MS, inWorker: where === 'Worker' };
    const r = await run('prlimit', [`--nofile=${limit}:${limit}`, '--', process.execPath, ...nodeArgs('fdLimit', data)]);
    const report = account(`fd-limit (${where}, --nofile=${limit})`, r);
    if (!report) return 'no report';
    const failed = report.tally.traverseTexts.length;
    parts.push(`${where} --nofile=${limit}: ${report.fdsAtStart} open at start, of 8 at once ${8 - failed} walked and ${failed} ran out`);
  }
  return `60 levels walked before and after a burst; ${parts.join('; ')}`;
}

// -------------------------------------------------------------------- PATH_MAX

async function pathMaxStage(base) {
  const chain = path.join(base, 'pathmax', 'chain');
  const { firstTooLong } = overLongChain(chain);
  const fileTree = overLongFileTree(path.join(base, 'pathmax', 'file'));
  const jobs = [
    { target: chain, expect: { message: traversal(firstTooLong, 'ENAMETOOLONG') } },
    { target: path.join(base, 'pathmax', 'file'), expect: { message: traversal(fileTree.tooLong, 'ENAMETOOLONG') } },
  ];
  const r = await run(process.execPath, nodeArgs('sequence', { jobs, settleMs: SETTLE_MS }));
  const report = account('path-max', r);
  if (!report) return 'no report';
  return `walk error at a folder path of ${Buffer.byteLength(firstTooLong)} bytes; ` +
    `and at a file path of ${Buffer.byteLength(fileTree.tooLong)} bytes; main thread and Worker`;
}

// ------------------------------------------------------------------------ main

async function main() {
  for (const [file, hint] of [[path.join(buildDir, 'dirtally.node'), 'npm install'], [SHIM, 'npm install']]) {
    if (!fs.existsSync(file)) throw new Error(`${file} is missing: run \`${hint}\` first`);
  }
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'dirtally-stress-'));
  fs.chmodSync(base, 0o755);
  const started = Date.now();
  say(`dirtally stress${QUICK ? ' (quick)' : ''}: ${os.availableParallelism?.() ?? os.cpus().length} CPUs, Node.js ${process.version}, trees in ${base}`);
  try {
    for (const [name, stage] of [['concurrent', concurrentStage], ['leaks', leaksStage], ['fd-limit', fdLimitStage], ['path-max', pathMaxStage]]) {
      const t0 = Date.now();
      const summary = await stage(base);
      say(`  ${name.padEnd(10)} ${((Date.now() - t0) / 1000).toFixed(1).padStart(5)} s  ${summary}`);
    }
  } finally {
    if (!KEEP) removeTree(base);
  }
  const f = figures;
  say('');
  say(`calls made:            ${f.calls}`);
  say(`faults injected:       ${f.faultsByShim + f.treeChanges} (${f.faultsByShim} by the shim, ${f.treeChanges} tree changes by another process)`);
  say(`walk errors reported:  ${f.walkErrors}`);
  say(`bad inputs tried:      ${f.badInputs}`);
  say(`crashes:               ${f.crashes}`);
  say(`leaks (fds):           ${f.leakedFds}`);
  say(`lost settlements:      ${f.lost}`);
  say(`doubled settlements:   ${f.doubled}`);
  say(`unexpected outcomes:   ${f.unexpected}`);
  say(`stderr mismatches:     ${f.stderrMismatches}`);
  say(`time:                  ${((Date.now() - started) / 1000).toFixed(1)} s`);
  if (findings.length) {
    say('\nFINDINGS');
    for (const line of findings) say(`- ${line}`);
    process.exitCode = 1;
  } else {
    say('\nno findings');
  }
}

main().catch((e) => {
  process.stderr.write(`dirtally stress: ${e.stack || e}\n`);
  process.exitCode = 1;
});
