'use strict';
// Node-API calls that fail: the test-only build/dirtally_fault.node makes the call
// that DIRTALLY_FAIL names fail (see test/fault/napi_faults.cc), and each case runs
// in a child process of its own, which loads that build and calls getFolderSize
// twice. Mostly only the first counted call fails, so the second call shows the
// addon carries on unharmed after the failure.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const faultAddon = path.join(root, 'build', 'dirtally_fault.node');
const shippedAddon = path.join(root, 'build', 'dirtally.node');
const child = path.join(__dirname, 'fixtures', 'napi_fault_child.js');

let dir;
const TOTAL = '1234n';
test.before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dirtally-faults-'));
  fs.mkdirSync(path.join(dir, 'sub'));
  fs.writeFileSync(path.join(dir, 'a'), Buffer.alloc(1000));
  fs.writeFileSync(path.join(dir, 'sub', 'b'), Buffer.alloc(234));
});
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

function run(addon, fail) {
  const env = { ...process.env };
  delete env.DIRTALLY_FAIL;
  if (fail !== undefined) env.DIRTALLY_FAIL = fail;
  const r = spawnSync(process.execPath, [child, addon, dir], { env, encoding: 'utf8', timeout: 60_000 });
  assert.equal(r.error, undefined, `child failed to run: ${r.error}`);
  assert.deepEqual([r.status, r.signal], [0, null], `child ended badly; stderr:\n${r.stderr}`);
  assert.equal(r.stderr, '', 'nothing on stderr');
  return JSON.parse(r.stdout);
}

const STATUSES = [
  [9, 'GenericFailure'], // napi_generic_failure
  [23, 'Unknown'], // no napi_status has this number
];

// [rule without its status, when the failure shows, message]
const CASES = [
  ['napi_create_function', 'load', 'Failed to register function `get_folder_size`'],
  ['napi_set_named_property@getFolderSize', 'load', 'Failed to register export `getFolderSize`'],
  ['napi_create_promise', 'throw', 'Create promise failed'],
  ['napi_create_string_utf8@napi_resolve_deferred', 'throw', 'Create async resource name failed'],
  ['napi_create_threadsafe_function', 'throw', 'Create threadsafe function failed'],
  ['napi_create_bigint_uint64', 'reject', 'Create BigInt failed'],
  ['napi_release_threadsafe_function', 'reject', 'Release threadsafe function failed'],
  ['napi_resolve_deferred', 'reject', 'Resolve deferred value failed'],
];

test('without a failure the fault build and the shipped one work alike', () => {
  for (const [addon, fail] of [[faultAddon, undefined], [faultAddon, ''], [shippedAddon, undefined]]) {
    assert.deepEqual(run(addon, fail), {
      load: { keys: ['getFolderSize'] },
      calls: [{ resolved: TOTAL }, { resolved: TOTAL }],
    }, `${path.basename(addon)} with DIRTALLY_FAIL=${fail}`);
  }
});

test('the shipped addon has no failure switch', () => {
  for (const [rule] of CASES) {
    assert.deepEqual(run(shippedAddon, `${rule}:9`).calls, [{ resolved: TOTAL }, { resolved: TOTAL }], rule);
  }
});

test('a failing Node-API call becomes an Error with the step as message and the status name as code', () => {
  for (const [rule, when, message] of CASES) {
    for (const [status, code] of STATUSES) {
      // A load fails each time; of the calls only the first does.
      const fail = when === 'load' ? `${rule}:${status}` : `${rule}:${status}:1`;
      const report = run(faultAddon, fail);
      const error = { isError: true, message, code };
      if (when === 'load') {
        // The export is left out and the load throws, each time.
        assert.deepEqual(report.load, { threw: error, threwAgain: error, keys: [] }, fail);
        assert.deepEqual(report.calls, [], fail);
        continue;
      }
      assert.deepEqual(report.load, { keys: ['getFolderSize'] }, fail);
      // The failed call throws at once or rejects its own promise; the next one is whole.
      const first = when === 'throw' ? { threw: error } : { rejected: error };
      assert.deepEqual(report.calls, [first, { resolved: TOTAL }], fail);
    }
  }
});

test('a completion whose step reports a pending exception still releases the channel and settles', () => {
  // The channel is released first, so the child exits on its own; the promise rejects.
  for (const [rule, message] of [
    ['napi_create_bigint_uint64', 'Create BigInt failed'],
    ['napi_resolve_deferred', 'Resolve deferred value failed'],
  ]) {
    const fail = `${rule}:10:1`;
    assert.deepEqual(run(faultAddon, fail), {
      load: { keys: ['getFolderSize'] },
      calls: [{ rejected: { isError: true, message, code: 'PendingException' } }, { resolved: TOTAL }],
    }, fail);
  }
});

test('the switch fails only the calls it aims at, and a later load recovers', () => {
  const cases = [
    // Every resource name fails, yet the error's own strings are made.
    ['napi_create_string_utf8@napi_resolve_deferred:9', [
      { threw: { isError: true, message: 'Create async resource name failed', code: 'GenericFailure' } },
      { threw: { isError: true, message: 'Create async resource name failed', code: 'GenericFailure' } },
    ]],
    // The second promise only.
    ['napi_create_promise:9:2', [
      { resolved: TOTAL },
      { threw: { isError: true, message: 'Create promise failed', code: 'GenericFailure' } },
    ]],
  ];
  for (const [fail, calls] of cases) {
    assert.deepEqual(run(faultAddon, fail), { load: { keys: ['getFolderSize'] }, calls }, fail);
  }
  // After a failed load the next load in the same process exports the function.
  assert.deepEqual(run(faultAddon, 'napi_create_function:9:1').load, {
    threw: { isError: true, message: 'Failed to register function `get_folder_size`', code: 'GenericFailure' },
    threwAgain: null,
    keys: ['getFolderSize'],
  });
});
