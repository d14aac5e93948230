'use strict';
// measure(): the size of a tree and its breakdown, by the scan engine (the second
// addon), which walks the whole tree on the task runtime's worker threads. This file
// checks the options, turns the abort signal and the progress callback into the
// engine's, and gives the engine's errors their errno names. Nothing here touches the
// file system, and nothing is written to standard error.

const { getSystemErrorName } = require('node:util');

const { readOptions } = require('./measure_options.js');

const WALK_ERROR = 'Failed to traverse directory: ';
const UINT32_MAX = 2 ** 32 - 1;

// A rejection that a walk gives for a tree it could not read in full, as opposed to
// a failure of the root itself.
const isWalkError = (e) => e instanceof Error && typeof e.message === 'string' && e.message.startsWith(WALK_ERROR);

// The options as the engine reads them.
const engineOptions = (o) => ({
  depth: Math.min(o.depth, UINT32_MAX),
  concurrency: Math.min(o.concurrency, UINT32_MAX),
  diskUsage: o.size === 'disk',
  hardLinksOnce: o.hardLinks === 'once',
  collectErrors: o.errors === 'collect',
  oneFileSystem: o.oneFileSystem,
  exclude: o.exclude,
});

const withCode = ({ path, pathBuffer, errno, syscall, message }) => ({
  path, pathBuffer, code: getSystemErrorName(-errno), syscall, message,
});

function run(scan, path, o) {
  return new Promise((resolve, reject) => {
    const { signal, onProgress } = o;
    let settled = false;
    const progress = onProgress && ((bytes, done, total) => {
      if (!settled) onProgress({ bytes, done, total });
    });
    const engine = scan(path, engineOptions(o), progress);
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
    engine.promise.then(({ root, errors, directories }) => {
      if (settled) return;
      finish();
      try {
        if (onProgress) onProgress({ bytes: root.size, done: directories, total: directories });
      } catch (e) {
        reject(e);
        return;
      }
      resolve({ ...root, errors: errors.map(withCode) });
    }, (error) => {
      if (settled) return;
      finish();
      reject(error);
    });
  });
}

/** measure() on the engine's `scan`, loaded by `loadScan` at the first call. */
function makeMeasure(getFolderSize, loadScan) {
  let scan = null;
  return function measure(path, options) {
    if (typeof path !== 'string') return getFolderSize(path); // throws as getFolderSize does
    const o = readOptions(options);
    if (o.signal && o.signal.aborted) return Promise.reject(o.signal.reason);
    if (scan === null) scan = loadScan();
    return run(scan, path, o);
  };
}

module.exports = { makeMeasure, isWalkError };
