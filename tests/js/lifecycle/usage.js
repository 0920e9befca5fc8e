'use strict';
// What this process holds, read after collections settle: resident memory, open descriptors and
// threads (Linux /proc). Shared by the leak measurements and bench/soak.js.
const fs = require('node:fs');
const { setTimeout: sleep } = require('node:timers/promises');

function usage() {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  return {
    rss: process.memoryUsage.rss(),
    fds: fs.readdirSync('/proc/self/fd').length,
    threads: Number(/^Threads:\s+(\d+)/m.exec(status)[1]),
  };
}

// Several full collections with pauses between, so finalizers and their native releases have run.
async function settle(rounds = 6, pause = 25) {
  for (let i = 0; i < rounds; i++) {
    global.gc();
    await sleep(pause);
  }
}

module.exports = { usage, settle };
