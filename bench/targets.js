'use strict';
// The targets, judged from one run's results: each a ratio or a bound on medians
// taken in that run. A target is met, not met, not measured (a tool, an option or a
// section was missing: the reason is given) or not judged here (it is stated for
// another number of CPUs than this process may use).
//
// Scopes: 'many' targets are stated for a machine with many cores (15 here) and
// judged with 3 or more; 'two' targets for 2 cores (`taskset -c 0,1`), judged with 2
// or fewer; 'any' targets hold whatever the CPUs.

const { execFileSync } = require('node:child_process');

const { median, fmtRatio3, fmtMs, fmtKiB } = require('./format.js');

// The soft limit of open descriptors that the benchmark's processes inherit.
const descriptorLimit = () => Number(execFileSync('sh', ['-c', 'ulimit -n'], { encoding: 'utf8' }).trim()) || 1024;

function evaluateTargets(results, { cores, whyNoAddon, whyNoGdu, lockedCount }) {
  const out = [];
  const add = (group, scope, label, verdict) => out.push({ group, scope, label, ...verdict });
  const judged = (scope) => scope === 'any' || (scope === 'many' ? cores > 2 : cores <= 2);
  const missing = (why) => ({ ok: null, detail: why });
  const ratio = (x, cmp, limit, extra = '') => ({
    ok: cmp === '<=' ? x <= limit : x >= limit,
    value: x,
    detail: `${fmtRatio3(x)} (target ${cmp} ${limit}x)${extra}`,
  });
  const med = (tree, id) => {
    const s = results.trees[tree] && results.trees[tree].stats[id];
    return s ? s.median : undefined;
  };
  const cliMed = (tree, id) => {
    const s = results.cli[tree] && results.cli[tree].stats[id];
    return s ? s.median : undefined;
  };
  // a / b against the limit, or why it cannot be had.
  const compare = (a, b, cmp, limit, why, extra) => {
    if (a === undefined || b === undefined) return missing(why);
    return ratio(a / b, cmp, limit, extra);
  };
  const noAddon = whyNoAddon || 'the tree was not in this run';

  // ---------------------------------------------------------------- getFolderSize
  const G = 'getFolderSize (the walk of one call)';
  for (const tree of ['nm', 'wide']) {
    if (!results.trees[tree]) continue;
    const p = results.trees[tree].paired;
    add(G, 'any', `one call vs the floor's walk, ${tree}`, compare(med(tree, 'dirtally'), med(tree, 'floor'), '<=', 1.05, noAddon,
      p && p.length ? `; per-round ratios: median ${fmtRatio3(median(p))}, ${fmtRatio3(Math.min(...p))}–${fmtRatio3(Math.max(...p))}` : ''));
  }
  if (results.trees.nm) {
    add(G, 'any', 'faster than the async node:fs walker, nm (its time / one call\'s)',
      compare(med('nm', 'node async'), med('nm', 'dirtally'), '>=', 8, noAddon));
    add(G, 'any', 'faster than the sync node:fs walker, nm (its time / one call\'s)',
      compare(med('nm', 'node sync'), med('nm', 'dirtally'), '>=', 1.5, noAddon));
  }
  // On the deep chain du's relative lookups beat any full-path walk: no target there.
  for (const tree of ['nm', 'wide', 'chain']) {
    if (med(tree, 'du') === undefined) continue;
    add(G, 'any', `faster than spawning du, ${tree} (du's time / one call's)`, compare(med(tree, 'du'), med(tree, 'dirtally'), '>=', 1, noAddon));
  }
  if (results.concurrency) {
    const c = results.concurrency;
    add(G, 'many', `8 concurrent calls on 8 copies vs one call (${cores} cores)`,
      c[8] && c[8].dirtally ? ratio(median(c[8].dirtally) / median(c[1].dirtally), '<=', 1.4) : missing(c[8] ? noAddon : 'fewer than 8 copies'));
  }
  if (results.memory) {
    const m = results.memory;
    const d = median(m.nm) - median(m.load);
    add(G, 'any', 'peak memory walking nm vs loading the addons only', { ok: d <= 2048, detail: `+${d.toFixed(0)} KiB (target <= 2048 KiB)` });
  }
  if (results.eld && results.eld.busyP99 !== undefined) {
    const e = results.eld;
    const p99 = e.busyP99 / 1e6;
    add(G, 'any', 'event-loop delay p99 while 8 getFolderSize walks run', {
      ok: p99 <= 2,
      detail: `${fmtMs(p99)} as recorded (idle: ${fmtMs(e.idleP99 / 1e6)}, idle beside 8 floor processes: ${fmtMs(e.besideP99 / 1e6)}) (target <= 2 ms)`,
    });
  }
  if (results.calls) {
    const c = results.calls;
    add(G, 'any', `10,000 calls on an empty folder, 64 in flight: faster per call than ${c.baselineName} (its time / today's)`,
      c.baseline ? ratio(median(c.baseline) / median(c.current), '>=', 1.2,
        `; per call ${(median(c.current) / 1e3).toFixed(1)} µs vs ${(median(c.baseline) / 1e3).toFixed(1)} µs`) : missing(c.whyNoBaseline));
  }

  // ---------------------------------------------------------------- measure and the CLI
  const M = 'measure() and the CLI (the scan engine)';
  if (results.trees.nm) {
    add(M, 'many', 'measure() vs one call, nm (one call\'s time / measure\'s)', compare(med('nm', 'dirtally'), med('nm', 'measure'), '>=', 10, noAddon));
    add(M, 'two', 'measure() vs one call, nm, 2 cores (one call\'s time / measure\'s)', compare(med('nm', 'dirtally'), med('nm', 'measure'), '>=', 1.6, noAddon));
  }
  for (const tree of ['nm', 'nested', 'skewed']) {
    if (!results.cli[tree]) continue;
    add(M, 'many', `CLI process faster than gdu, ${tree} (gdu's time / the CLI's)`,
      compare(cliMed(tree, 'gdu'), cliMed(tree, 'cli'), '>=', 1.3, whyNoGdu || noAddon));
    add(M, 'many', `CLI process faster than du -sb -l, ${tree} (du's time / the CLI's)`,
      compare(cliMed(tree, 'du'), cliMed(tree, 'cli'), '>=', 1.3, noAddon));
  }
  if (results.cli.level) {
    add(M, 'many', 'CLI process on a level of 200,000 folders vs du -sb -l (the CLI\'s time / du\'s)',
      compare(cliMed('level', 'cli'), cliMed('level', 'du'), '<=', 0.5, noAddon));
  }
  if (results.trees.wide) {
    add(M, 'many', 'measure() vs one call, one folder of 100,000 files (one call\'s time / measure\'s)',
      compare(med('wide', 'dirtally'), med('wide', 'measure'), '>=', 2.5, noAddon));
  }
  if (results.trees.chain) {
    add(M, 'any', 'measure() vs one call, 30-level chain (measure\'s time / one call\'s)',
      compare(med('chain', 'measure'), med('chain', 'dirtally'), '<=', 1.05, noAddon));
  }
  if (results.trees.deep) {
    add(M, 'any', 'measure() vs du -sb -l, depth-2,000 chain (measure\'s time / du\'s)',
      compare(med('deep', 'measure'), med('deep', 'du'), '<=', 1.2, noAddon));
  }
  if (results.eld && results.eld.measureP99 !== undefined) {
    const p99 = results.eld.measureP99 / 1e6;
    add(M, 'any', `event-loop delay p99 while measure() runs on nm (${cores} cores)`,
      { ok: p99 <= 2, detail: `${fmtMs(p99)} as recorded (idle: ${fmtMs(results.eld.idleP99 / 1e6)}) (target <= 2 ms)` });
  }
  if (results.timer) {
    const t = median(results.timer.measure.timer);
    add(M, 'any', 'a 1 ms timer set at a measure() call on 8 folders x 1,000 empty files fires within',
      { ok: t <= 5, detail: `${fmtMs(t)} (max ${fmtMs(Math.max(...results.timer.measure.timer))}; getFolderSize: ${fmtMs(median(results.timer.getFolderSize.timer))}) (target <= 5 ms)` });
  }
  if (results.memory) {
    const m = results.memory;
    const d = median(m.measure2) - median(m.load);
    add(M, 'any', `peak memory of measure() at depth 2 on nm vs a process that loaded ${m.scanLoaded ? 'both addons' : 'the addon (no engine to load)'}`,
      { ok: d <= 8192, detail: `+${d.toFixed(0)} KiB (target <= 8192 KiB)` });
  }
  // The engine's bound; getFolderSize's walk keeps its own (a few streams per walk).
  const scans = (results.fds || []).filter((f) => f.fn === 'measure');
  if (scans.length) {
    const worst = scans.reduce((a, b) => (b.peak > a.peak ? b : a));
    // Folders keep their descriptors while work below them wants them, within a
    // budget of a quarter of the process's limit (at most 1,024); each thread holds
    // two more at most, and a few are the process's own.
    const budget = Math.min(Math.floor(descriptorLimit() / 4), 1024);
    const limit = budget + 2 * cores + 4;
    add(M, 'any', `open descriptors during a measure() scan (most of ${scans.length} scans: ${worst.what})`,
      { ok: worst.peak <= limit, detail: `${worst.peak} (target <= the budget of ${budget} + 2 x ${cores} worker threads + 4 = ${limit})` });
  }
  if (results.abort) {
    const ok = results.abort.samples.filter((s) => s.how === 'aborted');
    if (ok.length === 0) {
      add(M, 'any', 'abort: the promise rejects within', missing(`no call was still running at abort() (${results.abort.samples.map((s) => s.how).join(', ')})`));
    } else {
      const rej = median(ok.map((s) => s.rejectMs));
      const cpu = median(ok.map((s) => s.cpuStopMs));
      add(M, 'any', 'abort: the promise rejects within', { ok: rej <= 5, detail: `${fmtMs(rej)} after abort() (target <= 5 ms)` });
      add(M, 'any', 'abort: the workers\' CPU time stops growing within', { ok: cpu <= 20, detail: `${fmtMs(cpu)} after abort() (target <= 20 ms)` });
    }
  }
  if (results.modes) {
    const { stats, ignored } = results.modes;
    for (const [id, label] of [['once', "hardLinks: 'once'"], ['disk', "size: 'disk'"], ['exclude', 'exclude']]) {
      add(M, 'any', `${label} vs the default scan, nm (its time / the default's)`, ignored[id]
        ? missing(`this measure() ignores the option (its total is the default's)`)
        : ratio(stats[id].median / stats.default.median, '<=', 1.15));
    }
  }
  if (results.collect) {
    const c = results.collect;
    add(M, 'any', `errors: 'collect' with ${lockedCount} unreadable folders vs the clean tree, nm`,
      ratio(median(c.times.locked) / median(c.times.clean), '<=', 1.5));
  }

  // ---------------------------------------------------------------- the engine's limits
  const L = 'The scan engine\'s limits: whole breakdowns, hard links, changing trees, descriptors, cold cache';
  const FAILED = (rs) => rs.filter((r) => r.failed);
  const b = results.breakdown;
  if (b) {
    const m = b.memory;
    const tallFailed = FAILED(m.tall);
    if (tallFailed.length) {
      add(L, 'any', `peak memory of a whole breakdown of a ${m.tallLevels.toLocaleString('en')}-deep chain vs loading both addons`,
        { ok: false, detail: `${tallFailed.length} of ${m.tall.length} runs did not complete (${tallFailed[0].failed}; ${fmtKiB(tallFailed[0].peakSeenKiB)} resident when it ended) (target <= 64 MiB)` });
    } else {
      const d = median(m.tall.map((r) => r.hwmKiB)) - median(m.loadKiB);
      add(L, 'any', `peak memory of a whole breakdown of a ${m.tallLevels.toLocaleString('en')}-deep chain vs loading both addons`,
        { ok: d <= 64 * 1024, detail: `+${(d / 1024).toFixed(1)} MiB (target <= 64 MiB)` });
    }
    const deepFailed = FAILED(m.deepest);
    const done = m.deepest.filter((r) => !r.failed);
    add(L, 'any', `a whole breakdown of a ${m.deepestLevels.toLocaleString('en')}-deep chain completes`, deepFailed.length
      ? { ok: false, detail: `did not complete: ${deepFailed[0].failed} after ${fmtMs(deepFailed[0].ms)}, ${fmtKiB(deepFailed[0].peakSeenKiB)} resident when it ended` }
      : { ok: true, detail: `${done.length} of ${done.length} completed: ${fmtMs(median(done.map((r) => r.ns / 1e6)))}, peak ${fmtKiB(median(done.map((r) => r.hwmKiB)))} (medians)` });
    for (const tree of ['nm', 'big']) {
      const t = b.time[tree];
      if (t) add(L, 'any', `a whole breakdown vs depth 0, ${tree} (its time / depth 0's)`, ratio(median(t.full) / median(t.zero), '<=', 1.25));
    }
    for (const tree of ['nm', 'big']) {
      const e = b.eld[tree];
      add(L, 'any', `the JavaScript thread's longest stall during a whole breakdown, ${tree}`, e
        ? { ok: median(e.maxMs) <= 20, detail: `${fmtMs(median(e.maxMs))} as recorded, median of ${e.maxMs.length} calls (worst ${fmtMs(Math.max(...e.maxMs))}) (target <= 20 ms)` }
        : missing('the event-loop child did not complete'));
    }
  }
  const lk = results.links;
  if (lk) {
    add(L, 'any', `hardLinks: 'once' vs 'each', ${lk.linked.toLocaleString('en')} files with 2 names (its time / 'each''s)`,
      ratio(median(lk.samples.once) / median(lk.samples.each), '<=', 1.15));
    add(L, 'any', `memory of hardLinks: 'once' per linked file (peak over an 'each' scan's, / ${lk.linked.toLocaleString('en')})`,
      { ok: lk.perFileBytes <= 32, detail: `${lk.perFileBytes.toFixed(1)} bytes (target <= 32 bytes)` });
  }
  const ch = results.changes;
  if (ch) {
    const a = ch.rename;
    add(L, 'any', `CLI runs while the top folder is renamed back and forth: wrong totals / runs with an error line (of ${a.runs})`,
      { ok: a.wrong === 0 && a.withErrors === 0, detail: `${a.wrong} / ${a.withErrors} (target 0 / 0)` });
    const c = ch.churn;
    add(L, 'any', `measure() calls in throw mode while other processes delete, make, swap and rename folders: rejections (of ${c.calls.toLocaleString('en')})`,
      { ok: c.rejections === 0, detail: `${c.rejections} (target 0)` });
  }
  const cd = results.cliDepth;
  if (cd) {
    const s = cd.samples;
    add(L, 'any', 'the CLI at -d 1 on 1,000,000 folders: peak resident memory', s[1].rss.length
      ? { ok: median(s[1].rss) <= 128 * 1024, detail: `${fmtKiB(median(s[1].rss))} (-d 0: ${fmtKiB(median(s[0].rss))}) (target <= 128 MiB)` }
      : missing(cd.whyNoRss));
    add(L, 'any', 'the CLI at -d 1 on 1,000,000 folders vs -d 0 (its time / -d 0\'s)', ratio(median(s[1].ns) / median(s[0].ns), '<=', 1.3));
  }
  const fl = results.fdlimit;
  if (fl) {
    add(L, 'any', `every counting mode at concurrency 1, 4 and 15 under ${fl.requested} descriptors, nm: exact totals`, fl.why
      ? missing(fl.why)
      : {
        ok: fl.exact === fl.expectedCalls,
        detail: `${fl.exact} of ${fl.expectedCalls} calls exact${fl.failedChildren ? ` (${fl.failedChildren} children failed)` : ''}` +
          `${fl.limit !== fl.requested ? `; Node.js started only at ${fl.limit} descriptors, so that was the limit` : ''} (target: all)`,
      });
  }
  const cold = results.cold;
  if (cold) {
    const med = (id) => cold.samples && cold.samples[id] && cold.samples[id].length ? median(cold.samples[id]) : undefined;
    add(L, 'many', 'cold cache: the CLI process faster than gdu, nm (gdu\'s time / the CLI\'s)',
      cold.why ? missing(cold.why) : compare(med('gdu'), med('cli'), '>=', 1.5, cold.whyNoGdu || 'gdu was not measured'));
    add(L, 'many', 'cold cache: the CLI process vs a 64-thread C walk, nm (the CLI\'s time / the walk\'s)',
      cold.why ? missing(cold.why) : compare(med('cli'), med('walk64'), '<=', 1.2, 'the walk was not measured'));
  }

  for (const t of out) {
    if (t.ok !== null && !judged(t.scope)) {
      t.ok = undefined;
      t.detail = `${t.detail}; not judged: a ${t.scope === 'many' ? 'many-core' : '2-core'} target, ${cores} CPUs available`;
    }
  }
  return out;
}

function printTargets(targets, log) {
  let group = null;
  for (const t of targets) {
    if (t.group !== group) {
      group = t.group;
      log(`\n### ${group}\n`);
    }
    const verdict = t.ok === null ? '**not measured**' : t.ok === undefined ? 'not judged' : t.ok ? '**met**' : '**NOT MET**';
    log(`- ${verdict}: ${t.label}: ${t.detail}`);
  }
}

module.exports = { evaluateTargets, printTargets };
