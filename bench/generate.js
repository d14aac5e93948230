'use strict';
// Builds the benchmark trees, deterministically from a seed, into a folder outside
// the repository, and reuses them while their marker matches.
//
//   node bench/generate.js [--dir DIR] [--smoke] [--seed N] [--force] [--trees a,b]
//
// DIR defaults to $DIRTALLY_BENCH_DIR, else /tmp/dirtally-bench. The full set lives in
// DIR/full, the tiny one (--smoke) in DIR/smoke:
//   nm/          a node_modules-like tree: many small packages, nested node_modules,
//                scoped packages, a .bin folder of symbolic links, a few other links
//                (to a directory, to an ancestor, dangling) and a few hard links
//   wide/        one directory holding 100,000 files
//   chain/       30 directories, each inside the previous one
//   copies/cK/   identical mid-size node_modules-like trees, for concurrent walks
//   nm-locked/   the node_modules-like tree again, 10 folders in it made unreadable
//   nested/      200 folders of 1,000 folders, each of those holding one file
//   level/       one directory holding 200,000 empty folders
//   skewed/      most bytes and entries in one subfolder, as /usr/lib holds them
//   deep/        a chain of 2,000 folders, one file in each
//   eight/       8 folders of 1,000 empty files, for the event loop's timers
//   empty/       an empty folder, for the cost of a call itself
//   tower/       a chain of 20,000 folders, one small file in each (far past PATH_MAX:
//                built and removed level by level by deep-tree.js)
//   abyss/       the same, 300,000 folders deep
//   big/         2,000,000 entries: ~200,000 folders in three levels, ~1.8M sparse files
//   pnpm/        a pnpm-like store of 100,000 files, each hard-linked once into a
//                node_modules/.pnpm tree beside it (two names per file, both in the tree)
//   flat/        one directory holding 1,000,000 empty folders
// Each tree has a marker DIR/<set>/<tree>.json beside it, written last, holding the
// generator version, seed, parameters and what the tree should add up to.
//
// File sizes are skewed (log-normal, a few zero-length files, a rare huge one).
// Files up to 16 KiB get real bytes; larger ones are made sparse with ftruncate, so
// the apparent sizes add up to tens of GB while the disk holds little.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const GENERATOR_VERSION = 1;
const DEFAULT_SEED = 20250101;
const SPARSE_ABOVE = 16 * 1024;
const MAX_DEPTH = 12;

const PROFILES = {
  full: {
    nm: { files: 200000 },
    wide: { files: 100000 },
    chain: { levels: 30, filesPerLevel: 3 },
    copies: { count: 8, files: 30000 },
    nested: { outer: 200, inner: 1000 },
    level: { dirs: 200000 },
    skewed: { flat: 15000, packages: 120000, siblings: 12, siblingFiles: 400 },
    deep: { levels: 2000 },
    eight: { dirs: 8, files: 1000 },
    empty: {},
    tower: { levels: 20000 },
    abyss: { levels: 300000 },
    big: { top: 50, mid: 20, leaf: 200, filesPerLeaf: 9 },
    pnpm: { files: 100000 },
    flat: { dirs: 1000000 },
  },
  smoke: {
    nm: { files: 3000 },
    wide: { files: 3000 },
    chain: { levels: 30, filesPerLevel: 2 },
    copies: { count: 8, files: 400 },
    nested: { outer: 10, inner: 50 },
    level: { dirs: 2000 },
    skewed: { flat: 300, packages: 2000, siblings: 4, siblingFiles: 40 },
    deep: { levels: 200 },
    eight: { dirs: 8, files: 50 },
    empty: {},
    // Both chains still pass PATH_MAX, so that the level-by-level build and removal run.
    tower: { levels: 2200 },
    abyss: { levels: 3000 },
    big: { top: 4, mid: 5, leaf: 100, filesPerLeaf: 9 },
    pnpm: { files: 1000 },
    flat: { dirs: 5000 },
  },
};

// ---------------------------------------------------------------- random numbers

