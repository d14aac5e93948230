'use strict';
// The line a failed walk writes to standard error: one line whatever the names in
// it hold, and written in full however slowly the reader takes it.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const { makeTree, locked } = require('./helpers/tree.js');
const { folderSizesInChild, spawnNode, packageRoot, STILL_PRIVILEGED_STATUS } = require('./helpers/child.js');

const denied = (p) => `IO error for operation on ${p}: Permission denied (os error 13)`;

test('control characters in a name are escaped in the line, kept in the rejection', async (t) => {
  const cases = [
    { name: 'a line break that would forge a second line', char: '\nerror: forged', escaped: '\\nerror: forged' },
    { name: 'tab', char: '\t', escaped: '\\t' },
    { name: 'carriage return', char: '\r', escaped: '\\r' },
    { name: 'a terminal escape sequence', char: '\x1b[31m', escaped: '\\x1b[31m' },
    { name: 'the lowest', char: '\x01', escaped: '\\x01' },
    { name: 'DEL', char: '\x7f', escaped: '\\x7f' },
    { name: 'printable ASCII and beyond are left alone', char: ' ~\\é€', escaped: ' ~\\é€' },
  ];
  const layout = {};
  for (const [i, c] of cases.entries()) layout[`t${i}`] = { [`a${c.char}b`]: locked() };
  const base = makeTree(t, layout);
  const roots = cases.map((_, i) => path.join(base, `t${i}`));
  const { outcomes, stderr, status } = await folderSizesInChild(roots, { withoutDacPowers: true });
  assert.equal(status, 0);
  for (const [i, c] of cases.entries()) {
    assert.deepEqual(outcomes[i], {
      message: `Failed to traverse directory: ${denied(`${roots[i]}/a${c.char}b`)}`,
      code: 'GenericFailure', ownCause: false, isError: true,
    }, c.name);
  }
  // The calls ran at once, so their lines come in no fixed order.
  const lines = cases.map((c, i) => `error: ${denied(`${roots[i]}/a${c.escaped}b`)}`);
  assert.deepEqual(stderr.split('\n').sort(), ['', ...lines].sort());
});

test('a non-blocking standard error drained slowly: every call gets its own walk error', async (t) => {
  // Long paths, so that the lines overfill the socket's buffer many times over.
  const TREES = 100;
  const CALLS_EACH = 10;
  const long = (i) => Array.from({ length: 4 }, (_, k) => `${'n'.repeat(200)}-${i}-${k}`);
  const layout = {};
  for (let i = 0; i < TREES; i++) {
    let at = layout[`t${i}`] = {};
    for (const name of long(i)) at = at[name] = {};
    at.locked = locked();
  }
  const base = makeTree(t, layout);
  const roots = Array.from({ length: TREES }, (_, i) => path.join(base, `t${i}`));
  const calls = Array.from({ length: TREES * CALLS_EACH }, (_, k) => roots[k % TREES]);

  // Using process.stderr makes Node.js set O_NONBLOCK on a descriptor 2 that is a
  // pipe or a socket, as it is in any Node.js child whose parent reads its output.
  const child = spawnNode(`
    process.stderr;
    const flags = /^flags:\\s*([0-7]+)$/m.exec(require('node:fs').readFileSync('/proc/self/fdinfo/2', 'utf8'));
    if ((parseInt(flags[1], 8) & require('node:fs').constants.O_NONBLOCK) === 0) {
      process.stdout.write(JSON.stringify({ blocking: flags[0] }));
    } else {
      const { getFolderSize } = require(process.argv[1]);
      Promise.allSettled(JSON.parse(process.argv[2]).map((p) => getFolderSize(p))).then((settled) => {
        process.stdout.write(JSON.stringify(settled.map((s) => s.reason?.message ?? String(s.value))));
      });
    }`, { args: [packageRoot, JSON.stringify(calls)], withoutDacPowers: true });

  let stdout = '';
  child.stdout.setEncoding('utf8').on('data', (s) => { stdout += s; });
  // A chunk at a time, with a pause after each: the child's writes find the socket
  // full, again and again.
  const chunks = [];
  child.stderr.on('data', (chunk) => {
    chunks.push(chunk);
    child.stderr.pause();
    setTimeout(() => child.stderr.resume(), 5);
  });
  const status = await new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('close', (code, signal) => resolve({ code, signal }));
  });
  const stderr = Buffer.concat(chunks).toString('utf8');

  assert.notEqual(status.code, STILL_PRIVILEGED_STATUS, 'setpriv must drop the file access powers');
  assert.deepEqual(status, { code: 0, signal: null }, stderr.slice(0, 2000));
  const outcomes = JSON.parse(stdout);
  assert.ok(Array.isArray(outcomes), `descriptor 2 was left blocking: ${stdout}`);
  const reasons = calls.map((root) => denied(path.join(root, ...long(roots.indexOf(root)), 'locked')));
  // A few of the wrong ones tell the story; a thousand would bury it.
  const wrong = outcomes.flatMap((o, k) => (o === `Failed to traverse directory: ${reasons[k]}` ? [] : [`${k}: ${o}`]));
  assert.deepEqual(wrong.slice(0, 3), [], `${wrong.length} of ${calls.length} calls settled otherwise`);
  const lines = stderr.split('\n');
  assert.equal(lines.pop(), '', 'standard error ends with a whole line');
  lines.sort();
  const missing = reasons.map((r) => `error: ${r}`).sort().filter((l, k) => lines[k] !== l);
  assert.deepEqual({ lines: lines.length, missing: missing.length }, { lines: calls.length, missing: 0 });
});
