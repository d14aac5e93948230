'use strict';
// A breakdown in du's order while the scan runs: each folder after the folders below
// it, siblings in the order their folder lists them. The engine hands over each
// folder once it is done, and, for the folders above the deepest level shown, each
// block of their listing once it is read (which folders it holds). A line goes out
// as soon as every line before it has; only folders that wait for an earlier
// sibling are held, as small records. Without streaming, everything is held and the
// whole breakdown is given at the end, in the same order.

const { NameStore } = require('./name_store.js');

const SLASH = 0x2f;

// `name` below `dir`: one separator between them, none after a root that ends in '/'.
function joined(dir, name) {
  return dir.length > 0 && dir[dir.length - 1] === SLASH ? Buffer.concat([dir, name]) : Buffer.concat([dir, Buffer.from('/'), name]);
}

// The full path of a held folder below `dir` (null: it is the root).
const pathOf = (entry, dir) => {
  const name = entry.bytes.subarray(entry.start, entry.end);
  return dir === null ? name : joined(dir, name);
};

// A folder above the deepest level shown, from its listing on.
class OpenFolder {
  constructor() {
    this.found = []; // entry indices of the folders in it, in listing order, as far as it is read
    this.covered = 0; // the entries read without a gap, from the first
    this.blocks = new Map(); // blocks read past a gap: first entry -> { end, found }
    this.next = 0; // how many of the folders found are out (streaming)
    this.name = null;
    this.index = 0;
    this.parent = null;
    this.path = null; // its full path, once it streams
    this.held = new Map(); // entry index -> a done folder below it, not yet out
    this.listed = new Map(); // entry index -> a listed folder below it, not yet done
  }
}

class DuOrder {
  /**
   * `root`: the path given, as a Buffer; `depth`: the deepest level shown. With
   * `emit(size, files, dir, name, start, end)`, lines stream out as soon as they
   * can: the folder `name.subarray(start, end)` in the folder whose path is `dir`
   * (null for the root, whose name is its path). Without it, the whole breakdown
   * comes from result(). With `credits`, folders are kept by id so that hard-link
   * credits can move between them (no streaming then).
   */
  constructor({ root, depth, emit = null, credits = false }) {
    this.root = root;
    this.depth = depth;
    this.emit = emit;
    this.folders = new Map(); // id -> OpenFolder
    this.byId = credits ? new Map() : null;
    this.done = null; // the root, once done
    this.names = new NameStore();
  }

  folder(id) {
    let f = this.folders.get(id);
    if (!f) this.folders.set(id, (f = new OpenFolder()));
    return f;
  }

  /** A record of scan_records.js: a folder listed or done. */
  add(r) {
    if (r.kind === 'listed') this.listedFolder(r);
    else this.doneFolder(r);
  }

  listedFolder(r) {
    const f = this.folder(r.id);
    if (r.start !== f.covered) {
      f.blocks.set(r.start, { end: r.end, found: r.found });
    } else {
      for (const index of r.found) f.found.push(index);
      f.covered = r.end;
      for (let block; (block = f.blocks.get(f.covered));) {
        f.blocks.delete(f.covered);
        for (const index of block.found) f.found.push(index);
        f.covered = block.end;
      }
    }
    if (f.name === null) {
      f.index = r.index;
      if (r.depth === 0) {
        f.name = this.root;
        if (this.emit) f.path = this.root;
      } else {
        f.name = Buffer.from(r.bytes.subarray(r.nameStart, r.nameEnd));
        const parent = this.folder(r.parentId);
        f.parent = parent;
        parent.listed.set(r.index, f);
        if (parent.path) this.pump(parent);
      }
    }
    if (f.path) this.pump(f);
  }

