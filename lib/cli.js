#!/usr/bin/env node
'use strict';
// The `dirtally` command: the size of each path given, like `du -s` (or `du -d N`),
// measured by measure(): many walks at once, partial sizes past unreadable places.

const fsp = require('node:fs/promises');
const nodePath = require('node:path');
const { parseArgs } = require('node:util');

const { isWalkError } = require('./measure.js');

const HELP = `Usage: dirtally [options] [path...]

Prints how many bytes the regular files below each path hold (default: .), one
line per path: the size, a tab, then the path as given, like du -s. A file
prints its own size. With two or more paths, a last line gives their total;
paths given twice, or inside another path given, count once in it.

Sizes are in IEC units (1 KiB = 1024 bytes) with one decimal, rounded to the
nearest tenth: 1.5 KiB, 20.0 MiB, 3.1 GiB. Sizes under 1024 bytes are shown as
whole bytes: 0 B, 512 B.

Options:
  -d, --max-depth N      also print every directory down to N levels below each
                         path, children before their parent, as du -d N does
  -s, --summarize        one line per path: the default, the same as -d 0
  -h, --human-readable   sizes in IEC units: the default
  -b, --bytes            exact sizes in bytes (123456789)
      --sort             all lines largest first (the total stays last)
      --json             print one JSON object on one line instead:
                         {"directories":[{"path":"a","size":"1536"},
                                         {"path":"b","error":"Path does not exist: b"}],
                          "total":"1536"}
                         sizes are exact byte counts written as decimal strings;
                         with -d, each has "children"; a partial one, "errors"
      --strict           a path with any unreadable part fails: no size for it
  -j, --jobs N           how many walks run at once (default: the number of CPUs)
      --help             show this help and exit
  -V, --version          show the version and exit

A place that cannot be read (a folder that cannot be opened, say) is named once
on standard error, as "error: <what and why>"; the sizes printed still count
everything that could be read, as du does. A path that cannot be measured at
all is reported as "dirtally: <reason>". While a run takes a while, a status
line on standard error (only when it is a terminal) shows the bytes counted so
far and how many walks are done.

Exit status: 0 if everything was read, 1 if anything could not be, 2 for a
usage error.
`;

const OPTIONS = {
  'max-depth': { type: 'string', short: 'd' },
  summarize: { type: 'boolean', short: 's' },
  'human-readable': { type: 'boolean', short: 'h' },
  bytes: { type: 'boolean', short: 'b' },
  sort: { type: 'boolean' },
  json: { type: 'boolean' },
  strict: { type: 'boolean' },
  jobs: { type: 'string', short: 'j' },
  help: { type: 'boolean' },
  version: { type: 'boolean', short: 'V' },
};

const UNITS = ['KiB', 'MiB', 'GiB', 'TiB', 'PiB', 'EiB', 'ZiB', 'YiB'];

/** `bytes` (a BigInt or an integer) in IEC units with one decimal; under 1024 as `N B`. */
function humanSize(bytes) {
  const n = BigInt(bytes);
  if (n < 1024n) return `${n} B`;
  let unit = 1024n;
  for (let i = 0; ; i++, unit *= 1024n) {
    const tenths = (n * 10n + unit / 2n) / unit; // rounded half up, exact for any size
    // 1023.96 KiB rounds to 1024.0 KiB: show it as 1.0 MiB instead.
    if (tenths < 10240n || i === UNITS.length - 1) return `${tenths / 10n}.${tenths % 10n} ${UNITS[i]}`;
  }
}

const CLEAR_LINE = '\r\x1b[K';