function makeRandom(seed) {
  let a = seed >>> 0;
  const next = () => {
    // mulberry32
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const r = {
    next,
    int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)), // inclusive
    chance: (p) => next() < p,
    pick: (arr) => arr[Math.floor(next() * arr.length)],
    normal: () => {
      const u = 1 - next();
      const v = next();
      return Math.sqrt(-2 * Math.log(u)) * Math.cos(2 * Math.PI * v);
    },
    // Number of failures before a success, with the given mean.
    geometric: (mean) => {
      const p = 1 / (1 + mean);
      return Math.floor(Math.log(1 - next()) / Math.log(1 - p));
    },
    poisson: (mean) => {
      const l = Math.exp(-mean);
      let k = 0;
      let p = 1;
      for (;;) {
        p *= next();
        if (p <= l) return k;
        k++;
      }
    },
    logNormal: (median, sigma) => Math.exp(Math.log(median) + sigma * r.normal()),
    hex: (n) => {
      let s = '';
      for (let i = 0; i < n; i++) s += '0123456789abcdef'[Math.floor(next() * 16)];
      return s;
    },
  };
  return r;
}

// ---------------------------------------------------------------- plans
// A plan is the tree as data: directories (parents first), files with sizes, hard
// links (a new name for a planned file) and symbolic links (relative targets).

class Plan {
  constructor() {
    this.dirs = [];
    this.files = []; // [relPath, size]
    this.hardlinks = []; // [relPath, relTarget, size]
    this.symlinks = []; // [relPath, target]
    this.maxDepth = 0;
  }
  dir(rel) {
    const depth = rel.split('/').length;
    if (depth > MAX_DEPTH) throw new Error(`plan too deep: ${rel}`);
    this.maxDepth = Math.max(this.maxDepth, depth);
    this.dirs.push(rel);
  }
  file(rel, size) {
    this.files.push([rel, size]);
  }
  summary() {
    let total = 0;
    let readable = 0;
    const locked = this.locked || [];
    const isReadable = (rel) => !locked.some((d) => rel.startsWith(`${d}/`));
    for (const [rel, s] of this.files) {
      total += s;
      if (isReadable(rel)) readable += s;
    }
    for (const [rel, , s] of this.hardlinks) {
      total += s;
      if (isReadable(rel)) readable += s;
    }
    const entries = 1 + this.dirs.length + this.files.length + this.hardlinks.length + this.symlinks.length;
    return {
      // Every regular-file name below the root, hard-link names included.
      total: String(total),
      entries, // lstat calls a walk makes, the root included
      dirs: this.dirs.length, // below the root
      files: this.files.length,
      hardlinks: this.hardlinks.length,
      symlinks: this.symlinks.length,
      maxDepth: this.maxDepth,
      sparseFiles: this.sparseAll ? this.files.length : this.files.filter(([, s]) => s > SPARSE_ABOVE).length,
      ...(this.locked ? { locked: this.locked, readableTotal: String(readable) } : {}),
    };
  }
}

const WORDS = (
  'lo dash re act ex press chalk de bug ms semver glob mini match is array buffer core util types ' +
  'string width ansi regex strip wrap safe json parse stringify yargs commander es build babel plugin ' +
  'preset transform helper lint config roll up web pack loader post css source map support ts lib uuid ' +
  'fs extra graceful readable stream inherits once wrappy path key exists signal exit cross spawn which ' +
  'isexe color name convert supports has flag function bind call get intrinsic define property object ' +
  'assign keys for each iterate to regexp escape camel case kebab glob parent fast deep equal queue ' +
  'micro task run async retry debounce throttle event emitter mime db negotiator accepts vary etag ' +
  'fresh range parser raw body content type disposition cookie signature encode url picomatch anymatch ' +
  'chokidar fsevents braces fill number node releases caniuse browsers list electron to chromium'
).split(' ');
const SCOPES = ['@babel', '@types', '@jest', '@eslint', '@rollup', '@esbuild', '@smithy', '@aws-sdk', '@vue', '@nodelib'];
const CONTENT_DIRS = ['lib', 'dist', 'src', 'esm', 'cjs', 'types', 'build', 'test', 'es', 'umd', 'internal', 'helpers', 'utils', 'modules', 'plugins', 'locale', 'bin'];
const EXTS = [
  ['.js', 0.46, 1400], ['.d.ts', 0.14, 700], ['.js.map', 0.1, 3000], ['.mjs', 0.05, 1400],
  ['.cjs', 0.04, 1400], ['.json', 0.06, 500], ['.md', 0.05, 2200], ['.ts', 0.04, 1200],
  ['.d.ts.map', 0.03, 300], ['.css', 0.01, 2500], ['.flow', 0.01, 800], ['', 0.01, 600],
];

function fileSize(r, median) {
  if (r.chance(0.03)) return 0;
  // A rare huge file: a bundled binary, a wasm blob, a data file.
  if (r.chance(0.0015)) return r.int(1 << 20, 120 << 20);
  return Math.min(Math.round(r.logNormal(median, 1.4)), 8 << 20);
}

