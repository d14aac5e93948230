'use strict';
// Builds the prebuilt objects that ship in the package, one per CPU, into
// prebuilds/linux-<arch>/dirtally.napi.glibc.node (the layout node-gyp-build reads).
// They are built in a Debian 11 root (scripts/debian11-root.sh, kept in the cache
// folder that scripts/cache.js names) with its GCC 10 and its glibc 2.31 headers, libstdc++ and libgcc linked
// statically, so that they load on any glibc Linux that Node.js 18 and later run
// on: none needs a glibc symbol version newer than 2.28, nor the system's libstdc++.
// Needs root (chroot). `npm pack` runs it first (prepack); a second run rebuilds
// only what changed. Progress goes to standard error (`npm pack --json` keeps stdout).

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const cmake = require('./cmake.js');
const { debianRoot } = require('./cache.js');
const { runOrExit } = require('./build.js');

const { root } = cmake;
const TARGETS = [
  { arch: 'x64', cxx: 'g++', strip: 'strip' },
  {
    arch: 'arm64', cxx: 'aarch64-linux-gnu-g++', strip: 'aarch64-linux-gnu-strip',
    options: { CMAKE_SYSTEM_NAME: 'Linux', CMAKE_SYSTEM_PROCESSOR: 'aarch64' },
  },
];
// What the build reads: the sources and the CMake files, nothing of test/.
const INPUTS = ['CMakeLists.txt', 'cmake', 'src'];
// Nothing of this machine's environment (CXXFLAGS, LDFLAGS, ...) reaches the build.
const CHROOT_ENV = { PATH: '/usr/sbin:/usr/bin:/sbin:/bin', HOME: '/root', LC_ALL: 'C.UTF-8' };

// Copies `from` to `to` afresh, times kept, so that Ninja in the root rebuilds
// only what changed since the last copy.
function copyTree(from, to) {
  fs.rmSync(to, { recursive: true, force: true });
  fs.cpSync(from, to, { recursive: true, preserveTimestamps: true });
}

function prebuild() {
  if (process.platform !== 'linux' || process.getuid?.() !== 0) {
    throw new Error('the prebuilt objects are built in a Debian 11 root with chroot: run this as root on Linux');
  }
  const debian = debianRoot();
  // One work folder per checkout, so that two checkouts never share a build folder.
  const id = crypto.createHash('sha256').update(root).digest('hex').slice(0, 12);
  const work = `/dirtally-work/${id}`;
  const inRoot = (p) => path.join(debian, p);
  for (const input of INPUTS) copyTree(path.join(root, input), inRoot(path.join(work, 'source', input)));
  copyTree(cmake.nodeApiHeaders(), inRoot(path.join(work, 'node-api-headers')));

  for (const t of TARGETS) {
    const label = `prebuilt linux-${t.arch}`;
    const buildDir = path.join(work, `build-${t.arch}`);
    console.error(`dirtally: building the ${label} addon in the Debian 11 root`);
    cmake.configureAndBuild({
      label, sourceDir: path.join(work, 'source'), buildDir, gen: 'Ninja', cxx: t.cxx, targets: ['dirtally'],
      options: {
        DIRTALLY_TESTS: 'OFF', DIRTALLY_STATIC_CXX_RUNTIME: 'ON',
        NODE_API_HEADERS_DIR: path.join(work, 'node-api-headers'), ...t.options,
      },
      extra: cmake.extraArgs(), wrap: ['chroot', debian], hostDir: inRoot, env: CHROOT_ENV,
      verbose: process.env.DIRTALLY_VERBOSE_BUILD === '1',
    });
    const stripped = path.join(buildDir, 'dirtally.stripped.node');
    cmake.step(`${label}: stripping`, 'chroot', [debian, t.strip, '--strip-unneeded', '-o', stripped,
      path.join(buildDir, 'dirtally.node')], { env: CHROOT_ENV });
    const dest = path.join(root, 'prebuilds', `linux-${t.arch}`, 'dirtally.napi.glibc.node');
    fs.mkdirSync(path.dirname(dest), { recursive: true });
    fs.copyFileSync(inRoot(stripped), dest);
    console.error(`dirtally: ${path.relative(root, dest)} (${fs.statSync(dest).size} bytes)`);
  }
}

runOrExit(prebuild);
