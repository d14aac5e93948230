'use strict';
// Trees deeper than PATH_MAX allows a full path to reach, made and removed one
// level at a time relative to the working directory, which is why this runs in a
// child process of its own (the generator's and the runner's relative paths stay
// untouched).
//
//   node bench/deep-tree.js chain ROOT LEVELS SEED   a chain of LEVELS folders named `d`,
//                                                    each holding one file `f`; prints
//                                                    { total, files, dirs, sparseFiles }
//   node bench/deep-tree.js remove PATH              removes the tree at PATH, depth first,
//                                                    whatever its depth
//
// The file sizes of a chain come from chainFileSizes(SEED, LEVELS) (generate.js), so
// that a checker can rebuild them.

const fs = require('node:fs');
const path = require('node:path');

// LEVELS folders, one inside the other, below ROOT (made here, must not exist).
// Files above `sparseAbove` bytes are made sparse, as the generator makes them.
function makeChain(root, levels, sizes, sparseAbove) {
  fs.mkdirSync(root);
  process.chdir(root);
  const bytes = Buffer.alloc(sparseAbove, 'x');
  let total = 0;
  let sparseFiles = 0;
  for (let i = 0; i < levels; i++) {
    fs.mkdirSync('d');
    process.chdir('d');
    if (sizes[i] > sparseAbove) {
      const fd = fs.openSync('f', 'w');
      fs.ftruncateSync(fd, sizes[i]);
      fs.closeSync(fd);
      sparseFiles++;
    } else {
      fs.writeFileSync('f', bytes.subarray(0, sizes[i]));
    }
    total += sizes[i];
  }
  return { total: String(total), files: levels, dirs: levels, sparseFiles };
}

// Depth first, without recursion: each frame holds the names of the
// subdirectories of the folder it stands for still to be removed. A folder is
// entered by its name and left by `..`; entries that are not directories (by the
// listing's type, so a link to a folder is unlinked, never followed) go first.
function removeTree(target) {
  let st;
  try {
    st = fs.lstatSync(target);
  } catch (e) {
    if (e.code === 'ENOENT') return;
    throw e;
  }
  if (!st.isDirectory()) {
    fs.unlinkSync(target);
    return;
  }
  process.chdir(path.dirname(path.resolve(target)));
  const stack = [];
  const enter = (name) => {
    fs.chmodSync(name, 0o700); // a locked folder opened again
    process.chdir(name);
    const dirs = [];
    for (const e of fs.readdirSync('.', { withFileTypes: true })) {
      if (e.isDirectory()) dirs.push(e.name);
      else fs.unlinkSync(e.name);
    }
    stack.push({ name, dirs });
  };
  enter(path.basename(path.resolve(target)));
  while (stack.length) {
    const top = stack[stack.length - 1];
    if (top.dirs.length) {
      enter(top.dirs.pop());
    } else {
      stack.pop();
      process.chdir('..');
      fs.rmdirSync(top.name);
    }
  }
}

if (require.main === module) {
  const [mode, ...args] = process.argv.slice(2);
  if (mode === 'chain') {
    const { chainFileSizes, SPARSE_ABOVE } = require('./generate.js');
    const [root, levels, seed] = args;
    const out = makeChain(path.resolve(root), Number(levels), chainFileSizes(Number(seed), Number(levels)), SPARSE_ABOVE);
    process.stdout.write(JSON.stringify(out) + '\n');
  } else if (mode === 'remove') {
    removeTree(args[0]);
  } else {
    process.stderr.write('usage: deep-tree.js chain ROOT LEVELS SEED | remove PATH\n');
    process.exitCode = 2;
  }
}

module.exports = { removeTree, makeChain };
