'use strict';
// The benchmark: getFolderSize against a floor (the least a single thread can do)
// and against the tools a user would otherwise reach for, on generated trees.
//
//   node bench/run.js [--smoke] [--dir DIR] [--rounds N] [--trees nm,wide,chain]
//                     [--allow-missing-addon] [--no-addon] [--json FILE]
//
// --smoke      tiny trees, 2 rounds: checks that every tool reports the total it
//              should and exits non-zero if one does not (for CI; timings printed
//              but meaningless at that size). A missing addon is an error here unless
//              --allow-missing-addon is given.
// --no-addon   leave the addon out (its rows and sections marked not measured).
// --dir        where the trees live (default $DIRTALLY_BENCH_DIR or /tmp/dirtally-bench);
//              they are generated on first use and reused after (see generate.js).
//
// What is timed, one round after the other, tools interleaved and warm cache:
//   dirtally   getFolderSize(path) in this process, from the call to the promise's
//              resolution (what a caller waits for)
//   measure    measure(path) in this process, default concurrency (many walks at once)
//   floor      bench/floor.cc as a child process; its own timing of the walk alone
//              (no process start): the baseline for every ratio
//   floor+spawn the same child process, wall time from spawn to exit
//   du         GNU `du -sb -l` as a child process, wall time (spawn included)
//   node sync  readdirSync/lstatSync walker (bench/node-sync.js), in this process
//   node async fs.promises walker, 64 calls in flight (bench/node-async.js), in this process
// Then: N concurrent calls on N copies of a tree, measure() with errors: 'collect' on
// a tree with 10 unreadable folders, peak memory, event-loop delay.

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');

const { ensureTrees, defaultDir } = require('./generate.js');
const { folderSizeSync, apparentSizesByKind } = require('./node-sync.js');
const { folderSizeAsync } = require('./node-async.js');
const { collect, SETPRIV_ARGS } = require('../test/js/helpers/child.js');

const repo = path.resolve(__dirname, '..');
const addonFile = path.join(repo, 'build', 'dirtally.node');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Before every timed call: a full collection, then a pause for V8's own
// after-collection work (sweeping, giving memory back) to end, so that it does not
// run beside the call being timed in this process.
let settleMs = 50;
async function settle() {
  gc();
  if (settleMs > 0) await sleep(settleMs);
}

// ---------------------------------------------------------------- options

