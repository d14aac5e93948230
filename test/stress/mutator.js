'use strict';
// The process that changes trees while the stress calls walk them:
//
//   node mutator.js '<json: { trees: [dir...], seed }>'
//
// Round-robin over the trees, it creates, deletes and renames files, makes and
// removes folders, renames folders, and now and then renames a tree's root away and
// back. It works in short bursts between event-loop turns, so SIGTERM stops it
// promptly; it then prints { ops: { <kind>: count } } on stdout and exits 0.
// It writes "ready" on stdout once it has made its first changes.

const fs = require('node:fs');
const path = require('node:path');

const { trees, seed } = JSON.parse(process.argv[2]);

// A small deterministic generator (mulberry32), so a run can be replayed.
let state = seed >>> 0;
function random() {
  state = (state + 0x6d2b79f5) >>> 0;
  let t = state;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (list) => list[Math.floor(random() * list.length)];

// What this process made in each tree, so that it only removes and renames its own.
const mine = trees.map((root) => ({ root, files: [], dirs: [] }));
const ops = {};
// Names made here carry the seed: trees may keep what an earlier mutator made.
const tag = (seed >>> 0).toString(36);
let serial = 0;
const fresh = (letter) => `${letter}${tag}-${serial++}`;

function count(kind) {
  ops[kind] = (ops[kind] ?? 0) + 1;
}

// Folders of the tree to put things in: the root, its first-level folders, mine.
function someFolder(t) {
  const choices = [t.root, ...t.dirs];
  for (const name of ['a0', 'a1', 'a2', 'a3']) choices.push(path.join(t.root, name));
  return pick(choices);
}

const KINDS = [
  function createFile(t) {
    const p = path.join(someFolder(t), fresh('m'));
    fs.writeFileSync(p, Buffer.alloc(Math.floor(random() * 300), 0x6d));
    t.files.push(p);
  },
  function deleteFile(t) {
    if (t.files.length === 0) return false;
    const i = Math.floor(random() * t.files.length);
    fs.rmSync(t.files[i], { force: true });
    t.files.splice(i, 1);
    return true;
  },
  function renameFile(t) {
    if (t.files.length === 0) return false;
    const i = Math.floor(random() * t.files.length);
    const to = path.join(someFolder(t), fresh('r'));
    fs.renameSync(t.files[i], to);
    t.files[i] = to;
    return true;
  },
  function makeFolder(t) {
    const d = path.join(t.root, fresh('n'));
    fs.mkdirSync(d);
    for (let i = 0; i < 3; i++) fs.writeFileSync(path.join(d, `g${i}`), Buffer.alloc(50 + i, 0x6e));
    fs.mkdirSync(path.join(d, 'inner'));
    fs.writeFileSync(path.join(d, 'inner', 'h'), 'hh');
    t.dirs.push(d);
  },
  function removeFolder(t) {
    if (t.dirs.length === 0) return false;
    const i = Math.floor(random() * t.dirs.length);
    const d = t.dirs[i];
    fs.rmSync(d, { recursive: true, force: true });
    t.dirs.splice(i, 1);
    t.files = t.files.filter((f) => !f.startsWith(`${d}/`));
    return true;
  },
  function renameFolder(t) {
    if (t.dirs.length === 0) return false;
    const i = Math.floor(random() * t.dirs.length);
    const from = t.dirs[i];
    const to = path.join(t.root, fresh('q'));
    fs.renameSync(from, to);
    t.dirs[i] = to;
    t.files = t.files.map((f) => (f.startsWith(`${from}/`) ? to + f.slice(from.length) : f));
    return true;
  },
  function renameRootAwayAndBack(t) {
    if (random() > 0.05) return false;
    fs.renameSync(t.root, `${t.root}.away`);
    fs.renameSync(`${t.root}.away`, t.root);
    return true;
  },
];

let stopping = false;
process.on('SIGTERM', () => { stopping = true; });

let turn = 0;
function burst() {
  for (let i = 0; i < 50 && !stopping; i++) {
    const t = mine[turn++ % mine.length];
    const kind = pick(KINDS);
    if (kind(t) !== false) count(kind.name);
  }
  if (turn === 50) process.stdout.write('ready\n');
  if (stopping) {
    process.stdout.write(`${JSON.stringify({ ops })}\n`);
    return;
  }
  setImmediate(burst);
}
burst();
