'use strict';
// The sections on the scan engine's limits: whole breakdowns (`breakdown`), hard
// links counted once (`links`), trees that other processes change while they are
// measured (`changes`), a wide breakdown from the command line (`cli-depth`), a
// small descriptor limit (`fdlimit`). The cold-cache section is in cold.js. Each
// prints its tables, checks what can be checked, and leaves its figures in
// `ctx.results` for targets.js.
//
// What a section checks (a wrong value is a mismatch, and a smoke run fails on it)
// is what must hold on a quiet tree with no limit: the totals, the breakdown's shape,
// the tree as the changing processes left it. What a target judges (a wrong total
// while the tree changes or under the descriptor limit, a breakdown that does not
// complete) is reported, in smoke runs too, but is no mismatch.

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { breakdownShape } = require('./breakdown-shape.js');
const { chainFileSizes, removeAll } = require('./generate.js');
const { makeRenameTree, makeChurnTree } = require('./churn.js');
const { median, range, fmtTime, fmtMs, fmtRatio, fmtKiB, rotate } = require('./format.js');
const { collect } = require('../test/js/helpers/child.js');

const repo = path.resolve(__dirname, '..');
const childFile = path.join(__dirname, 'child.js');
const churnFile = path.join(__dirname, 'churn.js');
const cliFile = path.join(repo, 'lib', 'cli.js');
const FULL_DEPTH = 2 ** 32 - 1;
const nowNs = () => process.hrtime.bigint();

