'use strict';
// Node.js child processes for tests: plain, or without the two capabilities that let
// root read any directory (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), so that a mode
// 000 directory is unreadable even when the tests run as root. A child that would
// keep either capability is an error, never a skip: `setpriv` (util-linux) must work.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const packageRoot = path.resolve(__dirname, '..', '..', '..');
const noDacCheck = path.join(__dirname, 'no-dac-check.js');
const SETPRIV_ARGS = ['--bounding-set=-dac_override,-dac_read_search', '--inh-caps=-dac_override,-dac_read_search'];
// Set by no-dac-check.js when the child still holds one of the capabilities.
const STILL_PRIVILEGED_STATUS = 86;

// The command and arguments that start a Node.js child with `args`: this process's
// own binary, or the command that DIRTALLY_TEST_NODE names as a JSON array, for runs
// where process.execPath cannot start one (Node.js under qemu-user, or started by
// another system's dynamic loader).
function nodeCommand(args) {
  const launcher = process.env.DIRTALLY_TEST_NODE ? JSON.parse(process.env.DIRTALLY_TEST_NODE) : [process.execPath];
  return [launcher[0], [...launcher.slice(1), ...args]];
}

// Starts `node -e code ...args` (in `env`) and returns the ChildProcess, for a test that reads
// its output at a pace of its own; a child still running after `killAfterMs` is
// killed so that a hang fails the test instead of stalling it. With
// `withoutDacPowers`, a child that kept either capability exits with
// STILL_PRIVILEGED_STATUS before it runs `code`.
function spawnNode(code, { args = [], cwd = packageRoot, stdio = ['ignore', 'pipe', 'pipe'], withoutDacPowers = false,
  killAfterMs = 120_000, env = process.env } = {}) {
  const nodeArgs = withoutDacPowers ? ['--require', noDacCheck, '-e', code, ...args] : ['-e', code, ...args];
  const [node, launchArgs] = nodeCommand(nodeArgs);
  const [command, commandArgs] = withoutDacPowers ? ['setpriv', [...SETPRIV_ARGS, node, ...launchArgs]] : [node, launchArgs];
  return spawn(command, commandArgs, { cwd, stdio, env, timeout: killAfterMs, killSignal: 'SIGKILL' });
}

// LD_PRELOAD with `library` added to any preload already there (a sanitizer's
// runtime, say). A missing library would be only a warning from the loader, and
// the test would run unharmed, so it fails here.
function preloadWith(library) {
  assert.ok(fs.existsSync(library), `${library} is missing: build with \`npm install\``);
  return [process.env.LD_PRELOAD, library].filter(Boolean).join(' ');
}

// Collects what `child` (a ChildProcess just spawned) writes to its piped standard
// output and error, until it ends. Resolves to { status, signal, stdout, stderr, ms };
// rejects when it cannot start.
function collect(child) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const out = { stdout: '', stderr: '' };
    for (const name of ['stdout', 'stderr']) {
      if (child[name]) child[name].setEncoding('utf8').on('data', (chunk) => { out[name] += chunk; });
    }
    child.on('error', (e) => reject(new Error(`could not start a child: ${e.message}`, { cause: e })));
    child.on('close', (status, signal) => resolve({ status, signal, ...out, ms: Date.now() - started }));
  });
}

// Runs `node -e code ...args` as spawnNode does. Standard output and error are
// collected unless `stdio` says otherwise (a pipe is collected; an fd or 'ignore'
// is passed through). Resolves to { status, signal, stdout, stderr }.
async function runNode(code, options = {}) {
  const r = await collect(spawnNode(code, options));
  if (options.withoutDacPowers && r.status === STILL_PRIVILEGED_STATUS) {
    throw new Error(`setpriv left the child with CAP_DAC_OVERRIDE or CAP_DAC_READ_SEARCH: ${r.stderr}`);
  }
  return r;
}

// In a child process, calls getFolderSize on each path at once and reports how each
// call settled: { total: '<decimal>' } or { message, code, ownCause, isError }.
// Resolves to { outcomes, status, signal, stderr }; a child that did not report is an error.
const REPORTER = `
const { getFolderSize } = require(process.argv[1]);
const paths = JSON.parse(process.argv[2]);
Promise.allSettled(paths.map((p) => getFolderSize(p))).then((settled) => {
  const outcomes = settled.map((s) => s.status === 'fulfilled'
    ? { total: String(s.value) }
    : { message: s.reason.message, code: s.reason.code, ownCause: Object.hasOwn(s.reason, 'cause'),
        isError: s.reason instanceof Error });
  process.stdout.write(JSON.stringify(outcomes));
});
`;

async function folderSizesInChild(paths, options = {}) {
  const r = await runNode(REPORTER, { ...options, args: [packageRoot, JSON.stringify(paths)] });
  let outcomes;
  try {
    outcomes = JSON.parse(r.stdout);
  } catch {
    throw new Error(`the child reported nothing (status ${r.status}, signal ${r.signal}): ${r.stderr}`);
  }
  return { outcomes, status: r.status, signal: r.signal, stderr: r.stderr };
}

module.exports = {
  nodeCommand, spawnNode, collect, runNode, preloadWith, folderSizesInChild, packageRoot, SETPRIV_ARGS, noDacCheck,
  STILL_PRIVILEGED_STATUS,
};
