'use strict';
// The benchmark: getFolderSize and measure() against a floor (the least a single
// thread can do) and against the tools a user would otherwise reach for, on
// generated trees; then the targets, met or not.
//
//   node bench/run.js [--smoke] [--dir DIR] [--rounds N] [--trees a,b] [--sections a,b]
//                     [--allow-missing-addon] [--no-addon] [--json FILE]
//
// --smoke      tiny trees, 2 rounds, seconds: checks that every tool reports the total
//              it should and exits non-zero if one does not (for CI). Prints no
//              targets (timings mean nothing at that size) and removes its trees at
//              the end. A missing addon is an error here unless --allow-missing-addon.
// --no-addon   leave the addon out (its rows and sections marked not measured).
// --dir        where the trees live (default $DIRTALLY_BENCH_DIR or /tmp/dirtally-bench);
//              they are generated on first use and reused after (see generate.js).
// --trees      the trees of the two timing tables (default: all of them).
// --sections   which parts run (default: all): trees, cli, concurrency, modes, collect,
//              memory, eld, timer, calls, fds, abort, breakdown, links, changes,
//              cli-depth, fdlimit, cold.
//
// What is timed, tools interleaved (rotating the order), warm cache:
//   dirtally   getFolderSize(path) in this process, from the call to the promise's
//              resolution (what a caller waits for)
//   measure    measure(path) in this process, default concurrency
//   floor      bench/floor.cc as a child process; its own timing of the walk alone
//              (no process start): the baseline of the first table's ratios
//   floor+spawn the same child process, wall time from spawn to exit
//   du         GNU `du -sb -l` as a child process, wall time (spawn included)
//   node sync  readdirSync/lstatSync walker (bench/node-sync.js), in this process
//   node async fs.promises walker, 64 calls in flight (bench/node-async.js), in this process
//   CLI        `node lib/cli.js -b -s TREE`, du and gdu as whole processes, spawn to exit
// Then: N concurrent calls on N copies, measure()'s counting modes, errors: 'collect',
// peak memory, event-loop delay, a 1 ms timer, many small calls, open descriptors, abort;
// and the engine's limits (engine-sections.js, cold.js): whole breakdowns of deep
// chains and big trees, hard links counted once, trees changed by other processes
// while they are measured, the CLI's breakdown of a million folders, a 32-descriptor
// limit, a cold cache.

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');

const { ensureTrees, removeTrees, defaultDir, TREE_NAMES } = require('./generate.js');
const { folderSizeSync, apparentSizesByKind } = require('./node-sync.js');
const { folderSizeAsync } = require('./node-async.js');
const { COMMANDS, runCommand, ensureGdu } = require('./peers.js');
const { breakdownSection, linksSection, changesSection, cliDepthSection, fdlimitSection } = require('./engine-sections.js');
const { coldSection } = require('./cold.js');
const { ensureBaseline } = require('./baseline.js');
const { evaluateTargets, printTargets } = require('./targets.js');
const { median, range, fmtTime, fmtMs, fmtRatio, fmtKiB, rotate } = require('./format.js');
const { collect, SETPRIV_ARGS } = require('../test/js/helpers/child.js');
const { readOptions } = require('../lib/measure_options.js');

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

// The trees of each timing table, and the tools of the first one on each tree: the
// node:fs walkers and du only where a target or a comparison needs them.
const IN_PROCESS = {
  nm: ['dirtally', 'measure', 'floor', 'du', 'node sync', 'node async'],
  wide: ['dirtally', 'measure', 'floor', 'du', 'node sync', 'node async'],
  chain: ['dirtally', 'measure', 'floor', 'du', 'node sync', 'node async'],
  nested: ['dirtally', 'measure', 'floor'],
  skewed: ['dirtally', 'measure', 'floor'],
  deep: ['dirtally', 'measure', 'floor', 'du'],
};
const CLI_TREES = ['nm', 'nested', 'skewed', 'level', 'deep'];
const SECTIONS = ['trees', 'cli', 'concurrency', 'modes', 'collect', 'memory', 'eld', 'timer', 'calls', 'fds', 'abort',
  'breakdown', 'links', 'changes', 'cli-depth', 'fdlimit', 'cold'];
// What each tree is, from the parameters it was built with.
const DESCRIBE = {
  nm: () => 'node_modules-like',
  wide: (p) => `one folder of ${p.files.toLocaleString('en')} files`,
  chain: (p) => `${p.levels}-level chain`,
  nested: (p) => `${p.outer.toLocaleString('en')} x ${p.inner.toLocaleString('en')} folders`,
  skewed: () => 'size-skewed, as /usr',
  level: (p) => `a level of ${p.dirs.toLocaleString('en')} folders`,
  deep: (p) => `depth-${p.levels.toLocaleString('en')} chain`,
};
// Names that measure()'s `exclude` gets in the modes section: du's forms, a name, a
// glob on the name and one on a path; only the `*.flow` files of the tree match.
const EXCLUDE = ['*.flow', 'no-such-name', 'build/*.o'];
const excludedName = (name) => name.endsWith('.flow');

