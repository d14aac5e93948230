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

// What GNU `du -sb -l` adds up, by kind: du counts the apparent size of every
// entry, directories (the root too) and symbolic links included, not only files.
function apparentSizesByKind(root) {
  const out = { files: 0n, dirs: BigInt(fs.lstatSync(root).size), symlinks: 0n, other: 0n, entries: 1 };
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, entry.name);
      const st = fs.lstatSync(p, { bigint: true });
      out.entries++;
      if (st.isFile()) out.files += st.size;
      else if (st.isDirectory()) out.dirs += st.size;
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
