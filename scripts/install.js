'use strict';
// npm's install script. A checkout of the repository always builds from source (its
// tests need build/); so does `npm install --build-from-source`. An installed
// package uses its prebuilt object when that loads here, and builds from source only
// when none does; either way it says so in one line.

const path = require('node:path');
const { buildFromSource, runOrExit } = require('./build.js');
const { findPrebuilt, libc, inRepository, target, packageRoot } = require('../lib/addon.js');

const fromSource = /^(true|1)$/.test(process.env.npm_config_build_from_source ?? '');

function prebuiltLoadError(file) {
  try {
    require(file);
    return null;
  } catch (e) {
    return e;
  }
}

function install() {
  if (inRepository() || fromSource) return buildFromSource();
  const prebuilt = findPrebuilt();
  if (prebuilt === null) {
    console.log(`dirtally: no prebuilt addon for ${target} (${libc()}); building from source`);
    return buildFromSource();
  }
  const error = prebuiltLoadError(prebuilt);
  if (error === null) {
    console.log(`dirtally: using the prebuilt addon ${path.relative(packageRoot, prebuilt)}; nothing to build`);
    return undefined;
  }
  console.log(`dirtally: the prebuilt addon for ${target} does not load here (${error.message.split('\n')[0]}); building from source`);
  return buildFromSource();
}

runOrExit(install);
