'use strict';
// Sizes written as `du -h` and `du --si` write them (gnulib's human_readable with
// human_autoscale and human_ceiling): whole numbers under one unit ("512"), then
// one decimal while under 10 ("1.5K"), whole numbers above ("10K", "977K"), every
// step rounded up, with a one-letter suffix and no space, so that `sort -h` sorts
// the output. Exact for any BigInt, past 2^64 included.

const LETTERS = ['', 'K', 'M', 'G', 'T', 'P', 'E', 'Z', 'Y', 'R', 'Q'];

// Numbers below this are exact through every step below (amount * 10 + tenths),
// which then needs no BigInt.
const EXACT_AS_NUMBER = 2 ** 49;

/** `bytes` (a BigInt or an integer) as du prints it with -h (`base` 1024) or --si (`base` 1000). */
function humanSize(bytes, base = 1024) {
  // One computation for both kinds of number: N makes a constant of the kind in use.
  const N = bytes < EXACT_AS_NUMBER ? Number : BigInt;
  const quotient = N === Number ? (a, b) => Math.floor(a / b) : (a, b) => a / b;
  const [zero, one, ten, unit] = [N(0), N(1), N(10), N(base)];
  let amount = N(bytes);
  let exponent = 0;
  // What the divisions dropped: its first decimal digit, and whether anything lies below it.
  let tenths = zero;
  let belowTenths = false;
  while (amount >= unit && exponent < LETTERS.length - 1) {
    const rest = (amount % unit) * ten + tenths;
    belowTenths = belowTenths || rest % unit !== zero;
    tenths = quotient(rest, unit);
    amount = quotient(amount, unit);
    exponent++;
  }
  let decimal = '';
  if (exponent > 0 && amount < ten) {
    if (belowTenths) {
      belowTenths = false;
      tenths += one;
      if (tenths === ten) {
        amount += one;
        tenths = zero;
      }
    }
    if (amount < ten) {
      decimal = `.${tenths}`;
      tenths = zero;
    }
  }
  if (tenths > zero || belowTenths) {
    amount += one;
    if (amount === unit && exponent < LETTERS.length - 1) {
      // 1023.5K rounds up to 1024K, shown as the next unit: 1.0M.
      exponent++;
      amount = one;
      decimal = '.0';
    }
  }
  const letter = base === 1000 && exponent === 1 ? 'k' : LETTERS[exponent];
  return `${amount}${decimal}${letter}`;
}

module.exports = { humanSize };
