'use strict';
// measure(): the size of a tree and its breakdown, by the scan engine (the second
// addon), which walks the whole tree on the task runtime's worker threads. This file
// checks the options and builds the breakdown from the engine's batches
// (breakdown_tree.js) as they come. Nothing here touches the file system, and
// nothing is written to standard error.

const { readOptions } = require('./measure_options.js');
const { runScan } = require('./scan_run.js');
const { BreakdownTree } = require('./breakdown_tree.js');

async function run(scan, path, o) {
  const tree = new BreakdownTree(path, o.size, o.hardLinks === 'once' && o.depth > 0);
  const outcome = await runScan(scan, path, o, { onNodes: (nodes, length) => tree.add(nodes, length) });
  const root = await tree.finish(outcome);
  if (o.signal && o.signal.aborted) throw o.signal.reason;
  if (o.onProgress) o.onProgress({ bytes: outcome.size, done: outcome.directories, total: outcome.directories });
  return {
    path: root.path,
    pathBuffer: Buffer.from(path),
    size: outcome.size,
    files: outcome.files,
    children: root.children,
    errors: outcome.errors,
  };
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

module.exports = { makeMeasure };
