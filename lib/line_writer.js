'use strict';
// The command's output lines, `<size>\t<path>\n`, written into one chunk and handed
// on when it fills: a line per write would cost a system call per folder. The path
// is a folder's name below its parent's path, joined here, each part escaped as
// every name is (du_messages.js).

const { escapedName } = require('./du_messages.js');

const CHUNK = 64 * 1024;
const TAB = 0x09;
const NEWLINE = 0x0a;
const SLASH = 0x2f;

const hasControl = (bytes, start, end) => {
  for (let i = start; i < end; i++) if (bytes[i] < 0x20 || bytes[i] === 0x7f) return true;
  return false;
};

class LineWriter {
  /** `write(buffer)` takes each chunk; `format(size)` gives a size's text. */
  constructor(write, format) {
    this.write = write;
    this.format = format;
    this.chunk = Buffer.allocUnsafe(CHUNK);
    this.at = 0;
    this.dir = null; // the last parent path met, and its escaped form with the separator
    this.dirText = null;
  }

  /** The line of `name.subarray(start, end)` below `dir` (null: the name is the whole path). */
  line(size, dir, name, start, end) {
    if (dir !== this.dir) {
      this.dir = dir;
      if (dir !== null) {
        const escaped = escapedName(dir);
        this.dirText = dir.length > 0 && dir[dir.length - 1] === SLASH ? escaped : Buffer.concat([escaped, Buffer.from('/')]);
      }
    }
    const text = this.format(size);
    const own = hasControl(name, start, end) ? escapedName(name.subarray(start, end)) : null;
    const length = text.length + 2 + (dir === null ? 0 : this.dirText.length) + (own ? own.length : end - start);
    if (this.at + length > this.chunk.length) {
      this.flush();
      if (length > this.chunk.length) this.chunk = Buffer.allocUnsafe(length);
    }
    const chunk = this.chunk;
    this.at += chunk.write(text, this.at, 'latin1');
    chunk[this.at++] = TAB;
    if (dir !== null) this.at += this.dirText.copy(chunk, this.at);
    this.at += own ? own.copy(chunk, this.at) : name.copy(chunk, this.at, start, end);
    chunk[this.at++] = NEWLINE;
  }

  flush() {
    if (this.at === 0) return;
    // The chunk's bytes go on as they are; a new one takes the next lines.
    this.write(this.chunk.subarray(0, this.at));
    this.chunk = Buffer.allocUnsafe(CHUNK);
    this.at = 0;
  }
}

module.exports = { LineWriter };
