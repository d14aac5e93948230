'use strict';
// The command's arguments, read as du reads its own: options in any order, long
// ones abbreviated as far as they stay unambiguous, the last of two that
// contradict each other wins, and an option that is wrong is named in getopt's
// words ("unrecognized option '--foo'", "invalid option -- 'y'").

const { parseArgs } = require('node:util');

const OPTIONS = {
  'max-depth': { type: 'string', short: 'd' },
  summarize: { type: 'boolean', short: 's' },
  'human-readable': { type: 'boolean', short: 'h' },
  si: { type: 'boolean' },
  bytes: { type: 'boolean', short: 'b' },
  'apparent-size': { type: 'boolean' },
  'disk-usage': { type: 'boolean' },
  'count-links': { type: 'boolean', short: 'l' },
  'dedupe-hard-links': { type: 'boolean' },
  exclude: { type: 'string', multiple: true },
  'one-file-system': { type: 'boolean', short: 'x' },
  sort: { type: 'boolean' },
  json: { type: 'boolean' },
  strict: { type: 'boolean' },
  jobs: { type: 'string', short: 'j' },
  help: { type: 'boolean' },
  version: { type: 'boolean', short: 'V' },
};

// du's options that dirtally does not have, so that a du user learns it is that,
// not a typing mistake.
const DU_ONLY_LONG = new Set([
  'all', 'block-size', 'total', 'dereference-args', 'dereference', 'no-dereference', 'files0-from',
  'separate-dirs', 'threshold', 'time', 'time-style', 'exclude-from', 'null', 'inodes',
]);
const DU_ONLY_SHORT = new Set(['0', 'a', 'B', 'c', 'D', 'H', 'k', 'L', 'm', 'P', 'S', 't', 'X']);

// Which setting each flag sets, and to what: of flags that set the same one, the last given wins.
const CHOICES = {
  'human-readable': ['units', 1024],
  si: ['units', 1000],
  bytes: ['units', 'bytes'],
  'apparent-size': ['size', 'apparent'],
  'disk-usage': ['size', 'disk'],
  'count-links': ['hardLinks', 'each'],
  'dedupe-hard-links': ['hardLinks', 'once'],
};

// A count given to -d or -j: decimal digits only, at least `min`.
function count(text, min, max) {
  if (!/^\d+$/.test(text)) return null;
  const n = Number(text);
  return n >= min && n <= max ? n : null;
}

// What is wrong with one option token, in getopt's and du's words; null if nothing.
function optionProblem(token) {
  const { name, rawName } = token;
  const long = rawName.startsWith('--');
  if (!Object.hasOwn(OPTIONS, name)) {
    const raw = long && token.inlineValue ? `${rawName}=${token.value}` : rawName;
    if (long ? DU_ONLY_LONG.has(name) : DU_ONLY_SHORT.has(name)) return `'${raw}' is an option of du that dirtally does not have`;
    return long ? `unrecognized option '${raw}'` : `invalid option -- '${rawName.slice(1)}'`;
  }
  const takesValue = OPTIONS[name].type === 'string';
  if (!takesValue && token.value !== undefined) return `option '${rawName}' doesn't allow an argument`;
  if (takesValue && token.value === undefined) {
    return long ? `option '${rawName}' requires an argument` : `option requires an argument -- '${rawName.slice(1)}'`;
  }
  return null;
}

const LONG_NAMES = [...Object.keys(OPTIONS), ...DU_ONLY_LONG];
const SHORT_WITH_VALUE = new Set(Object.values(OPTIONS).filter((o) => o.type === 'string' && o.short).map((o) => o.short));

// `argv` with each long option spelled out that is abbreviated as getopt_long
// allows (`--max=1`, `--app`: the start of one name only), or `{ usage }` for a
// start that several names share.
function spelledOut(argv) {
  const args = [];
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--') {
      args.push(...argv.slice(i));
      break;
    }
    let takesValue = false;
    if (arg.startsWith('--')) {
      const eq = arg.indexOf('=');
      const name = arg.slice(2, eq === -1 ? undefined : eq);
      const matches = LONG_NAMES.includes(name) ? [name] : LONG_NAMES.filter((n) => n.startsWith(name));
      if (name !== '' && matches.length > 1) {
        return { usage: `option '--${name}' is ambiguous; possibilities: ${matches.map((m) => `'--${m}'`).join(' ')}` };
      }
      const full = name !== '' && matches.length === 1 ? matches[0] : name;
      args.push(`--${full}${eq === -1 ? '' : arg.slice(eq)}`);
      takesValue = eq === -1 && OPTIONS[full]?.type === 'string';
    } else {
      args.push(arg);
      // In a group of short options, one that takes a value takes the rest of the
      // group, or the next argument when it comes last.
      const at = arg.startsWith('-') ? [...arg].findIndex((c, k) => k > 0 && SHORT_WITH_VALUE.has(c)) : -1;
      takesValue = at !== -1 && at === arg.length - 1;
    }
    // The value goes on as it is, whatever it looks like.
    if (takesValue && i + 1 < argv.length) args.push(argv[++i]);
  }
  return { args };
}

/**
 * The settings `argv` asks for, or `{ usage }`: what is wrong with it, for a line
 * that "Try 'dirtally --help'" follows.
 */
function readArguments(argv) {
  const spelled = spelledOut(argv);
  if (spelled.usage) return spelled;
  const { tokens } = parseArgs({ args: spelled.args, options: OPTIONS, allowPositionals: true, strict: false, tokens: true });
  const settings = {
    help: false, version: false, depth: 0, summarize: false, units: 1024, size: 'apparent', hardLinks: 'each',
    exclude: [], oneFileSystem: false, sort: false, json: false, strict: false, jobs: undefined, paths: [],
  };
  let depthText;
  for (const token of tokens) {
    if (token.kind === 'positional') settings.paths.push(token.value);
    if (token.kind !== 'option') continue;
    const problem = optionProblem(token);
    if (problem) return { usage: problem };
    const { name, value } = token;
    if (Object.hasOwn(CHOICES, name)) {
      const [key, choice] = CHOICES[name];
      settings[key] = choice;
    } else if (name === 'max-depth') {
      depthText = value;
      settings.depth = count(value, 0, 2 ** 32 - 1);
      if (settings.depth === null) return { usage: `invalid maximum depth '${value}'` };
    } else if (name === 'jobs') {
      settings.jobs = count(value, 1, 2 ** 32 - 1);
      if (settings.jobs === null) return { usage: `invalid number of jobs '${value}'` };
    } else if (name === 'exclude') {
      settings.exclude.push(value);
    } else {
      const key = { summarize: 'summarize', sort: 'sort', json: 'json', strict: 'strict', help: 'help', version: 'version', 'one-file-system': 'oneFileSystem' }[name];
      settings[key] = true;
    }
  }
  if (settings.summarize && settings.depth > 0) return { usage: `warning: summarizing conflicts with --max-depth=${depthText}` };
  return { settings };
}

module.exports = { readArguments };
