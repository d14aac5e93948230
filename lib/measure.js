'use strict';
// measure(): the size of a tree as many getFolderSize walks at once, with a
// per-directory breakdown, partial totals past unreadable places, abort and progress.
//
// The top levels of the tree are listed here with node:fs (in stream order, the
// walk's order); their files are counted with lstat and their subdirectories are
// handed to getFolderSize, one walk each. Anything node:fs cannot list or lstat is
// handed whole to getFolderSize instead, so every error comes from the walk itself,
// with its own text and its own line on standard error. The results are put back
// together in walk order, so the first failure found in pre-order is the first one
// a single walk of the whole tree would meet.

const os = require('node:os');
const { getSystemErrorName } = require('node:util');

const { readOptions } = require('./measure_options.js');
const { listSync, listAsync, countedSizeSync, countedSizeAsync, linkCountSync } = require('./dir_listing.js');

const WALK_ERROR = 'Failed to traverse directory: ';
const PLACE_PREFIX = 'IO error for operation on ';

// How the tree is split.
const WALKS_PER_WORKER = 4; // walks planned per concurrent walk, so that uneven subtrees even out
const EXTRA_LEVELS = 6; // levels listed below the breakdown only to split the tree further
const STALL_LEVELS = 2; // levels that add no directory to split (a chain) before splitting stops
const NON_DIR_LIMIT = 2048; // a directory holding more files is walked whole: the native walk counts them faster
const SYNC_ENTRIES = 8192; // names listed on this thread (a thread-pool round trip costs more than a small listing)
const ASYNC_LISTINGS = 16; // listings at once once they go to the thread pool
const SMALL_LEVEL = 4; // a level this small may be told a chain by link counts alone

// Walks handed to the addon at once. Its thread pool has one thread per CPU, so
// when `concurrency` is at least that many, walks beyond it wait in the pool's
// queue instead of running: a thread that finishes a walk then finds the next one
// at once, instead of waiting for the round trip through this thread, which can be
// off its CPU for milliseconds on a busy machine. Walks that have started cannot
// be called back, so the queue holds only about QUEUED_MS of work per thread,
// judged by how fast walks have been finishing: a node_modules tree's sub-millisecond
// walks get many waiting behind each running one, long walks none, and an abort
// leaves little work behind.
const QUEUED_MS = 16;
const MAX_QUEUED_PER_WALK = 15;
const RATE_WINDOW = 32; // completions the walks' pace is judged by
const RATE_MIN = 8; // completions needed before the pace is judged at all
let cpuCount = 0; // read once: os.cpus() reads /proc on each call
function canQueue(concurrency) {
  if (cpuCount === 0) cpuCount = os.cpus().length;
  return concurrency >= cpuCount;
}

const isWalkError = (e) => e instanceof Error && typeof e.message === 'string' && e.message.startsWith(WALK_ERROR);

// The errno name at the end of a walk error text: "... (os error 13)" is EACCES.
function errnoName(text) {
  const m = / \(os error (\d+)\)$/.exec(text);
  if (!m) return undefined;
  const name = getSystemErrorName(-Number(m[1]));
  return name.startsWith('Unknown') ? undefined : name;
}

// Position in walk order: the indices of the names that lead to a directory.
function before(a, b) {
  for (let i = 0; i < Math.min(a.length, b.length); i++) if (a[i] !== b[i]) return a[i] < b[i];
  return a.length < b.length;
}

class Dir {
  constructor(path, depth, parent, key) {
    this.path = path;
    this.depth = depth;
    this.parent = parent;
    this.key = key;
    // 'pending', 'split' (listed here: files + items), 'whole' (one walk),
    // 'unreadable' (an error place: adds nothing), 'lost' (went away: adds nothing)
    this.kind = 'pending';
    this.files = 0n;
    this.items = []; // in stream order: Dir, or { error } for a file that is an error place
    this.walk = null; // { size } or { error }
    this.error = null; // this directory as an error place, in 'collect' mode
    this.detached = false; // dropped from the tree: its late results are ignored
    this.reopened = false; // listed again around a known error place
  }

  size() {
    if (this.kind === 'whole') return this.walk && this.walk.size !== undefined ? this.walk.size : 0n;
    if (this.kind !== 'split') return 0n;
    let total = this.files;
    for (const item of this.items) if (item instanceof Dir) total += item.size();
    return total;
  }

  detach() {
    this.detached = true;
    for (const item of this.items) if (item instanceof Dir) item.detach();
  }
}

