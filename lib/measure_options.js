'use strict';
// The options of measure(), checked at the call the way Node.js's own validators
// check theirs (validateObject, validateInteger, validateOneOf, validateAbortSignal),
// with the same codes and message forms, so that a bad option throws before any
// work starts.

const os = require('node:os');
const { inspect } = require('node:util');

const ERROR_MODES = ['throw', 'collect'];
const SIZE_MODES = ['apparent', 'disk'];
const HARD_LINK_MODES = ['each', 'once'];
// The engine takes depth and thread counts as unsigned 32-bit numbers.
const UINT32_MAX = 2 ** 32 - 1;

const kind = (name) => (name.includes('.') || name.includes('[') ? 'property' : 'argument');

// "Received ..." as ERR_INVALID_ARG_TYPE writes it.
function received(value) {
  if (value === null || value === undefined) return ` Received ${value}`;
  if (typeof value === 'function') return ` Received function ${value.name || '<anonymous>'}`;
  if (typeof value === 'object') {
    const name = value.constructor && value.constructor.name;
    return name ? ` Received an instance of ${name}` : ` Received ${inspect(value, { depth: -1 })}`;
  }
  let shown = inspect(value, { colors: false });
  if (shown.length > 28) shown = `${shown.slice(0, 25)}...`;
  return ` Received type ${typeof value} (${shown})`;
}

function invalidType(name, expected, value) {
  const error = new TypeError(`The "${name}" ${kind(name)} must be ${expected}.${received(value)}`);
  error.code = 'ERR_INVALID_ARG_TYPE';
  return error;
}

function invalidValue(name, reason, value) {
  let shown = inspect(value);
  if (shown.length > 128) shown = `${shown.slice(0, 128)}...`;
  const error = new TypeError(`The ${kind(name)} '${name}' ${reason}. Received ${shown}`);
  error.code = 'ERR_INVALID_ARG_VALUE';
  return error;
}

// Large integers with "_" between each three digits, as ERR_OUT_OF_RANGE shows them.
function withSeparators(digits) {
  let out = '';
  let i = digits.length;
  const start = digits[0] === '-' ? 1 : 0;
  for (; i >= start + 4; i -= 3) out = `_${digits.slice(i - 3, i)}${out}`;
  return `${digits.slice(0, i)}${out}`;
}

function outOfRange(name, range, value) {
  const shown = Number.isInteger(value) && Math.abs(value) > 2 ** 32 ? withSeparators(String(value)) : inspect(value);
  const error = new RangeError(`The value of "${name}" is out of range. It must be ${range}. Received ${shown}`);
  error.code = 'ERR_OUT_OF_RANGE';
  return error;
}

// Node.js before 18.14 has no availableParallelism.
const defaultConcurrency = () => (os.availableParallelism ? os.availableParallelism() : Math.max(os.cpus().length, 1));

function integerOption(options, key, min, max, fallback) {
  const value = options[key];
  if (value === undefined) return fallback;
  const name = `options.${key}`;
  if (typeof value !== 'number') throw invalidType(name, 'of type number', value);
  if (!Number.isInteger(value)) throw outOfRange(name, 'an integer', value);
  if (value < min || value > max) throw outOfRange(name, `>= ${min} && <= ${max}`, value);
  return value;
}

function oneOfOption(options, key, modes) {
  const value = options[key];
  if (value === undefined) return modes[0];
  if (!modes.includes(value)) {
    throw invalidValue(`options.${key}`, `must be one of: ${modes.map((m) => `'${m}'`).join(', ')}`, value);
  }
  return value;
}

// One glob pattern or a list of them; always handed on as a fresh array.
function excludeOption(value) {
  if (value === undefined) return [];
  const patterns = typeof value === 'string' ? [value] : value;
  if (!Array.isArray(patterns)) throw invalidType('options.exclude', 'of type string or an instance of Array', value);
  return patterns.map((pattern, i) => {
    const name = typeof value === 'string' ? 'options.exclude' : `options.exclude[${i}]`;
    if (typeof pattern !== 'string') throw invalidType(name, 'of type string', pattern);
    // The engine hands patterns to the system as C strings, which a NUL would cut short.
    if (pattern.includes('\0')) throw invalidValue(name, 'must be a string without null bytes', pattern);
    return pattern;
  });
}

/**
 * The options of measure() with their defaults:
 * `{ depth, concurrency, errors, signal, onProgress, size, hardLinks, exclude, oneFileSystem }`.
 * Throws a TypeError (ERR_INVALID_ARG_TYPE, ERR_INVALID_ARG_VALUE) or a RangeError
 * (ERR_OUT_OF_RANGE) for a bad one.
 */
function readOptions(options) {
  if (options === undefined) options = {};
  else if (options === null || typeof options !== 'object' || Array.isArray(options)) {
    throw invalidType('options', 'of type object', options);
  }
  const depth = integerOption(options, 'depth', 0, UINT32_MAX, 0);
  const concurrency = integerOption(options, 'concurrency', 1, UINT32_MAX, defaultConcurrency());
  const errors = oneOfOption(options, 'errors', ERROR_MODES);
  const size = oneOfOption(options, 'size', SIZE_MODES);
  const hardLinks = oneOfOption(options, 'hardLinks', HARD_LINK_MODES);
  const exclude = excludeOption(options.exclude);
  const { signal, onProgress, oneFileSystem = false } = options;
  // As validateAbortSignal: any object that has `aborted`, so that signals from
  // another realm or a polyfill pass.
  if (signal !== undefined && (signal === null || typeof signal !== 'object' || !('aborted' in signal))) {
    throw invalidType('options.signal', 'an instance of AbortSignal', signal);
  }
  if (onProgress !== undefined && typeof onProgress !== 'function') {
    throw invalidType('options.onProgress', 'of type function', onProgress);
  }
  if (typeof oneFileSystem !== 'boolean') throw invalidType('options.oneFileSystem', 'of type boolean', oneFileSystem);
  return { depth, concurrency, errors, signal, onProgress, size, hardLinks, exclude, oneFileSystem };
}

module.exports = { readOptions };