function pickExt(r) {
  let x = r.next();
  for (const e of EXTS) {
    x -= e[1];
    if (x < 0) return e;
  }
  return EXTS[0];
}

function uniqueName(r, taken, make) {
  for (let i = 0; ; i++) {
    const n = i < 8 ? make() : `${make()}-${i}`;
    if (!taken.has(n)) {
      taken.add(n);
      return n;
    }
  }
}

function word(r) {
  return r.pick(WORDS);
}

function pkgName(r) {
  const n = r.int(1, 3);
  const parts = [];
  for (let i = 0; i < n; i++) parts.push(word(r));
  return parts.join('-');
}

function planNodeModulesTree(r, params) {
  const plan = new Plan();
  const target = params.files;
  const bins = []; // [binName, relFileFromNodeModules]
  const packages = []; // top-level package dirs, for directory links

  const fileCount = () => plan.files.length;

  function content(dir, depth, level, taken) {
    const nFiles = 1 + r.geometric(9);
    for (let i = 0; i < nFiles; i++) {
      const [ext, , median] = pickExt(r);
      const name = uniqueName(r, taken, () => (r.chance(0.3) ? `${word(r)}-${word(r)}` : word(r)) + ext);
      plan.file(`${dir}/${name}`, fileSize(r, median));
    }
    if (depth >= MAX_DEPTH) return;
    const nSub = r.poisson([0, 1.0, 0.75, 0.55, 0.4, 0.3][Math.min(level, 5)]);
    for (let i = 0; i < nSub; i++) {
      const name = uniqueName(r, taken, () => (r.chance(0.5) ? r.pick(CONTENT_DIRS) : word(r)));
      const sub = `${dir}/${name}`;
      plan.dir(sub);
      content(sub, depth + 1, level + 1, new Set());
    }
  }

  // A package at `dir` (already planned), `depth` directories below the root.
  function pkg(dir, depth, nested) {
    const taken = new Set(['node_modules']);
    const meta = [['package.json', 1200], ['README.md', 3500], ['LICENSE', 1080]];
    if (r.chance(0.3)) meta.push(['CHANGELOG.md', 6000]);
    if (r.chance(0.6)) meta.push(['index.js', 800]);
    if (r.chance(0.3)) meta.push(['index.d.ts', 600]);
    for (const [name, median] of meta) {
      taken.add(name);
      plan.file(`${dir}/${name}`, fileSize(r, median));
    }
    if (!nested && depth + 1 <= MAX_DEPTH && (bins.length < 3 || r.chance(0.04))) {
      taken.add('bin');
      plan.dir(`${dir}/bin`);
      plan.file(`${dir}/bin/cli.js`, fileSize(r, 900));
      bins.push([dir.split('/').slice(1).join('/'), `${dir.slice('node_modules/'.length)}/bin/cli.js`]);
    }
    const nTop = r.pick([0, 1, 1, 1, 2, 2, 2, 3, 3, 4]);
    for (let i = 0; i < nTop && depth + 1 <= MAX_DEPTH; i++) {
      const name = uniqueName(r, taken, () => r.pick(CONTENT_DIRS));
      plan.dir(`${dir}/${name}`);
      content(`${dir}/${name}`, depth + 1, 1, new Set());
    }
    // Nested node_modules: a package inside needs two more levels (three if scoped).
    const pNested = depth <= 2 ? 0.12 : depth <= 5 ? 0.2 : 0.25;
    if (depth + 2 <= MAX_DEPTH && r.chance(pNested)) {
      nodeModules(`${dir}/node_modules`, depth + 1, 1 + r.geometric(1.2), true);
    }
  }

  // A node_modules folder at `dir` (not yet planned) holding `count` packages
  // (count Infinity: until the file budget is spent).
  function nodeModules(dir, depth, count, nested) {
    plan.dir(dir);
    const taken = new Set(['.bin']);
    const scopes = new Map();
    for (let i = 0; i < count && fileCount() < target; i++) {
      let parent = dir;
      let pDepth = depth + 1;
      let names = taken;
      if (depth + 2 <= MAX_DEPTH && r.chance(0.15)) {
        const scope = r.pick(SCOPES);
        if (!scopes.has(scope)) {
          taken.add(scope);
          plan.dir(`${dir}/${scope}`);
          scopes.set(scope, new Set());
        }
        parent = `${dir}/${scope}`;
        names = scopes.get(scope);
        pDepth++;
      }
      const p = `${parent}/${uniqueName(r, names, () => pkgName(r))}`;
      plan.dir(p);
      if (!nested) packages.push(p);
      pkg(p, pDepth, nested);
    }
  }

  // The project: a lockfile and a manifest beside node_modules.
  plan.file('package.json', 2400);
  plan.file('package-lock.json', 612345);
  nodeModules('node_modules', 1, Infinity, false);

  // One chain of nested packages reaching the deepest level allowed.
  let deep = 'node_modules/deep-dependency-root';
  plan.dir(deep);
  plan.file(`${deep}/package.json`, 700);
  for (let depth = 2; depth + 2 <= MAX_DEPTH; depth += 2) {
    plan.dir(`${deep}/node_modules`);
    deep = `${deep}/node_modules/deep-level-${depth + 2}`;
    plan.dir(deep);
    plan.file(`${deep}/package.json`, 700);
    plan.file(`${deep}/index.js`, 900);
  }

  // node_modules/.bin: relative symbolic links to files, as npm makes them.
  const binTaken = new Set();
  const nBins = Math.min(bins.length, 12);
  if (nBins > 0) plan.dir('node_modules/.bin');
  for (let i = 0; i < nBins; i++) {
    const [pkgPath, rel] = bins[i];
    const name = uniqueName(r, binTaken, () => pkgPath.split('/').pop());
    plan.symlinks.push([`node_modules/.bin/${name}`, `../${rel}`]);
  }
  // A linked package (to a directory), a link to an ancestor, a dangling link.
  const linked = r.pick(packages);
  plan.symlinks.push(['node_modules/linked-package', path.posix.relative('node_modules', linked)]);
  const someDeep = plan.dirs.filter((d) => d.split('/').length >= 6);
  const loopAt = r.pick(someDeep);
  plan.symlinks.push([`${loopAt}/ancestor-loop`, '../..']);
  plan.symlinks.push([`${r.pick(plan.dirs)}/dangling-link`, 'no-such-file-anywhere']);

  // Hard links: a second name, in another directory, for a few files (one of them big).
  const big = plan.files.filter(([, s]) => s > SPARSE_ABOVE);
  const picks = [r.pick(big)];
  for (let i = 0; i < 11; i++) picks.push(r.pick(plan.files));
  picks.forEach(([rel, size], i) => {
    const at = r.pick(plan.dirs);
    plan.hardlinks.push([`${at}/hardlink-${i}${path.posix.extname(rel)}`, rel, size]);
  });
  return plan;
}