class Run {
  constructor(getFolderSize, root, options) {
    this.getFolderSize = getFolderSize;
    this.o = options;
    this.root = new Dir(root, 0, null, []);
    this.queue = [];
    this.active = 0;
    this.pending = 0; // walks and listings not yet finished
    this.planned = 0;
    this.done = 0;
    this.bytes = 0n;
    this.syncLeft = SYNC_ENTRIES;
    this.firstFailure = null; // key of the earliest failed walk, in 'throw' mode
    this.settled = false;
    this.inFlight = options.concurrency;
    this.queueing = canQueue(options.concurrency);
    this.finishedAt = []; // when the last RATE_WINDOW walks finished (ms)
  }

  start() {
    return new Promise((resolve, reject) => {
      this.resolve = resolve;
      this.reject = reject;
      const { signal } = this.o;
      if (signal) {
        this.onAbort = () => this.settle(() => reject(signal.reason));
        signal.addEventListener('abort', this.onAbort, { once: true });
      }
      this.track(() => this.plan());
    });
  }

  settle(how) {
    if (this.settled) return;
    this.settled = true;
    this.queue.length = 0;
    if (this.onAbort) this.o.signal.removeEventListener('abort', this.onAbort);
    how();
  }

  // Runs `job` (which may return a promise) as part of the run: the run ends when
  // no job is left, and a job that throws rejects the run.
  track(job) {
    this.pending++;
    let result;
    try {
      result = job();
    } catch (e) {
      result = Promise.reject(e);
    }
    Promise.resolve(result).then(() => this.release(), (e) => this.settle(() => this.reject(e)));
  }

  release() {
    if (--this.pending === 0 && !this.settled) this.finish();
  }

  stale(dir) {
    return this.settled || dir.detached || (this.firstFailure !== null && before(this.firstFailure, dir.key));
  }

  // ---------------------------------------------------------------- planning

  // Lists the tree level by level: every level above the breakdown's depth, then
  // further levels while they bring more directories to hand out than there are
  // walks planned, and the tree is not a chain.
  async plan() {
    const { depth, concurrency } = this.o;
    const target = concurrency === 1 ? 1 : concurrency * WALKS_PER_WORKER;
    let level = [this.root];
    let stalls = 0;
    for (let d = 0; level.length > 0 && !this.settled; d++) {
      const required = d < depth;
      if (!required && !(level.length < target && d < depth + EXTRA_LEVELS && stalls < STALL_LEVELS)) {
        for (const dir of level) this.walkWhole(dir);
        return;
      }
      if (!required && stalls === STALL_LEVELS - 1 && this.subdirsByLinkCount(level) <= level.length) {
        for (const dir of level) this.walkWhole(dir); // a chain, told without listing it
        return;
      }
      const listings = await this.listAll(level, required);
      const found = listings.reduce((n, entries) => n + (entries ? entries.filter((e) => e.isDir).length : 0), 0);
      stalls = found > level.length ? 0 : stalls + 1;
      if (!required && stalls >= STALL_LEVELS) {
        // A chain: its files are left to the walks too, which count them faster.
        level.forEach((dir, i) => listings[i] && this.walkWhole(dir));
        return;
      }
      const next = await Promise.all(level.map((dir, i) => (listings[i] ? this.adopt(dir, listings[i]) : [])));
      level = next.flat();
    }
  }

  // How many subdirectories the directories of a small `level` hold, from their
  // link counts (2 + subdirectories on most file systems); Infinity when unknown.
  subdirsByLinkCount(level) {
    if (level.length > SMALL_LEVEL || this.syncLeft <= 0) return Infinity;
    let count = 0;
    for (const dir of level) {
      const links = linkCountSync(dir.path);
      if (links === null || links < 2) return Infinity; // btrfs, for one, reports 1
      count += links - 2;
    }
    return count;
  }

  // The entries of each directory of `level` (null for one handed whole to
  // getFolderSize), listed on this thread while the budget lasts, then on the
  // thread pool a few at a time.
  async listAll(level, required) {
    const listings = new Array(level.length).fill(null);
    let i = 0;
    for (; i < level.length && this.syncLeft > 0; i++) listings[i] = this.list(level[i], required, true);
    const worker = async () => {
      while (i < level.length) {
        const at = i++;
        listings[at] = await this.list(level[at], required, false);
      }
    };
    await Promise.all(Array.from({ length: Math.min(ASYNC_LISTINGS, level.length - i) }, worker));
    return Promise.all(listings); // a listing begun here may have moved to the thread pool
  }

