'use strict';
// Finds and loads the package's two native addons: `dirtally` (getFolderSize) and
// `dirtally_scan` (the scan engine under measure()). For each, the first of these
// that exists is loaded:
//
//   1. the file an environment variable names by its absolute path (for tests of a
//      given object; nothing else is tried then): DIRTALLY_ADDON names the
//      getFolderSize object, and the engine is its sibling, the same file name with
//      the leading `dirtally` read as `dirtally_scan`, unless DIRTALLY_SCAN_ADDON
//      names the engine itself;
//   2. build/<name>.node, a build from source (a checkout of the repository, or a
//      package built in place where no prebuilt object fits);
//   3. the prebuilt object for this platform, CPU and libc, chosen from
//      prebuilds/<platform>-<arch>/<name>.<tags>.node by node-gyp-build's rules.

const fs = require('node:fs');
const path = require('node:path');

const packageRoot = path.join(__dirname, '..');
const target = `${process.platform}-${process.arch}`;
const NAMES = { getFolderSize: 'dirtally', scan: 'dirtally_scan' };

// What node-gyp-build matches tags against. Linux is musl on Alpine, glibc
// elsewhere; LIBC and ARM_VERSION override, as there.
function libc() {
  if (process.env.LIBC) return process.env.LIBC;
  return process.platform === 'linux' && fs.existsSync('/etc/alpine-release') ? 'musl' : 'glibc';
}

function runtime() {
  if (process.versions.electron) return 'electron';
  if (process.versions.nw) return 'node-webkit';
  return 'node';
}

function thisProcess() {
  return {
    runtime: runtime(),
    abi: process.versions.modules,
    uv: (process.versions.uv ?? '').split('.')[0],
    armv: process.env.ARM_VERSION || (process.arch === 'arm64' ? '8' : process.config.variables.arm_version),
    libc: libc(),
  };
}

const readdir = (dir) => {
  try {
    return fs.readdirSync(dir);
  } catch {
    return [];
  }
};

// `name.tag.tag.node` as node-gyp-build reads it; null for another addon's file.
function parseTags(file, name) {
  const parts = file.split('.');
  if (parts.pop() !== 'node' || parts[0] !== name) return null;
  const tags = { file, specificity: 0 };
  for (const tag of parts.slice(1)) {
    if (tag === 'node' || tag === 'electron' || tag === 'node-webkit') tags.runtime = tag;
    else if (tag === 'napi') tags.napi = true;
    else if (tag.startsWith('abi')) tags.abi = tag.slice(3);
    else if (tag.startsWith('uv')) tags.uv = tag.slice(2);
    else if (tag.startsWith('armv')) tags.armv = tag.slice(4);
    else if (tag === 'glibc' || tag === 'musl') tags.libc = tag;
    else continue;
    tags.specificity += 1;
  }
  return tags;
}

function fits(tags, want) {
  const runtimeAgnostic = tags.runtime === 'node' && tags.napi;
  if (tags.runtime && tags.runtime !== want.runtime && !runtimeAgnostic) return false;
  if (tags.abi && tags.abi !== want.abi && !tags.napi) return false;
  if (tags.uv && tags.uv !== want.uv) return false;
  if (tags.armv && tags.armv !== want.armv) return false;
  if (tags.libc && tags.libc !== want.libc) return false;
  return true;
}

// The same runtime first, then an ABI-tagged file, then the most tags.
function better(want) {
  return (a, b) => {
    if (a.runtime !== b.runtime) return a.runtime === want.runtime ? -1 : 1;
    if (a.abi !== b.abi) return a.abi ? -1 : 1;
    return b.specificity - a.specificity;
  };
}

// The prebuilt object of addon `name` that fits this process, or null. Folders are
// `<platform>-<arch>[+<arch>...]`; the one naming the fewest CPUs wins.
function findPrebuilt(name) {
  const prebuilds = path.join(packageRoot, 'prebuilds');
  const folders = readdir(prebuilds)
    .map((folder) => {
      const parts = folder.split('-');
      return parts.length === 2 ? { folder, platform: parts[0], arches: parts[1].split('+') } : null;
    })
    .filter((f) => f && f.platform === process.platform && f.arches.includes(process.arch))
    .sort((a, b) => a.arches.length - b.arches.length);
  if (folders.length === 0) return null;
  const dir = path.join(prebuilds, folders[0].folder);
  const want = thisProcess();
  const [best] = readdir(dir).map((file) => parseTags(file, name)).filter((t) => t && fits(t, want)).sort(better(want));
  return best ? path.join(dir, best.file) : null;
}

// A checkout of the repository has test/; the published package ships none.
const inRepository = () => fs.existsSync(path.join(packageRoot, 'test', 'CMakeLists.txt'));

// The one command that builds both addons into this package's build/, in place.
function buildCommand() {
  const script = path.join(packageRoot, 'scripts', 'build.js');
  const quoted = /^[\w@%+=:,./-]+$/.test(script) ? script : `'${script.replaceAll("'", "'\\''")}'`;
  return `${process.versions.pnp ? 'yarn node' : 'node'} ${quoted}`;
}
const BUILD_NEEDS = 'it needs cmake 3.18+, a C++20 compiler (g++ 10+ or clang++ 12+) and ninja or make';

function notFoundMessage(sourceBuild) {
  if (inRepository()) {
    return `dirtally: the native addon is not built (${sourceBuild} is missing); run \`npm install\` in ${packageRoot}`;
  }
  return `dirtally: no prebuilt addon fits ${target} (${libc()}) and none was built from source `
    + `(${sourceBuild} is missing): build it in place with \`${buildCommand()}\`; ${BUILD_NEEDS}`;
}

// The object the environment names for addon `name`, or undefined. Absolute only:
// children started elsewhere inherit the variables and must load the same files.
function namedByEnvironment(name) {
  const absolute = (variable) => {
    const file = process.env[variable];
    if (!path.isAbsolute(file)) throw new Error(`dirtally: ${variable} must be an absolute path, not ${file}`);
    return file;
  };
  if (name === NAMES.scan && process.env.DIRTALLY_SCAN_ADDON) return absolute('DIRTALLY_SCAN_ADDON');
  if (!process.env.DIRTALLY_ADDON) return undefined;
  const file = absolute('DIRTALLY_ADDON');
  if (name === NAMES.getFolderSize) return file;
  const base = path.basename(file);
  if (!base.startsWith(NAMES.getFolderSize)) {
    throw new Error(`dirtally: DIRTALLY_ADDON names ${file}, whose name does not start with \`dirtally\`, `
      + 'so the engine beside it cannot be found: name it with DIRTALLY_SCAN_ADDON');
  }
  return path.join(path.dirname(file), NAMES.scan + base.slice(NAMES.getFolderSize.length));
}

function loadAddon(name) {
  const named = namedByEnvironment(name);
  if (named !== undefined) return require(named);
  const sourceBuild = path.join(packageRoot, 'build', `${name}.node`);
  if (fs.existsSync(sourceBuild)) return require(sourceBuild);
  const prebuilt = findPrebuilt(name);
  if (prebuilt === null) throw new Error(notFoundMessage(sourceBuild));
  try {
    return require(prebuilt);
  } catch (e) {
    throw new Error(`dirtally: the prebuilt addon ${prebuilt} does not load here (${e.message}); `
      + `build one from source in place with \`${buildCommand()}\`; ${BUILD_NEEDS}`, { cause: e });
  }
}

const load = () => loadAddon(NAMES.getFolderSize);
const loadScan = () => loadAddon(NAMES.scan);

module.exports = { load, loadScan };
