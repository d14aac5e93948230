'use strict';
// How many test files the compatibility and sanitizer runs keep going at once: as
// many as `node --test` would (one fewer than the CPUs we may use), and never fewer
// than two. A file mostly waits on its children: on 2 cores, one at a time left the
// CPUs idle two fifths of the time, and a sanitizer run took 351 s, against 200 s two at a time.
module.exports = Math.max(2, require('node:os').availableParallelism() - 1);
