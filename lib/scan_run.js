'use strict';
// One run of the engine's native scan, for measure() and the command line: the
// options as the engine reads them, the abort signal and the progress callback
// turned into the engine's, and its reports handed on. Nothing here touches the file
// system, and nothing is written to standard error.

const { getSystemErrorName } = require('node:util');

const { forEachNode, forEachCredit } = require('./scan_records.js');

const UINT32_MAX = 2 ** 32 - 1;
// The buffer each report's nodes come in, reused by all of them: a few thousand
// nodes, so that a report is a few milliseconds of work. One for every scan of this
// thread: a report is read to its end before the next one comes.
const REPORT_BYTES = 256 * 1024;
let reportBuffer = null;

// The options as the engine reads them (src/scan_binding/scan_options.h).
const engineOptions = (o, listings) => ({
  depth: Math.min(o.depth, UINT32_MAX),
  concurrency: Math.min(o.concurrency, UINT32_MAX),
  hardLinksOnce: o.hardLinks === 'once',
  collectErrors: o.errors === 'collect',
  oneFileSystem: o.oneFileSystem,
  listings,
  progress: Boolean(o.onProgress),
  exclude: o.exclude,
});

/** An engine error record with its errno name: `{ path, pathBuffer, code, syscall, reason, message }`. */
const withCode = ({ path, pathBuffer, errno, syscall, reason, message }) => ({
  path, pathBuffer, code: getSystemErrorName(-errno), syscall, reason, message,
});

/**
 * Runs `scan` (the engine's export) on `path` with the checked options `o`
 * (measure_options.js). `onNodes(arrayBuffer, length)` gets each packed batch of
 * the breakdown as the scan runs, in its first `length` bytes (scan_records.js reads
 * them); the buffer is reused, so what is kept of it must be copied. With
 * `listings`, the batches also hold each block of each folder's listing. Resolves to the engine's outcome: `{
 * size, files, errors, directories, rootExcluded, nodes, credits }`, `size` as
 * `o.size` counts, `nodes` the batch not yet handed over, `credits` the hard-link
 * credits to move. Rejects with `signal.reason` once the signal aborts.
 */
function runScan(scan, path, o, { listings = false, onNodes }) {
  return new Promise((resolve, reject) => {
    const { signal, onProgress } = o;
    const disk = o.size === 'disk';
    let settled = false;
    const report = (bytes, diskBytes, done, total, nodes, nodesLength) => {
      if (settled) return;
      if (nodesLength > 0) onNodes(nodes, nodesLength);
      if (onProgress) onProgress({ bytes: disk ? diskBytes : bytes, done, total });
    };
    reportBuffer ??= new ArrayBuffer(REPORT_BYTES);
    const engine = scan(path, engineOptions(o, listings), report, reportBuffer);
    const onAbort = () => {
      finish();
      engine.abort();
      reject(signal.reason);
    };
    function finish() {
      settled = true;
      if (signal) signal.removeEventListener('abort', onAbort);
    }
    if (signal) signal.addEventListener('abort', onAbort, { once: true });
    engine.promise.then((outcome) => {
      if (settled) return;
      finish();
      resolve({
        size: disk ? outcome.disk : outcome.apparent,
        files: outcome.files,
        errors: outcome.errors.map(withCode),
        directories: outcome.directories,
        rootExcluded: outcome.rootExcluded,
        nodes: outcome.nodes,
        credits: outcome.credits,
      });
    }, (error) => {
      if (settled) return;
      finish();
      reject(error);
    });
  });
}

/**
 * A scan for a consumer that takes the breakdown folder by folder, as the command
 * line does: `onRecord(record)` gets each folder listed (above the deepest level)
 * and each folder done, as scan_records.js gives them, their names in a buffer
 * that is reused once it returns; with `numbers`, their sizes as numbers where they
 * are exact (scan_records.js). Resolves to the outcome, its hard-link credits as
 * `[from, to, size, files]` lists.
 */
function scanFolders(scan, path, o, onRecord, { numbers = false } = {}) {
  const reading = { numbers };
  return runScan(scan, path, o, { listings: true, onNodes: (nodes, length) => forEachNode(nodes, length, o.size, onRecord, reading) })
    .then((outcome) => {
      if (outcome.nodes) forEachNode(outcome.nodes, outcome.nodes.byteLength, o.size, onRecord, reading);
      const credits = [];
      forEachCredit(outcome.credits, o.size, (...credit) => credits.push(credit));
      return { ...outcome, nodes: null, credits };
    });
}

module.exports = { runScan, scanFolders };
