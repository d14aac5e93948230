'use strict';
// Sizes written as `du -h` and `du --si` write them (gnulib's human_readable with
// human_autoscale and human_ceiling): whole numbers under one unit ("512"), then
// one decimal while under 10 ("1.5K"), whole numbers above ("10K", "977K"), every
// step rounded up, with a one-letter suffix and no space, so that `sort -h` sorts
// the output. Exact for any BigInt, past 2^64 included.

const LETTERS = ['', 'K', 'M', 'G', 'T', 'P', 'E', 'Z', 'Y', 'R', 'Q'];

/** `bytes` (a BigInt or an integer) as du prints it with -h (`base` 1024) or --si (`base` 1000). */
function humanSize(bytes, base = 1024) {
  const unit = BigInt(base);
  let amount = BigInt(bytes);
  let exponent = 0;
  // What the divisions dropped: its first decimal digit, and whether anything lies below it.
  let tenths = 0n;
  let belowTenths = false;
  while (amount >= unit && exponent < LETTERS.length - 1) {
    const rest = (amount % unit) * 10n + tenths;
    belowTenths = belowTenths || rest % unit !== 0n;
    tenths = rest / unit;
    amount /= unit;
    exponent++;
  }
  let decimal = '';
  if (exponent > 0 && amount < 10n) {
    if (belowTenths) {
      belowTenths = false;
      if (++tenths === 10n) {
        amount++;
        tenths = 0n;
      }
    }
    if (amount < 10n) {
      decimal = `.${tenths}`;
      tenths = 0n;
    }
  }
  if (tenths > 0n || belowTenths) {
    amount++;
    if (amount === unit && exponent < LETTERS.length - 1) {
      // 1023.5K rounds up to 1024K, shown as the next unit: 1.0M.
      exponent++;
      amount = 1n;
      decimal = '.0';
    }
  }
  const letter = base === 1000 && exponent === 1 ? 'k' : LETTERS[exponent];
  return `${amount}${decimal}${letter}`;
}

module.exports = { humanSize };
