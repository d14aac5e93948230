'use strict';
// What readOptions hands the engine: every option normalised, defaults filled in.
// (Bad options, and their errors, are tested through measure() itself.)

const test = require('node:test');
const assert = require('node:assert/strict');

const { readOptions } = require('../../lib/measure_options.js');

test('defaults, and one exclude pattern given as a string', () => {
  const { concurrency, ...rest } = readOptions(undefined);
  assert.ok(Number.isInteger(concurrency) && concurrency >= 1);
  assert.deepEqual(rest, {
    depth: 0, errors: 'throw', signal: undefined, onProgress: undefined,
    size: 'apparent', hardLinks: 'each', exclude: [], oneFileSystem: false,
  });
  assert.deepEqual(readOptions({ exclude: '*.log' }).exclude, ['*.log']);
  const patterns = ['a', 'b/*'];
  const read = readOptions({ exclude: patterns, size: 'disk', hardLinks: 'once', oneFileSystem: true, depth: 3 });
  assert.deepEqual({ ...read, concurrency: 0 }, {
    depth: 3, concurrency: 0, errors: 'throw', signal: undefined, onProgress: undefined,
    size: 'disk', hardLinks: 'once', exclude: patterns, oneFileSystem: true,
  });
  assert.notEqual(read.exclude, patterns, 'a later change to the caller\'s array cannot reach the scan');
});

test('a signal is checked as validateAbortSignal checks it: an object with `aborted`', () => {
  const { signal } = new AbortController();
  assert.equal(readOptions({ signal }).signal, signal);
  const lookalike = { aborted: false, addEventListener() {}, removeEventListener() {} };
  assert.equal(readOptions({ signal: lookalike }).signal, lookalike);
});
