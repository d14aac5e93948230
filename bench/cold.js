'use strict';
// The cold-cache section: the node_modules-like tree copied once into an ext4 image
// (a file, made with mkfs.ext4, loop-mounted), mounted afresh before every timed run
// so that nothing of it is in memory, and walked by the CLI, gdu, du and walk64.c
// (64 threads sharing one queue: what the disk gives a walk with no engine around it).
//
// Each run: the image's own pages are dropped from the page cache of the file system
// it lives on (`dd iflag=nocache count=0`), it is attached to a loop device with
// direct I/O (so the loop device reads the disk, not that page cache) read-only, and
// mounted read-only; after the run it is unmounted and detached, which drops its
// folders, inodes and blocks from memory. Needs root (losetup, mount).
//
// The image is kept beside the trees (DIR/<set>/cold.img) with a marker (cold.json)
// naming the build of the tree it holds, and the runner's walk of the copy (its
// directories' sizes are the new file system's).

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { apparentSizesByKind } = require('./node-sync.js');
const { COMMANDS } = require('./peers.js');
const { median, range, fmtTime, fmtRatio, rotate } = require('./format.js');

const repo = path.resolve(__dirname, '..');
const IMAGE_VERSION = 1;
const nowNs = () => process.hrtime.bigint();

function sh(cmd, args, what) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  if (r.error || r.status !== 0) throw new Error(`${what || [cmd, ...args].join(' ')} failed: ${r.error ? r.error.message : r.stderr.trim()}`);
  return r.stdout;
}
const hasCommand = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' }).status === 0;

// bench/walk64.c, compiled like the floor: when missing or older than its source.
function ensureWalk64(note) {
  const src = path.join(__dirname, 'walk64.c');
  const bin = path.join(__dirname, 'walk64');
  if (fs.existsSync(bin) && fs.statSync(bin).mtimeMs >= fs.statSync(src).mtimeMs) return bin;
  const tmp = `${bin}.tmp-${process.pid}`;
  const cc = process.env.CC || 'cc';
  const r = spawnSync(cc, ['-O2', '-pthread', '-o', tmp, src], { encoding: 'utf8' });
  if (r.error || r.status !== 0) {
    fs.rmSync(tmp, { force: true });
    throw new Error(`could not compile walk64 with ${cc}: ${r.error ? r.error.message : r.stderr}`);
  }
  fs.renameSync(tmp, bin);
  note(`compiled ${path.relative(repo, bin)} (${cc} -O2 -pthread)`);
  return bin;
}

// Why the section cannot run here, or null. Installs e2fsprogs (Debian) when
// mkfs.ext4 is missing and this is root.
function whyNot(note) {
  if (!process.getuid || process.getuid() !== 0) return 'needs root (losetup and mount)';
  for (const cmd of ['losetup', 'mount', 'umount']) if (!hasCommand(cmd)) return `${cmd} (util-linux / mount) is missing`;
  if (!hasCommand('mkfs.ext4')) {
    note('installing e2fsprogs (apt-get install e2fsprogs)');
    const env = { ...process.env, DEBIAN_FRONTEND: 'noninteractive' };
    spawnSync('apt-get', ['update', '-qq'], { env });
    spawnSync('apt-get', ['install', '-y', '-qq', 'e2fsprogs'], { env });
    if (!hasCommand('mkfs.ext4')) return 'mkfs.ext4 is missing and apt-get install e2fsprogs failed';
  }
  if (!fs.existsSync('/dev/loop-control')) return 'no loop devices here (/dev/loop-control is missing)';
  return null;
}

// Loop devices still attached to the image (a run that was killed), detached.
function detachAll(image) {
  const r = spawnSync('losetup', ['-j', image], { encoding: 'utf8' });
  for (const line of (r.stdout || '').split('\n').filter(Boolean)) spawnSync('losetup', ['-d', line.split(':')[0]], { stdio: 'ignore' });
}

const mounted = (mnt) => fs.readFileSync('/proc/self/mounts', 'utf8').split('\n').some((l) => l.split(' ')[1] === mnt);

