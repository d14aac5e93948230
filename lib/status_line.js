'use strict';
// The live status line of a long run, on a terminal only: first drawn after
// `delayMs`, then every `intervalMs` and whenever progress comes in, always on the
// one line it owns. Each drawing is cut to the terminal's width (read afresh, the
// window may change), so that it never wraps: a wrapped line would leave its first
// half behind on the screen at the next redraw. The cursor is left at the start of
// the line, so that whatever is written next begins at the left edge.

const CLEAR_LINE = '\r\x1b[K';

/** `text()` says what the line shows; it is never a name, so it holds no control character. */
function startStatus(stream, text, { delayMs, intervalMs, now }) {
  if (!stream.isTTY) return { update() {}, clear() {}, stop() {} };
  const started = now();
  let shown = false;
  let ticker = null;
  const draw = () => {
    shown = true;
    const seconds = ((now() - started) / 1000).toFixed(1);
    // One column short of the width: a terminal may wrap as soon as the last one is written.
    const width = Math.max((stream.columns || 80) - 1, 1);
    stream.write(`${CLEAR_LINE}${`dirtally: ${text()}, ${seconds} s`.slice(0, width)}\r`);
  };
  const delay = setTimeout(() => {
    draw();
    ticker = setInterval(draw, intervalMs);
  }, delayMs);
  return {
    update() {
      if (shown) draw();
    },
    // Before another line is written: the next tick draws the status again.
    clear() {
      if (shown) stream.write(CLEAR_LINE);
    },
    stop() {
      clearTimeout(delay);
      clearInterval(ticker);
      if (shown) stream.write(CLEAR_LINE);
    },
  };
}

module.exports = { startStatus, CLEAR_LINE };
