'use strict';
// What the compatibility and sanitizer runs change from `npm test` as they run the
// JavaScript tests again, on other Node.js versions, under qemu and on sanitized builds.

module.exports = {
  // Test files going at once: as many as `node --test` would (one fewer than the
  // CPUs we may use), and never fewer than two. A file mostly waits on its
  // children: on 2 cores, one at a time left the CPUs idle two fifths of the time,
  // and the TSan run took 351 s, against 200 s two at a time.
  FILES_AT_ONCE: Math.max(2, require('node:os').availableParallelism() - 1),
  // The engine's storm of Worker terminations starts 200 Workers, not 1,000: under
  // qemu and TSan a Worker's start costs so much that 1,000 took up to 232 s and
  // 300 s of the test's 300 s limit on 2 cores.
  TEST_ENV: { DIRTALLY_TEST_SCAN_WORKERS: '200' },
};