// Attaches and mounts the image, cold. Returns the loop device, to undo it with,
// and whether the loop driver reads with direct I/O (its own word for it, in sysfs).
function mountCold(image, mnt, { readOnly = true, directIo = true } = {}) {
  spawnSync('dd', [`if=${image}`, 'iflag=nocache', 'count=0', 'status=none'], { stdio: 'ignore' });
  const args = ['--find', '--show', ...(readOnly ? ['--read-only'] : []), ...(directIo ? ['--direct-io=on'] : []), image];
  const dev = sh('losetup', args).trim();
  let dio = false;
  try {
    dio = fs.readFileSync(`/sys/block/${path.basename(dev)}/loop/dio`, 'utf8').trim() === '1';
  } catch {
    // no such flag in this kernel's sysfs
  }
  try {
    sh('mount', ['-t', 'ext4', '-o', readOnly ? 'ro,noatime' : 'noatime', dev, mnt]);
  } catch (e) {
    spawnSync('losetup', ['-d', dev], { stdio: 'ignore' });
    throw e;
  }
  return { dev, dio };
}

function unmount(mnt, dev) {
  if (mounted(mnt)) sh('umount', [mnt]);
  if (dev) spawnSync('losetup', ['-d', dev], { stdio: 'ignore' });
}

// The image holding a copy of `nm`, made when its marker does not name this build of
// the tree. Returns the marker: { ..., kinds } (the runner's walk of the copy).
function ensureImage(ctx, image, mnt) {
  const { trees, note } = ctx;
  const nm = trees.nm;
  const markerFile = path.join(trees.dir, 'cold.json');
  const want = {
    version: IMAGE_VERSION, seed: nm.seed, params: nm.params, built: fs.statSync(path.join(trees.dir, 'nm.json')).mtimeMs,
  };
  let have = null;
  try {
    have = JSON.parse(fs.readFileSync(markerFile, 'utf8'));
  } catch {
    // not made yet
  }
  const same = have && ['version', 'seed', 'built'].every((k) => have[k] === want[k]) && JSON.stringify(have.params) === JSON.stringify(want.params);
  if (same && fs.existsSync(image)) return have;
  fs.rmSync(markerFile, { force: true });
  const t0 = Date.now();
  const e = ctx.expect('nm');
  // Room for the blocks the tree takes, its inodes, and the journal.
  const bytes = Math.ceil((Number(e.kinds.diskEach) * 1.4 + nm.entries * 512 + 256 * 2 ** 20) / 2 ** 20) * 2 ** 20;
  fs.rmSync(image, { force: true });
  const fd = fs.openSync(image, 'w');
  fs.ftruncateSync(fd, bytes);
  fs.closeSync(fd);
  sh('mkfs.ext4', ['-q', '-F', '-m', '0', '-N', String(Math.ceil(nm.entries * 1.3) + 4096),
    '-E', 'lazy_itable_init=0,lazy_journal_init=0', image]);
  const { dev } = mountCold(image, mnt, { readOnly: false, directIo: false });
  let kinds;
  try {
    sh('cp', ['-a', '--sparse=always', nm.roots[0], path.join(mnt, 'nm')]);
    kinds = apparentSizesByKind(path.join(mnt, 'nm'));
  } finally {
    unmount(mnt, dev);
  }
  const marker = { ...want, bytes, kinds: Object.fromEntries(Object.entries(kinds).map(([k, v]) => [k, String(v)])) };
  fs.writeFileSync(markerFile, JSON.stringify(marker, null, 2) + '\n');
  note(`cold: made ${path.basename(image)} (${(bytes / 2 ** 20).toFixed(0)} MiB) with a copy of nm in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  return marker;
}

function runTool(id, bin, root) {
  const argv = {
    cli: COMMANDS.cli.argv(root),
    gdu: COMMANDS.gdu.argv(root),
    du: ['du', '-sb', root],
    walk64: [bin, root, '64'],
  }[id];
  const t0 = nowNs();
  const r = spawnSync(argv[0], argv.slice(1), { encoding: 'utf8' });
  const wall = Number(nowNs() - t0);
  if (r.error || r.status !== 0) throw new Error(`${argv.join(' ')} failed: ${r.error ? r.error.message : `status ${r.status}: ${r.stderr}`}`);
  const first = r.stdout.trim().split(/\s+/)[0];
  if (!/^\d+$/.test(first)) throw new Error(`${argv[0]} printed no total: ${JSON.stringify(r.stdout.slice(0, 200))}`);
  return { total: BigInt(first), wall, own: id === 'walk64' ? Number(r.stdout.trim().split(/\s+/)[2]) : null };
}

const LABELS = {
  cli: 'dirtally CLI: node lib/cli.js -b -s',
  gdu: 'gdu -n -s -a -p --no-prefix',
  du: 'du -sb',
  walk64: 'walk64 (bench/walk64.c, 64 threads)',
};

async function coldSection(ctx) {
  const { opt, trees, log, note, check, results } = ctx;
  log('## Cold cache: the node_modules-like tree on an ext4 image mounted afresh before each run');
  log();
  const why = whyNot(note) || (ctx.haveAddon ? null : ctx.whyNoAddon);
  if (why) {
    results.cold = { why };
    log(`**not measured** (${why})`);
    log();
    return;
  }
  const image = path.join(trees.dir, 'cold.img');
  const mnt = path.join(trees.dir, 'cold.mnt');
  fs.mkdirSync(mnt, { recursive: true });
  if (mounted(mnt)) spawnSync('umount', [mnt], { stdio: 'ignore' });
  detachAll(image);
  let marker;
  let walk64;
  try {
    walk64 = ensureWalk64(note);
    marker = ensureImage(ctx, image, mnt);
  } catch (e) {
    results.cold = { why: `the image could not be made or mounted here: ${e.message.slice(0, 300)}` };
    log(`**not measured** (${results.cold.why})`);
    log();
    return;
  }
  const whyNoGdu = ctx.ensureGdu(note);
  const k = Object.fromEntries(Object.entries(marker.kinds).map(([key, v]) => [key, BigInt(v)]));
  const want = { cli: k.files, walk64: k.files, du: k.everyOnce, gdu: k.everyOnce - k.dirs + 4096n * k.dirCount };
  check('cold: the copy\'s regular files vs the tree\'s', k.files, BigInt(trees.nm.total));
  const ids = ['cli', 'gdu', 'du', 'walk64'].filter((id) => id !== 'gdu' || !whyNoGdu);
  const samples = Object.fromEntries(ids.map((id) => [id, []]));
  const own = [];
  const warm = [];
  let directIo = true;
  let dioRuns = 0;
  const root = path.join(mnt, 'nm');
  for (let r = 0; r < opt.rounds; r++) {
    note(`cold: round ${r + 1}/${opt.rounds}`);
    for (const id of rotate(ids, r)) {
      let m;
      try {
        m = mountCold(image, mnt, { directIo });
      } catch (e) {
        if (!directIo) throw e;
        directIo = false; // this loop driver refuses direct I/O: the dd before each mount must do
        m = mountCold(image, mnt, { directIo });
      }
      const { dev } = m;
      if (m.dio) dioRuns++;
      try {
        const x = runTool(id, walk64, root);
        check(`cold: ${id} (round ${r + 1})`, x.total, want[id]);
        samples[id].push(x.wall);
        if (id === 'walk64') own.push(x.own);
        // Once a round, the CLI again on the same mount: the same walk, warm.
        if (id === 'cli') {
          const w = runTool(id, walk64, root);
          check(`cold: cli warm (round ${r + 1})`, w.total, want.cli);
          warm.push(w.wall);
        }
      } finally {
        unmount(mnt, dev);
      }
    }
  }
  const runs = opt.rounds * ids.length;
  results.cold = { samples, own, warm, directIo, dioRuns, runs, whyNoGdu };
  const med = (id) => median(samples[id]);
  log(`A copy of nm (${trees.nm.entries.toLocaleString('en')} entries, \`cp -a --sparse=always\`) in ${path.relative(trees.dir, image)} ` +
      `(${(marker.bytes / 2 ** 20).toFixed(0)} MiB, ext4). Before each run the image's pages are dropped from the page cache ` +
      `(\`dd iflag=nocache count=0\`), it is attached read-only with direct I/O (on, by the loop device's own flag, in ${dioRuns} of ${runs} runs) ` +
      'and mounted read-only; after it, unmounted and detached. Wall time from spawn to exit, ' +
      `${opt.rounds} rounds, tools rotated. Each total is checked against the runner's walk of the copy. ` +
      `The warm row: the CLI run again on the same mount right after its cold run.`);
  log();
  log('| tool | median | min–max | vs dirtally | dirtally vs it |');
  log('|---|---:|---:|---:|---:|');
  for (const id of ids) {
    log(`| ${LABELS[id]} | ${fmtTime(med(id))} | ${range(samples[id], fmtTime)} | ${fmtRatio(med(id) / med('cli'))} | ${fmtRatio(med('cli') / med(id))} |`);
  }
  if (whyNoGdu) log(`| ${LABELS.gdu} | **not measured** (${whyNoGdu}) | | | |`);
  log(`| walk64, its own clock (no process start) | ${fmtTime(median(own))} | ${range(own, fmtTime)} | | |`);
  log(`| dirtally CLI, warm (same mount, run again) | ${fmtTime(median(warm))} | ${range(warm, fmtTime)} | | |`);
  log();
}

module.exports = { coldSection };
