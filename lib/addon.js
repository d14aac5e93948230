'use strict';
// Finds and loads the native addon. The first of these that exists is loaded:
//
//   1. the file that DIRTALLY_ADDON names by its absolute path (for tests of a given
//      object; nothing else is tried then);
//   2. build/dirtally.node, a build from source (a checkout of the repository, or an
//      install that compiled because no prebuilt object loads here);
//   3. the prebuilt object for this platform, CPU and libc, laid out as node-gyp-build
//      reads it: prebuilds/<platform>-<arch>/<name>.napi.<libc>.node.
//
// loadScan() finds the scan engine, dirtally_scan.node, the same way: the file that
// DIRTALLY_SCAN_ADDON names; else, when DIRTALLY_ADDON names a file, the one beside it
// whose name has `dirtally_scan` for its leading `dirtally`; else build/ or prebuilds/.

const fs = require('node:fs');
const path = require('node:path');

const packageRoot = path.join(__dirname, '..');
const sourceBuild = path.join(packageRoot, 'build', 'dirtally.node');
const sourceScanBuild = path.join(packageRoot, 'build', 'dirtally_scan.node');
const target = `${process.platform}-${process.arch}`;

// node-gyp-build's rule: Linux is musl on Alpine, glibc elsewhere; LIBC overrides it.
function libc() {
  if (process.env.LIBC) return process.env.LIBC;
  return process.platform === 'linux' && fs.existsSync('/etc/alpine-release') ? 'musl' : 'glibc';
}

// The prebuilt object named `name` that fits this process, or null. Of the files with
// the napi tag and no other libc's tag, the one with the most tags wins, as in
// node-gyp-build.
function findPrebuilt(name = 'dirtally') {
  const dir = path.join(packageRoot, 'prebuilds', target);
  let names;
  try {
    names = fs.readdirSync(dir);
  } catch {
    return null;
  }
  const ours = libc();
  const fits = names
    .map((name) => ({ name, tags: name.split('.').slice(0, -1) }))
    .filter((file) => file.tags[0] === name)
    .filter(({ name: file, tags }) => file.endsWith('.node') && tags.includes('napi')
      && !tags.some((t) => (t === 'glibc' || t === 'musl') && t !== ours))
    .sort((a, b) => b.tags.length - a.tags.length);
  return fits.length > 0 ? path.join(dir, fits[0].name) : null;
}

// A checkout of the repository has test/; the published package ships none.
const inRepository = () => fs.existsSync(path.join(packageRoot, 'test', 'CMakeLists.txt'));
const underPnpm = () => packageRoot.split(path.sep).includes('.pnpm');

const BUILD_NEEDS = 'building needs cmake 3.18+, a C++20 compiler (g++ 10+ or clang++ 12+) and ninja or make';

// Why nothing loads: `what` names the object, `built` the file a build from source makes.
function notBuiltMessage(what = 'addon', built = sourceBuild) {
  if (inRepository()) {
    return `dirtally: the native ${what} is not built (${built} is missing); run \`npm install\` in ${packageRoot}`;
  }
  const why = `no prebuilt ${what} fits ${target} (${libc()}) and none was built from source (${built} is missing)`;
  if (underPnpm()) {
    return `dirtally: ${why}: pnpm did not run dirtally's install script. Allow it (\`pnpm approve-builds\`, `
      + `or list dirtally in onlyBuiltDependencies), then run \`pnpm rebuild dirtally\`; ${BUILD_NEEDS}`;
  }
  return `dirtally: ${why}, as when install scripts are off (--ignore-scripts). Run \`npm rebuild dirtally\` `
    + `with scripts allowed; ${BUILD_NEEDS}`;
}

function load() {
  const named = process.env.DIRTALLY_ADDON;
  if (named) {
    // Absolute only: children started elsewhere inherit it and must load the same file.
    if (!path.isAbsolute(named)) throw new Error(`dirtally: DIRTALLY_ADDON must be an absolute path, not ${named}`);
    return require(named);
  }
  if (fs.existsSync(sourceBuild)) return require(sourceBuild);
  const prebuilt = findPrebuilt();
  if (prebuilt === null) throw new Error(notBuiltMessage());
  try {
    return require(prebuilt);
  } catch (e) {
    throw new Error(`dirtally: the prebuilt addon ${prebuilt} does not load here (${e.message}); `
      + `build one from source with \`npm rebuild dirtally\`; ${BUILD_NEEDS}`, { cause: e });
  }
}

// An absolute path from the environment, for children started elsewhere to load the same file.
function absoluteFrom(variable) {
  const named = process.env[variable];
  if (named && !path.isAbsolute(named)) throw new Error(`dirtally: ${variable} must be an absolute path, not ${named}`);
  return named;
}

function loadScan() {
  const named = absoluteFrom('DIRTALLY_SCAN_ADDON');
  if (named) return require(named);
  const beside = absoluteFrom('DIRTALLY_ADDON');
  if (beside) return require(path.join(path.dirname(beside), path.basename(beside).replace(/^dirtally/, 'dirtally_scan')));
  if (fs.existsSync(sourceScanBuild)) return require(sourceScanBuild);
  const prebuilt = findPrebuilt('dirtally_scan');
  if (prebuilt === null) throw new Error(notBuiltMessage('scan engine', sourceScanBuild));
  try {
    return require(prebuilt);
  } catch (e) {
    throw new Error(`dirtally: the prebuilt scan engine ${prebuilt} does not load here (${e.message}); `
      + `build one from source with \`npm rebuild dirtally\`; ${BUILD_NEEDS}`, { cause: e });
  }
}

module.exports = { load, loadScan, findPrebuilt, libc, inRepository, target, packageRoot };
