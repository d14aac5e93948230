'use strict';
// The getFolderSize addon as an earlier revision of this repository built it, so
// that one run can time today's addon against it ("faster per call than before").
// The revision's sources are taken with `git archive` and built once, addon only,
// into DIR/baseline/<commit>/; later runs reuse the object.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const cmake = require('../scripts/cmake.js');

const repo = path.resolve(__dirname, '..');

// The last revision whose runtime started one worker per core whatever the
// process's affinity, and woke a second worker for each task's continuation.
const BASELINE_REV = '569632dc9511c670680da71f9ba4da7d7c3226a7';

// Returns { file, commit } of the built addon, or { error }.
function ensureBaseline({ dir, rev = BASELINE_REV, note = () => {} }) {
  const parsed = spawnSync('git', ['-C', repo, 'rev-parse', '--verify', `${rev}^{commit}`], { encoding: 'utf8' });
  if (parsed.status !== 0) return { error: `revision ${rev} is not in this repository` };
  const commit = parsed.stdout.trim();
  const out = path.join(dir, 'baseline', commit);
  const file = path.join(out, 'build', 'dirtally.node');
  if (fs.existsSync(file)) return { file, commit };
  const src = path.join(out, 'src');
  fs.rmSync(out, { recursive: true, force: true });
  fs.mkdirSync(src, { recursive: true });
  const t0 = Date.now();
  try {
    const archive = spawnSync('sh', ['-c', 'git -C "$1" archive "$2" | tar -x -C "$3"', 'sh', repo, commit, src], { encoding: 'utf8' });
    if (archive.status !== 0) throw new Error(`git archive ${commit} failed: ${archive.stderr}`);
    const cxx = cmake.findCompiler(process.env.CXX ? [process.env.CXX] : ['c++', 'g++', 'clang++']);
    if (!cxx) throw new Error('no C++20 compiler found');
    cmake.configureAndBuild({
      label: `building the baseline addon (${commit.slice(0, 10)})`,
      sourceDir: src,
      buildDir: path.join(out, 'build'),
      gen: cmake.generator(),
      cxx,
      options: { NODE_API_HEADERS_DIR: cmake.nodeApiHeaders(), DIRTALLY_TESTS: 'OFF' },
      targets: ['dirtally'],
    });
  } catch (e) {
    fs.rmSync(out, { recursive: true, force: true });
    return { error: `${e.message}${e.output ? `: ${e.output.slice(-500)}` : ''}` };
  }
  note(`built the baseline addon of ${commit.slice(0, 10)} in ${((Date.now() - t0) / 1000).toFixed(0)} s`);
  return { file, commit };
}

module.exports = { ensureBaseline, BASELINE_REV };
