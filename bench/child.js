'use strict';
// Child processes of the benchmark runner, each measuring one thing in a fresh
// process and printing one JSON line.
//
//   node bench/child.js mem-load                 loads both addons (getFolderSize's and
//                                                measure's engine, where there is one)
//   node bench/child.js mem-walk TREE...         loads them, walks the trees at once
//   node bench/child.js eld MS TREE...           event-loop delay while one walk per
//                                                tree is always in flight, for MS ms
//   node bench/child.js eld-idle MS              the same histogram with nothing running
//   node bench/child.js mem-measure DEPTH TREE   loads them, measure() at that depth
//   node bench/child.js collect ROUNDS CLEAN LOCKED
//                                                measure(..., { errors: 'collect' }) on both
//                                                trees, interleaved; each call's nanoseconds
//   node bench/child.js eld-measure MS TREE      event-loop delay while measure() runs on
//                                                the tree, one call after the other, for MS ms
//   node bench/child.js timer ROUNDS TREE        a 1 ms timer set at each call of
//                                                getFolderSize and measure: when it fires
//   node bench/child.js fds FN TREE EMPTY        descriptors open during one scan (FN:
//                                                measure or getFolderSize), sampled by a
//                                                Worker, after a first call on the folder EMPTY
//   node bench/child.js abort ROUNDS DELAYMS TREE
//                                                measure() aborted DELAYMS after its call: how
//                                                long until it rejects, until the workers'
//                                                CPU use stops
//   node bench/child.js mem-breakdown TREE       loads them, measure() of the whole breakdown
//                                                (depth 2^32-1): peak memory, time, the
//                                                breakdown's shape
//   node bench/child.js eld-breakdown ROUNDS TREE
//                                                the longest event-loop stall during each of
//                                                ROUNDS whole-breakdown measure() calls
//   node bench/child.js mem-options TREE JSON    loads them, measure(TREE, JSON's options)
//   node bench/child.js churn-measure CALLS INFLIGHT TREE
//                                                CALLS measure() calls in throw mode, INFLIGHT
//                                                at once, while other processes change TREE:
//                                                the rejections
//   node bench/child.js fdlimit TREE CONCURRENCIES
//                                                every counting mode at each concurrency (a
//                                                comma list), one call each: what each gave
//
// Memory is the peak resident set (VmHWM) from /proc/self/status, in KiB.

const fs = require('node:fs');

// The threads Node.js itself started (V8's platform workers among them), before the
// package loaded: those started after are the addons' pool workers.
const threadsAtStart = new Set(fs.readdirSync('/proc/self/task'));

const path = require('node:path');
const { monitorEventLoopDelay, performance } = require('node:perf_hooks');
const { Worker } = require('node:worker_threads');

const { breakdownShape } = require('./breakdown-shape.js');

const repo = path.resolve(__dirname, '..');

