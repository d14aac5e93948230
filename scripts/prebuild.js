'use strict';
// Builds the prebuilt objects that ship in the package, each addon for each CPU,
// into prebuilds/linux-<arch>/<addon>.napi.glibc.node (the layout node-gyp-build
// reads). They are built in a Debian 11 root (scripts/debian11-root.sh, kept in the
// cache folder that scripts/cache.js names) with its GCC 10 and its glibc 2.31
// headers, libstdc++ and libgcc linked statically, so that they load on any glibc
// Linux that Node.js 18 and later run on, without the system's libstdc++.
//
// Needs root (chroot). `npm run build:prebuilt` runs it, and `npm pack` before
// packing (prepack). The objects are made once per state of their inputs: a run
// whose inputs match those of the objects in prebuilds/ (prebuilds/inputs.sha256)
// builds nothing. Progress goes to standard error (`npm pack --json` keeps stdout).

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const cmake = require('./cmake.js');
const { debianRoot } = require('./cache.js');
const { runOrExit } = require('./build.js');

const { root } = cmake;
// The addons, each a CMake target of that name.
const ADDONS = ['dirtally', 'dirtally_scan'];
const CPUS = [
  { arch: 'x64', cxx: 'g++', strip: 'strip' },
  {
    arch: 'arm64', cxx: 'aarch64-linux-gnu-g++', strip: 'aarch64-linux-gnu-strip',
    options: { CMAKE_SYSTEM_NAME: 'Linux', CMAKE_SYSTEM_PROCESSOR: 'aarch64' },
  },
];
const prebuiltPath = (arch, addon) => path.join(root, 'prebuilds', `linux-${arch}`, `${addon}.napi.glibc.node`);
const OBJECTS = CPUS.flatMap(({ arch }) => ADDONS.map((addon) => ({ arch, addon, file: prebuiltPath(arch, addon) })));
// What the build reads: the sources and the CMake files, nothing of test/.
const INPUTS = ['CMakeLists.txt', 'cmake', 'src'];
const STAMP = path.join(root, 'prebuilds', 'inputs.sha256');
// Nothing of this machine's environment (CXXFLAGS, LDFLAGS, ...) reaches the build.
const CHROOT_ENV = { PATH: '/usr/sbin:/usr/bin:/sbin:/bin', HOME: '/root', LC_ALL: 'C.UTF-8' };

// Copies `from` to `to` afresh, times kept, so that Ninja in the root rebuilds
// only what changed since the last copy.
function copyTree(from, to) {
  fs.rmSync(to, { recursive: true, force: true });
  fs.cpSync(from, to, { recursive: true, preserveTimestamps: true });
}

// One digest of everything the objects are made from: the inputs' names and bytes,
// this script and the CMake driver, the Node-API headers and the extra arguments.
function inputsDigest() {
  const hash = crypto.createHash('sha256');
  const add = (file) => hash.update(`${path.relative(root, file)}\0`).update(fs.readFileSync(file)).update('\0');
  const walk = (p) => {
    if (fs.statSync(p).isDirectory()) for (const name of fs.readdirSync(p).sort()) walk(path.join(p, name));
    else add(p);
  };
  for (const input of INPUTS) walk(path.join(root, input));
  add(__filename);
  add(path.join(__dirname, 'cmake.js'));
  add(path.join(path.dirname(require.resolve('node-api-headers')), 'package.json'));
  hash.update(JSON.stringify(cmake.extraArgs()));
  return hash.digest('hex');
}

function upToDate(digest) {
  try {
    return fs.readFileSync(STAMP, 'utf8').trim() === digest && OBJECTS.every(({ file }) => fs.existsSync(file));
  } catch {
    return false;
  }
}

function prebuild() {
  const digest = inputsDigest();
  if (upToDate(digest)) {
    console.error('dirtally: the prebuilt objects are up to date with the sources');
    return;
  }
  if (process.platform !== 'linux' || process.getuid?.() !== 0) {
    throw new Error('the prebuilt objects are built in a Debian 11 root with chroot: run this as root on Linux');
  }
  fs.rmSync(STAMP, { force: true });
  const debian = debianRoot();
  // One work folder per checkout, so that two checkouts never share a build folder.
  const id = crypto.createHash('sha256').update(root).digest('hex').slice(0, 12);
  const work = `/dirtally-work/${id}`;
  const inRoot = (p) => path.join(debian, p);
  for (const input of INPUTS) copyTree(path.join(root, input), inRoot(path.join(work, 'source', input)));
  copyTree(cmake.nodeApiHeaders(), inRoot(path.join(work, 'node-api-headers')));

  for (const cpu of CPUS) {
    const label = `prebuilt linux-${cpu.arch}`;
    const buildDir = path.join(work, `build-${cpu.arch}`);
    console.error(`dirtally: building the ${label} addons (${ADDONS.join(', ')}) in the Debian 11 root`);
    cmake.configureAndBuild({
      label, sourceDir: path.join(work, 'source'), buildDir, gen: 'Ninja', cxx: cpu.cxx, targets: ADDONS,
      options: {
        DIRTALLY_TESTS: 'OFF', DIRTALLY_STATIC_CXX_RUNTIME: 'ON',
        NODE_API_HEADERS_DIR: path.join(work, 'node-api-headers'), ...cpu.options,
      },
      extra: cmake.extraArgs(), wrap: ['chroot', debian], hostDir: inRoot, env: CHROOT_ENV,
      verbose: process.env.DIRTALLY_VERBOSE_BUILD === '1',
    });
    for (const addon of ADDONS) {
      const stripped = path.join(buildDir, `${addon}.stripped.node`);
      cmake.step(`${label}: stripping ${addon}`, 'chroot', [debian, cpu.strip, '--strip-unneeded', '-o', stripped,
        path.join(buildDir, `${addon}.node`)], { env: CHROOT_ENV });
      const dest = prebuiltPath(cpu.arch, addon);
      fs.mkdirSync(path.dirname(dest), { recursive: true });
      fs.copyFileSync(inRoot(stripped), dest);
      console.error(`dirtally: ${path.relative(root, dest)} (${fs.statSync(dest).size} bytes)`);
    }
  }
  fs.writeFileSync(STAMP, `${digest}\n`);
}

if (require.main === module) runOrExit(prebuild);

module.exports = { ADDONS, CPUS, OBJECTS, prebuiltPath };
