'use strict';
// The engine's packed records (src/scan_binding/breakdown_pack.h), read without an
// object per field: each node of a batch is handed to a callback as one small record.

const NODE_BYTES = 12 * 8;
const CREDIT_BYTES = 8 * 8;
const DONE = 0;
const LISTED = 1;

const padded = (n) => (n + 7) & ~7;
// A count below 2^53, from its two 32-bit halves.
const count = (view, at) => view.getUint32(at, true) + view.getUint32(at + 4, true) * 2 ** 32;
// A 128-bit size as a BigInt, from its low and high words.
function size(view, at) {
  const low = view.getBigUint64(at, true);
  const high = view.getBigUint64(at + 8, true);
  return high === 0n ? low : (high << 64n) | low;
}

// The same as a number while it is one exactly (below 2^53), else as a BigInt.
function sizeNumber(view, at) {
  if (view.getUint32(at + 8, true) !== 0 || view.getUint32(at + 12, true) !== 0) return size(view, at);
  const high = view.getUint32(at + 4, true);
  return high < 2 ** 21 ? view.getUint32(at, true) + high * 2 ** 32 : size(view, at);
}

/**
 * Calls `fn(record)` for each node of a packed batch (the first `length` bytes of
 * `arrayBuffer`), in the order the engine gave them (each folder after every folder
 * below it), from the byte offset `from`, and `limit` nodes at most; returns the
 * offset where it stopped (`length` when it is done). A record: `{ kind: 'done' | 'listed', id, parentId, index,
 * depth, bytes, nameStart, nameEnd }` (the name is `bytes.subarray(nameStart,
 * nameEnd)`), with `size` (as `mode` counts it) and `files` for a done folder; for
 * a block of a folder's listing read, `start` and `end` (its entries, `end` not
 * included) and `found` (the entry indices of the folders among them, in listing
 * order). The record object is reused: copy what is kept. With `numbers`, sizes
 * below 2^53 come as numbers, which cost no allocation, and only larger ones as
 * BigInts.
 */
function forEachNode(arrayBuffer, length, mode, fn, { from = 0, limit = Infinity, numbers = false } = {}) {
  const readSize = numbers ? sizeNumber : size;
  if (length === 0) return 0;
  const view = new DataView(arrayBuffer, 0, length);
  const bytes = Buffer.from(arrayBuffer, 0, length);
  const sizeAt = mode === 'disk' ? 48 : 32;
  const record = {
    kind: 'done', id: 0, parentId: 0, index: 0, depth: 0, bytes, nameStart: 0, nameEnd: 0, size: 0n, files: 0, start: 0, end: 0, found: null,
  };
  let at = from;
  for (let n = 0; n < limit && at < length; n++) {
    const kind = view.getUint32(at, true);
    record.depth = view.getUint32(at + 4, true);
    record.id = count(view, at + 8);
    record.parentId = count(view, at + 16);
    record.index = count(view, at + 24);
    const nameLength = count(view, at + 88);
    record.nameStart = at + NODE_BYTES;
    record.nameEnd = record.nameStart + nameLength;
    let next = record.nameStart + padded(nameLength);
    if (kind === DONE) {
      record.kind = 'done';
      record.size = readSize(view, at + sizeAt);
      record.files = count(view, at + 64);
      record.found = null;
    } else if (kind === LISTED) {
      record.kind = 'listed';
      record.start = count(view, at + 40);
      record.end = count(view, at + 48);
      const found = new Array(count(view, at + 32));
      for (let i = 0; i < found.length; i++, next += 8) found[i] = count(view, next);
      record.found = found;
    }
    at = next;
    fn(record);
  }
  return at;
}

/** Calls `fn(from, to, size, files)` for each credit of a packed list. */
function forEachCredit(arrayBuffer, mode, fn) {
  if (!arrayBuffer || arrayBuffer.byteLength === 0) return;
  const view = new DataView(arrayBuffer);
  const sizeAt = mode === 'disk' ? 32 : 16;
  for (let at = 0; at < arrayBuffer.byteLength; at += CREDIT_BYTES) {
    fn(count(view, at), count(view, at + 8), size(view, at + sizeAt), count(view, at + 48));
  }
}

module.exports = { forEachNode, forEachCredit };
