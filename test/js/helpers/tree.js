'use strict';
// Small directory trees for tests, described as nested objects:
//
//   makeTree(t, {
//     'a.txt': 'hello',              // a file with these contents (string or Buffer)
//     sub: { 'b.bin': sparse(2 ** 40) }, // a directory; a sparse file of that size
//     'link': symlink('sub'),        // a symbolic link with this target, as given
//     'again': hardlink('a.txt'),    // a hard link; the path is relative to its directory, like a link's
//     locked: locked({ x: 'y' }),    // a directory with mode 000, its contents made first
//     listOnly: locked({ x: 'y' }, 0o444), // or with the mode given: listed, not searched
//   })
//
// makeTree creates the tree in a fresh folder under the system temporary folder
// (mode 0755, so other users may reach it) and removes it when the test ends.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const kind = Symbol('tree entry kind');

const symlink = (target) => ({ [kind]: 'symlink', target });
const hardlink = (existing) => ({ [kind]: 'hardlink', existing });
const sparse = (size) => ({ [kind]: 'sparse', size });
const locked = (layout = {}, mode = 0o000) => ({ [kind]: 'locked', layout, mode });

// Writes `layout` into the existing directory `dir`. Hard links and locking come last,
// so a hard link may name a file made anywhere in the tree, and locked contents get made.
function buildTree(dir, layout) {
  const links = [];
  const lockedDirs = [];
  (function build(at, entries) {
    for (const [name, value] of Object.entries(entries)) {
      const p = path.join(at, name);
      if (typeof value === 'string' || Buffer.isBuffer(value)) {
        fs.writeFileSync(p, value);
      } else if (value[kind] === 'symlink') {
        fs.symlinkSync(value.target, p);
      } else if (value[kind] === 'hardlink') {
        links.push([path.resolve(at, value.existing), p]);
      } else if (value[kind] === 'sparse') {
        fs.writeFileSync(p, '');
        fs.truncateSync(p, value.size);
      } else if (value[kind] === 'locked') {
        fs.mkdirSync(p);
        build(p, value.layout);
        lockedDirs.push([p, value.mode]);
      } else {
        fs.mkdirSync(p);
        build(p, value);
      }
    }
  })(dir, layout);
  for (const [existing, p] of links) fs.linkSync(existing, p);
  // Contents are listed before their directory, so an inner directory is locked
  // while its parent can still be reached.
  for (const [p, mode] of lockedDirs) fs.chmodSync(p, mode);
  return lockedDirs.map(([p]) => p);
}

function makeTree(t, layout = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'dirtally-test-'));
  fs.chmodSync(root, 0o755);
  let lockedDirs = [];
  t.after(() => {
    // Unlocked first, so that removal works for a user without root's powers too.
    for (const p of [...lockedDirs].reverse()) fs.chmodSync(p, 0o755);
    fs.rmSync(root, { recursive: true, force: true });
  });
  lockedDirs = buildTree(root, layout);
  return root;
}

// Files of known sizes under `dir`, `perDir` to a folder in a two-level layout, big
// enough for calls to be still running when a test's event comes. { dir, total }, the
// total a decimal string.
function sizedFileTree(dir, files, perDir, sizeOf) {
  let total = 0;
  for (let i = 0; i < files; i++) {
    const folder = path.join(dir, `d${Math.floor(i / perDir / 8)}`, `e${Math.floor(i / perDir) % 8}`);
    if (i % perDir === 0) fs.mkdirSync(folder, { recursive: true });
    const size = sizeOf(i);
    fs.writeFileSync(path.join(folder, `f${i}`), Buffer.alloc(size, 0x61));
    total += size;
  }
  return { dir, total: String(total) };
}

module.exports = { makeTree, buildTree, sizedFileTree, symlink, hardlink, sparse, locked };