// ---------------------------------------------------------------- options

function parseArgs(argv) {
  const o = {
    smoke: false, dir: defaultDir(), rounds: null, trees: null, sections: SECTIONS, allowMissingAddon: false, noAddon: false, json: null,
  };
  const list = (v, known, what) => {
    const xs = v.split(',').filter(Boolean);
    for (const x of xs) if (!known.includes(x)) throw new Error(`unknown ${what} ${x} (${what}s: ${known.join(', ')})`);
    return xs;
  };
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
    else if (key === '--trees') o.trees = list(val(), Object.keys(DESCRIBE), 'tree');
    else if (key === '--sections') o.sections = list(val(), SECTIONS, 'section');
    else if (key === '--allow-missing-addon') o.allowMissingAddon = true;
    else if (key === '--no-addon') o.noAddon = o.allowMissingAddon = true;
    else if (key === '--json') o.json = path.resolve(val());
    else if (key === '--help' || key === '-h') {
      const head = fs.readFileSync(__filename, 'utf8').split('\n').slice(1, 40);
      process.stdout.write(head.filter((l) => l.startsWith('//')).map((l) => l.slice(3)).join('\n') + '\n');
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
const started = Date.now();
const note = (s) => process.stderr.write(`# [${((Date.now() - started) / 1000).toFixed(1)} s] ${s}\n`);
const stats = (xs) => (xs.length ? { median: median(xs), min: Math.min(...xs), max: Math.max(...xs), samples: xs } : null);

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

// bench/many-calls.js in a fresh process: `n` calls on an empty folder, 64 in flight,
// on the getFolderSize object `file`.
function manyCalls(file, n) {
  const r = spawnSync(process.execPath, [path.join(__dirname, 'many-calls.js'), '--calls', String(n), '--in-flight', '64', '--json'],
    { encoding: 'utf8', env: { ...process.env, DIRTALLY_ADDON: file } });
  if (r.error || r.status !== 0) throw new Error(`bench/many-calls.js failed on ${file}: ${r.error ? r.error.message : r.stderr}`);
  return JSON.parse(r.stdout);
}

// What each tool should print on a tree, from one plain walk of it (checked against
// the generator's record). The walk is kept beside the tree's marker, for the build
// the marker's time names and the walk's own version (raised when it counts more),
// so that later runs skip it: the big trees take seconds.
const WALK_VERSION = 2;
function expectations(name, meta, setDir, check, cache) {
  if (cache[name]) return cache[name];
  const root = meta.roots[0];
  const saved = path.join(setDir, `${name}.expected.json`);
  const built = fs.statSync(path.join(setDir, `${name}.json`)).mtimeMs;
  let kinds = null;
  try {
    const s = JSON.parse(fs.readFileSync(saved, 'utf8'));
    if (s.built === built && s.walk === WALK_VERSION) kinds = Object.fromEntries(Object.entries(s.kinds).map(([k, v]) => [k, k === 'entries' || k === 'dirCount' ? v : BigInt(v)]));
  } catch {
    // not walked yet
  }
  if (!kinds) {
    note(`${name}: walking the tree for the expected totals`);
    kinds = apparentSizesByKind(root, { excludeName: excludedName });
    fs.writeFileSync(saved, JSON.stringify({ built, walk: WALK_VERSION, kinds }, (k, v) => (typeof v === 'bigint' ? String(v) : v)) + '\n');
  }
  check(`${name}: regular files on disk vs generator's record`, kinds.files, BigInt(meta.total));
  check(`${name}: entries on disk vs generator's record`, kinds.entries, meta.entries);
  const du = kinds.files + kinds.dirs + kinds.symlinks + kinds.other;
  // gdu's apparent size of a directory is 4096 bytes, whatever its st_size.
  const gdu = kinds.everyOnce - kinds.dirs + 4096n * BigInt(kinds.dirCount);
  const e = { root, meta, kinds, files: kinds.files, du, gdu };
  e.want = (id) => (id === 'du' ? e.du : id === 'gdu' ? e.gdu : e.files);
  cache[name] = e;
  return e;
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
  const on = (s) => opt.sections.includes(s);
  const inProcessTrees = (opt.trees || Object.keys(IN_PROCESS)).filter((t) => IN_PROCESS[t] && on('trees'));
  const cliTrees = (opt.trees || CLI_TREES).filter((t) => CLI_TREES.includes(t) && on('cli'));

  // Only the trees this run uses are built.
  const need = new Set([...inProcessTrees, ...cliTrees]);
  const uses = {
    concurrency: ['copies'], modes: ['nm'], collect: ['nm', 'locked'], memory: ['nm', 'wide', 'copies'],
    eld: ['copies', 'nm'], timer: ['eight'], fds: ['nm', 'wide', 'nested', 'deep', 'empty'], abort: ['nested'],
    breakdown: ['tower', 'abyss', 'nm', 'big'], links: ['pnpm'], 'cli-depth': ['flat'], fdlimit: ['nm'], cold: ['nm'],
  };
  for (const [s, names] of Object.entries(uses)) if (on(s)) names.forEach((n) => need.add(n));
  const trees = ensureTrees({ dir: opt.dir, profile, log: note, names: TREE_NAMES.filter((n) => need.has(n)) });
  const floorBin = ensureFloor();
  const addon = opt.noAddon ? { error: 'left out by --no-addon' } : loadAddon();
  const haveAddon = !addon.error;
  const whyNoAddon = addon.error || '';
  const whyNoGdu = cliTrees.length ? ensureGdu(note) : 'not used in this run';
  const results = { profile, rounds: opt.rounds, trees: {}, cli: {} };
  const cache = {};

  const fsType = (spawnSync('stat', ['-f', '-c', '%T', trees.dir], { encoding: 'utf8' }).stdout || '?').trim();
  const cores = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
  log(`# dirtally benchmark (${profile}${opt.smoke ? ': tiny trees, timings not meaningful, no targets' : ''})`);
  log();
  log(`- ${new Date().toISOString()}, node ${process.version}, ${os.type()} ${os.release()}, ` +
      `${(os.cpus()[0] || {}).model || 'unknown CPU'}, ${os.cpus().length} CPUs, ${cores} usable by this process ` +
      `(os.availableParallelism()), ${(os.totalmem() / 2 ** 30).toFixed(0)} GiB RAM`);
  log(`- trees in ${trees.dir} (${fsType}); ${opt.rounds} rounds, tools interleaved, warm cache, one untimed warm-up each`);
  const addonInfo = () => {
    const st = fs.statSync(addonFile);
    const scan = path.join(repo, 'build', 'dirtally_scan.node');
    return `${path.relative(repo, addonFile)} (${st.size} bytes, built ${st.mtime.toISOString()})` +
      (fs.existsSync(scan) ? `, ${path.relative(repo, scan)} (${fs.statSync(scan).size} bytes)` : ', no scan engine built');
  };
  log(`- dirtally: ${haveAddon ? addonInfo() : `**NOT MEASURED: ${addon.error}; its rows are skipped**`}`);
  if (cliTrees.length) log(`- gdu: ${whyNoGdu ? `**not measured: ${whyNoGdu}**` : spawnSync('gdu', ['--version'], { encoding: 'utf8' }).stdout.split('\n')[0].replace(/\s+/g, ' ').trim()}`);
  log(`- load average at start: ${os.loadavg().map((x) => x.toFixed(2)).join(' ')} (other work on the machine shows up as noise)`);
  log();

  // ------------------------------------------------------------ one call per tree, in this process
  const tools = {
    dirtally: async (root) => {
      const s = nowNs();
      const total = await addon.getFolderSize(root);
      return { dirtally: [Number(nowNs() - s), total] };
    },
    measure: async (root) => {
      const s = nowNs();
      const { size } = await addon.measure(root);
      return { measure: [Number(nowNs() - s), size] };
    },
    floor: async (root) => {
      const r = runFloor(floorBin, root);
      return { floor: [r.walk, r.total], 'floor+spawn': [r.wall, r.total] };
    },
    du: async (root) => {
      const r = runCommand('du', root);
      return { du: [r.wall, r.total] };
    },
    'node sync': async (root) => {
      const s = nowNs();
      const total = folderSizeSync(root);
      return { 'node sync': [Number(nowNs() - s), total] };
    },
    'node async': async (root) => {
      const s = nowNs();
      const total = await folderSizeAsync(root, { concurrency: 64 });
      return { 'node async': [Number(nowNs() - s), total] };
    },
  };
  const labels = {
    dirtally: 'dirtally getFolderSize (in-process)',
    measure: 'dirtally measure (in-process)',
    floor: 'floor: walk only (its own clock)',
    'floor+spawn': 'floor: spawn to exit (wall)',
    du: 'du -sb -l (spawn to exit, wall)',
    'node sync': 'node:fs sync walker',
    'node async': 'node:fs async walker (64 in flight)',
  };
  const order = Object.keys(labels);

  if (inProcessTrees.length) {
    const rows = [];
    for (const name of inProcessTrees) {
      const e = expectations(name, trees[name], trees.dir, check, cache);
      const ids = IN_PROCESS[name].filter((id) => haveAddon || (id !== 'dirtally' && id !== 'measure'));
      const run = ids.map((id) => tools[id]);
      const samples = Object.fromEntries(order.map((id) => [id, []]));
      for (let r = -1; r < opt.rounds; r++) { // round -1: warm-up
        note(`${name}: ${r < 0 ? 'warm-up' : `round ${r + 1}/${opt.rounds}`}`);
        for (const tool of rotate(run, Math.max(r, 0))) {
          await settle();
          const out = await tool(e.root);
          for (const [id, [ns, total]] of Object.entries(out)) {
            check(`${name}: ${id} (${r < 0 ? 'warm-up' : `round ${r + 1}`})`, total, e.want(id));
            if (r >= 0) samples[id].push(ns);
          }
        }
      }
      const st = Object.fromEntries(order.map((id) => [id, stats(samples[id])]));
      for (const id of order) {
        if (IN_PROCESS[name].includes(id) || (id === 'floor+spawn' && st[id])) {
          rows.push({ tree: name, id, entries: e.meta.entries, s: st[id], ratio: st[id] ? st[id].median / st.floor.median : NaN });
        }
      }
      // Each round's getFolderSize time over the same round's floor time: less swayed
      // by slow drifts of the machine than the ratio of the two medians.
      const paired = samples.dirtally.map((a, i) => a / samples.floor[i]);
      results.trees[name] = {
        root: e.root, entries: e.meta.entries, expected: String(e.files), duExpected: String(e.du),
        spawnCost: median(samples['floor+spawn'].map((w, i) => w - samples.floor[i])), stats: st, paired,
      };
    }

    log('## One call per tree');
    log();
    log('Ratios are to the floor\'s own timing of its walk (no process start). ' +
        `getFolderSize, measure (default concurrency: ${readOptions({}).concurrency} of ${cores} CPUs) and the node:fs walkers run in this process; ` +
        'floor+spawn and du include starting a process.');
    log();
    log('| tree | entries | tool | median | min–max | per entry | vs floor |');
    log('|---|---:|---|---:|---:|---:|---:|');
    for (const row of rows) {
      const tree = `${row.tree} (${DESCRIBE[row.tree](trees[row.tree].params)})`;
      if (!row.s) {
        log(`| ${tree} | ${row.entries} | ${labels[row.id]} | **not measured** (${whyNoAddon}) | | | |`);
        continue;
      }
      log(`| ${tree} | ${row.entries} | ${labels[row.id]} | ${fmtTime(row.s.median)} | ` +
          `${range(row.s.samples, fmtTime)} | ${(row.s.median / row.entries).toFixed(0)} ns | ${fmtRatio(row.ratio)} |`);
    }
    log();
    log('Totals checked on every call:');
    for (const name of inProcessTrees) {
      const { kinds, meta, files, du } = cache[name];
      log(`- ${name}: getFolderSize, measure, floor and the node:fs walkers must print ${files} (regular files, every hard-link name). ` +
          `du must print ${du} = files + ${kinds.dirs} (st_size of the ${meta.dirs + 1} directories, root included) ` +
          `+ ${kinds.symlinks} (st_size of the ${meta.symlinks} symbolic links): du counts every entry's apparent size. ` +
          `Process start (floor+spawn minus floor): ${fmtTime(results.trees[name].spawnCost)}.`);
    }
    log();
    log('du is not bound by the floor: GNU du (fts) opens each directory and calls fstatat(dirfd, name), so the ' +
        'kernel resolves one name per entry, where the floor and getFolderSize resolve the full path on every lstat; ' +
        'the deeper the tree, the more that saves.');
    log();
  }

  // ------------------------------------------------------------ whole CLI processes
  if (cliTrees.length) {
    const ids = ['cli', 'du', ...(whyNoGdu ? [] : ['gdu'])].filter((id) => haveAddon || id !== 'cli');
    log('## Whole processes: the CLI against du and gdu (spawn to exit, wall)');
    log();
    log(`Each process prints one total in bytes. The CLI (\`node lib/cli.js -b -s TREE\`, Node.js start-up included) ` +
        'must print what getFolderSize does; `du -sb -l` every entry\'s apparent size; gdu (`-a`, apparent sizes) ' +
        'every entry\'s apparent size with each hard-linked file once, as `du -sb` counts, except that it counts ' +
        'each directory as 4096 bytes whatever its own size.');
    log();
    log('| tree | entries | tool | median | min–max | vs du | vs gdu |');
    log('|---|---:|---|---:|---:|---:|---:|');
    for (const name of cliTrees) {
      const e = expectations(name, trees[name], trees.dir, check, cache);
      const samples = Object.fromEntries(ids.map((id) => [id, []]));
      for (let r = -1; r < opt.rounds; r++) {
        note(`CLI, ${name}: ${r < 0 ? 'warm-up' : `round ${r + 1}/${opt.rounds}`}`);
        for (const id of rotate(ids, Math.max(r, 0))) {
          await settle();
          const out = runCommand(id, e.root);
          check(`CLI, ${name}: ${id} (${r < 0 ? 'warm-up' : `round ${r + 1}`})`, out.total, e.want(id));
          if (r >= 0) samples[id].push(out.wall);
        }
      }
      const st = Object.fromEntries(ids.map((id) => [id, stats(samples[id])]));
      results.cli[name] = { stats: st, expected: { cli: String(e.files), du: String(e.du), gdu: String(e.gdu) } };
      for (const id of Object.keys(COMMANDS)) {
        const s = st[id];
        const why = id === 'gdu' ? whyNoGdu : whyNoAddon;
        if (!s) {
          log(`| ${name} (${DESCRIBE[name](trees[name].params)}) | ${e.meta.entries} | ${COMMANDS[id].label} | **not measured** (${why}) | | | |`);
          continue;
        }
        const vs = (peer) => (st[peer] ? fmtRatio(s.median / st[peer].median) : '');
        log(`| ${name} (${DESCRIBE[name](trees[name].params)}) | ${e.meta.entries} | ${COMMANDS[id].label} | ${fmtTime(s.median)} | ` +
            `${range(s.samples, fmtTime)} | ${vs('du')} | ${vs('gdu')} |`);
      }
    }
    log();
    log('Ratios are each tool\'s median over du\'s and gdu\'s from the same rounds: below 1x is faster.');
    log();
  }

  // ------------------------------------------------------------ concurrency
  if (on('concurrency')) {
    note('concurrency');
    const copies = trees.copies.roots;
    const copyTotal = BigInt(trees.copies.total);
    const Ns = [1, 2, 4, 8].filter((n) => n <= copies.length);
    log(`## N concurrent getFolderSize calls on N copies (${trees.copies.entries} entries each; ${cores} CPUs usable)`);
    log();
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
      const f = median(floorS[n]);
      conc[n] = { dirtally: haveAddon ? addonS[n] : null, floor: floorS[n] };
      const aCell = haveAddon ? `${fmtTime(median(addonS[n]))} (${range(addonS[n], fmtTime)})` : `**not measured** (${whyNoAddon})`;
      log(`| ${n} | ${aCell} | ${haveAddon ? fmtRatio(median(addonS[n]) / median(addonS[1])) : ''} | ${fmtTime(f)} | ${fmtRatio(f / median(floorS[1]))} |`);
    }
    results.concurrency = conc;
    log();
    log('The floor column is the same work in separate single-threaded processes: how far the kernel and the disk ' +
        'themselves scale on this machine.');
    log();
  }

  // ------------------------------------------------------------ counting modes
  if (on('modes')) {
    note('modes');
    log('## measure()\'s counting modes on the node_modules-like tree, against the default scan');
    log();
    if (haveAddon) {
      const e = expectations('nm', trees.nm, trees.dir, check, cache);
      const modes = {
        default: { options: {}, want: e.files },
        once: { options: { hardLinks: 'once' }, want: e.kinds.filesOnce },
        disk: { options: { size: 'disk' }, want: e.kinds.diskEach },
        exclude: { options: { exclude: EXCLUDE }, want: e.files - e.kinds.excluded },
      };
      const ids = Object.keys(modes);
      const samples = Object.fromEntries(ids.map((id) => [id, []]));
      // An option this measure() does not know leaves the total at the default's.
      const ignored = {};
      for (let r = -1; r < opt.rounds; r++) {
        for (const id of rotate(ids, Math.max(r, 0))) {
          await settle();
          const s = nowNs();
          const { size } = await addon.measure(e.root, modes[id].options);
          const ns = Number(nowNs() - s);
          if (id !== 'default' && size === e.files && modes[id].want !== e.files) ignored[id] = true;
          else check(`modes: ${id} (${r < 0 ? 'warm-up' : `round ${r + 1}`})`, size, modes[id].want);
          if (r >= 0) samples[id].push(ns);
        }
      }
      // The reference walk's disk usage, against du's own count of it.
      check('modes: disk usage of the reference walk vs du -sB1 -l', BigInt(spawnSync('du', ['-sB1', '-l', e.root], { encoding: 'utf8' }).stdout.split(/\s/)[0]), e.kinds.diskEach);
      const st = Object.fromEntries(ids.map((id) => [id, stats(samples[id])]));
      results.modes = { stats: st, ignored };
      log('| mode | options | expected total | median | min–max | vs default |');
      log('|---|---|---:|---:|---:|---:|');
      for (const id of ids) {
        const opts = JSON.stringify(modes[id].options);
        const cell = ignored[id] ? `${fmtTime(st[id].median)} (**option ignored**: the default total came back)` : fmtTime(st[id].median);
        log(`| ${id} | \`${opts}\` | ${modes[id].want} | ${cell} | ${range(st[id].samples, fmtTime)} | ${fmtRatio(st[id].median / st.default.median)} |`);
      }
      log();
      log(`Expected totals from the runner's own walk: each hard-linked file once (${trees.nm.hardlinks} second names); ` +
          'st_blocks x 512 of every entry, root and directories included, as `du -sB1 -l` prints it (checked against du too); ' +
          `the default less the regular files named \`*.flow\`, the only names ${JSON.stringify(EXCLUDE)} matches here.`);
    } else {
      log(`**not measured** (${whyNoAddon})`);
    }
    log();
  }

  // ------------------------------------------------------------ partial totals
  if (on('collect')) {
    note('collect');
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
      log(`Each call in one child process${asRoot ? ' that dropped root\'s power to read any folder (setpriv)' : ''}, ` +
          `${opt.rounds} rounds interleaved after a warm-up; every call checked against the readable total and ` +
          `${trees.locked.locked.length} errors.`);
      log();
      log('| tree | median | min–max |');
      log('|---|---:|---:|');
      for (const [label, xs] of [['clean', c.times.clean], [`${trees.locked.locked.length} folders unreadable`, c.times.locked]]) {
        log(`| ${label} | ${fmtTime(median(xs))} | ${range(xs, fmtTime)} |`);
      }
    } else {
      log(`**not measured** (${whyNoAddon})`);
    }
    log();
  }

  // ------------------------------------------------------------ memory
  if (on('memory')) {
    note('memory');
    log('## Peak resident memory (VmHWM of a fresh process)');
    log();
    if (haveAddon) {
      const copies = trees.copies.roots;
      const reps = opt.smoke ? 2 : 5;
      const m = { load: [], nm: [], measure2: [], wide: [], copies8: [] };
      for (let i = 0; i < reps; i++) {
        const l = child(['mem-load']);
        m.load.push(l.hwmKiB);
        m.scanLoaded = l.scanLoaded;
        const w = child(['mem-walk', trees.nm.roots[0]]);
        check('memory child: nm total', BigInt(w.totals[0]), BigInt(trees.nm.total));
        m.nm.push(w.hwmKiB);
        const md = child(['mem-measure', '2', trees.nm.roots[0]]);
        check('memory child: nm total by measure', BigInt(md.totals[0]), BigInt(trees.nm.total));
        m.measure2.push(md.hwmKiB);
        m.wide.push(child(['mem-walk', trees.wide.roots[0]]).hwmKiB);
        const c8 = child(['mem-walk', ...copies]);
        c8.totals.forEach((t) => check('memory child: copies total', BigInt(t), BigInt(trees.copies.total)));
        m.copies8.push(c8.hwmKiB);
      }
      const base = median(m.load);
      log(`| process | VmHWM median of ${reps} (min–max) | above load-only |`);
      log('|---|---:|---:|');
      const line = (label, xs) => log(`| ${label} | ${fmtKiB(median(xs))} (${range(xs, fmtKiB)}) | ` +
        `${xs === m.load ? '' : `${(median(xs) - base).toFixed(0)} KiB`} |`);
      line(m.scanLoaded ? 'loads both addons (getFolderSize\'s and the scan engine) only' : 'loads the addon only (this build has no scan engine)', m.load);
      line(`loads them, one getFolderSize walk of nm (${trees.nm.entries} entries)`, m.nm);
      line('loads them, measure() of nm at depth 2', m.measure2);
      line(`loads them, one getFolderSize walk of wide (${trees.wide.entries} entries)`, m.wide);
      line('loads them, 8 concurrent getFolderSize walks of the copies', m.copies8);
      results.memory = m;
    } else {
      log(`**not measured** (${whyNoAddon})`);
    }
    log();
  }

  // ------------------------------------------------------------ event loop
  if (on('eld')) {
    note('eld');
    log('## Event-loop delay (perf_hooks.monitorEventLoopDelay, resolution 1 ms)');
    log();
    if (haveAddon) {
      const copies = trees.copies.roots.slice(0, 8);
      const ms = opt.smoke ? 300 : 3000;
      const reps = opt.smoke ? 1 : 3;
      const idle = [];
      const busy = [];
      const beside = [];
      const meas = [];
      for (let i = 0; i < reps; i++) {
        idle.push(child(['eld-idle', String(ms)]));
        beside.push(await eldBesideFloors(ms, floorBin, copies));
        const b = child(['eld', String(ms), ...copies]);
        b.totals.forEach((t) => check('event-loop child: copies total', BigInt(t), BigInt(trees.copies.total)));
        busy.push(b);
        const mm = child(['eld-measure', String(ms), trees.nm.roots[0]]);
        mm.totals.forEach((t) => check('event-loop child: nm total by measure', BigInt(t), BigInt(trees.nm.total)));
        meas.push(mm);
      }
      log('The histogram records each interval between 1 ms timer ticks, so an idle loop already reads about 1 ms; ' +
          'the delay proper is the excess. The idle rows show what the machine itself adds.');
      log();
      log('| condition (fresh process each) | p50 | p99 | max | ticks | calls completed | JS thread: ran / waited for a CPU / switches (vol.+invol.) |');
      log('|---|---:|---:|---:|---:|---:|---:|');
      const f = (x) => `${(x / 1e6).toFixed(3)} ms`;
      for (let i = 0; i < reps; i++) {
        for (const [label, h] of [[`idle, ${ms} ms`, idle[i]],
          [`idle, 8 floor processes always running beside it, ${ms} ms`, beside[i]],
          [`8 getFolderSize walks always in flight, ${ms} ms`, busy[i]],
          [`measure() of nm, one call after the other, ${ms} ms`, meas[i]]]) {
          const j = h.jsThread;
          log(`| ${label} | ${f(h.p50)} | ${f(h.p99)} | ${f(h.max)} | ${h.count} | ${h.walks ?? ''} | ` +
              `${f(j.runNs)} / ${f(j.waitNs)} / ${j.voluntary}+${j.involuntary} |`);
        }
      }
      results.eld = {
        idle, beside, busy, measure: meas,
        idleP99: median(idle.map((h) => h.p99)), besideP99: median(beside.map((h) => h.p99)),
        busyP99: median(busy.map((h) => h.p99)), measureP99: median(meas.map((h) => h.p99)),
      };
      if (reps > 1) {
        log(`\nMedian p99 of ${reps}: idle ${f(results.eld.idleP99)}, beside 8 floor processes ${f(results.eld.besideP99)}, ` +
            `8 getFolderSize walks ${f(results.eld.busyP99)}, measure() of nm ${f(results.eld.measureP99)}.`);
      }
    } else {
      log(`**not measured** (${whyNoAddon})`);
    }
    log();
  }

  // ------------------------------------------------------------ a 1 ms timer
  if (on('timer')) {
    note('timer');
    const eight = trees.eight;
    log(`## A 1 ms timer set at the call, on ${eight.dirs} folders x ${(eight.files / eight.dirs).toLocaleString('en')} empty files`);
    log();
    if (haveAddon) {
      const rounds = opt.smoke ? 2 : 15;
      const t = child(['timer', String(rounds), eight.roots[0]]);
      t.totals.forEach((x) => check('timer child: total', BigInt(x), BigInt(eight.total)));
      results.timer = t;
      log(`One child process, ${rounds} rounds of each call after a warm-up, alternating; the timer is set just before the call.`);
      log();
      log('| call | timer fired after (median, min–max) | call resolved after (median, min–max) |');
      log('|---|---:|---:|');
      for (const name of ['getFolderSize', 'measure']) {
        log(`| ${name} | ${fmtMs(median(t[name].timer))} (${range(t[name].timer, fmtMs)}) | ${fmtMs(median(t[name].call))} (${range(t[name].call, fmtMs)}) |`);
      }
    } else {
      log(`**not measured** (${whyNoAddon})`);
    }
    log();
  }

  // ------------------------------------------------------------ many small calls
  if (on('calls')) {
    note('calls');
    const n = opt.smoke ? 1000 : 10000;
    log(`## ${n.toLocaleString('en')} getFolderSize calls on an empty folder, 64 in flight`);
    log();
    if (haveAddon) {
      // In smoke runs no earlier revision is built: that takes a compile.
      const base = opt.smoke ? { error: 'not built in smoke runs' } : ensureBaseline({ dir: opt.dir, note });
      const addons = { current: addonFile, ...(base.error ? {} : { baseline: base.file }) };
      const per = { current: [], baseline: [] };
      for (let r = -1; r < opt.rounds; r++) {
        for (const id of rotate(Object.keys(addons), Math.max(r, 0))) {
          const c = manyCalls(addons[id], n);
          if (r >= 0) per[id].push(c.nsPerCall);
        }
      }
      results.calls = {
        current: per.current, baseline: base.error ? null : per.baseline, whyNoBaseline: base.error,
        baselineName: base.error ? 'an earlier revision' : `revision ${base.commit.slice(0, 10)}`,
      };
      log(`Each batch in a fresh process (bench/many-calls.js, the addon named by DIRTALLY_ADDON); ${opt.rounds} of each after a warm-up batch, interleaved. ` +
          `The earlier addon is the getFolderSize object built from ${base.error ? `(none: ${base.error})` : `revision ${base.commit.slice(0, 10)} (bench/baseline.js)`}.`);
      log();
      log('| addon | per call (median, min–max) |');
      log('|---|---:|');
      const us = (ns) => `${(ns / 1e3).toFixed(2)} µs`;
      log(`| today's build/dirtally.node | ${us(median(per.current))} (${range(per.current, us)}) |`);
      if (!base.error) log(`| revision ${base.commit.slice(0, 10)} | ${us(median(per.baseline))} (${range(per.baseline, us)}) |`);
    } else {
      log(`**not measured** (${whyNoAddon})`);
    }
    log();
  }

  // ------------------------------------------------------------ open descriptors
  if (on('fds')) {
    note('fds');
    log('## Open descriptors during a scan');
    log();
    if (haveAddon) {
      const scans = [['measure', 'nm'], ['measure', 'wide'], ['measure', 'nested'], ['measure', 'deep'], ['getFolderSize', 'nm'], ['getFolderSize', 'deep']];
      results.fds = [];
      log('A Worker in the child lists /proc/self/fd over and over while the one call runs; counted are the descriptors ' +
          `not open before the call. The engine's bound (measure()): 2 per worker thread + 4, with one worker per usable CPU (${cores}); ` +
          'getFolderSize\'s walk, shown beside it, keeps a few directory streams open per walk.');
      log();
      log('| call | tree | most open at once | samples | threads before / during |');
      log('|---|---|---:|---:|---:|');
      for (const [fn, tree] of scans) {
        const f = child(['fds', fn, trees[tree].roots[0], trees.empty.roots[0]]);
        check(`descriptors child: ${fn} ${tree} total`, BigInt(f.total), BigInt(trees[tree].total));
        results.fds.push({ fn, what: `${fn} of ${tree}`, ...f });
        log(`| ${fn} | ${tree} | ${f.peak} | ${f.samples} | ${f.threadsBefore} / ${f.threadsDuring} |`);
      }
    } else {
      log(`**not measured** (${whyNoAddon})`);
    }
    log();
  }

  // ------------------------------------------------------------ abort
  if (on('abort')) {
    note('abort');
    log(`## Abort: measure() of the ${DESCRIBE.nested(trees.nested.params)} tree, aborted ${opt.smoke ? 0 : 20} ms after the call`);
    log();
    if (haveAddon) {
      const rounds = opt.smoke ? 2 : 9;
      const a = child(['abort', String(rounds), opt.smoke ? '0' : '20', trees.nested.roots[0]]);
      results.abort = a;
      log(`After abort() the child reads the CPU time of the ${a.workers} threads started after it began (the addons' workers; ` +
          'not the JavaScript thread, which polls, nor V8\'s own) from /proc/self/task/*/schedstat each millisecond ' +
          'for 250 ms; CPU use has stopped at the first reading after which they use under 1 ms in all.');
      log();
      log('| round | outcome | rejected after abort() | CPU stopped after | workers\' CPU in the 250 ms |');
      log('|---:|---|---:|---:|---:|');
      a.samples.forEach((s, i) => log(s.how === 'aborted'
        ? `| ${i + 1} | aborted | ${fmtMs(s.rejectMs)} | ${fmtMs(s.cpuStopMs)} | ${fmtMs(s.cpuAfterAbortMs)} |`
        : `| ${i + 1} | ${s.how} | | | |`));
    } else {
      log(`**not measured** (${whyNoAddon})`);
    }
    log();
  }

  // ------------------------------------------------------------ the engine's limits
  const ctx = {
    opt, trees, log, note, check, results, cores, settle, child, childAsync, ensureGdu,
    haveAddon, whyNoAddon, addon, expect: (name) => expectations(name, trees[name], trees.dir, check, cache),
  };
  for (const [name, section] of [['breakdown', breakdownSection], ['links', linksSection], ['changes', changesSection],
    ['cli-depth', cliDepthSection], ['fdlimit', fdlimitSection], ['cold', coldSection]]) {
    if (!on(name)) continue;
    note(name);
    const t = Date.now();
    await section(ctx);
    (results.sectionSeconds ||= {})[name] = (Date.now() - t) / 1000;
  }

  // ------------------------------------------------------------ targets
  if (opt.smoke) {
    log('## Targets');
    log();
    log('Not judged in a smoke run: the trees are tiny, so the timings say nothing. Only the totals count.');
  } else {
    log(`## Targets (${cores} CPUs usable)`);
    results.targets = evaluateTargets(results, {
      cores, whyNoAddon, whyNoGdu, lockedCount: trees.locked ? trees.locked.locked.length : 0,
    });
    printTargets(results.targets, log);
  }
  log();
  log(`Load average at end: ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}.`);
  log(`Totals: ${mismatches.length === 0 ? 'every tool reported the expected total on every call' : `**${mismatches.length} MISMATCHES**`}. ` +
      `Took ${((Date.now() - t0) / 1000).toFixed(0)} s.`);
  if (results.sectionSeconds) {
    log(`Sections of the engine's limits took: ${Object.entries(results.sectionSeconds).map(([n, sec]) => `${n} ${sec.toFixed(0)} s`).join(', ')}.`);
  }
  for (const m of mismatches) log(`- ${m}`);

  if (opt.json) {
    results.mismatches = mismatches;
    fs.writeFileSync(opt.json, JSON.stringify(results, (k, v) => (typeof v === 'bigint' ? String(v) : v), 2) + '\n');
  }
  if (mismatches.length) process.exitCode = 1;
  else if (!haveAddon && opt.smoke && !opt.allowMissingAddon) {
    note(`the addon was not measured (${addon.error}); pass --allow-missing-addon to accept that`);
    process.exitCode = 2;
  }
}

// A smoke run's trees are removed when it ends, however it ends.
const smoke = process.argv.includes('--smoke');
main().catch((e) => {
  process.stderr.write(`bench: ${e && e.stack ? e.stack : e}\n`);
  process.exitCode = 1;
}).finally(() => {
  if (!smoke) return;
  try {
    removeTrees({ dir: parseArgs(process.argv.slice(2)).dir, profile: 'smoke' });
  } catch (e) {
    process.stderr.write(`bench: could not remove the smoke trees: ${e.message}\n`);
    process.exitCode = process.exitCode || 1;
  }
});