// The node_modules-like tree with 10 folders spread through it made unreadable
// (mode 000), none inside another: for partial totals.
function planLocked(r, params) {
  const plan = planNodeModulesTree(r, params);
  const inside = plan.dirs.filter((d) => d.split('/').length >= 3);
  const step = Math.floor(inside.length / 10);
  plan.locked = [];
  for (let i = 0; plan.locked.length < 10 && i < inside.length; i += Math.max(1, step)) {
    const d = inside[i + (step >> 1)] || inside[i];
    if (!plan.locked.some((l) => d.startsWith(`${l}/`) || l.startsWith(`${d}/`) || l === d)) plan.locked.push(d);
  }
  return plan;
}

function planWide(r, params) {
  const plan = new Plan();
  const taken = new Set();
  for (let i = 0; i < params.files; i++) {
    const name = uniqueName(r, taken, () => {
      const k = r.next();
      if (k < 0.5) return r.hex(40); // content-addressed cache entries
      if (k < 0.8) return `chunk-${r.hex(8)}.js`;
      return `${word(r)}-${r.hex(r.int(4, 12))}.${r.pick(['json', 'map', 'txt', 'bin'])}`;
    });
    plan.file(name, fileSize(r, 600));
  }
  return plan;
}

function planChain(r, params) {
  const plan = new Plan();
  let dir = '';
  for (let level = 1; level <= params.levels; level++) {
    dir = `${dir}${dir ? '/' : ''}level-${String(level).padStart(2, '0')}-${r.hex(8)}`;
    // The 12-level cap is for the node_modules-like tree; a chain is meant to go deeper.
    plan.dirs.push(dir);
    plan.maxDepth = level;
    for (let i = 0; i < params.filesPerLevel; i++) plan.file(`${dir}/${word(r)}-${i}.dat`, fileSize(r, 2000));
  }
  plan.symlinks.push([`${dir}/back-to-top`, Array(params.levels).fill('..').join('/')]);
  return plan;
}

