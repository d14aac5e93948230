#!/usr/bin/env node
'use strict';
// The `dirtally` command: the size of each directory given, like `du -s`, with every
// directory measured at the same time through getFolderSize.

const { parseArgs } = require('node:util');

const HELP = `Usage: dirtally [options] [dir...]

Prints how many bytes the regular files below each directory hold (default: .),
one line per directory: the size, a tab, then the directory as given. Every
directory is measured at the same time. With two or more directories, a last
line gives the total of those measured: the size, a tab, then "total".

Sizes are in IEC units (1 KiB = 1024 bytes) with one decimal, rounded to the
nearest tenth: 1.5 KiB, 20.0 MiB, 3.1 GiB. Sizes under 1024 bytes are shown as
whole bytes: 0 B, 512 B.

Options:
  -b, --bytes    show exact sizes in bytes (123456789)
  -j, --json     print one JSON object on one line instead:
                 {"directories":[{"path":"a","size":"1536"},
                                 {"path":"b","error":"Path does not exist: b"}],
                  "total":"1536"}
                 sizes are exact byte counts written as decimal strings
  -s, --sort     list the directories largest first (failures last)
  -h, --help     show this help and exit
  -V, --version  show the version and exit

A directory that cannot be measured is reported on standard error as
"dirtally: <reason>"; the others are still printed. While a run takes a while,
a status line on standard error (only when it is a terminal) shows the time
spent and how many directories are done.

Exit status: 0 if every directory was measured, 1 if any failed, 2 for a usage
error.
`;

const OPTIONS = {
  bytes: { type: 'boolean', short: 'b' },
  json: { type: 'boolean', short: 'j' },
  sort: { type: 'boolean', short: 's' },
  help: { type: 'boolean', short: 'h' },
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
// `delayMs`, then every `intervalMs` and whenever a directory is done. The cursor
// is left at the start of the line, so that a line another writer puts on the
// same terminal (the addon's own "error: ..." line) starts at the left edge.
function startStatus(stream, total, countDone, { delayMs, intervalMs, now }) {
  if (!stream.isTTY) return { update() {}, stop() {} };
  const started = now();
  let shown = false;
  let ticker = null;
  const draw = () => {
    shown = true;
    const seconds = ((now() - started) / 1000).toFixed(1);
    stream.write(`${CLEAR_LINE}dirtally: ${countDone()} of ${total} done, ${seconds} s\r`);
  };
  const delay = setTimeout(() => {
    draw();
    ticker = setInterval(draw, intervalMs);
  }, delayMs);
  return {
    update() {
      if (shown) draw();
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

/**
 * Runs the command with `argv` (the arguments after the program name) and resolves
 * to its exit status. `io` replaces, for tests, the streams, getFolderSize, the
 * clock and the status line's timing.
 */
async function main(argv, io = {}) {
  const stdout = io.stdout ?? process.stdout;
  const stderr = io.stderr ?? process.stderr;

  let values;
  let positionals;
  try {
    ({ values, positionals } = parseArgs({ args: argv, options: OPTIONS, allowPositionals: true, strict: true }));
  } catch (e) {
    stderr.write(`dirtally: ${errorText(e)}\nTry 'dirtally --help' for more information.\n`);
    return 2;
  }
  if (values.help) {
    stdout.write(HELP);
    return 0;
  }
  if (values.version) {
    stdout.write(`dirtally ${require('../package.json').version}\n`);
    return 0;
  }

  let getFolderSize = io.getFolderSize;
  if (!getFolderSize) {
    try {
      ({ getFolderSize } = require('./index.js'));
    } catch (e) {
      const text = errorText(e); // the loader's own message already names the program
      stderr.write(`${text.startsWith('dirtally: ') ? '' : 'dirtally: '}${text}\n`);
      return 1;
    }
  }

  const dirs = positionals.length > 0 ? positionals : ['.'];
  const results = dirs.map((path) => ({ path, size: null, error: null }));
  let done = 0;
  const status = startStatus(stderr, dirs.length, () => done, {
    delayMs: io.statusDelayMs ?? 500,
    intervalMs: io.statusIntervalMs ?? 100,
    now: io.now ?? (() => performance.now()),
  });
  // Every call starts before any result is awaited: the walks run side by side.
  await Promise.all(results.map((r) =>
    new Promise((resolve) => resolve(getFolderSize(r.path)))
      .then((size) => { r.size = BigInt(size); }, (e) => { r.error = errorText(e); })
      .finally(() => { done += 1; status.update(); })));
  status.stop();

  const shown = values.sort
    ? [...results].sort((a, b) => {
      if (a.error !== null || b.error !== null) return (a.error !== null) - (b.error !== null);
      return a.size < b.size ? 1 : a.size > b.size ? -1 : 0;
    })
    : results;
  const total = results.reduce((sum, r) => (r.error === null ? sum + r.size : sum), 0n);

  if (values.json) {
    for (const r of shown) if (r.error !== null) stderr.write(`dirtally: ${r.error}\n`);
    const directories = shown.map((r) => (r.error === null
      ? { path: r.path, size: r.size.toString() }
      : { path: r.path, error: r.error }));
    stdout.write(`${JSON.stringify({ directories, total: total.toString() })}\n`);
  } else {
    const format = values.bytes ? (n) => n.toString() : humanSize;
    for (const r of shown) {
      if (r.error !== null) stderr.write(`dirtally: ${r.error}\n`);
      else stdout.write(`${format(r.size)}\t${r.path}\n`);
    }
    if (dirs.length >= 2) stdout.write(`${format(total)}\ttotal\n`);
  }
  return results.some((r) => r.error !== null) ? 1 : 0;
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