  doneFolder(r) {
    // The common case first: a folder at the deepest level shown, next in line.
    if (this.emit && r.depth === this.depth && r.depth > 0) {
      const parent = this.folders.get(r.parentId);
      if (parent && parent.path && parent.next < parent.found.length && parent.found[parent.next] === r.index) {
        this.emit(r.size, r.files, parent.path, r.bytes, r.nameStart, r.nameEnd);
        parent.next++;
        this.pump(parent);
        return;
      }
    }
    // Held: its name copied out of the report, whose buffer is reused.
    let entry;
    if (r.depth === 0) {
      entry = { id: r.id, bytes: this.root, start: 0, end: this.root.length, size: r.size, files: r.files, kids: null, parent: null };
    } else {
      const at = this.names.copy(r.bytes, r.nameStart, r.nameEnd);
      entry = { id: r.id, bytes: this.names.chunk, start: at, end: at + r.nameEnd - r.nameStart, size: r.size, files: r.files, kids: null, parent: null };
    }
    if (this.byId) this.byId.set(r.id, entry);
    const f = r.depth < this.depth ? this.folders.get(r.id) : undefined;
    if (f) {
      this.folders.delete(r.id);
      if (f.path) {
        // Streaming: everything below it is out already, but for folders of blocks
        // never read through (given up on), which go now, in listing order.
        for (const index of [...f.held.keys()].sort((a, b) => a - b)) this.emitAll(f.held.get(index), f.path);
        this.emit(entry.size, entry.files, f.parent ? f.parent.path : null, entry.bytes, entry.start, entry.end);
        if (r.depth === 0) this.done = entry;
        if (f.parent) {
          f.parent.listed.delete(f.index);
          f.parent.next++;
          this.pump(f.parent);
        }
        return;
      }
      entry.kids = [...f.held.keys()].sort((a, b) => a - b).map((index) => {
        const kid = f.held.get(index);
        kid.parent = entry;
        return kid;
      });
      if (f.parent) f.parent.listed.delete(f.index);
    }
    if (r.depth === 0) {
      this.done = entry;
      if (this.emit) this.emitAll(entry, null);
      return;
    }
    const parent = this.folder(r.parentId);
    parent.held.set(r.index, entry);
    if (parent.path) this.pump(parent);
  }

  // Writes what of `f` can go out now, in order.
  pump(f) {
    // What is out is let go of, now and then: a big folder's list would keep it all.
    if (f.next > 4096 && f.next * 2 > f.found.length) {
      f.found = f.found.slice(f.next);
      f.next = 0;
    }
    while (f.next < f.found.length) {
      const index = f.found[f.next];
      const entry = f.held.get(index);
      if (entry) {
        f.held.delete(index);
        this.emitAll(entry, f.path);
        f.next++;
        continue;
      }
      const below = f.listed.get(index);
      if (below && !below.path) {
        below.path = joined(f.path, below.name);
        f = below;
        continue;
      }
      return;
    }
  }

  // A done folder and everything held below it, children first.
  emitAll(entry, dir) {
    if (!entry.kids || entry.kids.length === 0) {
      this.emit(entry.size, entry.files, dir, entry.bytes, entry.start, entry.end);
      return;
    }
    const stack = [[entry, dir, pathOf(entry, dir), 0]];
    while (stack.length > 0) {
      const top = stack[stack.length - 1];
      const [e, parentPath, path] = top;
      if (e.kids && top[3] < e.kids.length) {
        const kid = e.kids[top[3]++];
        stack.push([kid, path, kid.kids && kid.kids.length > 0 ? pathOf(kid, path) : null, 0]);
        continue;
      }
      stack.pop();
      this.emit(e.size, e.files, parentPath, e.bytes, e.start, e.end);
    }
  }

  /** Hard-link credits (scan_records.js forEachCredit): `size` and `files` move from one folder's chain to another's. */
  credit(from, to, size, files) {
    const along = (id, s, n) => {
      for (let e = this.byId.get(id); e; e = e.parent) {
        e.size += s;
        e.files += n;
      }
    };
    along(from, -size, -files);
    along(to, size, files);
  }

  /**
   * Without streaming: the root, `{ bytes, start, end, size, files, kids }` (its name
   * is `bytes.subarray(start, end)`) down to the deepest level shown; null if it
   * never came.
   */
  result() {
    return this.done;
  }
}

module.exports = { DuOrder, joined };
