'use strict';
// Child of run.js, and the script of the Workers it starts:
//
//   node calls_child.js <stage> '<json>'
//
// Prints one JSON report on stdout when done. Every call is counted when made and
// when settled; a call that has not settled after `settleMs` counts as lost, one
// that settles twice as doubled. Expected outcomes come in the JSON: { total:
// '<decimal>' }, { message }, { prefix }, { pattern } (a regular expression), or
// { anyTotal: true }, or { anyOf: [...] } of those for trees that change under the
// calls; { throws: code } for a value that is no string. Each traverse failure's
// text is reported so that run.js can match it against standard error, line for line.

const fs = require('node:fs');
const path = require('node:path');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');

const packageRoot = path.join(__dirname, '..', '..');
const addon = () => require(packageRoot).getFolderSize;
const TRAVERSE = 'Failed to traverse directory: ';

// The open descriptors and what each refers to. The one that listed the folder is
// closed by then, so its readlink fails and it is left out.
function openFds() {
  const out = {};
  for (const name of fs.readdirSync('/proc/self/fd')) {
    try {
      out[name] = fs.readlinkSync(`/proc/self/fd/${name}`);
    } catch {
      // closed meanwhile: not open
    }
  }
  return out;
}

function fdDiff(before, after) {
  const diff = [];
  for (const fd of new Set([...Object.keys(before), ...Object.keys(after)])) {
    if (before[fd] !== after[fd]) diff.push(`${fd}: ${before[fd] ?? '-'} -> ${after[fd] ?? '-'}`);
  }
  return diff;
}

function newTally() {
  return { calls: 0, settled: 0, lost: 0, doubled: 0, totals: 0, rejections: 0, badInputs: 0,
    unexpected: [], unexpectedCount: 0, traverseTexts: [], kinds: {} };
}

function mergeTally(into, from) {
  for (const k of ['calls', 'settled', 'lost', 'doubled', 'totals', 'rejections', 'badInputs', 'unexpectedCount']) {
    into[k] += from[k];
  }
  into.unexpected.push(...from.unexpected.slice(0, Math.max(0, 20 - into.unexpected.length)));
  for (const [k, n] of Object.entries(from.kinds)) into.kinds[k] = (into.kinds[k] ?? 0) + n;
  into.traverseTexts.push(...from.traverseTexts);
  return into;
}

function unexpected(tally, what) {
  tally.unexpectedCount++;
  if (tally.unexpected.length < 20) tally.unexpected.push(what);
}

function matches(expect, outcome) {
  if (expect.anyOf) return expect.anyOf.some((e) => matches(e, outcome));
  if (expect.anyTotal) return outcome.total !== undefined;
  if (expect.total !== undefined) return outcome.total === expect.total;
  if (outcome.message === undefined) return false;
  if (expect.message !== undefined) return outcome.message === expect.message;
  if (expect.prefix !== undefined) return outcome.message.startsWith(expect.prefix);
  if (expect.pattern !== undefined) return new RegExp(expect.pattern, 's').test(outcome.message);
  return false;
}

// Judges one settlement against its expectation.
function judge(tally, target, expect, settled) {
  let outcome;
  if (settled.ok) {
    if (typeof settled.value !== 'bigint') {
      unexpected(tally, `${target}: resolved with ${typeof settled.value}`);
      return;
    }
    tally.totals++;
    outcome = { total: String(settled.value) };
  } else {
    tally.rejections++;
    const e = settled.error;
    if (!(e instanceof Error) || e.code !== 'GenericFailure' || Object.hasOwn(e, 'cause')) {
      unexpected(tally, `${target}: rejected with ${e && e.code}: ${e && e.message}`);
      return;
    }
    outcome = { message: e.message };
    if (e.message.startsWith(TRAVERSE)) tally.traverseTexts.push(e.message.slice(TRAVERSE.length));
  }
  if (!matches(expect, outcome)) unexpected(tally, `${target}: ${JSON.stringify(outcome).slice(0, 300)}`);
  // The outcome's kind, paths left out: "total", "Path does not exist: <path>", ...
  const kind = outcome.message === undefined ? 'total' : outcome.message.replace(/\/[^:]*/g, '<path>').slice(0, 120);
  tally.kinds[kind] = (tally.kinds[kind] ?? 0) + 1;
}

// Starts every call of `jobs` ({ target, expect } each; `target` may be a value
// that is no string, then `expect` is { throws: code }) at once and waits for all.
async function callAll(getFolderSize, jobs, tally, settleMs) {
  const counts = new Array(jobs.length).fill(0);
  let pending = 0;
  let wake;
  const allSettled = new Promise((resolve) => { wake = resolve; });
  for (const [i, job] of jobs.entries()) {
    tally.calls++;
    let promise;
    try {
      promise = getFolderSize(job.target);
    } catch (e) {
      tally.badInputs++;
      counts[i] = 1;
      tally.settled++;
      if (!job.expect.throws || e.code !== job.expect.throws) {
        unexpected(tally, `threw ${e && e.code}: ${e && e.message}`);
      }
      continue;
    }
    if (job.expect.throws) unexpected(tally, `no throw for a bad input`);
    if (job.bad) tally.badInputs++;
    pending++;
    const settle = (settled) => {
      if (++counts[i] > 1) {
        tally.doubled++;
        return;
      }
      tally.settled++;
      judge(tally, typeof job.target === 'string' ? job.target.slice(0, 200) : job.target, job.expect, settled);
      if (--pending === 0) wake();
    };
    promise.then((value) => settle({ ok: true, value }), (error) => settle({ ok: false, error }));
  }
  if (pending === 0) wake();
  const timer = setTimeout(wake, settleMs);
  await allSettled;
  clearTimeout(timer);
  tally.lost += counts.filter((c) => c === 0).length;
}

