'use strict';
// Numbers as the benchmark prints them, and the median every figure is taken from.

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

const range = (xs, f) => `${f(Math.min(...xs))}–${f(Math.max(...xs))}`;

function fmtTime(ns) {
  const ms = ns / 1e6;
  if (ms >= 100) return `${ms.toFixed(0)} ms`;
  if (ms >= 10) return `${ms.toFixed(1)} ms`;
  if (ms >= 1) return `${ms.toFixed(2)} ms`;
  return `${(ns / 1e3).toFixed(0)} µs`;
}

const fmtMs = (ms) => `${ms.toFixed(ms >= 10 ? 1 : 2)} ms`;
const fmtRatio = (x) => (Number.isFinite(x) ? `${x.toFixed(x >= 10 ? 1 : 2)}x` : 'n/a');
const fmtRatio3 = (x) => (Number.isFinite(x) ? `${x.toFixed(x >= 10 ? 1 : 3)}x` : 'n/a');
const fmtKiB = (k) => `${(k / 1024).toFixed(2)} MiB`;

// The order of the tools in round k: each starts first as often as the others.
function rotate(arr, k) {
  const n = k % arr.length;
  return arr.slice(n).concat(arr.slice(0, n));
}

module.exports = { median, range, fmtTime, fmtMs, fmtRatio, fmtRatio3, fmtKiB, rotate };
