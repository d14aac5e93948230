#!/usr/bin/env node
'use strict';
// The `dirtally` command: the size of each path given, like `du -s` (or `du -d N`),
// measured by the scan engine on every thread, each folder's line written as soon
// as du's order allows; partial sizes past unreadable places, each named once as du
// names it. The only part of the package that prints.

const fsp = require('node:fs/promises');
const nodePath = require('node:path');

const { readArguments } = require('./cli_arguments.js');
const { usableCpus, readOptions } = require('./measure_options.js');
const { scanFolders } = require('./scan_run.js');
const { DuOrder, joined } = require('./du_order.js');
const { LineWriter } = require('./line_writer.js');
const { humanSize } = require('./du_size_text.js');
const { escapedName, systemMessage, unreadableLine, unreachableLine, commandLine } = require('./du_messages.js');
const { startStatus } = require('./status_line.js');

const HELP = `Usage: dirtally [options] [path...]

Prints the size of each path given (default: .), one line per path: the size, a
tab, then the path as given, like du -s. With two or more paths, a last line
gives their total; paths given twice, or inside another path given, count once
in it.

What is counted:
      --apparent-size    bytes of data in regular files (st_size): the default,
                         what getFolderSize counts
      --disk-usage       disk space allocated to every entry, directories
                         included (st_blocks * 512), as du counts it
  -l, --count-links      a file with several hard links counts for each name:
                         the default
      --dedupe-hard-links  each hard-linked file counts once, under its first
                         name, as du counts it
      --exclude=PATTERN  skip entries that match the shell pattern PATTERN, as
                         du --exclude does; may be given more than once
  -x, --one-file-system  skip directories on other file systems

How it is shown:
  -d, --max-depth=N      also print every directory down to N levels below each
                         path, children before their parent, as du -d N does
  -s, --summarize        one line per path: the default, the same as -d 0
  -h, --human-readable   sizes as du -h prints them (1.5K, 234M, 2.0G): the
                         default
      --si               like -h, in powers of 1000 (1.6k, 246M, 2.2G)
  -b, --bytes            exact sizes in bytes (123456789)
      --sort             all lines largest first (the total stays last)
      --json             print one JSON object on one line instead:
                         {"directories":[{"path":"a","size":"1536","files":2,
                                          "children":[]}],
                          "files":[{"path":"notes.txt","size":"10"}],
                          "total":"1546"}
                         sizes are exact byte counts written as decimal strings;
                         a directory has "children" (down to -d levels), a
                         partial one "errors", a path that could not be
                         measured "error" in place of a size
      --strict           a path with any unreadable part gets no size
  -j, --jobs N           the most threads a scan uses (default: every CPU)
      --help             show this help and exit
  -V, --version          show the version and exit

Each place that cannot be read is named once on standard error, as du names it
("dirtally: cannot read directory 'x': Permission denied"); the sizes printed
still count everything that could be read. While a run takes a while, a status
line on standard error (only when it is a terminal) shows the bytes counted so
far.

Exit status: 0 if everything was read, 1 if anything could not be, or for a
usage error.
`;

// Whether `inner` (a real path) is `outer` or lies below it.
const within = (inner, outer) => inner === outer || inner.startsWith(outer.endsWith('/') ? outer : `${outer}/`);

// The total of the measured paths, each byte once: a path that is another one or
// lies inside another one (by real path, links resolved) adds nothing more.
async function totalOnce(measured, realpath) {
  const real = await Promise.all(measured.map((r) => realpath(r.path).catch(() => nodePath.resolve(r.path))));
  let total = 0n;
  measured.forEach((r, i) => {
    const covered = real.some((outer, j) => j !== i && within(real[i], outer) && (real[i] !== outer || j < i));
    if (!covered) total += r.size;
  });
  return total;
}

const bySizeDown = (a, b) => (a.size < b.size ? 1 : a.size > b.size ? -1 : 0);

// A held breakdown (du_order.js) as the API shows one: `{ path, pathBuffer, size, files, children }`.
function treeOf(entry, dir = null) {
  const name = entry.bytes.subarray(entry.start, entry.end);
  const pathBuffer = dir === null ? Buffer.from(name) : joined(dir, name);
  return {
    path: pathBuffer.toString(), pathBuffer, size: entry.size, files: entry.files,
    children: (entry.kids ?? []).map((kid) => treeOf(kid, pathBuffer)),
  };
}

// Each output line of one measured path, children before their parent.
function linesOf(node, out) {
  for (const child of node.children) linesOf(child, out);
  out.push({ size: node.size, name: node.pathBuffer ?? node.path });
  return out;
}

