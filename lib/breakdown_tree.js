'use strict';
// measure()'s breakdown, built from the engine's batches as they come: each folder
// arrives after the folders below it, so it takes its children as it comes, sorted
// by their place in its listing. Paths are given at the end, top down, each made of
// its parent's and its name (V8 keeps such a string as the two joined, so a deep
// chain costs memory in proportion to its depth, not its square), and the exact bytes
// of a path are made only when `pathBuffer` is read. The last batch, the hard-link
// credits and the paths are done in slices that give the event loop its turn.

const { setImmediate: yieldTurn } = require('node:timers/promises');

const { forEachNode, forEachCredit } = require('./scan_records.js');
const { NameStore } = require('./name_store.js');

// Folders handled between two turns of the event loop: a few milliseconds' work.
const SLICE = 4096;

// `pathBuffer`, an own property of every node like the others, made when it is read.
const PATH_BUFFER = { get: undefined, enumerable: true, configurable: true };
const SLASH = Buffer.from('/');

/** One directory of a breakdown: `{ path, pathBuffer, size, files, children }`. */
class MeasuredDirectory {
  #parent = null;
  #bytes;
  #nameStart;
  #nameEnd;
  #index;

  constructor(path, size, files, bytes, nameStart, nameEnd, index) {
    this.path = path;
    Object.defineProperty(this, 'pathBuffer', PATH_BUFFER);
    this.size = size;
    this.files = files;
    this.children = [];
    this.#bytes = bytes;
    this.#nameStart = nameStart;
    this.#nameEnd = nameEnd;
    this.#index = index;
  }

  static {
    // The exact bytes of `path`: the names up the chain, one separator between two
    // (none after a root that ends in '/').
    PATH_BUFFER.get = function pathBuffer() {
      const names = [];
      for (let node = this; node !== null; node = node.#parent) names.push(node.#bytes.subarray(node.#nameStart, node.#nameEnd));
      names.reverse();
      const parts = [names[0]];
      for (let i = 1; i < names.length; i++) {
        const before = parts[parts.length - 1];
        if (before.length === 0 || before[before.length - 1] !== 0x2f) parts.push(SLASH);
        parts.push(names[i]);
      }
      return Buffer.concat(parts);
    };
  }

  static adopt(parent, children) {
    children.sort((a, b) => a.#index - b.#index);
    for (const child of children) child.#parent = parent;
    parent.children = children;
  }

  static parentOf(node) {
    return node.#parent;
  }

  // Gives each node below `node` its full path, from its parent's. Only the root's
  // may end in '/'; reading a character of the others would flatten them.
  static namePaths(node, out, isRoot) {
    const { path } = node;
    const joint = isRoot && path.endsWith('/') ? path : `${path}/`;
    for (const child of node.children) {
      child.path = joint + child.path;
      out.push(child);
    }
  }

  static root(path, size, files) {
    const bytes = Buffer.from(path);
    return new MeasuredDirectory(bytes.toString(), size, files, bytes, 0, bytes.length, 0);
  }
}

class BreakdownTree {
  /** `path` as given to the scan; `mode` the size counted; `credits`: whether hard-link credits will come. */
  constructor(path, mode, credits) {
    this.path = path;
    this.mode = mode;
    this.waiting = new Map(); // parent id -> its children done so far
    this.byId = credits ? new Map() : null;
    this.root = null;
    this.names = new NameStore();
  }

  /** One packed batch (the first `length` bytes), or `limit` of its nodes from `from`: where it stopped. */
  add(arrayBuffer, length, from = 0, limit = Infinity) {
    return forEachNode(arrayBuffer, length, this.mode, (r) => {
      if (r.kind !== 'done') return;
      let node;
      if (r.depth === 0) {
        node = MeasuredDirectory.root(this.path, r.size, r.files);
        this.root = node;
      } else {
        const at = this.names.copy(r.bytes, r.nameStart, r.nameEnd);
        node = new MeasuredDirectory(r.bytes.toString('utf8', r.nameStart, r.nameEnd), r.size, r.files, this.names.chunk,
          at, at + r.nameEnd - r.nameStart, r.index);
        const siblings = this.waiting.get(r.parentId);
        if (siblings) siblings.push(node);
        else this.waiting.set(r.parentId, [node]);
      }
      const children = this.waiting.get(r.id);
      if (children) {
        this.waiting.delete(r.id);
        MeasuredDirectory.adopt(node, children);
      }
      if (this.byId) this.byId.set(r.id, node);
    }, { from, limit });
  }

  /**
   * The whole breakdown from the scan's outcome: its last batch, its credits, then
   * the paths. The root itself when the scan gave no folder (its root could not be
   * opened, or was excluded).
   */
  async finish(outcome) {
    const { nodes, credits } = outcome;
    for (let at = 0; nodes && at < nodes.byteLength;) {
      at = this.add(nodes, nodes.byteLength, at, SLICE);
      if (at < nodes.byteLength) await yieldTurn();
    }
    if (this.root === null) this.root = MeasuredDirectory.root(this.path, outcome.size, outcome.files);
    if (this.byId) {
      const along = (id, size, files) => {
        for (let node = this.byId.get(id); node; node = MeasuredDirectory.parentOf(node)) {
          node.size += size;
          node.files += files;
        }
      };
      forEachCredit(credits, this.mode, (from, to, size, files) => {
        along(from, -size, -files);
        along(to, size, files);
      });
      this.byId = null;
    }
    const pending = [];
    MeasuredDirectory.namePaths(this.root, pending, true);
    for (let n = 0; pending.length > 0; n++) {
      MeasuredDirectory.namePaths(pending.pop(), pending, false);
      if (n % SLICE === SLICE - 1) await yieldTurn();
    }
    return this.root;
  }
}

module.exports = { BreakdownTree };
