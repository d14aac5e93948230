'use strict';
// A folder size as a Node.js user would write it with the promise API: readdir with
// file types, one lstat per entry, at most `concurrency` file-system calls in flight.
// Directories are entered by the directory entry's type; links are not followed.

const fsp = require('node:fs/promises');
const path = require('node:path');

// Runs at most `n` of the given functions at a time, in the order they arrive.
function limiter(n) {
  let active = 0;
  const queue = [];
  let head = 0;
  const next = () => {
    while (active < n && head < queue.length) {
      const job = queue[head];
      queue[head++] = undefined;
      if (head > 1024 && head * 2 > queue.length) {
        queue.splice(0, head);
        head = 0;
      }
      active++;
      job.fn().then(job.resolve, job.reject).finally(() => {
        active--;
        next();
      });
    }
  };
  return (fn) => new Promise((resolve, reject) => {
    queue.push({ fn, resolve, reject });
    next();
  });
}

async function folderSizeAsync(root, { concurrency = 64 } = {}) {
  const limit = limiter(concurrency);
  const st = await limit(() => fsp.lstat(root));
  if (!st.isDirectory()) throw new Error(`not a directory: ${root}`);
  let total = 0;
  async function walk(dir) {
    const entries = await limit(() => fsp.readdir(dir, { withFileTypes: true }));
    await Promise.all(entries.map(async (entry) => {
      const p = path.join(dir, entry.name);
      const s = await limit(() => fsp.lstat(p));
      if (s.isFile()) total += s.size;
      if (entry.isDirectory()) await walk(p);
    }));
  }
  await walk(root);
  return BigInt(total);
}

module.exports = { folderSizeAsync };

if (require.main === module) {
  folderSizeAsync(process.argv[2] || '.').then((n) => console.log(String(n)));
}