// Folders of folders: each inner folder holds one small file, so that the sizes
// are not all zero.
function planNested(r, params) {
  const plan = new Plan();
  for (let i = 0; i < params.outer; i++) {
    const outer = `group-${String(i).padStart(3, '0')}`;
    plan.dir(outer);
    for (let j = 0; j < params.inner; j++) {
      const inner = `${outer}/item-${String(j).padStart(4, '0')}`;
      plan.dir(inner);
      plan.file(`${inner}/index.js`, fileSize(r, 900));
    }
  }
  return plan;
}

// One level of empty folders: the width is in directories, not files.
function planLevel(r, params) {
  const plan = new Plan();
  for (let i = 0; i < params.dirs; i++) plan.dir(`d${i}`);
  return plan;
}

// Shaped like /usr: a dozen small siblings and one `lib` that holds nearly
// everything, itself a flat folder of shared objects beside a deep package tree.
function planSkewed(r, params) {
  const plan = new Plan();
  const siblings = ['bin', 'sbin', 'include', 'share', 'games', 'local', 'src', 'libexec', 'etc', 'var', 'opt', 'man'];
  for (let i = 0; i < params.siblings; i++) {
    const dir = siblings[i % siblings.length] + (i >= siblings.length ? `-${i}` : '');
    plan.dir(dir);
    plan.dir(`${dir}/misc`);
    const taken = new Set(['misc']);
    for (let j = 0; j < params.siblingFiles; j++) {
      const at = j % 4 === 0 ? `${dir}/misc` : dir;
      plan.file(`${at}/${uniqueName(r, taken, () => `${word(r)}-${r.hex(4)}`)}`, fileSize(r, 3000));
    }
  }
  plan.dir('lib');
  plan.dir('lib/x86_64-linux-gnu');
  const taken = new Set();
  for (let j = 0; j < params.flat; j++) {
    const name = uniqueName(r, taken, () => `lib${word(r)}${word(r)}.so.${r.int(0, 9)}`);
    plan.file(`lib/x86_64-linux-gnu/${name}`, fileSize(r, 60000));
  }
  plan.dir('lib/python3');
  const inner = planNodeModulesTree(r, { files: params.packages });
  const prefix = (rel) => `lib/python3/${rel}`;
  for (const d of inner.dirs) plan.dirs.push(prefix(d));
  for (const [rel, size] of inner.files) plan.file(prefix(rel), size);
  for (const [rel, target, size] of inner.hardlinks) plan.hardlinks.push([prefix(rel), prefix(target), size]);
  for (const [rel, target] of inner.symlinks) plan.symlinks.push([prefix(rel), target]);
  plan.maxDepth = inner.maxDepth + 2;
  return plan;
}

// A chain of one-letter folders, so that even 2,000 levels stay within PATH_MAX for
// the tools that use full paths (the floor, getFolderSize, du's own messages).
function planDeep(r, params) {
  const plan = new Plan();
  let dir = '';
  for (let level = 1; level <= params.levels; level++) {
    dir = dir ? `${dir}/d` : 'd';
    plan.dirs.push(dir);
    plan.file(`${dir}/f`, fileSize(r, 500));
  }
  plan.maxDepth = params.levels;
  return plan;
}

// Three levels of folders, the last one holding the files (1 + geometric, about
// `filesPerLeaf` on average). Every file is sparse whatever its size, so that two
// million entries cost the disk their inodes and directory blocks only.
function planBig(r, params) {
  const plan = new Plan();
  plan.sparseAll = true;
  for (let i = 0; i < params.top; i++) {
    const top = `pkg-${String(i).padStart(2, '0')}`;
    plan.dir(top);
    for (let j = 0; j < params.mid; j++) {
      const mid = `${top}/${word(r)}-${String(j).padStart(2, '0')}`;
      plan.dir(mid);
      for (let k = 0; k < params.leaf; k++) {
        const leaf = `${mid}/${r.pick(CONTENT_DIRS)}-${String(k).padStart(3, '0')}`;
        plan.dir(leaf);
        const n = 1 + r.geometric(params.filesPerLeaf - 1);
        const taken = new Set();
        for (let f = 0; f < n; f++) {
          const [ext, , median] = pickExt(r);
          plan.file(`${leaf}/${uniqueName(r, taken, () => word(r) + ext)}`, fileSize(r, median));
        }
      }
    }
  }
  return plan;
}

