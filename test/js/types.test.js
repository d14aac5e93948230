'use strict';
// index.d.ts as a TypeScript user meets it: small consumers under fixtures/types
// import the package by name and are checked with the TypeScript compiler.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { nodeCommand } = require('./helpers/child.js');

const root = path.resolve(__dirname, '..', '..');
const fixtures = path.join(__dirname, 'fixtures', 'types');

function tsc(project) {
  const tscPath = path.join(path.dirname(require.resolve('typescript/package.json', { paths: [root] })), 'bin', 'tsc');
  const r = spawnSync(...nodeCommand([tscPath, '-p', path.join(fixtures, project), '--pretty', 'false']), {
    cwd: fixtures, encoding: 'utf8',
  });
  if (r.error) throw r.error;
  return { code: r.status, out: `${r.stdout}${r.stderr}` };
}

test('ES module and CommonJS consumers type-check, each @ts-expect-error line included', () => {
  // An unused @ts-expect-error is itself an error, so a declaration that is too loose
  // (any, unknown, optional path) fails here as well as one that is too strict.
  for (const project of ['tsconfig.json', 'tsconfig.dom.json']) {
    // Alone, and with the DOM's AbortSignal, which the package's own declaration merges into.
    const r = tsc(project);
    assert.equal(r.code, 0, `${project}: ${r.out}`);
  }
});

test('using the size as a number does not compile', () => {
  const r = tsc('tsconfig.rejected.json');
  assert.notEqual(r.code, 0, 'rejected.mts compiled');
  const errors = r.out.split('\n').filter((line) => / error TS\d+/.test(line));
  assert.equal(errors.length, 1, r.out);
  assert.match(errors[0], /^rejected\.mts\(4,14\): error TS2322: Type 'bigint' is not assignable to type 'number'/);
});
