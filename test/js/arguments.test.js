'use strict';
// What getFolderSize makes of its argument: anything but a string is refused by a
// synchronous throw describing the value; any string at all gets a promise.

const test = require('node:test');
const assert = require('node:assert/strict');

const { getFolderSize } = require('../..');
const { makeTree } = require('./helpers/tree.js');

const refused = (description) => ({
  code: 'StringExpected',
  message: `Failed to convert JavaScript value \`${description}\` into a string`,
});

const anonymous = (() => function () {})();
const circular = {};
circular.self = circular;

const refusals = [
  { name: 'no argument', args: [], description: 'Undefined' },
  { name: 'undefined', args: [undefined], description: 'Undefined' },
  { name: 'null', args: [null], description: 'Null' },
  { name: 'a symbol', args: [Symbol('path')], description: 'Symbol' },
  { name: 'a number', args: [42], description: 'Number 42 ' },
  { name: 'a boolean', args: [true], description: 'Boolean true ' },
  { name: 'a BigInt', args: [5n], description: 'BigInt 5 ' },
  { name: 'an object', args: [{ a: 1 }], description: 'Object {"a":1}' },
  { name: 'an array', args: [[1, 'x']], description: 'Object [1,"x"]' },
  { name: 'a String object', args: [new String('/tmp')], description: 'Object "/tmp"' },
  { name: 'a named function', args: [function foo() {}], description: 'function foo(..) ' },
  { name: 'an anonymous function', args: [anonymous], description: 'function anonymous(..) ' },
  { name: 'an object whose toJSON gives undefined', args: [{ toJSON() {} }], description: 'Undefined' },
  { name: 'a number first, a string second', args: [42, '/tmp'], description: 'Number 42 ' },
];

for (const c of refusals) {
  test(`refused by a synchronous throw: ${c.name}`, () => {
    assert.throws(() => getFolderSize(...c.args), (e) => {
      assert.ok(e instanceof Error);
      assert.deepEqual({ code: e.code, message: e.message }, refused(c.description));
      return true;
    });
  });
}

// Describing an object runs JSON.stringify on it; what that throws is what the
// caller gets: the very same value when it is an Error, else a new Error with its text.
function sameAsStringify(value) {
  let expected;
  try {
    JSON.stringify(value);
  } catch (e) {
    expected = e;
  }
  return (e) => {
    assert.ok(e instanceof TypeError);
    assert.equal(e.message, expected.message);
  };
}

const causeObject = { why: 'inner' };

const thrownByDescribing = [
  { name: 'a circular object: the TypeError of JSON.stringify', value: circular, check: sameAsStringify(circular) },
  {
    name: 'a BigInt inside an object: the TypeError of JSON.stringify',
    value: { size: 5n },
    check: sameAsStringify({ size: 5n }),
  },
  (() => {
    const mine = new RangeError('mine');
    mine.cause = 'why';
    return {
      name: 'toJSON throws an Error: that very instance',
      value: { toJSON() { throw mine; } },
      check: (e) => assert.equal(e, mine),
    };
  })(),
  // Node.js 20 makes references to objects, functions and symbols only, so a thrown
  // primitive (and a primitive cause) cannot be kept: the conversion says so.
  {
    name: 'toJSON throws a string: the reference to it cannot be made',
    value: { toJSON() { throw 'boom'; } },
    check: (e) => {
      assert.ok(e instanceof Error);
      assert.deepEqual({ code: e.code, message: e.message }, { code: 'InvalidArg', message: 'Create Error reference failed' });
    },
  },
  {
    name: 'toJSON throws a plain object: a new Error, its primitive cause unkept',
    value: { toJSON() { throw { cause: 'inner' }; } },
    check: (e) => {
      assert.ok(e instanceof Error);
      assert.deepEqual({ code: e.code, message: e.message }, { code: 'GenericFailure', message: '[object Object]' });
      assert.deepEqual({ code: e.cause.code, message: e.cause.message }, { code: 'InvalidArg', message: 'Create Error reference failed' });
    },
  },
  {
    name: 'toJSON throws a plain object with an object cause: the cause itself',
    value: { toJSON() { throw { cause: causeObject }; } },
    check: (e) => {
      assert.equal(e.code, 'GenericFailure');
      assert.equal(e.cause, causeObject);
    },
  },
];

for (const c of thrownByDescribing) {
  test(`refused by a synchronous throw: ${c.name}`, () => {
    let thrown;
    let returned;
    try {
      returned = getFolderSize(c.value);
    } catch (e) {
      thrown = e;
    }
    assert.equal(returned, undefined, 'no promise is returned');
    assert.notEqual(thrown, undefined, 'something is thrown');
    c.check(thrown);
  });
}

test('only the first of several arguments is read', async (t) => {
  const dir = makeTree(t, { f: 'abc' });
  assert.equal(await getFolderSize(dir, 42, { toJSON() { throw new Error('read'); } }), 3n);
});

test('any string gets a promise, even one no path can be', async (t) => {
  const dir = makeTree(t, { f: 'abc' });
  const cases = [
    { name: 'the empty string', path: '' },
    // The part before the NUL names a real directory: the path must not be cut there.
    { name: 'an embedded NUL byte, kept in the message', path: `${dir}\0/f` },
  ];
  for (const c of cases) {
    const promise = getFolderSize(c.path);
    assert.ok(promise instanceof Promise, c.name);
    await assert.rejects(promise, { code: 'GenericFailure', message: `Path does not exist: ${c.path}` }, c.name);
  }
});