const readKiB = (pid, key) => {
  try {
    const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
};

// bench/child.js in a fresh process, watched: its resident memory is read every
// 50 ms, and it is killed when that passes `capKiB` or the run passes `timeoutMs`.
// Resolves to { ok, out, ms, peakSeenKiB } or { ok: false, why, ms, peakSeenKiB }.
async function watchedChild(args, { capKiB, timeoutMs }) {
  const t0 = Date.now();
  const c = spawn(process.execPath, [childFile, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let peakSeenKiB = 0;
  let killedFor = null;
  const timer = setInterval(() => {
    peakSeenKiB = Math.max(peakSeenKiB, readKiB(c.pid, 'VmHWM'), readKiB(c.pid, 'VmRSS'));
    if (killedFor) return;
    if (peakSeenKiB > capKiB) killedFor = `killed by the runner: resident memory passed ${fmtKiB(capKiB)}`;
    else if (Date.now() - t0 > timeoutMs) killedFor = `killed by the runner after ${(timeoutMs / 1000).toFixed(0)} s`;
    if (killedFor) c.kill('SIGKILL');
  }, 50);
  const r = await collect(c);
  clearInterval(timer);
  const ms = Date.now() - t0;
  if (killedFor) return { ok: false, why: killedFor, ms, peakSeenKiB };
  if (r.status !== 0) {
    const last = r.stderr.trim().split('\n').slice(-3).join(' / ').slice(0, 300);
    return { ok: false, why: r.signal ? `died of ${r.signal}${last ? `: ${last}` : ''}` : `exit status ${r.status}: ${last}`, ms, peakSeenKiB };
  }
  return { ok: true, out: JSON.parse(r.stdout), ms, peakSeenKiB };
}

const notMeasured = (ctx) => ctx.log(`**not measured** (${ctx.whyNoAddon})`);

// ---------------------------------------------------------------- breakdown

// Checks a whole breakdown's shape against what the tree was built as: one node per
// directory, the root's total, no node below its children's sum; for a chain, its
// depth, the deepest folder's path and size.
function checkShape(ctx, what, shape, meta, chain) {
  const { check } = ctx;
  check(`${what}: total`, BigInt(shape.size), BigInt(meta.total));
  check(`${what}: nodes (one per directory, the root included)`, shape.nodes, meta.dirs + 1);
  check(`${what}: nodes smaller than their children together`, shape.inconsistent, 0);
  if (chain) {
    const sizes = chainFileSizes(meta.seed, meta.params.levels);
    check(`${what}: depth`, shape.maxDepth, meta.params.levels);
    check(`${what}: deepest folder's size`, BigInt(shape.deepestSize), BigInt(sizes[sizes.length - 1]));
    check(`${what}: deepest folder's path length`, shape.deepestPathLength, meta.roots[0].length + 2 * meta.params.levels);
  }
}

async function breakdownSection(ctx) {
  const { opt, trees, log, note, check, results } = ctx;
  log('## Whole breakdowns: `measure(p, { depth: 2**32-1 })`');
  log();
  if (!ctx.haveAddon) return notMeasured(ctx);
  const capKiB = Math.min(8 * 2 ** 20, Math.floor(os.totalmem() / 1024 / 3));
  const timeoutMs = opt.smoke ? 120e3 : 600e3;
  const out = {};

  // Peak memory of a whole breakdown of the tall chain, above loading the addons.
  note('breakdown: memory on the chains');
  const tower = trees.tower;
  const abyss = trees.abyss;
  const reps = opt.smoke ? 1 : 5;
  const load = [];
  const tall = [];
  for (let i = 0; i < reps; i++) {
    load.push(ctx.child(['mem-load']).hwmKiB);
    const r = await watchedChild(['mem-breakdown', tower.roots[0]], { capKiB, timeoutMs });
    if (r.ok) checkShape(ctx, `breakdown: ${tower.params.levels}-deep chain`, r.out, tower, true);
    else if (opt.smoke) check(`breakdown: ${tower.params.levels}-deep chain completes`, r.why, 'completed');
    tall.push(r);
  }
  // The very deep chain: does it complete at all, and in what time and memory. A
  // run that does not is not repeated.
  const deepest = [];
  for (let i = 0; i < (opt.smoke ? 1 : 3); i++) {
    note(`breakdown: ${abyss.params.levels}-deep chain, run ${i + 1}`);
    const r = await watchedChild(['mem-breakdown', abyss.roots[0]], { capKiB, timeoutMs });
    if (r.ok) checkShape(ctx, `breakdown: ${abyss.params.levels}-deep chain`, r.out, abyss, true);
    else if (opt.smoke) check(`breakdown: ${abyss.params.levels}-deep chain completes`, r.why, 'completed');
    deepest.push(r);
    if (!r.ok) break;
  }
  out.memory = {
    loadKiB: load, tall: tall.map((r) => (r.ok ? { hwmKiB: r.out.hwmKiB, ns: r.out.ns } : { failed: r.why, peakSeenKiB: r.peakSeenKiB, ms: r.ms })),
    deepest: deepest.map((r) => (r.ok ? { hwmKiB: r.out.hwmKiB, ns: r.out.ns } : { failed: r.why, peakSeenKiB: r.peakSeenKiB, ms: r.ms })),
    tallLevels: tower.params.levels, deepestLevels: abyss.params.levels, capKiB,
  };
  const base = median(load);
  log(`Peak resident memory (VmHWM) of a fresh process that runs one whole breakdown, against one that only loaded both addons; ` +
      `each child is killed when its resident memory passes ${fmtKiB(capKiB)} or it runs ${(timeoutMs / 1000).toFixed(0)} s. ` +
      'Every breakdown that completes is checked: one node per directory, the total, the depth, the deepest folder\'s size and path.');
  log();
  log('| process | runs | completed | time (median) | VmHWM (median, min–max) | above load-only |');
  log('|---|---:|---:|---:|---:|---:|');
  log(`| loads both addons only | ${reps} | | | ${fmtKiB(base)} (${range(load, fmtKiB)}) | |`);
  for (const [label, rs] of [[`chain ${tower.params.levels.toLocaleString('en')} deep`, tall], [`chain ${abyss.params.levels.toLocaleString('en')} deep`, deepest]]) {
    const ok = rs.filter((r) => r.ok);
    const hwm = ok.map((r) => r.out.hwmKiB);
    const cell = ok.length ? `${fmtKiB(median(hwm))} (${range(hwm, fmtKiB)})` : '';
    log(`| ${label} | ${rs.length} | ${ok.length} | ${ok.length ? fmtTime(median(ok.map((r) => r.out.ns))) : ''} | ${cell} | ` +
        `${ok.length ? `${((median(hwm) - base) / 1024).toFixed(1)} MiB` : ''} |`);
    for (const r of rs.filter((x) => !x.ok)) log(`| ${label}: **not completed** (${r.why}) | 1 | 0 | ${fmtTime(r.ms * 1e6)} | ${fmtKiB(r.peakSeenKiB)} when it ended | |`);
  }
  log();

  // Time of the whole breakdown against depth 0, in this process, interleaved.
  note('breakdown: time against depth 0');
  out.time = {};
  log('Time of one whole breakdown against the same scan at depth 0, in this process, interleaved, after a warm-up of each; ' +
      'every call checked (the total; the breakdown\'s nodes and sums).');
  log();
  log('| tree | entries | depth 0 (median, min–max) | whole breakdown (median, min–max) | ratio of medians |');
  log('|---|---:|---:|---:|---:|');
  for (const name of ['nm', 'big']) {
    const meta = trees[name];
    const root = meta.roots[0];
    const samples = { zero: [], full: [] };
    for (let r = -1; r < opt.rounds; r++) {
      note(`breakdown: ${name}, ${r < 0 ? 'warm-up' : `round ${r + 1}/${opt.rounds}`}`);
      for (const id of rotate(['zero', 'full'], Math.max(r, 0))) {
        await ctx.settle();
        const s = nowNs();
        const res = await ctx.addon.measure(root, id === 'zero' ? {} : { depth: FULL_DEPTH });
        const ns = Number(nowNs() - s);
        if (id === 'zero') check(`breakdown: ${name} at depth 0`, res.size, BigInt(meta.total));
        else checkShape(ctx, `breakdown: ${name} whole`, breakdownShape(res), meta, false);
        if (r >= 0) samples[id].push(ns);
      }
    }
    out.time[name] = samples;
    log(`| ${name} | ${meta.entries.toLocaleString('en')} | ${fmtTime(median(samples.zero))} (${range(samples.zero, fmtTime)}) | ` +
        `${fmtTime(median(samples.full))} (${range(samples.full, fmtTime)}) | ${fmtRatio(median(samples.full) / median(samples.zero))} |`);
  }
  log();

  // The JavaScript thread's longest stall while a whole breakdown runs.
  note('breakdown: event-loop stalls');
  out.eld = {};
  const rounds = opt.smoke ? 2 : opt.rounds;
  log(`The longest event-loop stall during each whole breakdown (\`monitorEventLoopDelay\`, 1 ms resolution: its max, the longest ` +
      'interval between two ticks, so an idle loop reads about 1 ms), from the call to one tick after the settlement; ' +
      `${rounds} calls one after the other in a fresh process, after a warm-up call.`);
  log();
  log('| tree | longest stall (median of the calls, min–max) | p99 (median) | call (median) |');
  log('|---|---:|---:|---:|');
  for (const name of ['nm', 'big']) {
    const meta = trees[name];
    const r = await watchedChild(['eld-breakdown', String(rounds), meta.roots[0]], { capKiB, timeoutMs });
    if (!r.ok) {
      check(`breakdown: event-loop child on ${name}`, r.why, 'completed');
      continue;
    }
    r.out.samples.forEach((s, i) => checkShape(ctx, `breakdown: ${name} whole (event-loop child, call ${i + 1})`, s, meta, false));
    const maxMs = r.out.samples.map((s) => s.max / 1e6);
    out.eld[name] = { maxMs, p99Ms: r.out.samples.map((s) => s.p99 / 1e6), ns: r.out.samples.map((s) => s.ns) };
    log(`| ${name} | ${fmtMs(median(maxMs))} (${range(maxMs, fmtMs)}) | ${fmtMs(median(out.eld[name].p99Ms))} | ${fmtTime(median(out.eld[name].ns))} |`);
  }
  log();
  results.breakdown = out;
}

// ---------------------------------------------------------------- links

async function linksSection(ctx) {
  const { opt, trees, log, note, check, results } = ctx;
  const meta = trees.pnpm;
  const linked = meta.files;
  log(`## Hard links: \`hardLinks: 'once'\` against \`'each'\`, a pnpm-like tree of ${linked.toLocaleString('en')} files with 2 names each`);
  log();
  if (!ctx.haveAddon) return notMeasured(ctx);
  const e = ctx.expect('pnpm');
  const want = { each: e.files, once: e.kinds.filesOnce };
  check('links: each name once over each file once is 2', want.each, 2n * want.once);
  const opts = { each: {}, once: { hardLinks: 'once' } };
  const samples = { each: [], once: [] };
  for (let r = -1; r < opt.rounds; r++) {
    note(`links: ${r < 0 ? 'warm-up' : `round ${r + 1}/${opt.rounds}`}`);
    for (const id of rotate(['each', 'once'], Math.max(r, 0))) {
      await ctx.settle();
      const s = nowNs();
      const { size } = await ctx.addon.measure(e.root, opts[id]);
      const ns = Number(nowNs() - s);
      check(`links: ${id} (${r < 0 ? 'warm-up' : `round ${r + 1}`})`, size, want[id]);
      if (r >= 0) samples[id].push(ns);
    }
  }
  note('links: memory');
  const reps = opt.smoke ? 2 : 5;
  const mem = { each: [], once: [] };
  for (let i = 0; i < reps; i++) {
    for (const id of rotate(['each', 'once'], i)) {
      const m = ctx.child(['mem-options', e.root, JSON.stringify({ hardLinks: id })]);
      check(`links: ${id} in the memory child`, BigInt(m.totals[0]), want[id]);
      mem[id].push(m.hwmKiB);
    }
  }
  const perFile = ((median(mem.once) - median(mem.each)) * 1024) / linked;
  results.links = { samples, mem, linked, perFileBytes: perFile };
  log(`The tree: a store of ${linked.toLocaleString('en')} files and, beside it, node_modules/.pnpm with a second name for each ` +
      `(${meta.entries.toLocaleString('en')} entries, ${meta.symlinks} symbolic links). In this process, interleaved, after a warm-up; ` +
      `then peak memory (VmHWM) of fresh processes making one scan each, ${reps} of each, alternating.`);
  log();
  log('| hardLinks | total | time (median, min–max) | vs each | VmHWM (median, min–max) |');
  log('|---|---:|---:|---:|---:|');
  for (const id of ['each', 'once']) {
    log(`| '${id}' | ${want[id]} | ${fmtTime(median(samples[id]))} (${range(samples[id], fmtTime)}) | ` +
        `${fmtRatio(median(samples[id]) / median(samples.each))} | ${fmtKiB(median(mem[id]))} (${range(mem[id], fmtKiB)}) |`);
  }
  log();
  log(`Memory per linked file: (${fmtKiB(median(mem.once))} − ${fmtKiB(median(mem.each))}) / ${linked.toLocaleString('en')} = ` +
      `${perFile.toFixed(1)} bytes.`);
  log();
}

// ---------------------------------------------------------------- changes

// A changing process of bench/churn.js, started and ready.
async function startChurner(args) {
  const c = spawn(process.execPath, [churnFile, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
  const done = collect(c);
  await new Promise((resolve, reject) => {
    let seen = '';
    const onData = (d) => {
      seen += d;
      if (seen.includes('ready\n')) {
        c.stdout.off('data', onData);
        resolve();
      }
    };
    c.stdout.on('data', onData);
    c.once('exit', (status) => reject(new Error(`bench/churn.js ${args[0]} ended before it was ready (status ${status})`)));
  });
  return {
    async stop() {
      c.stdin.end();
      const r = await done;
      if (r.status !== 0) throw new Error(`bench/churn.js ${args[0]} failed: ${r.stderr}`);
      return JSON.parse(r.stdout.trim().split('\n').pop());
    },
  };
}

// `node lib/cli.js ARGS`, its total (the last line's first field), its standard
// error lines and exit status.
function runCli(args) {
  const t0 = nowNs();
  const r = spawnSync(process.execPath, [cliFile, ...args], { encoding: 'utf8', maxBuffer: 64 << 20 });
  const ns = Number(nowNs() - t0);
  if (r.error) throw r.error;
  const lines = r.stdout.split('\n').filter(Boolean);
  const last = lines.length ? lines[lines.length - 1].split('\t')[0] : '';
  return { total: /^\d+$/.test(last) ? BigInt(last) : null, errorLines: r.stderr.split('\n').filter(Boolean), status: r.status, ns };
}

async function changesSection(ctx) {
  const { opt, trees, log, note, check, results } = ctx;
  log('## Trees that change while they are measured');
  log();
  if (!ctx.haveAddon) return notMeasured(ctx);
  const scratch = path.join(trees.dir, `changes.${process.pid}`);
  removeAll(scratch);
  const out = {};
  try {
    // (a) The top folder renamed back and forth while the CLI runs, one run after the other.
    const renameRoot = path.join(scratch, 'rename');
    const rt = makeRenameTree(renameRoot);
    const runs = opt.smoke ? 5 : 200;
    const quiet = runCli(['-b', renameRoot]);
    check('changes: the rename tree, quiet', quiet.total, rt.total);
    check('changes: the rename tree, quiet: error lines', quiet.errorLines.length, 0);
    note(`changes: ${runs} CLI runs while the top folder is renamed`);
    const renamer = await startChurner(['rename', renameRoot, rt.top, rt.renamed]);
    const a = { runs, wrong: 0, withErrors: 0, failedStatus: 0, totals: {}, errorSamples: [] };
    const t0 = Date.now();
    for (let i = 0; i < runs; i++) {
      const r = runCli(['-b', renameRoot]);
      const key = r.total === null ? 'none' : String(r.total);
      a.totals[key] = (a.totals[key] || 0) + 1;
      if (r.total !== rt.total) a.wrong++;
      if (r.errorLines.length) {
        a.withErrors++;
        if (a.errorSamples.length < 5) a.errorSamples.push(r.errorLines[0]);
      }
      if (r.status !== 0) a.failedStatus++;
    }
    a.ms = Date.now() - t0;
    a.total = String(rt.total);
    a.renamer = await renamer.stop();
    check('changes: the rename tree, after the renames', runCli(['-b', renameRoot]).total, rt.total);
    out.rename = a;

    // (b) Folders deleted, made again, swapped and renamed while measure() runs.
    const churnRoot = path.join(scratch, 'churn');
    const ct = makeChurnTree(churnRoot);
    const calls = opt.smoke ? 100 : 6000;
    const inFlight = 8;
    const churners = 4;
    check('changes: the churn tree, quiet', (await ctx.addon.measure(churnRoot)).size, ct.total);
    note(`changes: ${calls} measure() calls while ${churners} processes change the tree`);
    const procs = [];
    for (let k = 0; k < churners; k++) {
      procs.push(await startChurner(['churn', churnRoot, ...ct.groups.filter((_, i) => i % churners === k)]));
    }
    const b = await ctx.childAsync(['churn-measure', String(calls), String(inFlight), churnRoot]);
    b.churners = [];
    for (const p of procs) b.churners.push(await p.stop());
    b.inFlight = inFlight;
    check('changes: the churn tree, after the changes', (await ctx.addon.measure(churnRoot)).size, ct.total);
    out.churn = b;
  } finally {
    removeAll(scratch);
  }
  results.changes = out;
  const a = out.rename;
  const b = out.churn;
  const sum = (xs, k) => xs.reduce((s, x) => s + x[k], 0);
  log(`(a) A tree of 300 folders x 3 subfolders, each holding a 1-byte file (total ${a.total} bytes), its top folder renamed to another ` +
      `name and back by another process, over and over (${a.renamer.renames.toLocaleString('en')} renames in ${(a.renamer.ms / 1000).toFixed(1)} s), ` +
      `while \`node lib/cli.js -b ROOT\` runs ${a.runs} times, one after the other.`);
  log();
  log('| runs | wrong totals | runs with an error line | exit status not 0 | totals printed (count) |');
  log('|---:|---:|---:|---:|---|');
  const printed = Object.entries(a.totals).sort((x, y) => y[1] - x[1]);
  const others = printed.slice(8);
  log(`| ${a.runs} | ${a.wrong} | ${a.withErrors} | ${a.failedStatus} | ${printed.slice(0, 8).map(([t, n]) => `${t}: ${n}`).join(', ')}` +
      `${others.length ? `; ${others.length} other totals in ${others.reduce((x, [, n]) => x + n, 0)} runs` : ''} |`);
  if (a.errorSamples.length) {
    log();
    log('First error lines:');
    for (const l of a.errorSamples) log(`- \`${l}\``);
  }
  log();
  log(`(b) 16 folders of 4 subfolders (${b.churners.length} other processes, each on 4 of them: a subfolder deleted and made again, ` +
      'two swapped through a third name, one renamed away and back, the folder itself renamed away and back, over and over: ' +
      `${sum(b.churners, 'deletes').toLocaleString('en')} deletions, ${sum(b.churners, 'swaps').toLocaleString('en')} swaps, ` +
      `${sum(b.churners, 'renames').toLocaleString('en')} renames), while ${b.calls.toLocaleString('en')} \`measure()\` calls ` +
      `in throw mode run, ${b.inFlight} in flight, in ${fmtTime(b.ns)}.`);
  log();
  log('| calls | rejections | distinct messages | the most frequent (count) |');
  log('|---:|---:|---:|---|');
  log(`| ${b.calls} | ${b.rejections} | ${b.distinct} | ${b.messages.slice(0, 5).map((m) => `\`${m.message.slice(0, 160)}\` (${m.count})`).join('; ')} |`);
  log();
}

// ---------------------------------------------------------------- cli-depth

const TIME_BIN = '/usr/bin/time';

// The CLI as a whole process on ROOT at depth `depth`, its output to /dev/null (or
// captured, to be checked), its peak resident memory from GNU time (the kernel's
// ru_maxrss of the child, in KiB).
function cliDepthRun(depth, root, rssFile, capture) {
  const viaTime = fs.existsSync(TIME_BIN);
  const argv = [...(viaTime ? [TIME_BIN, '-f', '%M', '-o', rssFile] : []), process.execPath, cliFile, '-b', '-d', String(depth), root];
  const devNull = capture ? null : fs.openSync('/dev/null', 'w');
  try {
    const t0 = nowNs();
    const r = spawnSync(argv[0], argv.slice(1), { stdio: ['ignore', capture ? 'pipe' : devNull, 'pipe'], encoding: 'utf8', maxBuffer: 1 << 30 });
    const ns = Number(nowNs() - t0);
    if (r.error || r.status !== 0) throw new Error(`the CLI -d ${depth} failed: ${r.error ? r.error.message : `status ${r.status}: ${r.stderr}`}`);
    const rssKiB = viaTime ? Number(fs.readFileSync(rssFile, 'utf8').trim().split('\n').pop()) : null;
    return { ns, rssKiB, stdout: r.stdout };
  } finally {
    if (devNull !== null) fs.closeSync(devNull);
  }
}

async function cliDepthSection(ctx) {
  const { opt, trees, log, note, check, results } = ctx;
  const meta = trees.flat;
  log(`## The CLI's breakdown of one folder of ${meta.dirs.toLocaleString('en')} empty folders: \`-d 1\` against \`-d 0\``);
  log();
  if (!ctx.haveAddon) return notMeasured(ctx);
  const root = meta.roots[0];
  const rssFile = path.join(trees.dir, `cli-rss.${process.pid}`);
  const haveTime = fs.existsSync(TIME_BIN);
  const samples = { 0: { ns: [], rss: [] }, 1: { ns: [], rss: [] } };
  try {
    // The warm-up runs print to a pipe, to be checked: every folder a line of 0
    // bytes, children before the root.
    for (const depth of [0, 1]) {
      const w = cliDepthRun(depth, root, rssFile, true);
      const lines = w.stdout.split('\n').filter(Boolean);
      check(`cli-depth: -d ${depth} lines`, lines.length, depth === 0 ? 1 : meta.dirs + 1);
      check(`cli-depth: -d ${depth} last line`, lines[lines.length - 1], `0\t${root}`);
      check(`cli-depth: -d ${depth} lines that are not 0 bytes`, lines.filter((l) => !l.startsWith('0\t')).length, 0);
    }
    for (let r = 0; r < opt.rounds; r++) {
      note(`cli-depth: round ${r + 1}/${opt.rounds}`);
      for (const depth of rotate([0, 1], r)) {
        await ctx.settle();
        const x = cliDepthRun(depth, root, rssFile, false);
        samples[depth].ns.push(x.ns);
        if (x.rssKiB !== null) samples[depth].rss.push(x.rssKiB);
      }
    }
  } finally {
    fs.rmSync(rssFile, { force: true });
  }
  results.cliDepth = { samples, whyNoRss: haveTime ? null : `${TIME_BIN} is missing (apt-get install time)` };
  log(`\`node lib/cli.js -b -d N ROOT\`, output to /dev/null, spawn to exit, ${opt.rounds} rounds interleaved after a checked warm-up ` +
      `of each (its output piped: ${meta.dirs.toLocaleString('en')} + 1 lines at -d 1); peak resident memory from \`${TIME_BIN} -f %M\` ` +
      '(the kernel\'s maximum resident set of the process).');
  log();
  log('| depth | time (median, min–max) | vs -d 0 | peak RSS (median, min–max) |');
  log('|---|---:|---:|---:|');
  for (const depth of [0, 1]) {
    const s = samples[depth];
    log(`| -d ${depth} | ${fmtTime(median(s.ns))} (${range(s.ns, fmtTime)}) | ${fmtRatio(median(s.ns) / median(samples[0].ns))} | ` +
        `${s.rss.length ? `${fmtKiB(median(s.rss))} (${range(s.rss, fmtKiB)})` : `**not measured** (${results.cliDepth.whyNoRss})`} |`);
  }
  log();
}

// ---------------------------------------------------------------- fdlimit

const FD_LIMIT = 32;
const CONCURRENCIES = [1, 4, 15];
const hasCommand = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' }).status === 0;

// Whether Node.js starts (and loads both addons) with at most `n` descriptors.
function startsWith(n) {
  const r = spawnSync('prlimit', [`--nofile=${n}:${n}`, process.execPath, childFile, 'mem-load'], { encoding: 'utf8' });
  return r.status === 0;
}

async function fdlimitSection(ctx) {
  const { opt, trees, log, note, check, results } = ctx;
  log(`## Every counting mode under \`prlimit --nofile=${FD_LIMIT}:${FD_LIMIT}\`, at concurrency ${CONCURRENCIES.join(', ')}, on the node_modules-like tree`);
  log();
  if (!ctx.haveAddon) return notMeasured(ctx);
  if (!hasCommand('prlimit')) {
    results.fdlimit = { why: 'prlimit (util-linux) is missing' };
    log(`**not measured** (${results.fdlimit.why})`);
    log();
    return;
  }
  const e = ctx.expect('nm');
  const want = (o) => (o.size === 'apparent' ? (o.hardLinks === 'each' ? e.files : e.kinds.filesOnce) : (o.hardLinks === 'each' ? e.kinds.diskEach : e.kinds.diskOnce));
  const du = (args) => BigInt(spawnSync('du', [...args, e.root], { encoding: 'utf8' }).stdout.split(/\s/)[0]);
  check('fdlimit: disk usage of the reference walk, each name, vs du -sB1 -l', du(['-sB1', '-l']), e.kinds.diskEach);
  check('fdlimit: disk usage of the reference walk, each file once, vs du -sB1', du(['-sB1']), e.kinds.diskOnce);
  let limit = FD_LIMIT;
  while (!startsWith(limit) && limit < 1024) limit++;
  if (!startsWith(limit)) {
    results.fdlimit = { why: `Node.js did not start with both addons under prlimit --nofile=N:N for any N up to ${limit}` };
    log(`**not measured** (${results.fdlimit.why})`);
    log();
    return;
  }
  const judge = (c) => {
    if (c.rejected) return `rejected: ${c.rejected}`;
    if (BigInt(c.size) !== want(c.options)) return `total ${c.size}, expected ${want(c.options)}${c.firstError ? ` (first error: ${c.firstError})` : ''}`;
    if (c.errors) return `${c.errors} errors: ${c.firstError}`;
    return null;
  };
  // Without the limit first: every mode must be exact there.
  note('fdlimit: without the limit');
  const free = ctx.child(['fdlimit', e.root, CONCURRENCIES.join(',')]);
  for (const c of free.calls) check(`fdlimit: without the limit, ${JSON.stringify(c.options)}`, judge(c), null);
  const passes = opt.smoke ? 1 : 3;
  const rows = [];
  const limited = [];
  for (let p = 0; p < passes; p++) {
    note(`fdlimit: under --nofile=${limit}, pass ${p + 1}/${passes}`);
    const r = spawnSync('prlimit', [`--nofile=${limit}:${limit}`, process.execPath, childFile, 'fdlimit', e.root, CONCURRENCIES.join(',')],
      { encoding: 'utf8', maxBuffer: 16 << 20 });
    if (r.status !== 0) {
      limited.push({ failed: `the child failed under the limit: ${r.signal || `status ${r.status}`}: ${r.stderr.trim().slice(-300)}` });
      continue;
    }
    const o = JSON.parse(r.stdout);
    limited.push(o);
    for (const c of o.calls) rows.push({ pass: p, ...c, wrong: judge(c) });
  }
  const failedChildren = limited.filter((l) => l.failed);
  const exact = rows.filter((r) => r.wrong === null).length;
  results.fdlimit = { limit, requested: FD_LIMIT, calls: rows.length, exact, failedChildren: failedChildren.length, expectedCalls: passes * 8 * CONCURRENCIES.length };
  const first = limited.find((l) => !l.failed);
  log(`${limit === FD_LIMIT ? `Node.js starts with both addons under ${FD_LIMIT} descriptors` : `Node.js did not start under ${FD_LIMIT} descriptors; the lowest limit it started at is ${limit}`}` +
      `${first ? ` (${first.openAtStart} open when the child began)` : ''}. One child runs the 8 modes (size apparent/disk x hardLinks each/once x ` +
      `errors throw/collect) at each concurrency, one call each, ${passes} time${passes > 1 ? 's' : ''}; each call is compared with the ` +
      'runner\'s walk (checked against `du -sB1` and `du -sB1 -l`) and must have no errors. The same child without the limit: ' +
      `${free.calls.filter((c) => judge(c) === null).length} of ${free.calls.length} exact.`);
  log();
  log('| size | hardLinks | errors | expected | ' + CONCURRENCIES.map((c) => `concurrency ${c}`).join(' | ') + ' |');
  log('|---|---|---|---:|' + CONCURRENCIES.map(() => '---').join('|') + '|');
  for (const c of (first ? first.calls : []).filter((x) => x.options.concurrency === CONCURRENCIES[0])) {
    const o = c.options;
    const cells = CONCURRENCIES.map((n) => {
      const mine = rows.filter((r) => r.options.concurrency === n && r.options.size === o.size && r.options.hardLinks === o.hardLinks && r.options.errors === o.errors);
      const bad = mine.filter((r) => r.wrong !== null);
      return bad.length ? `**${bad.length} of ${mine.length} wrong**: ${bad[0].wrong.slice(0, 140)}` : `exact (${mine.length})`;
    });
    log(`| ${o.size} | ${o.hardLinks} | ${o.errors} | ${want(o)} | ${cells.join(' | ')} |`);
  }
  for (const f of failedChildren) log(`\n**A child failed**: ${f.failed}`);
  log();
  log(`Exact: ${exact} of ${results.fdlimit.expectedCalls} calls.`);
  log();
}

module.exports = { breakdownSection, linksSection, changesSection, cliDepthSection, fdlimitSection, watchedChild };
