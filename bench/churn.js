'use strict';
// Other processes changing a tree while the benchmark measures it.
//
//   node bench/churn.js rename DIR A B    renames DIR/A to DIR/B and back, over and over
//   node bench/churn.js churn DIR G...    in each group folder DIR/G in turn: deletes its
//                                         subfolder c and makes it again, swaps a and b
//                                         (renames them past each other through a third
//                                         name), renames d away and back, renames G itself
//                                         away and back; over and over
//
// Each writes "ready" on standard output once it has started, stops when its standard
// input ends, always between two whole cycles (so the tree is left as it was found),
// and then writes what it did as one JSON line.
//
// The trees it works on are made by makeRenameTree and makeChurnTree, with every
// subfolder of a group holding the same files, so that a swap or a folder made
// again leaves every total as it was.

const fs = require('node:fs');
const path = require('node:path');

// ---------------------------------------------------------------- the trees

// A rename tree: ROOT/top/fNNN/sK/x, `folders` x `subfolders` 1-byte files.
function makeRenameTree(root, { folders = 300, subfolders = 3 } = {}) {
  fs.mkdirSync(path.join(root, 'top'), { recursive: true });
  for (let i = 0; i < folders; i++) {
    const f = path.join(root, 'top', `f${String(i).padStart(3, '0')}`);
    fs.mkdirSync(f);
    for (let j = 0; j < subfolders; j++) {
      fs.mkdirSync(path.join(f, `s${j}`));
      fs.writeFileSync(path.join(f, `s${j}`, 'x'), 'x');
    }
  }
  return { total: BigInt(folders * subfolders), dirs: 1 + folders * (1 + subfolders), top: 'top', renamed: 'top-renamed' };
}

// What each subfolder of a churn group holds: 6 files and a folder of 4.
const FILES = [100, 200, 300, 400, 500, 600];
const INNER = [10, 20, 30, 40];
const SUBFOLDERS = ['a', 'b', 'c', 'd'];
const FOLDER_BYTES = FILES.reduce((a, b) => a + b) + INNER.reduce((a, b) => a + b);

function fillFolder(dir) {
  fs.mkdirSync(dir);
  FILES.forEach((n, i) => fs.writeFileSync(path.join(dir, `f${i}`), Buffer.alloc(n, 'f')));
  fs.mkdirSync(path.join(dir, 'x'));
  INNER.forEach((n, i) => fs.writeFileSync(path.join(dir, 'x', `y${i}`), Buffer.alloc(n, 'y')));
}

// A churn tree: ROOT/gNN/{a,b,c,d}, each subfolder as fillFolder makes it.
function makeChurnTree(root, { groups = 16 } = {}) {
  fs.mkdirSync(root, { recursive: true });
  const names = [];
  for (let g = 0; g < groups; g++) {
    const name = `g${String(g).padStart(2, '0')}`;
    fs.mkdirSync(path.join(root, name));
    for (const s of SUBFOLDERS) fillFolder(path.join(root, name, s));
    names.push(name);
  }
  return { total: BigInt(groups * SUBFOLDERS.length * FOLDER_BYTES), groups: names };
}

// ---------------------------------------------------------------- the loops

let stop = false;

// Runs `cycle` until told to stop, yielding to the event loop every few cycles so
// that the end of standard input is seen.
async function loop(cycle) {
  let cycles = 0;
  while (!stop) {
    cycle();
    cycles++;
    if (cycles % 16 === 0) await new Promise((r) => setImmediate(r));
  }
  return cycles;
}

async function main() {
  const [mode, dir, ...names] = process.argv.slice(2);
  const counts = { renames: 0, deletes: 0, recreates: 0, swaps: 0 };
  let cycle;
  if (mode === 'rename') {
    const [a, b] = names.map((n) => path.join(dir, n));
    cycle = () => {
      fs.renameSync(a, b);
      fs.renameSync(b, a);
      counts.renames += 2;
    };
  } else if (mode === 'churn') {
    let next = 0;
    cycle = () => {
      const g = path.join(dir, names[next++ % names.length]);
      const at = (s) => path.join(g, s);
      fs.rmSync(at('c'), { recursive: true });
      counts.deletes++;
      fillFolder(at('c'));
      counts.recreates++;
      fs.renameSync(at('a'), at('swap'));
      fs.renameSync(at('b'), at('a'));
      fs.renameSync(at('swap'), at('b'));
      counts.swaps++;
      fs.renameSync(at('d'), at('d-moved'));
      fs.renameSync(at('d-moved'), at('d'));
      fs.renameSync(g, `${g}-moved`);
      fs.renameSync(`${g}-moved`, g);
      counts.renames += 4;
    };
  } else {
    throw new Error(`unknown mode ${mode}`);
  }
  process.stdin.on('end', () => { stop = true; }).resume();
  process.stdout.write('ready\n');
  const t0 = Date.now();
  const cycles = await loop(cycle);
  process.stdout.write(JSON.stringify({ cycles, ...counts, ms: Date.now() - t0 }) + '\n');
}

if (require.main === module) {
  main().catch((e) => {
    process.stderr.write(`${e && e.stack ? e.stack : e}\n`);
    process.exit(1);
  });
}

module.exports = { makeRenameTree, makeChurnTree };
