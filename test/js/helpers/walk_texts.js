'use strict';
// The walk's texts as tests expect them, spelled out literally (glibc's strerror
// texts), so that a changed text fails a test.

const ERRNO = {
  ENOENT: [2, 'No such file or directory'],
  EINTR: [4, 'Interrupted system call'],
  EIO: [5, 'Input/output error'],
  EACCES: [13, 'Permission denied'],
  EMFILE: [24, 'Too many open files'],
  ENAMETOOLONG: [36, 'File name too long'],
};

const TRAVERSE = 'Failed to traverse directory: ';

// "Permission denied (os error 13)" for 'EACCES'.
const osError = (code) => `${ERRNO[code][1]} (os error ${ERRNO[code][0]})`;
// The walk error text for an operation on `p` that failed with `code`.
const ioError = (p, code) => `IO error for operation on ${p}: ${osError(code)}`;

const escapeRegExp = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

module.exports = { ERRNO, TRAVERSE, osError, ioError, escapeRegExp };
