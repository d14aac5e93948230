'use strict';
// Preloaded (node --require) into children that must not read past permission bits:
// exits with status 86 when the effective set still holds CAP_DAC_OVERRIDE (bit 1)
// or CAP_DAC_READ_SEARCH (bit 2). Without /proc to tell, the child fails as well.

const fs = require('node:fs');

const match = /^CapEff:\s*([0-9a-f]+)$/m.exec(fs.readFileSync('/proc/self/status', 'utf8'));
if (!match || (BigInt(`0x${match[1]}`) & 0b110n) !== 0n) process.exit(86);
