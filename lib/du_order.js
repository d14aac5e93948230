'use strict';
// A breakdown in du's order while the scan runs: each folder after the folders below
// it, siblings in the order their folder lists them. The engine hands over each
// folder once it is done, and, for the folders above the deepest level shown, each
// one once its listing is complete (which folders it holds). A line goes out as soon
// as every line before it has; only folders that wait for an earlier sibling are
// held, as small records. Without streaming, everything is held and the whole
// breakdown is given at the end, in the same order.

const SLASH = 0x2f;

// `name` below `dir`: one separator between them, none after a root that ends in '/'.
function joined(dir, name) {
  return dir.length > 0 && dir[dir.length - 1] === SLASH ? Buffer.concat([dir, name]) : Buffer.concat([dir, Buffer.from('/'), name]);
}

// A folder above the deepest level shown, from its listing on.
class OpenFolder {
  constructor() {
    this.found = null; // entry indices of the folders in it, in listing order, once listed
    this.next = 0; // how many of them are out (streaming)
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
   * `emit(size, files, path)`, lines stream out as soon as they can; without it, the
   * whole breakdown comes from result(). With `credits`, folders are kept by id so
   * that hard-link credits can move between them (no streaming then).
   */
  constructor({ root, depth, emit = null, credits = false }) {
    this.root = root;
    this.depth = depth;
    this.emit = emit;
    this.folders = new Map(); // id -> OpenFolder
    this.byId = credits ? new Map() : null;
    this.done = null; // the root, once done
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
    f.found = r.found;
    f.index = r.index;
    if (r.depth === 0) {
      f.name = this.root;
      if (this.emit) {
        f.path = this.root;
        this.pump(f);
      }
      return;
    }
    f.name = Buffer.from(r.bytes.subarray(r.nameStart, r.nameEnd));
    const parent = this.folder(r.parentId);
    f.parent = parent;
    parent.listed.set(r.index, f);
    if (parent.path) this.pump(parent);
  }

  doneFolder(r) {
    const entry = {
      id: r.id, name: r.depth === 0 ? this.root : Buffer.from(r.bytes.subarray(r.nameStart, r.nameEnd)),
      size: r.size, files: r.files, kids: null, parent: null,
    };
    if (this.byId) this.byId.set(r.id, entry);
    const f = r.depth < this.depth ? this.folders.get(r.id) : undefined;
    if (f) {
      this.folders.delete(r.id);
      if (f.path) {
        // Streaming: everything below it is out already.
        this.emit(entry.size, entry.files, f.path);
        if (r.depth === 0) this.done = entry;
        if (f.parent) {
          f.parent.listed.delete(f.index);
          f.parent.next++;
          this.pump(f.parent);
        }
        return;
      }
      entry.kids = [];
      for (const index of f.found ?? []) {
        const kid = f.held.get(index);
        if (kid) {
          kid.parent = entry;
          entry.kids.push(kid);
        }
      }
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
    while (f.found && f.next < f.found.length) {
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
    const stack = [[entry, dir === null ? entry.name : joined(dir, entry.name), 0]];
    while (stack.length > 0) {
      const top = stack[stack.length - 1];
      const [e, path] = top;
      if (e.kids && top[2] < e.kids.length) {
        const kid = e.kids[top[2]++];
        stack.push([kid, joined(path, kid.name), 0]);
        continue;
      }
      stack.pop();
      this.emit(e.size, e.files, path);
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

  /** Without streaming: the root, `{ name, size, files, kids }` down to the deepest level shown; null if it never came. */
  result() {
    return this.done;
  }
}

module.exports = { DuOrder, joined };
