'use strict';
// A folder size as a Node.js user would write it with the synchronous API:
// readdirSync with file types, one lstatSync per entry, recursion into directories
// by the directory entry's type; links are not followed.

const fs = require('node:fs');
const path = require('node:path');

function folderSizeSync(root) {
  if (!fs.lstatSync(root).isDirectory()) throw new Error(`not a directory: ${root}`);
  let total = 0;
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, entry.name);
      const st = fs.lstatSync(p);
      if (st.isFile()) total += st.size;
      if (entry.isDirectory()) walk(p);
    }
  };
  walk(root);
  return BigInt(total);
}

// What each tool and mode should add up on a tree, from one plain walk:
//   files        st_size of regular files, every name (getFolderSize, measure's default)
//   filesOnce    the same, each hard-linked file once (hardLinks: 'once')
//   dirs, symlinks, other: st_size of the directories (the root too), links, the rest;
//                GNU `du -sb -l` adds every entry's apparent size, so it prints their sum
//   everyOnce    every entry's st_size, each inode once: what `du -sb` prints
//   dirCount     directories, the root included (gdu counts each as 4096 bytes)
//   diskEach     st_blocks x 512 of every entry, every name (size: 'disk', `du -sB1 -l`)
//   diskOnce     the same, each hard-linked file once (size: 'disk' with hardLinks:
//                'once', `du -sB1`)
//   excluded     st_size of the regular files whose name `excludeName` accepts
function apparentSizesByKind(root, { excludeName = () => false } = {}) {
  const top = fs.lstatSync(root, { bigint: true });
  const out = {
    files: 0n, filesOnce: 0n, dirs: top.size, symlinks: 0n, other: 0n, everyOnce: top.size,
    diskEach: top.blocks * 512n, diskOnce: top.blocks * 512n, excluded: 0n, entries: 1, dirCount: 1,
  };
  const seen = new Set();
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, entry.name);
      const st = fs.lstatSync(p, { bigint: true });
      out.entries++;
      out.diskEach += st.blocks * 512n;
      const first = !seen.has(`${st.dev}:${st.ino}`);
      if (st.nlink > 1n) seen.add(`${st.dev}:${st.ino}`);
      if (first) {
        out.everyOnce += st.size;
        out.diskOnce += st.blocks * 512n;
      }
      if (st.isFile()) {
        out.files += st.size;
        if (first) out.filesOnce += st.size;
        if (excludeName(entry.name)) out.excluded += st.size;
      } else if (st.isDirectory()) {
        out.dirs += st.size;
        out.dirCount++;
      }
      else if (st.isSymbolicLink()) out.symlinks += st.size;
      else out.other += st.size;
      if (entry.isDirectory()) walk(p);
    }
  };
  walk(root);
  return out;
}

module.exports = { folderSizeSync, apparentSizesByKind };

if (require.main === module) console.log(String(folderSizeSync(process.argv[2] || '.')));