// The live status line: drawn on `stream` only when it is a terminal, first after
// `delayMs`, then every `intervalMs` and whenever a walk is done. The cursor is
// left at the start of the line, so that a line another writer puts on the same
// terminal (the walk's own "error: ..." line) starts at the left edge. `text()`
// says what the line shows.
function startStatus(stream, text, { delayMs, intervalMs, now }) {
  if (!stream.isTTY) return { update() {}, clear() {}, stop() {} };
  const started = now();
  let shown = false;
  let ticker = null;
  const draw = () => {
    shown = true;
    const seconds = ((now() - started) / 1000).toFixed(1);
    stream.write(`${CLEAR_LINE}dirtally: ${text()}, ${seconds} s\r`);
  };
  const delay = setTimeout(() => {
    draw();
    ticker = setInterval(draw, intervalMs);
  }, delayMs);
  return {
    update() {
      if (shown) draw();
    },
    // Before a result line: the next tick draws the status again.
    clear() {
      if (shown) stream.write(CLEAR_LINE);
    },
    stop() {
      clearTimeout(delay);
      clearInterval(ticker);
      if (shown) stream.write(CLEAR_LINE);
    },
  };
}

function errorText(e) {
  return e instanceof Error ? e.message : String(e);
}

function usage(stderr, text) {
  stderr.write(`dirtally: ${text}\nTry 'dirtally --help' for more information.\n`);
  return 2;
}

// A count given to -d or -j: decimal digits only, at least `min`.
function count(text, min) {
  if (!/^\d+$/.test(text)) return null;
  const n = Number(text);
  return Number.isSafeInteger(n) && n >= min ? n : null;
}

// Each output line of one measured path, children before their parent.
function linesOf(node, out) {
  for (const child of node.children) linesOf(child, out);
  out.push({ size: node.size, path: node.path });
  return out;
}

function jsonOf(node, sort) {
  const children = sort ? [...node.children].sort(bySizeDown) : node.children;
  const out = { path: node.path, size: node.size.toString() };
  if (node.children.length > 0) out.children = children.map((c) => jsonOf(c, sort));
  return out;
}

const bySizeDown = (a, b) => (a.size < b.size ? 1 : a.size > b.size ? -1 : 0);

// Whether `inner` (a real path) is `outer` or lies below it.
const within = (inner, outer) => inner === outer || inner.startsWith(outer.endsWith('/') ? outer : `${outer}/`);

// The total of the measured paths, each byte once: a path that is another one or
// lies inside another one (by real path, links resolved) adds nothing more.
async function totalOnce(results, realpath) {
  const measured = results.filter((r) => r.error === null);
  const real = await Promise.all(measured.map((r) => realpath(r.path).catch(() => nodePath.resolve(r.path))));
  let total = 0n;
  measured.forEach((r, i) => {
    const covered = real.some((outer, j) => j !== i && within(real[i], outer) && (real[i] !== outer || j < i));
    if (!covered) total += r.size;
  });
  return total;
}

/**
 * Runs the command with `argv` (the arguments after the program name) and resolves
 * to its exit status. `io` replaces, for tests, the streams, measure, the clock and
 * the status line's timing.
 */
