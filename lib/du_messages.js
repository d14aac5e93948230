'use strict';
// The command's own texts about places, worded as du words them, and the one
// escaping every name goes through before it reaches a stream.

// The C library's strerror texts (glibc's), which du prints and the walk's messages
// quote, for the errors a status read or a write can give; Node.js knows only
// libuv's own wording.
const SYSTEM_MESSAGES = {
  EACCES: 'Permission denied',
  EBADF: 'Bad file descriptor',
  EFBIG: 'File too large',
  EINVAL: 'Invalid argument',
  EIO: 'Input/output error',
  ELOOP: 'Too many levels of symbolic links',
  ENAMETOOLONG: 'File name too long',
  ENOENT: 'No such file or directory',
  ENOMEM: 'Cannot allocate memory',
  ENOSPC: 'No space left on device',
  ENOTDIR: 'Not a directory',
  ENXIO: 'No such device or address',
  EOVERFLOW: 'Value too large for defined data type',
  EPERM: 'Operation not permitted',
  EPIPE: 'Broken pipe',
  EDQUOT: 'Disk quota exceeded',
  EROFS: 'Read-only file system',
  ESTALE: 'Stale file handle',
};

/** The strerror text of a Node.js system error (`error.code`), e.g. "No space left on device". */
function systemMessage(error) {
  const known = SYSTEM_MESSAGES[error.code];
  if (known) return known;
  // libuv's "ENOSYS: function not implemented, stat 'x'": its description, capitalised.
  const described = /^[A-Z0-9_]+: ([^,]+)/.exec(error.message ?? '');
  const text = described ? described[1] : String(error.code ?? error.message);
  return text.charAt(0).toUpperCase() + text.slice(1);
}

const isControl = (byte) => byte < 0x20 || byte === 0x7f;

/**
 * `name` (a Buffer or a string) as bytes with each control character written as
 * an escape (\n, \t, \r, \xHH), as the walk's own `error:` line writes it, so that
 * a name cannot make a line two nor reach a terminal as an escape sequence.
 */
function escapedName(name) {
  const bytes = Buffer.isBuffer(name) ? name : Buffer.from(name);
  if (!bytes.some(isControl)) return bytes;
  const parts = [];
  let start = 0;
  bytes.forEach((byte, i) => {
    if (!isControl(byte)) return;
    parts.push(bytes.subarray(start, i));
    const escape = { 0x09: '\\t', 0x0a: '\\n', 0x0d: '\\r' }[byte] ?? `\\x${byte.toString(16).padStart(2, '0')}`;
    parts.push(Buffer.from(escape));
    start = i + 1;
  });
  parts.push(bytes.subarray(start));
  return Buffer.concat(parts);
}

// du's wording for each call the engine reports: fts's "cannot access" for a status
// that could not be read, "cannot read directory" for a folder that could not be
// opened or listed.
const WORDING = {
  lstat: 'cannot access',
  fstatat: 'cannot access',
  open: 'cannot read directory',
  openat: 'cannot read directory',
  getdents64: 'cannot read directory',
};

/** A line for standard error, as du writes it: `dirtally: <what> '<where>': <why>\n`. */
function placeLine(what, where, why) {
  return Buffer.concat([Buffer.from(`dirtally: ${what} '`), escapedName(where), Buffer.from(`': ${why}\n`)]);
}

/**
 * The line for an entry measure() could not read (an error record, `{ path,
 * pathBuffer, code, syscall, reason, message }`): "dirtally: cannot read directory
 * 'x': Permission denied".
 */
function unreadableLine(record) {
  return placeLine(WORDING[record.syscall] ?? 'cannot access', record.pathBuffer ?? record.path,
    record.reason ?? SYSTEM_MESSAGES[record.code] ?? record.message);
}

/** The line for a path given that cannot be reached: `error` is the failed stat's. */
function unreachableLine(path, error) {
  return placeLine('cannot access', path, systemMessage(error));
}

/** Any other line of the command's own, its text escaped (a text that names the program already keeps its one name). */
function commandLine(text) {
  return Buffer.concat([Buffer.from('dirtally: '), escapedName(text.replace(/^dirtally: /, '')), Buffer.from('\n')]);
}

module.exports = { escapedName, systemMessage, unreadableLine, unreachableLine, commandLine };
