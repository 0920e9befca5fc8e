'use strict';
// Soak run: long repetitions of ordinary use and of work left behind, against a local peer
// (servers/scripts/lifecycle.peer.js in a process of its own):
//   100,000 writes, 5,000 queries per serializer, 2,000 clients created and dropped,
//   1,000 streams abandoned mid-stream, 200 Workers terminated mid-call.
// At each tenth of each phase it prints the process's RSS, open fds and threads (after a
// collection), and it exits with 1 when any of them keeps growing through a phase.
//
//   node bench/soak.js
//   SOAK_SCALE=0.1 node bench/soak.js     a tenth of every count, for a quick look

const path = require('node:path');
const { spawnSync } = require('node:child_process');

// Collections must be forced, and per-thread allocator arenas make RSS wander without any leak:
// the run restarts itself with both settled.
if (typeof global.gc !== 'function' || !process.env.MALLOC_ARENA_MAX) {
  const r = spawnSync(process.execPath, ['--expose-gc', __filename, ...process.argv.slice(2)], {
    stdio: 'inherit',
    env: { MALLOC_ARENA_MAX: '2', ...process.env },
  });
  process.exit(r.status === null ? 1 : r.status);
}

const { Worker } = require('node:worker_threads');
const { setTimeout: sleep } = require('node:timers/promises');
const ROOT = path.join(__dirname, '..');
const { KorvelDbClient } = require(ROOT);
const { spawnPeer } = require(path.join(ROOT, 'servers', 'spawn_peer.js'));
const { usage, settle: settleFully } = require(path.join(ROOT, 'tests', 'js', 'lifecycle', 'usage.js'));
const settle = () => settleFully(4, 20);

const SCALE = Number(process.env.SOAK_SCALE || 1);
const count = (n) => Math.max(10, Math.round(n * SCALE));
const MiB = 1024 * 1024;
// Growth through a phase beyond these counts as "keeps growing".
const LIMITS = { rss: 32 * MiB, fds: 8, threads: 8 };


// Runs `step(i)` `n` times, `parallel` at once, sampling at each tenth.
async function phase(name, n, parallel, step) {
  const samples = [];
  let next = 0;
  let done = 0;
  let mark = 1;
  const t0 = Date.now();
  const lane = async () => {
    while (next < n) {
      const i = next++;
      await step(i);
      done++;
    }
  };
  const sampler = (async () => {
    while (mark <= 10) {
      if (done >= Math.ceil((n * mark) / 10)) {
        await settle();
        const u = usage();
        samples.push(u);
        console.log(`${name.padEnd(18)} ${String(mark).padStart(2)}/10  rss ${(u.rss / MiB).toFixed(1).padStart(6)} MiB` +
          `  fds ${String(u.fds).padStart(4)}  threads ${String(u.threads).padStart(3)}`);
        mark++;
      } else {
        await sleep(5);
      }
    }
  })();
  await Promise.all(Array.from({ length: parallel }, lane));
  await sampler;
  // Growing means even the lowest of the last three samples stands above the highest of the
  // middle ones: a leak climbs steadily, while collection and allocator noise come and go.
  const growing = Object.keys(LIMITS).filter((k) => {
    const late = Math.min(...samples.slice(7).map((u) => u[k]));
    const middle = Math.max(...samples.slice(2, 5).map((u) => u[k]));
    return late - middle > LIMITS[k];
  });
  console.log(`${name.padEnd(18)} ${n} in ${((Date.now() - t0) / 1000).toFixed(1)} s: ${growing.length ? `GROWING ${growing.join(', ')}` : 'flat'}`);
  return growing.length === 0;
}

function workerOnce(address, mode) {
  return new Promise((resolve, reject) => {
    const w = new Worker(path.join(ROOT, 'tests', 'js', 'lifecycle', 'worker.js'), {
      workerData: { address, mode, rows: 200 },
    });
    w.once('message', () => w.terminate().then(resolve, reject));
    w.once('error', reject);
  });
}

(async () => {
  const peer = await spawnPeer({ script: path.join(ROOT, 'servers', 'scripts', 'lifecycle.peer.js') });
  const address = peer.address;
  // The peer keeps a record of every request; its own memory is not ours, but its output is read.
  peer.events.length = 0;
  const trim = setInterval(() => { peer.events.length = 0; }, 1000);
  const client = new KorvelDbClient(address);
  const base = usage();
  console.log(`start              rss ${(base.rss / MiB).toFixed(1)} MiB  fds ${base.fds}  threads ${base.threads}`);
  const results = [];

  results.push(await phase('writes', count(100000), 200, (i) => client.write([`soak,i=${i % 10} f=${i}i`], 'soak')));

  for (const serializer of ['unsafe', 'library', 'raw']) {
    const c = new KorvelDbClient(address, undefined, serializer);
    results.push(await phase(`queries ${serializer}`, count(5000), 1, async () => {
      for await (const item of c.query({ database: 'db', query: 'rows:200' })) void item;
    }));
  }

  results.push(await phase('clients', count(2000), 1, async (i) => {
    const c = new KorvelDbClient(address);
    if (i % 2) await c.write(['soak f=1i'], 'soak');
    else for await (const row of c.query({ database: 'db', query: 'rows:5' })) void row;
  }));

  results.push(await phase('streams abandoned', count(1000), 1, async (i) => {
    const reader = client.query({ database: 'db', query: 'wide:50000' }).getReader();
    for (let k = 0; k < (i % 3) * 500; k++) await reader.read();
  }));

  results.push(await phase('workers', count(200), 1, (i) => workerOnce(address, i % 2 ? 'writes' : 'stream')));

  clearInterval(trim);
  await peer.close();
  const ok = results.every(Boolean);
  console.log(ok ? 'soak: every curve flat' : 'soak: a curve keeps growing');
  process.exit(ok ? 0 : 1);
})().catch((e) => {
  console.error(e.stack);
  process.exit(1);
});
