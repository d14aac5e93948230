'use strict';
// Child processes of the benchmark runner, each measuring one thing in a fresh
// process and printing one JSON line.
//
//   node bench/child.js mem-load                 loads the addon, nothing else
//   node bench/child.js mem-walk TREE...         loads it, walks the trees at once
//   node bench/child.js eld MS TREE...           event-loop delay while one walk per
//                                                tree is always in flight, for MS ms
//   node bench/child.js eld-idle MS              the same histogram with nothing running
//   node bench/child.js mem-measure DEPTH TREE   loads it, measure() at that depth
//   node bench/child.js collect ROUNDS CLEAN LOCKED
//                                                measure(..., { errors: 'collect' }) on both
//                                                trees, interleaved; each call's nanoseconds
//
// Memory is the peak resident set (VmHWM) from /proc/self/status, in KiB.

const fs = require('node:fs');
const path = require('node:path');
const { monitorEventLoopDelay } = require('node:perf_hooks');

const repo = path.resolve(__dirname, '..');

function status() {
  const text = fs.readFileSync('/proc/self/status', 'utf8');
  const kib = (key) => Number((text.match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm')) || [])[1]);
  return { hwmKiB: kib('VmHWM'), rssKiB: kib('VmRSS'), threads: Number((text.match(/^Threads:\s+(\d+)/m) || [])[1]) };
}

// This (the JavaScript) thread's scheduling: time run, time spent runnable but
// waiting for a CPU, and context switches, to tell a busy machine from a blocked loop.
function sched() {
  const [runNs, waitNs] = fs.readFileSync('/proc/thread-self/schedstat', 'utf8').trim().split(/\s+/).map(Number);
  const st = fs.readFileSync('/proc/thread-self/status', 'utf8');
  const n = (key) => Number((st.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm')) || [])[1]);
  return { runNs, waitNs, voluntary: n('voluntary_ctxt_switches'), involuntary: n('nonvoluntary_ctxt_switches') };
}

function histogramOut(h, before, extra) {
  const after = sched();
  const d = {};
  for (const k of Object.keys(after)) d[k] = after[k] - before[k];
  return {
    p50: h.percentile(50), p99: h.percentile(99), max: h.max, mean: h.mean, count: h.count, jsThread: d, ...extra,
  };
}

async function main() {
  const [mode, ...rest] = process.argv.slice(2);
  if (mode === 'eld-idle') {
    const h = monitorEventLoopDelay({ resolution: 1 });
    const before = sched();
    h.enable();
    await new Promise((r) => setTimeout(r, Number(rest[0])));
    h.disable();
    return histogramOut(h, before, {});
  }
  const { getFolderSize, measure } = require(repo);
  if (mode === 'mem-load') {
    await new Promise((r) => setImmediate(r));
    return status();
  }
  if (mode === 'mem-walk') {
    const totals = await Promise.all(rest.map((t) => getFolderSize(t)));
    return { ...status(), totals: totals.map(String) };
  }
  if (mode === 'mem-measure') {
    const r = await measure(rest[1], { depth: Number(rest[0]) });
    return { ...status(), totals: [String(r.size)] };
  }
  if (mode === 'collect') {
    const [rounds, clean, locked] = rest;
    const times = { clean: [], locked: [] };
    const outcome = {};
    for (let i = -1; i < Number(rounds); i++) { // round -1: warm-up
      for (const [name, tree] of i % 2 ? [['clean', clean], ['locked', locked]] : [['locked', locked], ['clean', clean]]) {
        const t0 = process.hrtime.bigint();
        const r = await measure(tree, { errors: 'collect' });
        const ns = Number(process.hrtime.bigint() - t0);
        if (i >= 0) times[name].push(ns);
        outcome[name] = { size: String(r.size), errors: r.errors.length };
      }
    }
    return { times, outcome };
  }
  if (mode === 'eld') {
    const ms = Number(rest[0]);
    const trees = rest.slice(1);
    const h = monitorEventLoopDelay({ resolution: 1 });
    let walks = 0;
    const totals = new Set();
    const before = sched();
    h.enable();
    const end = Date.now() + ms;
    await Promise.all(trees.map(async (t) => {
      while (Date.now() < end) {
        totals.add(String(await getFolderSize(t)));
        walks++;
      }
    }));
    h.disable();
    return histogramOut(h, before, { walks, totals: [...totals] });
  }
  throw new Error(`unknown mode ${mode}`);
}

main().then((out) => process.stdout.write(JSON.stringify(out) + '\n'), (e) => {
  process.stderr.write(`${e && e.stack ? e.stack : e}\n`);
  process.exit(1);
});
