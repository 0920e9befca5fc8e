'use strict';
// Lines per second posted by KorvelDbClient.write against Node's own fetch posting the same lines
// to the same local server, at 1 and at 64 writes in flight, 5,000 lines per write. Each figure is
// min / median / max over several rounds; the contenders alternate within each round.
//
// JavaScript-thread time per write: process.cpuUsage() counts every thread of the process (the
// HTTP client's I/O thread, the runtime's workers, gRPC's threads), so it cannot say what the
// JavaScript thread spent. performance.eventLoopUtilization() does: its `active` time is the time
// the event loop spent outside its idle wait, i.e. running JavaScript and native callbacks on this
// thread. Over a run that is all writes, active time / writes is the thread's time per write.
// (It is wall time while busy; with the server in another process and free cores it tracks CPU.)
// Process CPU per write is printed beside it for context.

const { performance } = require('node:perf_hooks');
const { KorvelDbClient } = require('..');
const { spawnPeer } = require('../servers/spawn_peer.js');

const LINES_PER_WRITE = 5000;
const RUN_MS = 1500;
const ROUNDS = Number(process.env.BENCH_ROUNDS || 5);
const WARMUP_MS = 400;
const CONCURRENCY = [1, 64];
const TOKEN = 'bench-token';

// A few distinct batches, so neither side posts one cached body over and over.
function makeBatches() {
  const base = 1700000000000000000n;
  return Array.from({ length: 8 }, (_, b) => Array.from({ length: LINES_PER_WRITE }, (_, i) =>
    `cpu,host=server${(i + b) % 16},region=eu-west-${i % 3} usage=${(i * 0.37 + b).toFixed(2)},idle=${i % 100}i ${base + BigInt(b * LINES_PER_WRITE + i)}`));
}

// Keeps `inFlight` writes going for `ms`; returns writes done, JS-thread ms and process CPU ms.
async function run(write, batches, inFlight, ms) {
  let done = 0;
  let next = 0;
  const elu0 = performance.eventLoopUtilization();
  const cpu0 = process.cpuUsage();
  const start = performance.now();
  const deadline = start + ms;
  async function lane() {
    while (performance.now() < deadline) {
      await write(batches[next++ % batches.length]);
      done += 1;
    }
  }
  await Promise.all(Array.from({ length: inFlight }, lane));
  const seconds = (performance.now() - start) / 1000;
  const elu = performance.eventLoopUtilization(elu0);
  const cpu = process.cpuUsage(cpu0);
  return { done, linesPerSecond: (done * LINES_PER_WRITE) / seconds, jsMsPerWrite: elu.active / done,
    cpuMsPerWrite: (cpu.user + cpu.system) / 1000 / done };
}

async function main() {
  // The test peer, quiet: it answers every write with 204 and keeps and prints nothing, so the
  // server costs both contenders the same and little.
  const server = await spawnPeer({ quiet: true });
  const client = new KorvelDbClient(server.address, TOKEN);
  const url = `${server.address}/api/v3/write_lp?db=bench&precision=nanosecond`;
  const headers = { authorization: `Token ${TOKEN}`, 'content-type': 'text/plain; charset=utf-8' };
  const contenders = {
    'client.write': (lines) => client.write(lines, 'bench'),
    // The same input as the client's: a list of lines, joined here as the client joins it natively.
    fetch: async (lines) => {
      const res = await fetch(url, { method: 'POST', headers, body: lines.join('\n') });
      await res.arrayBuffer();
      if (res.status !== 204) throw new Error(`fetch got ${res.status}`);
    },
  };
  const batches = makeBatches();
  const fmt = (n) => Math.round(n).toLocaleString('en-US');
  try {
    console.log(`bench/write: ${LINES_PER_WRITE} lines per write, ${RUN_MS} ms per run, server ${server.address}`);
    console.log(`  ${ROUNDS} rounds; each figure min / median / max`);
    const spread = (xs, digits, f = (x) => x.toFixed(digits)) => {
      const sorted = [...xs].sort((a, b) => a - b);
      return `${f(sorted[0])} / ${f(sorted[(sorted.length - 1) >> 1])} / ${f(sorted[sorted.length - 1])}`;
    };
    const median = (xs) => [...xs].sort((a, b) => a - b)[(xs.length - 1) >> 1];
    for (const inFlight of CONCURRENCY) {
      const rounds = Object.fromEntries(Object.keys(contenders).map((name) => [name, []]));
      for (const [name, write] of Object.entries(contenders)) await run(write, batches, inFlight, WARMUP_MS);
      for (let r = 0; r < ROUNDS; r++) {
        for (const [name, write] of Object.entries(contenders)) rounds[name].push(await run(write, batches, inFlight, RUN_MS));
      }
      for (const [name, rs] of Object.entries(rounds)) {
        console.log(`  ${String(inFlight).padStart(2)} in flight  ${name.padEnd(12)}`
          + ` lines/s ${spread(rs.map((r) => r.linesPerSecond), 0, fmt)}`
          + `  JS thread ms/write ${spread(rs.map((r) => r.jsMsPerWrite), 3)}`
          + `  process CPU ms/write ${spread(rs.map((r) => r.cpuMsPerWrite), 3)}`);
      }
      const c = rounds['client.write'];
      const f = rounds.fetch;
      const ratio = (key) => (median(c.map((r) => r[key])) / median(f.map((r) => r[key]))).toFixed(2);
      console.log(`  ${String(inFlight).padStart(2)} in flight  ratio client.write/fetch (medians): throughput ${ratio('linesPerSecond')}x,`
        + ` JS-thread time per write ${ratio('jsMsPerWrite')}x`);
    }
  } finally {
    await server.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
