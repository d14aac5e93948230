'use strict';
// Names kept from the engine's reports, whose buffer is reused: copied into chunks,
// one after the other, rather than a Buffer of its own for each.

const NAMES_CHUNK = 64 * 1024;
const EMPTY = Buffer.alloc(0);

class NameStore {
  constructor() {
    this.chunk = EMPTY; // the first chunk, at the first name
    this.at = 0;
  }

  /** `bytes[start, end)` copied: the chunk it is in, and where. */
  copy(bytes, start, end) {
    const length = end - start;
    if (this.at + length > this.chunk.length) {
      this.chunk = Buffer.allocUnsafe(Math.max(NAMES_CHUNK, length));
      this.at = 0;
    }
    const at = this.at;
    bytes.copy(this.chunk, at, start, end);
    this.at += length;
    return at;
  }
}

module.exports = { NameStore };
