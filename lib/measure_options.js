'use strict';
// The options of measure(), checked at the call with Node.js's own error codes and
// message forms, so that a bad option throws before any work starts.

const os = require('node:os');
const { inspect } = require('node:util');

const ERROR_MODES = ['throw', 'collect'];
const SIZE_MODES = ['apparent', 'disk'];
const HARD_LINK_MODES = ['each', 'once'];

// "Received ..." as Node.js writes it in its argument errors.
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
  const error = new TypeError(`The "${name}" property must be ${expected}.${received(value)}`);
  error.code = 'ERR_INVALID_ARG_TYPE';
  return error;
}

function invalidValue(name, reason, value) {
  const error = new TypeError(`The property '${name}' ${reason}. Received ${inspect(value)}`);
  error.code = 'ERR_INVALID_ARG_VALUE';
  return error;
}

// Node.js before 18.14 has no availableParallelism.
const defaultConcurrency = () => (os.availableParallelism ? os.availableParallelism() : Math.max(os.cpus().length, 1));

const oneOf = (modes) => `must be one of: ${modes.map((m) => `'${m}'`).join(', ')}`;

function modeOption(options, key, modes) {
  const value = options[key] === undefined ? modes[0] : options[key];
  if (!modes.includes(value)) throw invalidValue(`options.${key}`, oneOf(modes), value);
  return value;
}

// One glob string, or an array of them.
function excludeOption(options) {
  const value = options.exclude === undefined ? [] : options.exclude;
  const list = typeof value === 'string' ? [value] : value;
  if (!Array.isArray(list)) throw invalidType('options.exclude', 'of type string or an instance of Array', value);
  list.forEach((pattern, i) => {
    if (typeof pattern !== 'string') throw invalidType(`options.exclude[${i}]`, 'of type string', pattern);
  });
  return [...list];
}

function integerOption(options, key, min, fallback) {
  const value = options[key];
  if (value === undefined) return fallback;
  const name = `options.${key}`;
  if (typeof value !== 'number') throw invalidType(name, 'of type number', value);
  if (!Number.isSafeInteger(value) || value < min) throw invalidValue(name, `must be an integer >= ${min}`, value);
  return value;
}

/** The options of measure() with their defaults; throws a TypeError for a bad one. */
function readOptions(options) {
  if (options === undefined) options = {};
  else if (options === null || typeof options !== 'object') {
    const error = new TypeError(`The "options" argument must be of type object.${received(options)}`);
    error.code = 'ERR_INVALID_ARG_TYPE';
    throw error;
  }
  const depth = integerOption(options, 'depth', 0, 0);
  const concurrency = integerOption(options, 'concurrency', 1, defaultConcurrency());
  const errors = modeOption(options, 'errors', ERROR_MODES);
  const size = modeOption(options, 'size', SIZE_MODES);
  const hardLinks = modeOption(options, 'hardLinks', HARD_LINK_MODES);
  const exclude = excludeOption(options);
  const oneFileSystem = options.oneFileSystem === undefined ? false : options.oneFileSystem;
  if (typeof oneFileSystem !== 'boolean') throw invalidType('options.oneFileSystem', 'of type boolean', oneFileSystem);
  const { signal, onProgress } = options;
  if (signal !== undefined && !(signal instanceof AbortSignal)) {
    throw invalidType('options.signal', 'an instance of AbortSignal', signal);
  }
  if (onProgress !== undefined && typeof onProgress !== 'function') {
    throw invalidType('options.onProgress', 'of type function', onProgress);
  }
  return { depth, concurrency, errors, signal, onProgress, size, hardLinks, exclude, oneFileSystem };
}

module.exports = { readOptions };