// The JSON form of a directory: the API's tree with exact sizes as strings.
function jsonOf(node, sort) {
  const children = sort ? [...node.children].sort(bySizeDown) : node.children;
  return { path: node.path, size: node.size.toString(), files: node.files, children: children.map((c) => jsonOf(c, sort)) };
}

// An error record as JSON shows it: its text fields (its Buffer would show as a list of numbers).
const jsonRecord = ({ path, code, syscall, reason, message }) => ({ path, code, syscall, reason, message });

// JSON.stringify escapes every control character but DEL.
const jsonLine = (value) => `${JSON.stringify(value).replace(/\x7f/g, '\\u007f')}\n`;

// What a path that is not a directory counts by itself, as the scan would count it in a directory.
function fileCount(stats, size) {
  const bytes = size === 'disk' ? BigInt(stats.blocks) * 512n : stats.isFile() ? BigInt(stats.size) : 0n;
  return { size: bytes, files: stats.isFile() ? 1 : 0 };
}

// The engine alone (the command needs no getFolderSize), folder by folder.
function loadScanFolders(stderr) {
  try {
    const { scan } = require('./addon.js').loadScan();
    return (path, options, onRecord, reading) => scanFolders(scan, path, readOptions(options), onRecord, reading);
  } catch (e) {
    stderr.write(commandLine(e instanceof Error ? e.message : String(e)));
    return null;
  }
}

/**
 * Runs the command with `argv` (the arguments after the program name) and resolves
 * to its exit status. `io` replaces, for tests, the streams, the scan
 * (`scanFolders(path, options, onRecord)`, as scan_run.js has it), realpath, stat,
 * the clock and the status line's timing.
 */
