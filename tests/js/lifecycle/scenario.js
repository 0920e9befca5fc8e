'use strict';
// One way a script leaves its work behind, run in a process of its own:
//   node --expose-gc scenario.js <pattern> <address>
// The process must end by itself with exit code 0: no abort, no crash, nothing left holding it.
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { setTimeout: sleep } = require('node:timers/promises');
const { KorvelDbClient } = require('../../..');

const [pattern, address] = process.argv.slice(2);
const ROWS = 'rows:50000';

async function collect(rounds = 5) {
  for (let i = 0; i < rounds; i++) {
    if (global.gc) global.gc();
    // Ordinary allocation as well, so collection also happens the way it does in scripts.
    const junk = [];
    for (let k = 0; k < 20000; k++) junk.push({ k, s: `x${k}` });
    await sleep(20);
  }
}

async function firstRow(serializer) {
  const c = new KorvelDbClient(address, undefined, serializer);
  for await (const row of c.query({ database: 'db', query: ROWS })) return row;
  return undefined;
}

async function cancelAfter(n, serializer) {
  const c = new KorvelDbClient(address, undefined, serializer);
  const reader = c.query({ database: 'db', query: ROWS }).getReader();
  for (let i = 0; i < n; i++) await reader.read();
  await reader.cancel();
}

function workerMidStream(extra) {
  return new Promise((resolve, reject) => {
    const w = new Worker(path.join(__dirname, 'worker.js'), { workerData: { address, mode: 'stream', ...extra } });
    w.once('message', () => w.terminate().then(resolve, reject));
    w.once('error', reject);
  });
}

const patterns = {
  // Leave a `for await` at its first row; the client goes out of scope with the stream.
  async break() {
    for (const s of ['unsafe', 'raw', 'library']) await firstRow(s);
    await collect();
  },
  // The same with a second client kept alive meanwhile.
  async 'break-keep'() {
    const kept = new KorvelDbClient(address);
    for (const s of ['unsafe', 'raw', 'library']) await firstRow(s);
    await collect();
    for await (const row of kept.query({ database: 'db', query: 'rows:10' })) void row;
  },
  // Cancel the reader after 0 or 3,000 rows and drop the client.
  async cancel0() {
    for (const s of ['unsafe', 'raw', 'library']) await cancelAfter(0, s);
    await collect();
  },
  async cancel3000() {
    for (const s of ['unsafe', 'library']) await cancelAfter(3000, s);
    await cancelAfter(3, 'raw');
    await collect();
  },
  // Cancel while the client stays reachable until the end.
  async 'cancel-keep'() {
    const c = new KorvelDbClient(address);
    const reader = c.query({ database: 'db', query: ROWS }).getReader();
    await reader.read();
    await reader.cancel();
    await collect();
    for await (const row of c.query({ database: 'db', query: 'rows:10' })) void row;
  },
  // The stream and the client dropped without a word while rows are still coming.
  async abandon() {
    for (const s of ['unsafe', 'raw', 'library']) {
      const c = new KorvelDbClient(address, undefined, s);
      const reader = c.query({ database: 'db', query: ROWS }).getReader();
      await reader.read();
    }
    await collect();
  },
  // A silent server: headers, then nothing. Cancelling must let the process end.
  async 'silent-cancel'() {
    const c = new KorvelDbClient(address);
    const reader = c.query({ database: 'db', query: 'silent' }).getReader();
    const pending = reader.read();
    await sleep(20);
    await reader.cancel();
    await pending;
  },
  // The same, dropping the reader while its read waits.
  async 'silent-drop'() {
    const c = new KorvelDbClient(address);
    c.query({ database: 'db', query: 'silent' }).getReader().read();
    await collect();
  },
  // A Worker terminated while its query streams.
  async worker() {
    for (let i = 0; i < 3; i++) await workerMidStream({});
    await collect();
  },
  // A Worker terminated with writes pending against a server that never answers.
  async 'worker-writes'() {
    for (let i = 0; i < 3; i++) await workerMidStream({ mode: 'writes' });
    await collect();
  },
  // A Worker terminated while the answers to its writes still come in, some after its promises' end.
  async 'worker-answered'() {
    for (let i = 0; i < 3; i++) await workerMidStream({ mode: 'answered' });
    await collect();
  },
  // Exit while a stream is open and writes are pending: process.exit must not crash.
  async 'exit-pending'() {
    const c = new KorvelDbClient(address);
    c.query({ database: 'db', query: ROWS }).getReader().read();
    for (let i = 0; i < 5; i++) c.write(['m f=1i'], 'hang').catch(() => {});
    await sleep(50);
    process.exit(0);
  },
};

if (!patterns[pattern]) {
  process.stderr.write(`unknown pattern ${pattern}\n`);
  process.exit(2);
}
patterns[pattern]().catch((e) => {
  process.stderr.write(`${e.stack}\n`);
  process.exitCode = 1;
});
