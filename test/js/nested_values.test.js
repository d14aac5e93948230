'use strict';
// Arguments whose description nests without end: cause chains that loop back, a
// function named by itself, long chains of functions each named by the next. None may
// end the process; each call throws at once, in the main thread and in Workers (one
// with a small stack), also when called with the JavaScript stack all but spent.
// Each setting runs in a child process (fixtures/nested_values_child.js), where a
// crash shows as a signal instead of taking the test runner down.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const util = require('node:util');

const { nodeCommand } = require('./helpers/child.js');

const child = path.join(__dirname, 'fixtures', 'nested_values_child.js');

const overflow = { name: 'RangeError', message: 'Maximum call stack size exceeded', isMarker: false };
const refused = (message) => ({ name: 'Error', code: 'StringExpected', message, isMarker: false });
const chainTooLong = refused(
  'Failed to convert JavaScript value into a string: a function named by a function, more than 1000 deep or in a cycle');

// A loop in a cause chain ends in V8's own stack check, whose RangeError is pending
// and so is what the call throws; a function name chain ends at its bound.
const EXPECTED = {
  'an Error that is its own cause': overflow,
  'two Errors, each the cause of the other': overflow,
  'a plain object that is its own cause': overflow,
  'two plain objects, each the cause of the other': overflow,
  // Past any depth cut: what the getter threw is pending, and wins.
  'a chain of 40 causes whose last getter throws': { name: 'Error', message: 'thrown by the last getter', isMarker: true },
  'a function named by itself': chainTooLong,
  'a function whose name getter makes a new such function each time': chainTooLong,
  'a chain of 1,000 functions each named by the next': refused('Failed to convert JavaScript value `function last(..) ` into a string'),
  'a chain of 10,000 functions each named by the next': chainTooLong,
};

const SETTINGS = [
  { name: 'main thread', args: ['main'] },
  { name: 'Worker', args: ['worker', '{}'] },
  { name: 'Worker with a 0.5 MB stack', args: ['worker', JSON.stringify({ stackSizeMb: 0.5 })] },
];

for (const setting of SETTINGS) {
  test(`nesting without end throws and never crashes: ${setting.name}`, () => {
    const r = spawnSync(...nodeCommand([child, ...setting.args]), { encoding: 'utf8', timeout: 120_000 });
    assert.equal(r.error, undefined, `child failed to run: ${r.error}`);
    assert.deepEqual([r.status, r.signal, r.stderr], [0, null, ''], 'the child ends well and quietly');
    const report = JSON.parse(r.stdout);
    for (const [name, expected] of Object.entries(EXPECTED)) {
      assert.deepEqual(report[name], expected, name);
      // A getter runs JavaScript, which may find no room left there: then V8's RangeError.
      const atEdge = report[`${name}, called at the edge of the stack`];
      const allowed = name.includes('getter') ? [expected, overflow] : [expected];
      assert.ok(allowed.some((e) => util.isDeepStrictEqual(atEdge, e)), `${name}, at the edge of the stack: ${JSON.stringify(atEdge)}`);
    }
  });
}