// As pnpm lays a project out: every file once in a content-addressed store
// (store/v3/files/<2 hex>/<hash>), and hard-linked under its package's own name in
// node_modules/.pnpm/<name>@<version>/node_modules/<name>/; the project's top-level
// dependencies are symbolic links into .pnpm. Both names are in the tree.
function planPnpm(r, params) {
  const plan = new Plan();
  plan.dir('store');
  plan.dir('store/v3');
  plan.dir('store/v3/files');
  for (let i = 0; i < 256; i++) plan.dir(`store/v3/files/${i.toString(16).padStart(2, '0')}`);
  plan.dir('node_modules');
  plan.dir('node_modules/.pnpm');
  const taken = new Set(['.pnpm']);
  let made = 0;
  for (let p = 0; made < params.files; p++) {
    const name = uniqueName(r, taken, () => pkgName(r));
    const pkg = `node_modules/.pnpm/${name}@${r.int(0, 9)}.${r.int(0, 30)}.${r.int(0, 20)}`;
    plan.dir(pkg);
    plan.dir(`${pkg}/node_modules`);
    const home = `${pkg}/node_modules/${name}`;
    plan.dir(home);
    if (p % 4 === 0) plan.symlinks.push([`node_modules/${name}`, path.posix.relative('node_modules', home)]);
    const dirs = [home];
    for (let d = r.pick([0, 1, 1, 2, 3]); d > 0; d--) {
      const sub = `${home}/${r.pick(CONTENT_DIRS)}${d}`;
      plan.dir(sub);
      dirs.push(sub);
    }
    const names = new Set();
    for (let n = Math.min(1 + r.geometric(24), params.files - made); n > 0; n--, made++) {
      const [ext, , median] = pickExt(r);
      const size = fileSize(r, median);
      const hash = r.hex(64);
      const stored = `store/v3/files/${hash.slice(0, 2)}/${hash.slice(2)}`;
      plan.file(stored, size);
      plan.hardlinks.push([`${r.pick(dirs)}/${uniqueName(r, names, () => word(r) + ext)}`, stored, size]);
    }
  }
  return plan;
}

// The sizes of a chain's files, level by level from the top, from its seed alone
// (deep-tree.js builds the chain, a checker may rebuild the sizes).
function chainFileSizes(seed, levels) {
  const r = makeRandom(seed);
  return Array.from({ length: levels }, () => fileSize(r, 500));
}

// A chain built by deep-tree.js in a child process: no full path reaches its bottom.
function buildChain(root, seed, params) {
  const r = spawnSync(process.execPath, [path.join(__dirname, 'deep-tree.js'), 'chain', root, String(params.levels), String(seed)],
    { encoding: 'utf8' });
  if (r.error || r.status !== 0) throw new Error(`deep-tree.js could not build ${root}: ${r.error ? r.error.message : r.stderr}`);
  const made = JSON.parse(r.stdout);
  return {
    total: made.total, entries: 1 + made.dirs + made.files, dirs: made.dirs, files: made.files,
    hardlinks: 0, symlinks: 0, maxDepth: params.levels, sparseFiles: made.sparseFiles,
  };
}

// Empty files in a few folders: the walk is all system calls, no bytes.
function planEight(r, params) {
  const plan = new Plan();
  for (let i = 0; i < params.dirs; i++) {
    plan.dir(`dir-${i}`);
    for (let j = 0; j < params.files; j++) plan.file(`dir-${i}/file-${j}`, 0);
  }
  return plan;
}

// ---------------------------------------------------------------- materialising

function contentBuffer(seed) {
  const r = makeRandom(seed ^ 0x5eed);
  const b = Buffer.alloc(SPARSE_ABOVE);
  for (let i = 0; i < b.length; i++) b[i] = 32 + Math.floor(r.next() * 95);
  return b;
}

// Linux's PATH_MAX, the terminating NUL included.
const PATH_MAX = 4096;