  // The entries of `dir`, or null when it is handed whole to getFolderSize: it
  // cannot be listed, or it holds too many files to be worth listing here.
  list(dir, required, sync) {
    if (this.stale(dir)) return null;
    const limit = required ? Infinity : NON_DIR_LIMIT;
    const got = (entries) => {
      if (entries === null) this.walkWhole(dir);
      return entries;
    };
    const failed = () => got(null);
    let entries;
    if (sync) {
      try {
        entries = listSync(dir.path, limit, this.syncLeft);
      } catch {
        return failed();
      }
      this.syncLeft -= entries ? entries.length : Math.min(limit, this.syncLeft);
    }
    if (entries === undefined) return listAsync(dir.path, limit).then(got, failed); // too long to list here
    return got(entries);
  }

  // Counts the files of a listed `dir` here and returns its subdirectories, or []
  // when a status cannot be read: then `dir` is handed whole to getFolderSize.
  async adopt(dir, entries) {
    const sync = this.syncLeft > 0;
    const statOf = (e) => (e.isDir ? undefined : sync ? countedSizeSync(e.path) : countedSizeAsync(e.path));
    const sizes = sync ? entries.map(statOf) : await Promise.all(entries.map(statOf));
    if (this.stale(dir)) return [];
    if (sizes.includes(null)) {
      this.walkWhole(dir);
      return [];
    }
    dir.kind = 'split';
    for (const size of sizes) if (size !== undefined) dir.files += size;
    this.bytes += dir.files;
    entries.forEach((e, i) => {
      if (e.isDir) dir.items.push(new Dir(e.path, dir.depth + 1, dir, [...dir.key, i]));
    });
    return dir.items;
  }

  // Below a reopened directory only the breakdown is listed; the rest is walked whole.
  async breakDown(dir) {
    if (dir.depth >= this.o.depth) {
      this.walkWhole(dir);
      return;
    }
    const entries = await this.list(dir, true, false);
    const subdirs = entries ? await this.adopt(dir, entries) : [];
    for (const sub of subdirs) this.track(() => this.breakDown(sub));
  }

  // ---------------------------------------------------------------- walks

  walkWhole(dir) {
    dir.kind = 'whole';
    dir.items = [];
    this.planned++;
    this.pending++;
    this.queue.push(dir);
    this.pump();
  }

  // Keeps up to `inFlight` walks handed out: each slot takes the next directory
  // as soon as its walk is done.
  pump() {
    while (this.active < this.inFlight && this.queue.length > 0) {
      this.active++;
      this.slot().catch((e) => this.settle(() => this.reject(e)));
    }
  }

  async slot() {
    // A slot also ends when the pace has cut the walks handed out below the slots.
    while (this.queue.length > 0 && !this.settled && this.active <= this.inFlight) {
      const dir = this.queue.shift();
      if (this.stale(dir)) {
        this.planned--;
        this.release();
        continue;
      }
      let walk;
      try {
        walk = { size: BigInt(await this.getFolderSize(dir.path)) };
      } catch (error) {
        walk = { error };
      }
      this.done++;
      if (this.queueing) this.pace();
      if (!this.settled && !dir.detached) this.walked(dir, walk);
      this.progress();
      this.release();
    }
    this.active--;
  }

  // Sets how many walks are handed out from the pace at which they finish: with
  // `concurrency` threads busy, each walk takes concurrency / rate of a thread.
  pace() {
    const now = performance.now();
    this.finishedAt.push(now);
    if (this.finishedAt.length > RATE_WINDOW) this.finishedAt.shift();
    if (this.finishedAt.length < RATE_MIN) return;
    const span = now - this.finishedAt[0];
    const perWalkMs = span > 0 ? (this.o.concurrency * span) / (this.finishedAt.length - 1) : 0;
    const queued = perWalkMs > 0 ? Math.min(MAX_QUEUED_PER_WALK, Math.floor(QUEUED_MS / perWalkMs)) : MAX_QUEUED_PER_WALK;
    this.inFlight = this.o.concurrency * (1 + queued);
    this.pump();
  }

  walked(dir, walk) {
    dir.walk = walk;
    if (walk.size !== undefined) {
      this.bytes += walk.size;
    } else if (!isWalkError(walk.error)) {
      // A root check failed where the tree's own walk found a directory (it went
      // away, or its parent cannot be searched): the parent's walk says what
      // happens there.
      if (dir.parent) this.handUpward(dir);
    } else if (this.o.collect) {
      this.track(() => this.reopen(dir, walk.error.message.slice(WALK_ERROR.length)));
    } else if (this.firstFailure === null || before(dir.key, this.firstFailure)) {
      this.firstFailure = dir.key;
    }
  }