async function main(argv, io = {}) {
  const stdout = io.stdout ?? process.stdout;
  const stderr = io.stderr ?? process.stderr;

  const read = readArguments(argv);
  if (read.usage) {
    stderr.write(Buffer.concat([commandLine(read.usage), Buffer.from("Try 'dirtally --help' for more information.\n")]));
    return 1;
  }
  const o = read.settings;
  if (o.help) {
    stdout.write(HELP);
    return 0;
  }
  if (o.version) {
    stdout.write(`dirtally ${require('../package.json').version}\n`);
    return 0;
  }
  const scanPath = io.scanFolders ?? loadScanFolders(stderr);
  if (!scanPath) return 1;
  const stat = io.stat ?? fsp.stat;

  const format = o.units === 'bytes' ? (n) => n.toString() : (n) => humanSize(n, o.units);
  const streaming = !o.sort && !o.json;
  const paths = o.paths.length > 0 ? o.paths : ['.'];
  // What the paths done so far counted, and what the scan under way has counted yet.
  const done = { bytes: 0n, directories: 0 };
  let now = { bytes: 0n, done: 0 };
  const status = startStatus(stderr, () => `${humanSize(done.bytes + now.bytes, o.units === 1000 ? 1000 : 1024)} so far, ` +
    `${done.directories + now.done} directories`, {
    delayMs: io.statusDelayMs ?? 500,
    intervalMs: io.statusIntervalMs ?? 100,
    now: io.now ?? (() => performance.now()),
  });
  const write = (stream, data) => {
    status.clear();
    stream.write(data);
  };
  const lineOf = (l) => Buffer.concat([Buffer.from(`${format(l.size)}\t`), escapedName(l.name), Buffer.from('\n')]);
  // Lines that stream, gathered into chunks.
  const lines = new LineWriter((chunk) => write(stdout, chunk), format);
  const flush = () => lines.flush();
  const emit = (size, files, dir, name, start, end) => lines.line(size, dir, name, start, end);

  // One path after the other, each scanned on every thread -j allows.
  const results = [];
  for (const path of paths) {
    // kind: 'directory', 'file', or null when it could not be measured (`error` says why).
    const r = { path, pathBuffer: Buffer.from(path), kind: null, size: 0n, files: 0, children: [], errors: [], error: null };
    results.push(r);
    // Lines stream as folders finish, unless something later can change them: the
    // sort, the JSON form, --strict, or hard-link credits that move at the end.
    const once = o.hardLinks === 'once' && o.depth > 0;
    const streams = streaming && !o.strict && !once;
    const order = new DuOrder({ root: r.pathBuffer, depth: o.depth, emit: streams ? emit : null, credits: once });
    let scan;
    try {
      scan = scanPath(path, {
        depth: o.depth, concurrency: o.jobs ?? usableCpus(), errors: 'collect', size: o.size, hardLinks: o.hardLinks,
        exclude: o.exclude, oneFileSystem: o.oneFileSystem,
        onProgress: (p) => {
          now = p;
          flush();
          status.update();
        },
      }, (record) => order.add(record), { numbers: !once });
    } catch (e) {
      // Thrown at the call, not about this path (the scan engine would not load): it
      // would be the same for every path.
      status.stop();
      stderr.write(commandLine(e instanceof Error ? e.message : String(e)));
      return 1;
    }
    try {
      const m = await scan;
      if (m.rootExcluded) {
        // Excluded by its own name, as du leaves it out: no line, nothing to add.
        r.kind = 'excluded';
      } else {
        for (const credit of m.credits) order.credit(...credit);
        const root = order.result() ?? { bytes: r.pathBuffer, start: 0, end: r.pathBuffer.length, size: m.size, files: m.files, kids: null };
        if (streams && order.result() === null) emit(m.size, m.files, null, r.pathBuffer, 0, r.pathBuffer.length);
        flush();
        Object.assign(r, { kind: 'directory', size: m.size, files: m.files, errors: m.errors, streamed: streams });
        if (!streams) r.children = treeOf(root).children;
        if (r.errors.length > 0) write(stderr, Buffer.concat(r.errors.map(unreadableLine)));
        if (o.strict && r.errors.length > 0) r.kind = null;
      }
    } catch (e) {
      flush();
      // The scan takes directories only; anything else that can be reached counts itself.
      const stats = await stat(path).catch((failure) => failure);
      if (stats instanceof Error) {
        r.error = `cannot access '${path}': ${systemMessage(stats)}`;
        write(stderr, unreachableLine(path, stats));
      } else if (!stats.isDirectory()) {
        Object.assign(r, { kind: 'file' }, fileCount(stats, o.size));
      } else {
        r.error = e instanceof Error ? e.message : String(e);
        write(stderr, commandLine(r.error));
      }
    }
    done.bytes += r.kind && r.kind !== 'excluded' ? r.size : 0n;
    done.directories += now.done;
    now = { bytes: 0n, done: 0 };
    if (streaming && (r.kind === 'directory' || r.kind === 'file') && !r.streamed) write(stdout, Buffer.concat(linesOf(r, []).map(lineOf)));
  }
  status.stop();

  const measured = results.filter((r) => r.kind === 'directory' || r.kind === 'file');
  const total = measured.length > 0 ? await totalOnce(measured, io.realpath ?? fsp.realpath) : null;
  if (o.json) {
    const ordered = (list) => (o.sort ? [...list].sort(bySizeDown) : list);
    const directories = ordered(results.filter((r) => r.kind === 'directory')).map((r) => {
      const out = jsonOf(r, o.sort);
      if (r.errors.length > 0) out.errors = r.errors.map(jsonRecord);
      return out;
    });
    for (const r of results.filter((x) => x.kind === null)) {
      directories.push(r.error === null
        ? { path: r.path, errors: r.errors.map(jsonRecord) }
        : { path: r.path, error: r.error });
    }
    const files = ordered(measured.filter((r) => r.kind === 'file')).map((r) => ({ path: r.path, size: r.size.toString() }));
    stdout.write(jsonLine({ directories, files, total: total === null ? null : total.toString() }));
  } else {
    const lines = o.sort ? measured.flatMap((r) => linesOf(r, [])).sort(bySizeDown) : [];
    if (paths.length >= 2 && total !== null) lines.push({ size: total, name: 'total' });
    if (lines.length > 0) stdout.write(Buffer.concat(lines.map(lineOf)));
  }
  return results.some((r) => r.kind === null || r.errors.length > 0) ? 1 : 0;
}

// Standard output failing: a reader that went away early (`dirtally | head -1`)
// ends the run quietly; any other failure (a full disk) is named, as du names it,
// and ends the run with status 1.
function onWriteError(e) {
  if (e.code === 'EPIPE') process.exit(process.exitCode ?? 0);
  process.stderr.write(`dirtally: write error: ${systemMessage(e)}\n`);
  process.exit(1);
}

module.exports = { main };

if (require.main === module) {
  process.stdout.on('error', onWriteError);
  main(process.argv.slice(2)).then(
    (code) => { process.exitCode = code; },
    // A write to a file fails at the call, not as an event.
    (e) => {
      if (e && e.syscall === 'write') onWriteError(e);
      else throw e;
    },
  );
}
