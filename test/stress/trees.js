'use strict';
// Trees for the stress stages, each with the total getFolderSize must give while
// nothing changes it.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

// `files` files of distinct sizes spread over nested folders (a/b/c, four of each),
// plus a file of `own` bytes at the top, so trees of the same shape still differ.
function bushyTree(dir, files, own) {
  fs.mkdirSync(dir, { recursive: true });
  let total = 0;
  const made = new Set();
  for (let i = 0; i < files; i++) {
    const folder = path.join(dir, `a${i % 4}`, `b${Math.floor(i / 4) % 4}`, `c${Math.floor(i / 16) % 4}`);
    if (!made.has(folder)) {
      fs.mkdirSync(folder, { recursive: true });
      made.add(folder);
    }
    const size = (i * 37) % 509;
    fs.writeFileSync(path.join(folder, `f${i}`), Buffer.alloc(size, 0x62));
    total += size;
  }
  fs.writeFileSync(path.join(dir, 'own'), Buffer.alloc(own, 0x6f));
  return total + own;
}

// A chain of `levels` folders named `name`, each holding a file f of k+1 bytes
// (k its depth, from 0); returns the total.
function chainTree(dir, levels, name = 'l') {
  let at = dir;
  let total = 0;
  fs.mkdirSync(at, { recursive: true });
  for (let k = 0; k < levels; k++) {
    fs.writeFileSync(path.join(at, 'f'), Buffer.alloc(k + 1, 0x63));
    total += k + 1;
    if (k + 1 < levels) {
      at = path.join(at, name);
      fs.mkdirSync(at);
    }
  }
  return total;
}

// PATH_MAX on Linux, the terminating NUL included: a path of 4096 bytes or more
// fails with ENAMETOOLONG.
const PATH_MAX = 4096;

// A chain under `root` whose paths grow past PATH_MAX: folders of 250-byte names,
// each with a 1-byte file, made with relative mkdir and chdir so that no call sees
// a path longer than one name. Returns the path of the first folder the walk cannot
// open (the first one of PATH_MAX bytes or more) and the files counted before it.
function overLongChain(root) {
  const name = 'd'.repeat(250);
  fs.mkdirSync(root, { recursive: true });
  const start = process.cwd();
  let full = root;
  let firstTooLong = null;
  try {
    process.chdir(root);
    while (firstTooLong === null || full.length < firstTooLong.length + 2 * 251) {
      fs.writeFileSync('f', 'x');
      fs.mkdirSync(name);
      process.chdir(name);
      full = `${full}/${name}`;
      if (firstTooLong === null && Buffer.byteLength(full) >= PATH_MAX) firstTooLong = full;
    }
    fs.writeFileSync('f', 'x');
  } finally {
    process.chdir(start);
  }
  return { firstTooLong };
}

// A folder whose own path fits in PATH_MAX but whose file's path does not, next to
// a file that fits: the walk fails on the file too long to name. Returns that
// file's path.
function overLongFileTree(root) {
  const name = 'e'.repeat(200);
  fs.mkdirSync(root, { recursive: true });
  const start = process.cwd();
  let full = root;
  try {
    process.chdir(root);
    // Down to a folder whose path leaves no room for a 255-byte name but does for
    // a 1-byte one: PATH_MAX - 256 <= length <= PATH_MAX - 3.
    while (Buffer.byteLength(full) < PATH_MAX - 256) {
      fs.mkdirSync(name);
      process.chdir(name);
      full = `${full}/${name}`;
    }
    if (Buffer.byteLength(full) > PATH_MAX - 3) throw new Error('over-long file tree: folder too long');
    fs.writeFileSync('s', 'sss');
    fs.writeFileSync('z'.repeat(255), 'never counted');
  } finally {
    process.chdir(start);
  }
  return { folder: full, tooLong: `${full}/${'z'.repeat(255)}` };
}

// Removes a tree of any depth: rm walks it relative to each folder.
function removeTree(dir) {
  const r = spawnSync('rm', ['-rf', '--', dir], { stdio: 'inherit' });
  if (r.status !== 0) fs.rmSync(dir, { recursive: true, force: true });
}

module.exports = { bushyTree, chainTree, overLongChain, overLongFileTree, removeTree, PATH_MAX };