  handUpward(dir) {
    const parent = dir.parent;
    if (parent.reopened) {
      dir.kind = 'lost'; // its place has already been reported, or it is gone
      return;
    }
    if (parent.kind === 'whole') return;
    for (const item of parent.items) if (item instanceof Dir) item.detach();
    this.bytes -= parent.files;
    parent.files = 0n;
    this.walkWhole(parent);
  }

  // ---------------------------------------------------------------- 'collect'

  // The walk of `dir` stopped at its first error, `text`. Lists `dir` again and
  // measures around that place: the directories before and after it get walks of
  // their own, the place itself adds nothing and is reported once. A place that
  // node:fs cannot find (no path in the text, or a name it cannot spell) is
  // reported as the whole of `dir`.
  async reopen(dir, text) {
    dir.kind = 'split';
    dir.reopened = true;
    dir.walk = null;
    const error = (path) => ({ path, message: text, code: errnoName(text) });
    const place = text.startsWith(PLACE_PREFIX) ? text.slice(PLACE_PREFIX.length) : null;
    const unreadable = () => {
      dir.kind = 'unreadable';
      dir.error = error(dir.path);
    };
    if (place === null || place.startsWith(`${dir.path}: `)) return unreadable();
    let entries;
    try {
      entries = await listAsync(dir.path);
    } catch {
      return unreadable();
    }
    if (this.settled) return undefined;
    let holder = null;
    let exact = false;
    for (const e of entries) {
      const isPlace = place.startsWith(`${e.path}: `);
      if ((isPlace || (e.isDir && place.startsWith(`${e.path}/`))) && (!holder || e.path.length > holder.path.length)) {
        holder = e;
        exact = isPlace;
      }
    }
    if (!holder) return unreadable();
    const sizes = await Promise.all(entries.map((e) => (e.isDir || e === holder ? undefined : countedSizeAsync(e.path))));
    entries.forEach((e, i) => {
      if (!e.isDir) {
        if (e === holder) dir.items.push({ error: error(e.path) });
        else if (sizes[i] !== null) dir.files += sizes[i]; // unreadable: the walk skipped it, or met it after the place
        return;
      }
      const sub = new Dir(e.path, dir.depth + 1, dir, [...dir.key, i]);
      dir.items.push(sub);
      if (e !== holder) {
        this.track(() => this.breakDown(sub));
      } else if (exact) {
        sub.kind = 'unreadable';
        sub.error = error(e.path);
      } else {
        sub.reopened = true;
        this.track(() => this.reopen(sub, text));
      }
    });
    this.bytes += dir.files;
    return undefined;
  }

  // ---------------------------------------------------------------- the end

  progress() {
    if (this.o.onProgress && !this.settled) {
      this.o.onProgress({ bytes: this.bytes, done: this.done, total: this.planned });
    }
  }

  finish() {
    const failed = this.firstFailed(this.root);
    if (failed && (!this.o.collect || failed === this.root)) {
      this.settle(() => this.reject(failed.walk.error));
      return;
    }
    const size = this.root.size();
    this.bytes = size;
    this.progress();
    const errors = [];
    this.collectErrors(this.root, errors);
    const result = { path: this.root.path, size, children: this.children(this.root), errors };
    this.settle(() => this.resolve(result));
  }

  // The first directory in walk order whose walk failed.
  firstFailed(dir) {
    if (dir.walk && dir.walk.error) return dir;
    for (const item of dir.items) {
      const found = item instanceof Dir ? this.firstFailed(item) : null;
      if (found) return found;
    }
    return null;
  }

  collectErrors(dir, out) {
    if (dir.error) out.push(dir.error);
    for (const item of dir.items) {
      if (item instanceof Dir) this.collectErrors(item, out);
      else out.push(item.error);
    }
  }

  children(dir) {
    if (dir.depth >= this.o.depth) return [];
    return dir.items.filter((item) => item instanceof Dir)
      .map((sub) => ({ path: sub.path, size: sub.size(), children: this.children(sub) }));
  }
}

/** measure() on top of `getFolderSize`. */
function makeMeasure(getFolderSize) {
  return function measure(path, options) {
    if (typeof path !== 'string') return getFolderSize(path); // throws as getFolderSize does
    const o = readOptions(options);
    if (o.signal && o.signal.aborted) return Promise.reject(o.signal.reason);
    return new Run(getFolderSize, path, o).start();
  };
}

module.exports = { makeMeasure, isWalkError };
