'use strict';
// The fixed cost of one getFolderSize call: many calls on an empty folder, a fixed
// number in flight, so the walk itself costs next to nothing and what is left is the
// call, the worker hand-offs and the settlement on the JavaScript thread.
//
//   node bench/many-calls.js [--calls N] [--in-flight K] [--json]
//
// Defaults: 10,000 calls, 64 in flight. Prints one line: the calls, the wall time
// from the first call to the last settlement and the time per call; with --json,
// { calls, inFlight, ns, nsPerCall }. DIRTALLY_ADDON names the object to time, as
// for the package itself (lib/addon.js), so two builds can be compared side by side.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');

const { getFolderSize } = require('../lib/addon.js').load();

const { values } = parseArgs({
  options: {
    calls: { type: 'string', default: '10000' },
    'in-flight': { type: 'string', default: '64' },
    json: { type: 'boolean', default: false },
  },
});
const calls = Number(values.calls);
const inFlight = Number(values['in-flight']);
if (!Number.isInteger(calls) || calls < 1 || !Number.isInteger(inFlight) || inFlight < 1) {
  throw new RangeError('--calls and --in-flight take positive integers');
}

// Each of `inFlight` lanes starts its next call when its last one settles.
async function run(dir) {
  let started = 0;
  const lane = async () => {
    while (started < calls) {
      started++;
      const total = await getFolderSize(dir);
      if (total !== 0n) throw new Error(`an empty folder measured ${total} bytes`);
    }
  };
  const t0 = process.hrtime.bigint();
  await Promise.all(Array.from({ length: Math.min(inFlight, calls) }, lane));
  return Number(process.hrtime.bigint() - t0);
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dirtally-many-calls-'));
  try {
    const ns = await run(dir);
    const nsPerCall = ns / calls;
    if (values.json) {
      process.stdout.write(JSON.stringify({ calls, inFlight, ns, nsPerCall }) + '\n');
    } else {
      process.stdout.write(`${calls} calls, ${inFlight} in flight: ${(ns / 1e6).toFixed(1)} ms, `
        + `${(nsPerCall / 1e3).toFixed(2)} us per call\n`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  process.exitCode = 1;
  console.error(e);
});
