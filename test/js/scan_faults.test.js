'use strict';
// Faults no fixture produces, for the engine, injected by the LD_PRELOAD shim
// build/libdirtally_fault_shim.so (test/shim/fault_shim.c), which covers the calls
// the engine makes relative to open directories (openat, openat2, fstatat,
// getdents64): an EIO from each, and a folder removed between its listing and its
// opening. 'collect' must name each fault once and count the rest; 'throw' must
// reject as getFolderSize does under the same fault. The shim's log shows that each
// fault was injected into the engine's own calls.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { makeTree } = require('./helpers/tree.js');
const { runNode, packageRoot, preloadWith } = require('./helpers/child.js');
const { TRAVERSE, osError, ioError } = require('./helpers/walk_texts.js');

const buildDir = process.env.DIRTALLY_SANITIZED_BUILD ?? path.join(packageRoot, 'build');
const SHIM = path.join(buildDir, 'libdirtally_fault_shim.so');

// Every size distinct, so a miscount tells which file it was.
const TREE = { a: 'a'.repeat(10), b: 'b'.repeat(200), empty: {}, sub: { c: 'c'.repeat(3000), deeper: { d: 'd'.repeat(40000) } } };
const TOTAL = 43210n;

const CHILD = `
const { getFolderSize, measure } = require(process.argv[1]);
const [which, roots] = JSON.parse(process.argv[2]);
const settle = (p) => p.then((r) => (typeof r === 'bigint' ? { ok: String(r) }
  : { ok: String(r.size), errors: r.errors.map(({ pathBuffer, ...e }) => e) }), (e) => ({ message: e.message, code: e.code }));
(async () => {
  const out = [];
  for (const [collectRoot, throwRoot] of roots) {
    out.push(which === 'engine'
      ? { collected: await settle(measure(collectRoot, { errors: 'collect' })), thrown: await settle(measure(throwRoot)) }
      : { walk: await settle(getFolderSize(throwRoot)) });
  }
  process.stdout.write(JSON.stringify(out));
})();
`;

// Each case: the rules on its trees (one for 'collect', one for 'throw'), what
// 'collect' finds, and what the walk's rejection is.
const CASES = [
  {
    name: 'a status read fails with EIO',
    rules: (root) => [`lstat:EIO:${root}/b$`],
    errors: (root) => [{ path: `${root}/b`, code: 'EIO', syscall: 'fstatat', reason: 'Input/output error', message: ioError(`${root}/b`, 'EIO') }],
    size: TOTAL - 200n,
    rejection: (root) => `${TRAVERSE}${ioError(`${root}/b`, 'EIO')}`,
  },
  {
    name: 'a folder cannot be opened: EIO',
    rules: (root) => [`opendir:EIO:${root}/sub$`],
    errors: (root) => [{ path: `${root}/sub`, code: 'EIO', syscall: 'openat', reason: 'Input/output error', message: ioError(`${root}/sub`, 'EIO') }],
    size: 10n + 200n,
    rejection: (root) => `${TRAVERSE}${ioError(`${root}/sub`, 'EIO')}`,
  },
  {
    name: "a folder's names cannot be read: EIO, no path in the rejection",
    rules: (root) => [`readdir:EIO:${root}/sub$`],
    errors: (root) => [{ path: `${root}/sub`, code: 'EIO', syscall: 'getdents64', reason: 'Input/output error', message: ioError(`${root}/sub`, 'EIO') }],
    size: 10n + 200n,
    rejection: () => `${TRAVERSE}${osError('EIO')}`,
  },
  {
    // The tree changed under the scan, which goes on as if the folder had never been
    // there; getFolderSize's walk rejects.
    name: 'a folder removed between its listing and its opening',
    rules: (root) => [`opendir:UNLINK:${root}/empty$`],
    errors: () => [],
    size: TOTAL,
    thrownSize: TOTAL,
    rejection: (root) => `${TRAVERSE}${ioError(`${root}/empty`, 'ENOENT')}`,
  },
];

async function runChild(which, rules, roots, log) {
  const env = {
    ...process.env, LD_PRELOAD: preloadWith(SHIM), DIRTALLY_SHIM: rules.join(';'), DIRTALLY_SHIM_LOG: log,
  };
  const r = await runNode(CHILD, { args: [packageRoot, JSON.stringify([which, roots])], env });
  assert.equal(r.status, 0, r.stderr);
  return { outcomes: JSON.parse(r.stdout), fired: fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '' };
}

test('faults in the calls relative to open directories: every one named once, or the walk\'s rejection', async (t) => {
  // A tree per case and mode: a removed folder stays removed.
  const layout = {};
  CASES.forEach((_, i) => { for (const mode of ['collect', 'throw', 'walk']) layout[`${mode}${i}`] = TREE; });
  const base = makeTree(t, layout);
  const root = (mode, i) => path.join(base, `${mode}${i}`);
  const engineRoots = CASES.map((_, i) => [root('collect', i), root('throw', i)]);
  const engineRules = CASES.flatMap((c, i) => [...c.rules(root('collect', i)), ...c.rules(root('throw', i))]);
  const engine = await runChild('engine', engineRules, engineRoots, path.join(base, 'engine.log'));
  const walkRoots = CASES.map((_, i) => [root('walk', i), root('walk', i)]);
  const walk = await runChild('walk', CASES.flatMap((c, i) => c.rules(root('walk', i))), walkRoots, path.join(base, 'walk.log'));

  CASES.forEach((c, i) => {
    const { collected, thrown } = engine.outcomes[i];
    assert.deepEqual(collected, { ok: String(c.size), errors: c.errors(root('collect', i)) }, c.name);
    assert.deepEqual(walk.outcomes[i].walk, { message: c.rejection(root('walk', i)), code: 'GenericFailure' }, c.name);
    if (c.thrownSize !== undefined) {
      assert.deepEqual(thrown, { ok: String(c.thrownSize), errors: [] }, `${c.name}: throw mode`);
    } else {
      assert.deepEqual(thrown, { message: c.rejection(root('throw', i)), code: 'GenericFailure' }, `${c.name}: as getFolderSize`);
    }
    for (const mode of ['collect', 'throw']) {
      const [op, action, at] = c.rules(root(mode, i))[0].split(':');
      assert.ok(engine.fired.includes(`${op} ${action} ${at.replace(/\$$/, '')}\n`), `${c.name}: injected into the ${mode} scan`);
    }
  });
});