async function main(argv, io = {}) {
  const stdout = io.stdout ?? process.stdout;
  const stderr = io.stderr ?? process.stderr;

  let values;
  let positionals;
  try {
    ({ values, positionals } = parseArgs({ args: argv, options: OPTIONS, allowPositionals: true, strict: true }));
  } catch (e) {
    return usage(stderr, errorText(e));
  }
  if (values.help) {
    stdout.write(HELP);
    return 0;
  }
  if (values.version) {
    stdout.write(`dirtally ${require('../package.json').version}\n`);
    return 0;
  }
  const depth = values['max-depth'] === undefined ? 0 : count(values['max-depth'], 0);
  if (depth === null) return usage(stderr, `invalid maximum depth '${values['max-depth']}'`);
  if (values.summarize && depth > 0) return usage(stderr, `--summarize conflicts with --max-depth ${depth}`);
  const jobs = values.jobs === undefined ? undefined : count(values.jobs, 1);
  if (jobs === null) return usage(stderr, `invalid number of jobs '${values.jobs}'`);

  let measure = io.measure;
  if (!measure) {
    try {
      ({ measure } = require('./index.js'));
    } catch (e) {
      const text = errorText(e); // the loader's own message already names the program
      stderr.write(`${text.startsWith('dirtally: ') ? '' : 'dirtally: '}${text}\n`);
      return 1;
    }
  }

  const format = values.bytes ? (n) => n.toString() : humanSize;
  const streaming = !values.sort && !values.json;
  const paths = positionals.length > 0 ? positionals : ['.'];
  const progress = { bytes: 0n, done: 0, total: 0 };
  let current = { bytes: 0n, done: 0, total: 0 };
  const status = startStatus(stderr, () => `${humanSize(progress.bytes + current.bytes)} so far, ` +
    `${progress.done + current.done} of ${progress.total + current.total} walks done`, {
    delayMs: io.statusDelayMs ?? 500,
    intervalMs: io.statusIntervalMs ?? 100,
    now: io.now ?? (() => performance.now()),
  });
  const print = (text) => {
    status.clear();
    stdout.write(text);
  };

  // One path after the other, each spread over `jobs` walks: -j bounds the
  // walks of the whole run.
  const results = [];
  for (const path of paths) {
    const r = { path, size: null, children: [], errors: [], error: null };
    results.push(r);
    try {
      const m = await measure(path, {
        depth, concurrency: jobs, errors: values.strict ? 'throw' : 'collect',
        onProgress: (p) => {
          current = p;
          status.update();
        },
      });
      Object.assign(r, { size: m.size, children: m.children, errors: m.errors });
    } catch (e) {
      const stats = isWalkError(e) ? null : await fsp.stat(path).catch(() => null);
      if (stats && !stats.isDirectory()) {
        r.size = stats.isFile() ? BigInt(stats.size) : 0n; // a file given by name counts itself
      } else {
        // A walk error has had its line on standard error already, from the walk.
        r.error = errorText(e);
        if (!isWalkError(e)) {
          status.clear();
          stderr.write(`dirtally: ${r.error}\n`);
        }
      }
    }
    progress.bytes += r.size ?? 0n;
    progress.done += current.done;
    progress.total += current.total;
    current = { bytes: 0n, done: 0, total: 0 };
    if (streaming && r.error === null) print(linesOf(r, []).map((l) => `${format(l.size)}\t${l.path}\n`).join(''));
  }
  status.stop();

  const anyMeasured = results.some((r) => r.error === null);
  const total = anyMeasured ? await totalOnce(results, io.realpath ?? fsp.realpath) : null;
  if (values.json) {
    const shown = values.sort
      ? [...results].sort((a, b) => ((a.error !== null) - (b.error !== null)) || (a.error === null ? bySizeDown(a, b) : 0))
      : results;
    const directories = shown.map((r) => {
      if (r.error !== null) return { path: r.path, error: r.error };
      const out = jsonOf(r, values.sort);
      if (r.errors.length > 0) out.errors = r.errors;
      return out;
    });
    stdout.write(`${JSON.stringify({ directories, total: total === null ? null : total.toString() })}\n`);
  } else {
    if (values.sort) {
      const lines = results.filter((r) => r.error === null).flatMap((r) => linesOf(r, [])).sort(bySizeDown);
      stdout.write(lines.map((l) => `${format(l.size)}\t${l.path}\n`).join(''));
    }
    if (paths.length >= 2 && total !== null) stdout.write(`${format(total)}\ttotal\n`);
  }
  return results.some((r) => r.error !== null || r.errors.length > 0) ? 1 : 0;
}

module.exports = { main, humanSize };

if (require.main === module) {
  // A reader that goes away early (`dirtally | head -1`) is not an error.
  process.stdout.on('error', (e) => {
    if (e.code === 'EPIPE') process.exit(process.exitCode ?? 0);
    throw e;
  });
  main(process.argv.slice(2)).then((code) => { process.exitCode = code; });
}
