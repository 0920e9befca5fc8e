'use strict';
// Repeats one way of leaving work behind and prints what the process holds before and after:
//   node --expose-gc leak.js <mode> <address> [rounds]
// One JSON line: {before, after}, each {rss (bytes), fds, threads}, measured after collection.
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { setTimeout: sleep } = require('node:timers/promises');
const { KorvelDbClient } = require('../../..');

const [mode, address, roundsArg] = process.argv.slice(2);
const rounds = Number(roundsArg || 40);
const QUERY = { database: 'db', query: 'wide:50000' };

function usage() {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  return {
    rss: process.memoryUsage.rss(),
    fds: fs.readdirSync('/proc/self/fd').length,
    threads: Number(/^Threads:\s+(\d+)/m.exec(status)[1]),
  };
}

async function settle() {
  for (let i = 0; i < 6; i++) {
    global.gc();
    await sleep(25);
  }
}

async function abandon(client, n) {
  const reader = client.query(QUERY).getReader();
  for (let i = 0; i < n; i++) await reader.read();
}

function worker(data) {
  return new Promise((resolve, reject) => {
    const w = new Worker(path.join(__dirname, 'worker.js'), { workerData: { address, ...data } });
    w.once('message', () => w.terminate().then(resolve, reject));
    w.once('error', reject);
  });
}

const modes = {
  // One client; each stream read in part (or not at all) and dropped without a cancel.
  async streams(round, shared) { await abandon(shared, round % 2 ? 0 : 3000); },
  // A client per stream, both dropped.
  async 'streams-clients'(round) { await abandon(new KorvelDbClient(address), round % 2 ? 0 : 3000); },
  async 'workers-query'() { await worker({ mode: 'stream' }); },
  async 'workers-writes'() { await worker({ mode: 'writes' }); },
  // Streams read to their end, for comparison.
  async 'streams-read'(round, shared) {
    for await (const row of shared.query(QUERY)) void row;
  },
};

(async () => {
  const run = modes[mode];
  if (!run) throw new Error(`unknown mode ${mode}`);
  const shared = new KorvelDbClient(address);
  // Warm up: the first rounds load code, grow pools and fill caches.
  for (let i = 0; i < 12; i++) await run(i, shared);
  await settle();
  const before = usage();
  for (let i = 0; i < rounds; i++) {
    await run(i, shared);
    if (i % 8 === 7) await settle();
  }
  await sleep(300);
  await settle();
  const after = usage();
  process.stdout.write(`${JSON.stringify({ mode, rounds, before, after })}\n`);
  process.exit(0);
})().catch((e) => {
  process.stderr.write(`${e.stack}\n`);
  process.exit(1);
});