// Both addons, as the package loads them: measure's engine only where the loader
// has one (before it, measure() ran on the getFolderSize addon alone).
function loadBoth() {
  const pkg = require(repo);
  const loader = require(path.join(repo, 'lib', 'addon.js'));
  const scanLoaded = typeof loader.loadScan === 'function' && Boolean(loader.loadScan());
  return { ...pkg, scanLoaded };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// CPU time of the threads started since this process began (the addons' workers),
// in nanoseconds, from the scheduler's own accounting. Left out: the JavaScript
// thread, which polls, and V8's own threads, whose garbage collection of the polling
// is no part of a scan.
function workerThreadsCpuNs() {
  let ns = 0;
  for (const tid of fs.readdirSync('/proc/self/task')) {
    if (threadsAtStart.has(tid)) continue;
    try {
      ns += Number(fs.readFileSync(`/proc/self/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
    } catch {
      // the thread ended between the listing and the read
    }
  }
  return ns;
}

// Runs in a Worker: lists /proc/self/fd in a loop until told to stop, and keeps the
// most descriptors seen that were not open before the scan (with their targets).
const FD_SAMPLER = `
const fs = require('node:fs');
const { workerData, parentPort } = require('node:worker_threads');
const stop = new Int32Array(workerData.flag);
const listing = () => fs.readdirSync('/proc/self/fd');
parentPort.once('message', (before) => {
  const known = new Set(before);
  let most = [];
  let samples = 0;
  while (Atomics.load(stop, 0) === 0) {
    const fresh = [];
    for (const fd of listing()) {
      if (known.has(fd)) continue;
      let target = '?';
      try { target = fs.readlinkSync('/proc/self/fd/' + fd); } catch { continue; }
      if (target.startsWith('/proc/')) continue; // this listing's own descriptor
      fresh.push(target);
    }
    samples++;
    if (fresh.length > most.length) most = fresh;
  }
  parentPort.postMessage({ most, samples });
});
parentPort.postMessage('ready');
`;

async function descriptorsDuring(fn, tree) {
  const flag = new SharedArrayBuffer(4);
  const w = new Worker(FD_SAMPLER, { eval: true, workerData: { flag } });
  await new Promise((r) => w.once('message', r));
  const threadsBefore = fs.readdirSync('/proc/self/task').length;
  const before = fs.readdirSync('/proc/self/fd');
  w.postMessage(before);
  const t0 = process.hrtime.bigint();
  const total = await fn(tree);
  const ns = Number(process.hrtime.bigint() - t0);
  const threadsDuring = fs.readdirSync('/proc/self/task').length;
  Atomics.store(new Int32Array(flag), 0, 1);
  const { most, samples } = await new Promise((r) => w.once('message', r));
  await w.terminate();
  return { peak: most.length, targets: most.slice(0, 40), samples, ns, total: String(total), threadsBefore, threadsDuring };
}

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

function schedSince(before) {
  const after = sched();
  return Object.fromEntries(Object.keys(after).map((k) => [k, after[k] - before[k]]));
}

function histogramOut(h, before, extra) {
  return {
    p50: h.percentile(50), p99: h.percentile(99), max: h.max, mean: h.mean, count: h.count, jsThread: schedSince(before), ...extra,
  };
}

// The whole breakdown, every directory a node.
const FULL_DEPTH = 2 ** 32 - 1;

// Each counting mode of measure(): size x hardLinks x errors.
const MODES = [];
for (const size of ['apparent', 'disk']) {
  for (const hardLinks of ['each', 'once']) {
    for (const errors of ['throw', 'collect']) MODES.push({ size, hardLinks, errors });
  }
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
  const { getFolderSize, measure, scanLoaded } = loadBoth();
  if (mode === 'mem-load') {
    await new Promise((r) => setImmediate(r));
    return { ...status(), scanLoaded };
  }
  if (mode === 'eld-measure') {
    const [ms, tree] = rest;
    await measure(tree); // warm-up, outside the histogram
    const h = monitorEventLoopDelay({ resolution: 1 });
    const totals = new Set();
    let calls = 0;
    const before = sched();
    h.enable();
    const end = Date.now() + Number(ms);
    while (Date.now() < end) {
      totals.add(String((await measure(tree)).size));
      calls++;
    }
    h.disable();
    return histogramOut(h, before, { walks: calls, totals: [...totals] });
  }
  if (mode === 'timer') {
    const [rounds, tree] = rest;
    const fns = { getFolderSize: (t) => getFolderSize(t), measure: async (t) => (await measure(t)).size };
    const out = { getFolderSize: { timer: [], call: [] }, measure: { timer: [], call: [] } };
    const totals = new Set();
    for (let i = -1; i < Number(rounds); i++) { // round -1: warm-up
      for (const name of i % 2 ? ['getFolderSize', 'measure'] : ['measure', 'getFolderSize']) {
        await sleep(20);
        let fired = null;
        const t0 = performance.now();
        const timer = new Promise((r) => setTimeout(() => r(fired = performance.now()), 1));
        totals.add(String(await fns[name](tree)));
        const done = performance.now();
        await timer;
        if (i >= 0) {
          out[name].timer.push(fired - t0);
          out[name].call.push(done - t0);
        }
      }
    }
    return { ...out, totals: [...totals] };
  }
  if (mode === 'fds') {
    const [fn, tree, empty] = rest;
    // What a first call sets up once (the pool, its wake-up channels) is open before the count.
    await getFolderSize(empty);
    await measure(empty);
    const call = fn === 'measure' ? async (t) => (await measure(t)).size : (t) => getFolderSize(t);
    return descriptorsDuring(call, tree);
  }
  if (mode === 'abort') {
    const [rounds, delay, tree] = rest;
    await measure(tree); // warm-up: caches and code paths as a repeated call finds them
    const samples = [];
    for (let i = 0; i < Number(rounds); i++) {
      await sleep(50);
      const ac = new AbortController();
      let settled = null;
      const p = measure(tree, { signal: ac.signal }).then(() => 'resolved', (e) => (e.name === 'AbortError' ? 'aborted' : `failed: ${e.message}`));
      p.then((how) => { settled = { how, at: performance.now() }; });
      await sleep(Number(delay));
      const abortedAt = performance.now();
      ac.abort();
      // Poll the workers' CPU time every millisecond for 250 ms after abort().
      const series = [];
      while (performance.now() - abortedAt < 250) {
        series.push([performance.now() - abortedAt, workerThreadsCpuNs()]);
        await sleep(1);
      }
      await p;
      if (settled.how !== 'aborted' || settled.at < abortedAt) {
        samples.push({ how: settled.at < abortedAt ? 'finished before abort()' : settled.how });
        continue;
      }
      // CPU use has stopped at the first time after which the workers use under
      // 1 ms of CPU time in all, to the end of the series.
      const last = series[series.length - 1][1];
      const stop = series.find(([, ns]) => last - ns < 1e6);
      samples.push({
        how: 'aborted', rejectMs: settled.at - abortedAt, cpuStopMs: stop[0],
        cpuAfterAbortMs: (last - series[0][1]) / 1e6,
      });
    }
    const workers = fs.readdirSync('/proc/self/task').filter((t) => !threadsAtStart.has(t)).length;
    return { samples, workers };
  }
  if (mode === 'mem-breakdown') {
    const t0 = process.hrtime.bigint();
    const r = await measure(rest[0], { depth: FULL_DEPTH });
    const ns = Number(process.hrtime.bigint() - t0);
    return { ...status(), ns, ...breakdownShape(r) };
  }
  if (mode === 'eld-breakdown') {
    const [rounds, tree] = rest;
    await measure(tree, { depth: FULL_DEPTH }); // warm-up, outside the histograms
    const samples = [];
    for (let i = 0; i < Number(rounds); i++) {
      await sleep(20);
      const h = monitorEventLoopDelay({ resolution: 1 });
      h.enable();
      const t0 = process.hrtime.bigint();
      let r = await measure(tree, { depth: FULL_DEPTH });
      const ns = Number(process.hrtime.bigint() - t0);
      // One more tick after the settlement, so that a stall in handing the result
      // over is recorded too.
      await sleep(2);
      h.disable();
      samples.push({ max: h.max, p99: h.percentile(99), count: h.count, ns, ...breakdownShape(r) });
      r = null;
    }
    return { samples };
  }
  if (mode === 'mem-options') {
    const r = await measure(rest[0], JSON.parse(rest[1]));
    return { ...status(), totals: [String(r.size)], errors: r.errors.length };
  }
  if (mode === 'churn-measure') {
    const [calls, inFlight, tree] = rest.map((x, i) => (i < 2 ? Number(x) : x));
    const messages = new Map();
    let started = 0;
    let rejections = 0;
    const t0 = process.hrtime.bigint();
    const lane = async () => {
      while (started < calls) {
        started++;
        try {
          await measure(tree);
        } catch (e) {
          rejections++;
          const key = `${e.code || e.name}: ${e.message}`;
          messages.set(key, (messages.get(key) || 0) + 1);
        }
      }
    };
    await Promise.all(Array.from({ length: inFlight }, lane));
    const ns = Number(process.hrtime.bigint() - t0);
    const most = [...messages].sort((x, y) => y[1] - x[1]).slice(0, 10);
    return { calls: started, rejections, distinct: messages.size, ns, messages: most.map(([m, n]) => ({ message: m, count: n })) };
  }
  if (mode === 'fdlimit') {
    const [tree, list] = rest;
    const limits = fs.readFileSync('/proc/self/limits', 'utf8').match(/^Max open files\s+(\S+)\s+(\S+)/m);
    const openAtStart = fs.readdirSync('/proc/self/fd').length - 1; // less the listing's own
    const calls = [];
    for (const concurrency of list.split(',').map(Number)) {
      for (const m of MODES) {
        const options = { ...m, concurrency };
        try {
          const r = await measure(tree, options);
          calls.push({ options, size: String(r.size), errors: r.errors.length, firstError: r.errors[0] ? r.errors[0].message : null });
        } catch (e) {
          calls.push({ options, rejected: `${e.code || e.name}: ${e.message}` });
        }
      }
    }
    return { softLimit: limits && limits[1], hardLimit: limits && limits[2], openAtStart, calls };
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