function materialise(plan, root, bytes) {
  let longest = 0;
  for (const rel of plan.dirs) longest = Math.max(longest, rel.length);
  for (const [rel] of plan.files) longest = Math.max(longest, rel.length);
  if (root.length + 1 + longest + 1 > PATH_MAX) {
    throw new Error(`${root}: the tree's longest path would pass PATH_MAX (${PATH_MAX}); choose a shorter --dir`);
  }
  fs.mkdirSync(root);
  for (const d of plan.dirs) fs.mkdirSync(path.join(root, d));
  for (const [rel, size] of plan.files) {
    const p = path.join(root, rel);
    if (size > SPARSE_ABOVE || plan.sparseAll) {
      const fd = fs.openSync(p, 'w');
      fs.ftruncateSync(fd, size);
      fs.closeSync(fd);
    } else {
      fs.writeFileSync(p, bytes.subarray(0, size));
    }
  }
  for (const [rel, target] of plan.hardlinks) fs.linkSync(path.join(root, target), path.join(root, rel));
  for (const [rel, target] of plan.symlinks) fs.symlinkSync(target, path.join(root, rel));
  for (const rel of plan.locked || []) fs.chmodSync(path.join(root, rel), 0o000);
}

// Locked folders opened again, so that a user without root's powers can remove the tree.
function unlock(root, marker) {
  for (const rel of (marker && marker.locked) || []) {
    try {
      fs.chmodSync(path.join(root, rel), 0o755);
    } catch {
      // already gone
    }
  }
}

// Removes a tree however deep: fs.rmSync, and where it gives up (a path past
// PATH_MAX, or its own recursion's stack), deep-tree.js level by level; a tree
// known to be `deep` goes to deep-tree.js at once.
function removeAll(p, { deep = false } = {}) {
  if (!fs.existsSync(p)) return;
  if (!deep) {
    try {
      fs.rmSync(p, { recursive: true, force: true });
      return;
    } catch {
      // too deep for full paths
    }
  }
  const r = spawnSync(process.execPath, [path.join(__dirname, 'deep-tree.js'), 'remove', p], { encoding: 'utf8' });
  if (r.error || r.status !== 0) throw new Error(`could not remove ${p}: ${r.error ? r.error.message : r.stderr}`);
}

function readMarker(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
}