// Values that are no string, and strings that name nothing; for the leak stage.
function badInputs(missing) {
  const values = [undefined, null, 42, 5n, true, Symbol('p'), {}, [missing], () => missing, new String(missing)];
  const jobs = values.map((target) => ({ target, expect: { throws: 'StringExpected' }, bad: true }));
  for (const target of ['', `${missing}\0tail`, `${missing}\ud800`, `/${'n'.repeat(100_000)}`, `${missing}/../..`]) {
    jobs.push({ target, expect: { prefix: 'Path does not exist: ' }, bad: true });
  }
  return jobs;
}

// ------------------------------------------------------------------------- jobs
// Each runs in the main thread or in a Worker and returns its report.

const JOBS = {
  // `rounds` rounds of `perRound` calls at once, round-robin over the trees.
  async rounds({ trees, rounds, perRound, settleMs }) {
    const getFolderSize = addon();
    const tally = newTally();
    for (let r = 0; r < rounds; r++) {
      const jobs = [];
      for (let i = 0; i < perRound; i++) {
        const t = trees[(i + r) % trees.length];
        jobs.push({ target: t.dir, expect: t.expect });
      }
      await callAll(getFolderSize, jobs, tally, settleMs);
    }
    return { tally };
  },

  // `calls` calls in batches, every tenth a bad input, the open descriptors
  // compared before and after.
  async leaks({ cases, missing, calls, batch, settleMs }) {
    const getFolderSize = addon();
    const bad = badInputs(missing);
    const tally = newTally();
    const before = openFds();
    let made = 0;
    while (made < calls) {
      const jobs = [];
      for (let i = 0; i < batch && made < calls; i++, made++) {
        jobs.push(made % 10 === 9 ? bad[Math.floor(made / 10) % bad.length] : cases[made % cases.length]);
      }
      await callAll(getFolderSize, jobs, tally, settleMs);
    }
    const leaked = fdDiff(before, openFds());
    return { tally, leaked, fdsBefore: Object.keys(before).length };
  },

  // One call at a time, each checked.
  async sequence({ jobs, settleMs }) {
    const getFolderSize = addon();
    const tally = newTally();
    for (const job of jobs) await callAll(getFolderSize, [job], tally, settleMs);
    return { tally };
  },

  // One call, then all of `burst` at once, then one more on its own.
  async burstThenOne({ one, burst, then, settleMs }) {
    const getFolderSize = addon();
    const tally = newTally();
    await callAll(getFolderSize, [one], tally, settleMs);
    await callAll(getFolderSize, burst, tally, settleMs);
    await callAll(getFolderSize, [then], tally, settleMs);
    return { tally };
  },
};

function inWorker(job, data) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(__filename, { workerData: { job, data } });
    let report = null;
    worker.on('message', (m) => { report = m; });
    worker.on('error', reject);
    worker.on('exit', (code) => (report ? resolve({ ...report, exitCode: code })
      : reject(new Error(`Worker ${job} exited ${code} with no report`))));
  });
}

// ---------------------------------------------------------------------- stages

const STAGES = {
  // The main thread and `workers` Workers each run the rounds at once.
  async concurrent(data) {
    const started = Array.from({ length: data.workers }, () => inWorker('rounds', data));
    const here = JOBS.rounds(data);
    const reports = await Promise.all([here, ...started]);
    return { tally: reports.reduce((t, r) => mergeTally(t, r.tally), newTally()), threads: reports.length,
      workerExitCodes: reports.slice(1).map((r) => r.exitCode) };
  },

  // The leak calls in the main thread, then in a Worker.
  async leaks(data) {
    const here = await JOBS.leaks(data);
    const there = await inWorker('leaks', data);
    return { tally: mergeTally(mergeTally(newTally(), here.tally), there.tally), leaked: [...here.leaked, ...there.leaked],
      fdsBefore: here.fdsBefore, workerExitCodes: [there.exitCode] };
  },

  // Under a descriptor limit: one call, a burst, one more; here or in a Worker.
  async fdLimit(data) {
    const fds = Object.keys(openFds()).length;
    const report = data.inWorker ? await inWorker('burstThenOne', data) : await JOBS.burstThenOne(data);
    return { ...report, fdsAtStart: fds, workerExitCodes: data.inWorker ? [report.exitCode] : [] };
  },

  // The same calls here, then in a Worker.
  async sequence(data) {
    const here = await JOBS.sequence(data);
    const there = await inWorker('sequence', data);
    return { tally: mergeTally(mergeTally(newTally(), here.tally), there.tally), workerExitCodes: [there.exitCode] };
  },
};

if (isMainThread) {
  const [stage, json] = process.argv.slice(2);
  if (!Object.hasOwn(STAGES, stage)) throw new Error(`no stage ${stage}`);
  STAGES[stage](JSON.parse(json)).then((report) => process.stdout.write(`${JSON.stringify(report)}\n`));
} else {
  JOBS[workerData.job](workerData.data).then((report) => parentPort.postMessage(report));
}
