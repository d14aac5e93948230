'use strict';
// Whole command-line processes, timed from spawn to exit: the dirtally CLI (Node.js
// start-up included) and its peers, GNU du and gdu. Each returns the total it
// printed, for the runner to check, and the wall time in nanoseconds.

const { spawnSync } = require('node:child_process');
const path = require('node:path');

const repo = path.resolve(__dirname, '..');
const cliFile = path.join(repo, 'lib', 'cli.js');

// The arguments each peer gets: every tool prints one total in bytes of apparent
// sizes. du -l counts every name of a hard-linked file; gdu counts each file once.
const COMMANDS = {
  cli: { label: 'dirtally CLI: node lib/cli.js -b -s', argv: (root) => [process.execPath, cliFile, '-b', '-s', root] },
  du: { label: 'du -sb -l', argv: (root) => ['du', '-sb', '-l', root] },
  gdu: { label: 'gdu -n -s -a -p --no-prefix', argv: (root) => ['gdu', '-n', '-s', '-a', '-p', '--no-prefix', root] },
};

function runCommand(id, root) {
  const [cmd, ...args] = COMMANDS[id].argv(root);
  const t0 = process.hrtime.bigint();
  const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 16 << 20 });
  const wall = Number(process.hrtime.bigint() - t0);
  if (r.error || r.status !== 0) {
    throw new Error(`${cmd} ${args.join(' ')} failed: ${r.error ? r.error.message : `status ${r.status}: ${r.stderr}`}`);
  }
  // Each prints the size first (gdu pads it with spaces), then the path.
  const first = r.stdout.trim().split(/\s+/)[0];
  if (!/^\d+$/.test(first)) throw new Error(`${cmd} printed no total: ${JSON.stringify(r.stdout.slice(0, 200))}`);
  return { total: BigInt(first), wall };
}

const hasCommand = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' }).status === 0;

// gdu from Debian's package, installed the way .ci/run installs its tools when it
// is missing. Returns null when it is there, else why it could not be had.
function ensureGdu(note) {
  if (hasCommand('gdu')) return null;
  if (!process.getuid || process.getuid() !== 0) return 'gdu is not installed, and installing it needs root (apt-get install gdu)';
  note('installing gdu (apt-get install gdu)');
  const env = { ...process.env, DEBIAN_FRONTEND: 'noninteractive' };
  const update = spawnSync('apt-get', ['update', '-qq'], { encoding: 'utf8', env });
  const install = spawnSync('apt-get', ['install', '-y', '-qq', 'gdu'], { encoding: 'utf8', env });
  if (hasCommand('gdu')) return null;
  const why = [update, install].map((r) => (r.error ? r.error.message : r.stderr)).join(' ').trim();
  return `apt-get install gdu failed: ${why.slice(0, 300)}`;
}

module.exports = { COMMANDS, runCommand, ensureGdu };