// Builds `roots` (one or more identical trees from one plan) unless the marker says
// they are already there, built by this generator version with this seed and params.
function ensure(setDir, name, roots, tree, seed, params, log, force) {
  const markerFile = path.join(setDir, `${name}.json`);
  const want = { generator: GENERATOR_VERSION, seed, params };
  const have = readMarker(markerFile);
  if (!force && have && JSON.stringify({ generator: have.generator, seed: have.seed, params: have.params }) === JSON.stringify(want) &&
      roots.every((p) => fs.existsSync(p))) {
    return have;
  }
  fs.rmSync(markerFile, { force: true });
  const t0 = Date.now();
  const plan = tree.build ? null : tree.plan(makeRandom(seed), params);
  const bytes = contentBuffer(seed);
  let summary = plan && plan.summary();
  for (const root of roots) {
    const partial = `${root}.partial`;
    unlock(root, have);
    removeAll(root, { deep: Boolean(tree.build) });
    removeAll(partial, { deep: Boolean(tree.build) });
    fs.mkdirSync(path.dirname(root), { recursive: true });
    if (plan) materialise(plan, partial, bytes);
    else summary = tree.build(partial, seed, params);
    fs.renameSync(partial, root);
  }
  const marker = { ...want, ...summary, roots };
  fs.writeFileSync(markerFile, JSON.stringify(marker, null, 2) + '\n');
  log(`generated ${name}: ${roots.length} x (${marker.files} files, ${marker.dirs} dirs, ${marker.symlinks} symlinks, ` +
      `${marker.hardlinks} hard links, depth ${marker.maxDepth}) in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  return marker;
}

function defaultDir() {
  return path.resolve(process.env.DIRTALLY_BENCH_DIR || '/tmp/dirtally-bench');
}

// Every tree: where it lives below the set's folder, its plan and its seed.
const TREES = {
  nm: { roots: ['nm'], plan: planNodeModulesTree, seed: 0 },
  wide: { roots: ['wide'], plan: planWide, seed: 1 },
  chain: { roots: ['chain'], plan: planChain, seed: 2 },
  locked: { roots: ['nm-locked'], plan: planLocked, seed: 0, params: 'nm' },
  copies: { roots: Array.from({ length: 8 }, (_, i) => `copies/c${i}`), plan: planNodeModulesTree, seed: 3 },
  nested: { roots: ['nested'], plan: planNested, seed: 4 },
  level: { roots: ['level'], plan: planLevel, seed: 5 },
  skewed: { roots: ['skewed'], plan: planSkewed, seed: 6 },
  deep: { roots: ['deep'], plan: planDeep, seed: 7 },
  eight: { roots: ['eight'], plan: planEight, seed: 8 },
  empty: { roots: ['empty'], plan: () => new Plan(), seed: 9 },
  tower: { roots: ['tower'], build: buildChain, seed: 10 },
  abyss: { roots: ['abyss'], build: buildChain, seed: 11 },
  big: { roots: ['big'], plan: planBig, seed: 12 },
  pnpm: { roots: ['pnpm'], plan: planPnpm, seed: 13 },
  flat: { roots: ['flat'], plan: planLevel, seed: 14 },
};
const TREE_NAMES = Object.keys(TREES);

// Returns { dir, <name>: { roots: [...], ...marker } } for each tree in `names`
// (default: all of them), building those that are missing.
function ensureTrees({ dir = defaultDir(), profile = 'full', seed = DEFAULT_SEED, force = false, log = () => {}, names = TREE_NAMES } = {}) {
  dir = path.resolve(dir);
  const repo = path.resolve(__dirname, '..');
  const rel = path.relative(repo, dir);
  if (rel === '' || (!rel.startsWith('..') && !path.isAbsolute(rel))) {
    throw new Error(`the benchmark folder must be outside the repository: ${dir}`);
  }
  const p = PROFILES[profile];
  if (!p) throw new Error(`unknown profile ${profile}`);
  const setDir = path.join(dir, profile);
  fs.mkdirSync(setDir, { recursive: true });
  const out = { dir: setDir };
  for (const name of names) {
    const t = TREES[name];
    if (!t) throw new Error(`unknown tree ${name} (trees: ${TREE_NAMES.join(', ')})`);
    let params = p[t.params || name];
    let roots = t.roots;
    if (name === 'copies') {
      roots = roots.slice(0, params.count);
      params = { files: params.files };
    }
    out[name] = ensure(setDir, name, roots.map((r) => path.join(setDir, r)), t, seed + t.seed, params, log, force);
  }
  return out;
}

// Removes a set of trees (the smoke run's, when it ends), unlocking what it locked.
function removeTrees({ dir = defaultDir(), profile }) {
  const setDir = path.join(path.resolve(dir), profile);
  unlock(path.join(setDir, TREES.locked.roots[0]), readMarker(path.join(setDir, 'locked.json')));
  unmountBelow(setDir);
  for (const t of Object.values(TREES).filter((x) => x.build)) removeAll(path.join(setDir, t.roots[0]), { deep: true });
  removeAll(setDir);
}

// A file system still mounted below `dir` (the cold-cache section's image, left by
// a run that was killed) is unmounted first, so that the removal stays on this one.
function unmountBelow(dir) {
  let mounts = '';
  try {
    mounts = fs.readFileSync('/proc/self/mounts', 'utf8');
  } catch {
    return;
  }
  const points = mounts.split('\n').map((l) => (l.split(' ')[1] || '').replace(/\\040/g, ' '))
    .filter((m) => m.startsWith(`${dir}/`)).sort((a, b) => b.length - a.length);
  for (const m of points) spawnSync('umount', [m], { stdio: 'ignore' });
}

module.exports = {
  ensureTrees, removeTrees, removeAll, unmountBelow, materialise, contentBuffer, Plan, defaultDir, DEFAULT_SEED, GENERATOR_VERSION,
  makeRandom, PROFILES, TREE_NAMES, chainFileSizes, SPARSE_ABOVE,
  planNodeModulesTree, planWide, planChain, planNested, planLevel, planSkewed, planDeep, planEight, planBig, planPnpm,
};

if (require.main === module) {
  const args = process.argv.slice(2);
  const opt = (name) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : undefined;
  };
  const trees = ensureTrees({
    dir: opt('--dir') || defaultDir(),
    profile: args.includes('--smoke') ? 'smoke' : 'full',
    seed: opt('--seed') !== undefined ? Number(opt('--seed')) : DEFAULT_SEED,
    force: args.includes('--force'),
    log: (s) => console.log(s),
    ...(opt('--trees') ? { names: opt('--trees').split(',') } : {}),
  });
  for (const name of TREE_NAMES) {
    const m = trees[name];
    if (!m) continue;
    console.log(`${name.padEnd(6)} ${m.roots.length > 1 ? `${m.roots.length} x ` : ''}${m.entries} entries ` +
      `(${m.files} files, ${m.dirs} dirs, ${m.symlinks} symlinks, ${m.hardlinks} hard links, ` +
      `depth ${m.maxDepth}, ${m.sparseFiles} sparse), total ${m.total} bytes  ${m.roots[0]}`);
  }
}
