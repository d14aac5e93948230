'use strict';
// Preloaded (node --require) by scripts/sanitize.js into every Node.js process of a
// sanitized JavaScript test run: an addon that the tests would load from build/ is
// loaded instead from the same place in DIRTALLY_SANITIZED_BUILD, so they run
// unchanged against the ASan or TSan build. Under ASan the main thread also loads
// dirtally_leak_check.node, which checks for leaks after a natural end only.

const Module = require('node:module');
const path = require('node:path');
const { isMainThread } = require('node:worker_threads');

const from = path.join(path.resolve(__dirname, '..', '..'), 'build') + path.sep;
const to = process.env.DIRTALLY_SANITIZED_BUILD;
if (!to) throw new Error('dirtally: DIRTALLY_SANITIZED_BUILD is not set');

const redirect = (file) => (typeof file === 'string' && file.startsWith(from) && file.endsWith('.node')
  ? path.join(to, file.slice(from.length))
  : file);

const resolve = Module._resolveFilename;
Module._resolveFilename = function resolveSanitized(request, ...rest) {
  const redirected = redirect(request);
  return redirected !== request ? redirected : resolve.call(this, request, ...rest);
};
// For the tests that load an addon with process.dlopen.
const dlopen = process.dlopen;
process.dlopen = function dlopenSanitized(module, filename, ...rest) {
  return dlopen.call(this, module, redirect(filename), ...rest);
};

if (isMainThread && process.env.DIRTALLY_LEAK_CHECK === '1') {
  process.dlopen({ exports: {} }, path.join(to, 'dirtally_leak_check.node'));
}