function parseArgs(argv) {
  const o = { smoke: false, dir: defaultDir(), rounds: null, trees: null, allowMissingAddon: false, noAddon: false, json: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const val = () => {
      if (a.includes('=')) return a.slice(a.indexOf('=') + 1);
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    const key = a.split('=')[0];
    if (key === '--smoke') o.smoke = true;
    else if (key === '--dir') o.dir = path.resolve(val());
    else if (key === '--rounds') o.rounds = Number(val());
    else if (key === '--trees') o.trees = val().split(',');
    else if (key === '--allow-missing-addon') o.allowMissingAddon = true;
    else if (key === '--no-addon') o.noAddon = o.allowMissingAddon = true;
    else if (key === '--json') o.json = path.resolve(val());
    else if (key === '--help' || key === '-h') {
      process.stdout.write(fs.readFileSync(__filename, 'utf8').split('\n').slice(1, 30).filter((l) => l.startsWith('//')).map((l) => l.slice(3)).join('\n') + '\n');
      process.exit(0);
    } else throw new Error(`unknown argument ${a}`);
  }
  if (o.rounds === null) o.rounds = o.smoke ? 2 : 9;
  if (!(o.rounds >= 1)) throw new Error('--rounds must be at least 1');
  return o;
}

// ---------------------------------------------------------------- helpers

const nowNs = () => process.hrtime.bigint();
const log = (s = '') => process.stdout.write(s + '\n');
const note = (s) => process.stderr.write(`# ${s}\n`);

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

function fmtTime(ns) {
  const ms = ns / 1e6;
  if (ms >= 100) return `${ms.toFixed(0)} ms`;
  if (ms >= 10) return `${ms.toFixed(1)} ms`;
  if (ms >= 1) return `${ms.toFixed(2)} ms`;
  return `${(ns / 1e3).toFixed(0)} µs`;
}

const fmtRatio = (x) => (Number.isFinite(x) ? `${x.toFixed(x >= 10 ? 1 : 2)}x` : 'n/a');
const fmtRatio3 = (x) => (Number.isFinite(x) ? `${x.toFixed(x >= 10 ? 1 : 3)}x` : 'n/a');
const fmtKiB = (k) => `${(k / 1024).toFixed(2)} MiB`;

function rotate(arr, k) {
  const n = k % arr.length;
  return arr.slice(n).concat(arr.slice(0, n));
}

function ensureFloor() {
  const src = path.join(__dirname, 'floor.cc');
  const bin = path.join(__dirname, 'floor');
  const fresh = fs.existsSync(bin) && fs.statSync(bin).mtimeMs >= fs.statSync(src).mtimeMs;
  if (fresh) return bin;
  const tmp = `${bin}.tmp-${process.pid}`;
  const cxx = process.env.CXX || 'c++';
  const r = spawnSync(cxx, ['-O2', '-std=c++20', '-o', tmp, src], { encoding: 'utf8' });
  if (r.error || r.status !== 0) {
    fs.rmSync(tmp, { force: true });
    throw new Error(`could not compile the floor with ${cxx}: ${r.error ? r.error.message : r.stderr}`);
  }
  fs.renameSync(tmp, bin);
  note(`compiled ${path.relative(repo, bin)} (${cxx} -O2 -std=c++20)`);
  return bin;
}

function loadAddon() {
  if (!fs.existsSync(addonFile)) return { error: `${path.relative(repo, addonFile)} is not built yet` };
  try {
    const { getFolderSize, measure } = require(repo);
    if (typeof getFolderSize !== 'function') return { error: 'the package exports no getFolderSize function' };
    if (typeof measure !== 'function') return { error: 'the package exports no measure function' };
    return { getFolderSize, measure };
  } catch (e) {
    return { error: `loading the addon failed: ${e.message}` };
  }
}

function runFloor(bin, root) {
  const t0 = nowNs();
  const r = spawnSync(bin, [root], { encoding: 'utf8' });
  const wall = Number(nowNs() - t0);
  if (r.error || r.status !== 0) throw new Error(`floor failed on ${root}: ${r.error ? r.error.message : r.stderr}`);
  const [total, lstats, ns] = r.stdout.trim().split(/\s+/);
  return { total: BigInt(total), lstats: Number(lstats), walk: Number(ns), wall };
}

async function floorAsync(bin, root) {
  const r = await collect(spawn(bin, [root], { stdio: ['ignore', 'pipe', 'pipe'] }));
  if (r.status !== 0) throw new Error(`floor failed on ${root}: ${r.stderr}`);
  const [total, , ns] = r.stdout.trim().split(/\s+/);
  return { total: BigInt(total), walk: Number(ns) };
}

function runDu(root) {
  const t0 = nowNs();
  const r = spawnSync('du', ['-sb', '-l', root], { encoding: 'utf8' });
  const wall = Number(nowNs() - t0);
  if (r.error || r.status !== 0) throw new Error(`du failed on ${root}: ${r.error ? r.error.message : r.stderr}`);
  return { total: BigInt(r.stdout.split(/\s/)[0]), wall };
}

async function childAsync(args) {
  const r = await collect(spawn(process.execPath, [path.join(__dirname, 'child.js'), ...args], { stdio: ['ignore', 'pipe', 'pipe'] }));
  if (r.status !== 0) throw new Error(`bench/child.js ${args[0]} failed: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

// An idle event loop in a fresh process while, beside it, one floor process per
// tree is always running: what the same amount of walking does to a loop when it
// happens in other processes (the machine's share of the delay, not the addon's).
async function eldBesideFloors(ms, floorBin, roots) {
  let done = false;
  let walks = 0;
  const loops = roots.map(async (p) => {
    while (!done) {
      await floorAsync(floorBin, p);
      walks++;
    }
  });
  await new Promise((r) => setTimeout(r, 100));
  const h = await childAsync(['eld-idle', String(ms)]);
  done = true;
  await Promise.all(loops);
  return { ...h, walks };
}

// `withoutDacPowers`: as root, the child drops the powers that let it read any
// folder, so that mode 000 folders are unreadable to it too.
function child(args, { withoutDacPowers = false } = {}) {
  const node = [process.execPath, path.join(__dirname, 'child.js'), ...args];
  const [cmd, ...cmdArgs] = withoutDacPowers && process.getuid && process.getuid() === 0
    ? ['setpriv', ...SETPRIV_ARGS, ...node]
    : node;
  const r = spawnSync(cmd, cmdArgs, { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
  if (r.error || r.status !== 0) throw new Error(`bench/child.js ${args[0]} failed: ${r.error ? r.error.message : r.stderr}`);
  return JSON.parse(r.stdout);
}

// ---------------------------------------------------------------- main

async function main() {
  const opt = parseArgs(process.argv.slice(2));
  const profile = opt.smoke ? 'smoke' : 'full';
  if (opt.smoke) settleMs = 0;
  const t0 = Date.now();
  const mismatches = [];
  const check = (what, got, want) => {
    if (got !== want) {
      mismatches.push(`${what}: got ${got}, expected ${want}`);
      note(`MISMATCH ${what}: got ${got}, expected ${want}`);
    }
  };

  const trees = ensureTrees({ dir: opt.dir, profile, log: note });
  const floorBin = ensureFloor();
  const addon = opt.noAddon ? { error: 'left out by --no-addon' } : loadAddon();
  const haveAddon = !addon.error;
  const whyMissing = addon.error || '';
  const results = { profile, rounds: opt.rounds, trees: {}, concurrency: null, collect: null, memory: null, eld: null };

  const fsType = (spawnSync('stat', ['-f', '-c', '%T', trees.dir], { encoding: 'utf8' }).stdout || '?').trim();
  const cores = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
  log(`# dirtally benchmark (${profile}${opt.smoke ? ': tiny trees, timings not meaningful' : ''})`);
  log();
  log(`- ${new Date().toISOString()}, node ${process.version}, ${os.type()} ${os.release()}, ` +
      `${(os.cpus()[0] || {}).model || 'unknown CPU'}, ${cores} cores available, ` +
      `${(os.totalmem() / 2 ** 30).toFixed(0)} GiB RAM`);
  log(`- trees in ${trees.dir} (${fsType}); ${opt.rounds} rounds, tools interleaved, warm cache, one untimed warm-up each`);
  const addonInfo = () => {
    const st = fs.statSync(addonFile);
    return `${path.relative(repo, addonFile)} (${st.size} bytes, built ${st.mtime.toISOString()})`;
  };
  log(`- dirtally: ${haveAddon ? addonInfo() : `**NOT MEASURED: ${addon.error}; its column is skipped**`}`);
  log(`- load average at start: ${os.loadavg().map((x) => x.toFixed(2)).join(' ')} (other work on the machine shows up as noise)`);
  log();

  const treeNames = opt.trees || ['nm', 'wide', 'chain'];
  const describe = {
    nm: 'node_modules-like', wide: 'one directory, many files', chain: '30-level chain',
  };

  // Tools: each run(root) returns { id: [nanoseconds, total] } for the one or two
  // measures it yields (the floor yields its walk time and its wall time).
  const tools = [];
  if (haveAddon) {
    tools.push({
      run: async (root) => {
        const s = nowNs();
        const total = await addon.getFolderSize(root);
        return { dirtally: [Number(nowNs() - s), total] };
      },
    });
  }
  if (haveAddon) {
    tools.push({
      run: async (root) => {
        const s = nowNs();
        const { size } = await addon.measure(root);
        return { measure: [Number(nowNs() - s), size] };
      },
    });
  }
  tools.push({
    run: async (root) => {
      const r = runFloor(floorBin, root);
      return { floor: [r.walk, r.total], 'floor+spawn': [r.wall, r.total] };
    },
  });
  tools.push({
    run: async (root) => {
      const r = runDu(root);
      return { du: [r.wall, r.total] };
    },
  });
  tools.push({
    run: async (root) => {
      const s = nowNs();
      const total = folderSizeSync(root);
      return { 'node sync': [Number(nowNs() - s), total] };
    },
  });
  tools.push({
    run: async (root) => {
      const s = nowNs();
      const total = await folderSizeAsync(root, { concurrency: 64 });
      return { 'node async': [Number(nowNs() - s), total] };
    },
  });
  const labels = {
    dirtally: 'dirtally getFolderSize (in-process)',
    measure: `dirtally measure (in-process, ${cores} walks at once)`,
    floor: 'floor: walk only (its own clock)',
    'floor+spawn': 'floor: spawn to exit (wall)',
    du: 'du -sb -l (spawn to exit, wall)',
    'node sync': 'node:fs sync walker',
    'node async': 'node:fs async walker (64 in flight)',
  };
  const order = ['dirtally', 'measure', 'floor', 'floor+spawn', 'du', 'node sync', 'node async'];

  // ------------------------------------------------------------ per-tree timing
  const rows = [];
  for (const name of treeNames) {
    const meta = trees[name];
    if (!meta) throw new Error(`unknown tree ${name}`);
    const root = meta.roots[0];
    const expected = BigInt(meta.total);
    // What du should print: it adds every entry's apparent size, not only files'.
    const kinds = apparentSizesByKind(root);
    check(`${name}: regular files on disk vs generator's record`, kinds.files, expected);
    check(`${name}: entries on disk vs generator's record`, kinds.entries, meta.entries);
    const duExpected = kinds.files + kinds.dirs + kinds.symlinks + kinds.other;
    const want = (id) => (id === 'du' ? duExpected : expected);

    const samples = Object.fromEntries(order.map((id) => [id, []]));
    note(`${name}: warm-up`);
    for (const tool of tools) {
      await settle();
      const out = await tool.run(root);
      for (const [id, [, total]] of Object.entries(out)) check(`${name}: ${id} (warm-up)`, total, want(id));
    }
    for (let r = 0; r < opt.rounds; r++) {
      note(`${name}: round ${r + 1}/${opt.rounds}`);
      for (const tool of rotate(tools, r)) {
        await settle();
        const out = await tool.run(root);
        for (const [id, [ns, total]] of Object.entries(out)) {
          check(`${name}: ${id} (round ${r + 1})`, total, want(id));
          samples[id].push(ns);
        }
      }
    }
    const floorMedian = median(samples.floor);
    const stats = {};
    for (const id of order) {
      const xs = samples[id];
      stats[id] = xs.length
        ? { median: median(xs), min: Math.min(...xs), max: Math.max(...xs), samples: xs }
        : null;
      rows.push({ tree: name, id, entries: meta.entries, s: stats[id], ratio: xs.length ? median(xs) / floorMedian : NaN });
    }
    const spawnCost = median(samples['floor+spawn'].map((w, i) => w - samples.floor[i]));
    // Each round's dirtally time over the same round's floor time: less swayed by
    // slow drifts of the machine than the ratio of the two medians.
    const paired = samples.dirtally.length ? samples.dirtally.map((a, i) => a / samples.floor[i]) : [];
    results.trees[name] = {
      root, entries: meta.entries, expected: String(expected), duExpected: String(duExpected),
      dirBytes: String(kinds.dirs), symlinkBytes: String(kinds.symlinks), spawnCost, stats, paired,
    };
  }

  log('## One call per tree');
  log();
  log('Ratios are to the floor\'s own timing of its walk (no process start). ' +
      'dirtally and the node:fs walkers run in this process; floor+spawn and du include starting a process.');
  log();
  log('| tree | entries | tool | median | min–max | per entry | vs floor |');
  log('|---|---:|---|---:|---:|---:|---:|');
  for (const row of rows) {
    const tree = `${row.tree} (${describe[row.tree]})`;
    if (!row.s) {
      log(`| ${tree} | ${row.entries} | ${labels[row.id]} | **not measured** (${whyMissing}) | | | |`);
      continue;
    }
    log(`| ${tree} | ${row.entries} | ${labels[row.id]} | ${fmtTime(row.s.median)} | ` +
        `${fmtTime(row.s.min)}–${fmtTime(row.s.max)} | ${(row.s.median / row.entries).toFixed(0)} ns | ${fmtRatio(row.ratio)} |`);
  }
  log();
  log('Totals checked on every call:');
  for (const name of treeNames) {
    const t = results.trees[name];
    log(`- ${name}: dirtally, floor and both node:fs walkers must print ${t.expected} (regular files, every hard-link name). ` +
        `du must print ${t.duExpected} = files + ${t.dirBytes} (st_size of the ${trees[name].dirs + 1} directories, root included) ` +
        `+ ${t.symlinkBytes} (st_size of the ${trees[name].symlinks} symbolic links, i.e. their targets' lengths): ` +
        `du counts every entry's apparent size, not only regular files'. ` +
        `Process start (floor+spawn minus floor): ${fmtTime(t.spawnCost)}.`);
  }
  log();
  log('du is not bound by the floor: GNU du (fts) opens each directory and calls fstatat(dirfd, name), so the ' +
      'kernel resolves one name per entry, where the floor and dirtally resolve the full path on every lstat; ' +
      'the deeper the tree, the more that saves.');
  log();

  // ------------------------------------------------------------ concurrency
  const copies = trees.copies.roots;
  const copyTotal = BigInt(trees.copies.total);
  const Ns = [1, 2, 4, 8].filter((n) => n <= copies.length);
  log(`## N concurrent calls on N copies (${trees.copies.entries} entries each; ${cores} cores available)`);
  log();
  {
    const addonS = Object.fromEntries(Ns.map((n) => [n, []]));
    const floorS = Object.fromEntries(Ns.map((n) => [n, []]));
    for (let r = -1; r < opt.rounds; r++) { // round -1: warm-up
      for (const n of rotate(Ns, Math.max(r, 0))) {
        const roots = copies.slice(0, n);
        if (haveAddon) {
          await settle();
          const s = nowNs();
          const totals = await Promise.all(roots.map((p) => addon.getFolderSize(p)));
          const ns = Number(nowNs() - s);
          totals.forEach((t, i) => check(`copies: dirtally, ${n} concurrent, copy ${i}`, t, copyTotal));
          if (r >= 0) addonS[n].push(ns);
        }
        const fl = await Promise.all(roots.map((p) => floorAsync(floorBin, p)));
        fl.forEach((f, i) => check(`copies: floor, ${n} processes, copy ${i}`, f.total, copyTotal));
        if (r >= 0) floorS[n].push(Math.max(...fl.map((f) => f.walk)));
      }
    }
    log('| N | dirtally: all N resolved (median, min–max) | vs one call | floor: N processes at once, slowest walk | vs one |');
    log('|---:|---:|---:|---:|---:|');
    const conc = {};
    for (const n of Ns) {
      const a = haveAddon ? median(addonS[n]) : NaN;
      const f = median(floorS[n]);
      conc[n] = { dirtally: haveAddon ? addonS[n] : null, floor: floorS[n] };
      const aCell = haveAddon
        ? `${fmtTime(a)} (${fmtTime(Math.min(...addonS[n]))}–${fmtTime(Math.max(...addonS[n]))})`
        : `**not measured** (${whyMissing})`;
      log(`| ${n} | ${aCell} | ${haveAddon ? fmtRatio(a / median(addonS[1])) : ''} | ${fmtTime(f)} | ${fmtRatio(f / median(floorS[1]))} |`);
    }
    results.concurrency = conc;
    log();
    log('The floor column is the same work in separate single-threaded processes: how far the kernel and the disk ' +
        'themselves scale on this machine.');
    log();
  }

  // ------------------------------------------------------------ partial totals
  log(`## measure() with errors: 'collect' on the node_modules-like tree with ${(trees.locked.locked || []).length} unreadable folders`);
  log();
  if (haveAddon) {
    const asRoot = process.getuid && process.getuid() === 0;
    const c = child(['collect', String(opt.rounds), trees.nm.roots[0], trees.locked.roots[0]], { withoutDacPowers: true });
    check('collect: clean tree total', BigInt(c.outcome.clean.size), BigInt(trees.nm.total));
    check('collect: clean tree errors', c.outcome.clean.errors, 0);
    check('collect: readable total of the tree with unreadable folders', BigInt(c.outcome.locked.size), BigInt(trees.locked.readableTotal));
    check('collect: unreadable folders reported', c.outcome.locked.errors, trees.locked.locked.length);
    results.collect = c;
    log(`Each call in a fresh child process${asRoot ? ' that dropped root\'s power to read any folder (setpriv)' : ''}, ` +
        `${opt.rounds} rounds interleaved after a warm-up; every call checked against the readable total and ` +
        `${trees.locked.locked.length} errors.`);
    log();
    log('| tree | median | min–max |');
    log('|---|---:|---:|');
    for (const [label, xs] of [['clean', c.times.clean], [`${trees.locked.locked.length} folders unreadable`, c.times.locked]]) {
      log(`| ${label} | ${fmtTime(median(xs))} | ${fmtTime(Math.min(...xs))}–${fmtTime(Math.max(...xs))} |`);
    }
  } else {
    log(`**not measured** (${whyMissing})`);
  }
  log();

  // ------------------------------------------------------------ memory
  log('## Peak resident memory (VmHWM of a fresh process)');
  log();
  if (haveAddon) {
    const reps = opt.smoke ? 2 : 5;
    const m = { load: [], nm: [], measure2: [], wide: [], copies8: [] };
    for (let i = 0; i < reps; i++) {
      m.load.push(child(['mem-load']).hwmKiB);
      const w = child(['mem-walk', trees.nm.roots[0]]);
      check('memory child: nm total', BigInt(w.totals[0]), BigInt(trees.nm.total));
      m.nm.push(w.hwmKiB);
      const md = child(['mem-measure', '2', trees.nm.roots[0]]);
      check('memory child: nm total by measure', BigInt(md.totals[0]), BigInt(trees.nm.total));
      m.measure2.push(md.hwmKiB);
      m.wide.push(child(['mem-walk', trees.wide.roots[0]]).hwmKiB);
      const c8 = child(['mem-walk', ...copies]);
      c8.totals.forEach((t) => check('memory child: copies total', BigInt(t), copyTotal));
      m.copies8.push(c8.hwmKiB);
    }
    const base = median(m.load);
    log(`| process | VmHWM median of ${reps} (min–max) | above load-only |`);
    log('|---|---:|---:|');
    const line = (label, xs) => log(`| ${label} | ${fmtKiB(median(xs))} (${fmtKiB(Math.min(...xs))}–${fmtKiB(Math.max(...xs))}) | ` +
      `${xs === m.load ? '' : `${(median(xs) - base).toFixed(0)} KiB`} |`);
    line('loads the addon only', m.load);
    line(`loads it, walks nm (${trees.nm.entries} entries)`, m.nm);
    line(`loads it, measure() of nm at depth 2`, m.measure2);
    line(`loads it, walks wide (${trees.wide.entries} entries)`, m.wide);
    line(`loads it, 8 concurrent walks of the copies`, m.copies8);
    results.memory = m;
  } else {
    log(`**not measured** (${whyMissing})`);
  }
  log();

  // ------------------------------------------------------------ event loop
  log('## Event-loop delay while 8 walks run (perf_hooks.monitorEventLoopDelay, resolution 1 ms)');
  log();
  if (haveAddon) {
    const ms = opt.smoke ? 500 : 3000;
    const reps = opt.smoke ? 1 : 3;
    const idle = [];
    const busy = [];
    const beside = [];
    for (let i = 0; i < reps; i++) {
      idle.push(child(['eld-idle', String(ms)]));
      beside.push(await eldBesideFloors(ms, floorBin, copies.slice(0, 8)));
      const b = child(['eld', String(ms), ...copies.slice(0, 8)]);
      b.totals.forEach((t) => check('event-loop child: copies total', BigInt(t), copyTotal));
      busy.push(b);
    }
    log('The histogram records each interval between 1 ms timer ticks, so an idle loop already reads about 1 ms; ' +
        'the delay proper is the excess. The idle rows show what the machine itself adds.');
    log();
    log('| condition (fresh process each) | p50 | p99 | max | ticks | walks completed | JS thread: ran / waited for a CPU / switches (vol.+invol.) |');
    log('|---|---:|---:|---:|---:|---:|---:|');
    const f = (x) => `${(x / 1e6).toFixed(3)} ms`;
    for (let i = 0; i < reps; i++) {
      for (const [label, h] of [[`idle, ${ms} ms`, idle[i]],
        [`idle, 8 floor processes always running beside it, ${ms} ms`, beside[i]],
        [`8 dirtally walks always in flight, ${ms} ms`, busy[i]]]) {
        const j = h.jsThread;
        log(`| ${label} | ${f(h.p50)} | ${f(h.p99)} | ${f(h.max)} | ${h.count} | ${h.walks ?? ''} | ` +
            `${f(j.runNs)} / ${f(j.waitNs)} / ${j.voluntary}+${j.involuntary} |`);
      }
    }
    results.eld = {
      idle, beside, busy,
      idleP99: median(idle.map((h) => h.p99)), besideP99: median(beside.map((h) => h.p99)), busyP99: median(busy.map((h) => h.p99)),
    };
    if (reps > 1) {
      log(`\nMedian p99 of ${reps}: idle ${f(results.eld.idleP99)}, beside 8 floor processes ${f(results.eld.besideP99)}, ` +
          `8 dirtally walks ${f(results.eld.busyP99)}.`);
    }
  } else {
    log(`**not measured** (${whyMissing})`);
  }
  log();

  // ------------------------------------------------------------ targets
  log('## Targets');
  log();
  const targets = [];
  const target = (label, ok, detail) => {
    targets.push({ label, ok, detail });
    log(`- ${ok === null ? '**not measured**' : ok ? '**met**' : '**NOT MET**'}: ${label}: ${detail}`);
  };
  const med = (tree, id) => results.trees[tree] && results.trees[tree].stats[id] && results.trees[tree].stats[id].median;
  const ratioTarget = (label, a, b, limit, cmp, tree) => {
    if (!results.trees[tree]) return;
    if (!haveAddon) return target(label, null, whyMissing);
    const x = a / b;
    target(label, cmp === '<=' ? x <= limit : x >= limit, `${fmtRatio3(x)} (target ${cmp} ${limit}x)`);
  };
  for (const tree of ['nm', 'wide']) {
    if (!results.trees[tree]) continue;
    if (!haveAddon) {
      target(`one call vs floor walk, ${tree}`, null, whyMissing);
      continue;
    }
    const x = med(tree, 'dirtally') / med(tree, 'floor');
    const p = results.trees[tree].paired;
    target(`one call vs floor walk, ${tree}`, x <= 1.05, `${fmtRatio3(x)} (target <= 1.05x; ratio of the medians; ` +
      `per-round ratios: median ${fmtRatio3(median(p))}, ${fmtRatio3(Math.min(...p))}–${fmtRatio3(Math.max(...p))})`);
  }
  ratioTarget('faster than the async node:fs walker, nm (its time / dirtally\'s)', med('nm', 'node async'), med('nm', 'dirtally'), 8, '>=', 'nm');
  ratioTarget('faster than the sync node:fs walker, nm (its time / dirtally\'s)', med('nm', 'node sync'), med('nm', 'dirtally'), 1.5, '>=', 'nm');
  for (const tree of treeNames) {
    if (!haveAddon) {
      target(`faster than spawning du, ${tree}`, null, whyMissing);
      continue;
    }
    const x = med(tree, 'du') / med(tree, 'dirtally');
    target(`faster than spawning du, ${tree} (du's time / dirtally's)`, x > 1, `${fmtRatio3(x)} (target > 1x)`);
  }
  if (haveAddon && results.concurrency[8]) {
    const x = median(results.concurrency[8].dirtally) / median(results.concurrency[1].dirtally);
    target(`8 concurrent calls on 8 copies vs one call (${cores} cores)`, x <= 1.4, `${fmtRatio3(x)} (target <= 1.4x)`);
  } else target('8 concurrent calls vs one call', null, haveAddon ? 'fewer than 8 copies' : whyMissing);
  if (haveAddon) {
    const d = median(results.memory.nm) - median(results.memory.load);
    target('peak memory walking nm vs loading only', d <= 2048, `+${d.toFixed(0)} KiB (target <= 2048 KiB)`);
    const p99 = results.eld.busyP99 / 1e6;
    target('event-loop delay p99 while 8 walks run', p99 < 2, `${p99.toFixed(3)} ms as recorded ` +
      `(${Math.max(0, p99 - 1).toFixed(3)} ms over the 1 ms tick; idle: ${(results.eld.idleP99 / 1e6).toFixed(3)} ms, ` +
      `idle beside 8 floor processes: ${(results.eld.besideP99 / 1e6).toFixed(3)} ms) ` +
      '(target < 2 ms as recorded)');
  } else {
    target('peak memory walking nm vs loading only', null, whyMissing);
    target('event-loop delay p99 while 8 walks run', null, whyMissing);
  }
  // measure(): many walks at once.
  if (results.trees.nm) {
    if (!haveAddon) target('measure() vs one call, nm', null, whyMissing);
    else if (cores <= 2) {
      ratioTarget(`measure() faster than one call, nm, ${cores} cores (one call's time / measure's)`,
        med('nm', 'dirtally'), med('nm', 'measure'), 1.6, '>=', 'nm');
    } else {
      ratioTarget(`measure() faster than one call, nm, ${cores} cores (one call's time / measure's)`,
        med('nm', 'dirtally'), med('nm', 'measure'), 5, '>=', 'nm');
      ratioTarget(`measure() faster than du -sb -l, nm, ${cores} cores (du's time / measure's)`,
        med('nm', 'du'), med('nm', 'measure'), 4, '>=', 'nm');
    }
  }
  for (const tree of ['wide', 'chain']) {
    if (!results.trees[tree]) continue;
    if (!haveAddon) target(`measure() vs one call, ${tree}`, null, whyMissing);
    else ratioTarget(`measure() no slower than one call, ${tree} (measure's time / one call's)`, med(tree, 'measure'), med(tree, 'dirtally'), 1.1, '<=', tree);
  }
  if (haveAddon) {
    const x = median(results.collect.times.locked) / median(results.collect.times.clean);
    target(`errors: 'collect' with ${trees.locked.locked.length} unreadable folders vs the clean tree, nm`, x <= 1.5, `${fmtRatio3(x)} (target <= 1.5x)`);
    const d = median(results.memory.measure2) - median(results.memory.load);
    target('peak memory of measure() at depth 2 on nm vs loading only', d <= 8192, `+${d.toFixed(0)} KiB (target <= 8192 KiB)`);
  } else {
    target("errors: 'collect' vs the clean tree", null, whyMissing);
    target('peak memory of measure() at depth 2', null, whyMissing);
  }
  if (opt.smoke) log('\n(Smoke mode: the trees are tiny, so the timing targets above say nothing; only the totals count.)');
  log();
  log(`Load average at end: ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}.`);
  log(`Totals: ${mismatches.length === 0 ? 'every tool reported the expected total on every call' : `**${mismatches.length} MISMATCHES**`}. ` +
      `Took ${((Date.now() - t0) / 1000).toFixed(0)} s.`);
  for (const m of mismatches) log(`- ${m}`);

  if (opt.json) {
    results.targets = targets;
    results.mismatches = mismatches;
    fs.writeFileSync(opt.json, JSON.stringify(results, (k, v) => (typeof v === 'bigint' ? String(v) : v), 2) + '\n');
  }
  if (mismatches.length) process.exitCode = 1;
  else if (!haveAddon && opt.smoke && !opt.allowMissingAddon) {
    note(`the addon was not measured (${addon.error}); pass --allow-missing-addon to accept that`);
    process.exitCode = 2;
  }
}

main().catch((e) => {
  process.stderr.write(`bench: ${e && e.stack ? e.stack : e}\n`);
  process.exit(1);
});
