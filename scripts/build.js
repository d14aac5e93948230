'use strict';
// Builds the addons from source with CMake (Ninja, else Make) in Release mode, into
// build/ (or DIRTALLY_BUILD_DIR): in a checkout `npm install` runs it (prepare), the
// C++ tests included; in an installed package it is the command that the loader
// names where no prebuilt object fits, and builds the addons alone, in place.
// Quiet unless DIRTALLY_VERBOSE_BUILD=1; on failure it shows the tool output that
// explains it. DIRTALLY_CMAKE_ARGS adds CMake arguments.

const path = require('node:path');
const cmake = require('./cmake.js');

const buildDir = process.env.DIRTALLY_BUILD_DIR ? path.resolve(process.env.DIRTALLY_BUILD_DIR) : path.join(cmake.root, 'build');
const verbose = process.env.DIRTALLY_VERBOSE_BUILD === '1';

function cannot(what) {
  throw new Error(`cannot build: ${what}`);
}

function buildFromSource() {
  if (!cmake.runs('cmake', ['--version'])) cannot('cmake was not found on PATH (install cmake 3.18 or later)');
  const cxx = cmake.findCompiler(process.env.CXX ? [process.env.CXX] : ['c++', 'g++', 'clang++']);
  if (!cxx) cannot('no C++20 compiler found (install g++ 10 or later, or clang++ 12 or later, or set CXX)');
  let gen;
  let headers;
  try {
    gen = cmake.generator();
    headers = cmake.nodeApiHeaders();
  } catch (e) {
    cannot(e.message);
  }
  const extra = cmake.extraArgs();
  const shown = path.relative(process.cwd(), buildDir) || '.';
  console.log(`dirtally: building the addons with CMake (${gen}, ${path.basename(cxx)}, Release) in ${shown}`);
  cmake.configureAndBuild({
    label: 'building the addons', buildDir, gen, cxx, options: { NODE_API_HEADERS_DIR: headers }, extra, verbose,
  });
  console.log('dirtally: build done');
}

// Prints the failure, with the tool output when there is some, and exits 1.
function runOrExit(fn) {
  try {
    fn();
  } catch (e) {
    if (e.output) process.stderr.write(e.output.endsWith('\n') ? e.output : `${e.output}\n`);
    const hint = e.output && !verbose ? '; rerun with DIRTALLY_VERBOSE_BUILD=1 for the full log' : '';
    process.stderr.write(`dirtally: ${e.message}${hint}\n`);
    process.exit(1);
  }
}

if (require.main === module) runOrExit(buildFromSource);

module.exports = { buildFromSource, runOrExit };
