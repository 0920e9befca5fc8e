'use strict';
// Query figures against a pure-JavaScript Flight client (@grpc/grpc-js DoGet, IPC messages re-framed
// from each FlightData, apache-arrow's RecordBatchReader, a per-column loop building plain objects),
// both on the same local peer (servers/scripts/bench.peer.js) and the same data. Every client
// runs in a fresh child process; each round runs them in a rotated order; every ratio is printed as
// min / median / max over the rounds.
//
//   node bench/query.js
//   BENCH_ROUNDS=3      rounds
//   BENCH_REPS=2        queries per child; the fastest counts (its CPU time too)
//   BENCH_ROWS=1000000 BENCH_SMALL_BATCHES=100000 BENCH_NULL_ROWS=100000000   peer shapes (see the peer)
//   BENCH_NULL_LIMIT_MIB=1024   a child whose RSS passes this stops and reports it

const path = require('node:path');
const { execFileSync } = require('node:child_process');

const ROOT = path.join(__dirname, '..');
const ROUNDS = Math.max(1, Number(process.env.BENCH_ROUNDS || 3));
const REPS = Math.max(1, Number(process.env.BENCH_REPS || 2));
const NULL_READ = 1000000;
const NULL_LIMIT = Number(process.env.BENCH_NULL_LIMIT_MIB || 1024) * 1048576;
const ticketOf = (query) => JSON.stringify({ database: 'bench', query_type: 'sql', sql_query: query });

// ---- child side: one client, one query `reps` times; prints one JSON line ----

async function setupOurs(address, serializer, query, limit) {
  const { KorvelDbClient } = require(ROOT);
  const client = new KorvelDbClient(address, undefined, serializer);
  return async () => {
    let rows = 0;
    let bytes = 0;
    const stream = client.query({ database: 'bench', query });
    if (serializer === 'raw') {
      for await (const chunk of stream) { bytes += chunk.byteLength; rows++; if (rows >= limit) break; }
    } else {
      for await (const row of stream) { if (row !== undefined) rows++; if (rows >= limit) break; }
    }
    return { rows, bytes };
  };
}

async function setupJs(address, mode, query) {
  const grpc = require('@grpc/grpc-js');
  const protoLoader = require('@grpc/proto-loader');
  const arrow = require('apache-arrow');
  const def = protoLoader.loadSync(path.join(ROOT, 'proto', 'flight.proto'), {
    keepCase: true, longs: String, enums: String, defaults: true,
  });
  const { FlightService } = grpc.loadPackageDefinition(def).arrow.flight.protocol;
  const client = new FlightService(new URL(address).host, grpc.credentials.createInsecure(),
    { 'grpc.max_receive_message_length': -1 });
  const EOS = Buffer.from([0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0]);

  // Each FlightData as one encapsulated IPC message: continuation marker, metadata length
  // (padded to 8), metadata, padding, body.
  async function* ipcMessages(call) {
    for await (const m of call) {
      const meta = m.data_header;
      const padded = (meta.length + 7) & ~7;
      const prefix = Buffer.alloc(8);
      prefix.writeUInt32LE(0xffffffff, 0);
      prefix.writeInt32LE(padded, 4);
      yield Buffer.concat([prefix, meta, Buffer.alloc(padded - meta.length), m.data_body]);
    }
    yield EOS;
  }

  return async () => {
    const call = client.DoGet({ ticket: Buffer.from(ticketOf(query)) });
    let rows = 0;
    let bytes = 0;
    if (mode === 'ipc') {
      for await (const b of ipcMessages(call)) { bytes += b.byteLength; rows++; }
      return { rows, bytes };
    }
    const reader = await arrow.RecordBatchReader.from(ipcMessages(call));
    for await (const batch of reader) {
      if (mode === 'json') {
        for (const row of batch) { if (row.toJSON() !== undefined) rows++; }
      } else {
        // Per-column loop: the columns looked up once per batch, one plain object per row.
        const names = batch.schema.fields.map((f) => f.name);
        const cols = names.map((_, j) => batch.getChildAt(j));
        for (let i = 0; i < batch.numRows; i++) {
          const o = {};
          for (let j = 0; j < cols.length; j++) o[names[j]] = cols[j].get(i);
          if (o !== undefined) rows++;
        }
      }
    }
    return { rows, bytes };
  };
}

// The stream's own ceiling: ready-made row objects, one enqueued per pull.
async function setupCeiling(rows) {
  const made = [];
  for (let i = 0; i < 8192; i++) {
    made.push({ time: 1700000000000000000n + BigInt(i), host: `server-${i % 50}`, region: `r-${i % 5}`,
      usage_user: i / 10, usage_system: i / 7, usage_idle: 100 - i / 3 });
  }
  return async () => {
    let i = 0;
    const stream = new ReadableStream({
      pull(controller) {
        if (i === rows) controller.close();
        else controller.enqueue(made[i++ & 8191]);
      },
    });
    let got = 0;
    for await (const row of stream) { if (row !== undefined) got++; }
    return { rows: got, bytes: 0 };
  };
}

async function child([address, kind, mode, query, reps, limit]) {
  const lim = Number(limit) || Infinity;
  const once = kind === 'ours' ? await setupOurs(address, mode, query, lim)
    : kind === 'js' ? await setupJs(address, mode, query) : await setupCeiling(Number(query));
  const baseRss = process.memoryUsage().rss;
  const watch = setInterval(() => {
    const rss = process.memoryUsage().rss;
    if (rss > NULL_LIMIT) {
      process.stdout.write(JSON.stringify({ over: true, maxRss: rss, baseRss }) + '\n');
      process.exit(0);
    }
  }, 20);
  let best;
  for (let r = 0; r < Number(reps); r++) {
    const cpu0 = process.cpuUsage();
    const t0 = process.hrtime.bigint();
    const got = await once();
    const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
    const cpu = process.cpuUsage(cpu0);
    if (!best || seconds < best.seconds) best = { ...got, seconds, cpu: (cpu.user + cpu.system) / 1e6 };
  }
  clearInterval(watch);
  process.stdout.write(JSON.stringify({ ...best, baseRss, maxRss: process.resourceUsage().maxRSS * 1024 }) + '\n');
  process.exit(0);
}

// ---- parent side: the peer, one child per run, the figures ----

function run(address, [kind, mode], query, reps = REPS, limit = 0) {
  const out = execFileSync(process.execPath, [__filename, '--child', address, kind, mode, query, String(reps), String(limit)],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'], maxBuffer: 1 << 20 });
  return JSON.parse(out.trim().split('\n').pop());
}

// Runs every client once per round, the order rotated each round: results[name][round].
function rounds(clients, runOne) {
  const names = Object.keys(clients);
  const results = Object.fromEntries(names.map((n) => [n, []]));
  for (let r = 0; r < ROUNDS; r++) {
    for (let k = 0; k < names.length; k++) {
      const name = names[(k + r) % names.length];
      results[name][r] = runOne(clients[name]);
    }
  }
  return results;
}

const fmt = (x) => (x >= 1e6 ? `${(x / 1e6).toFixed(2)}M` : x >= 1e3 ? `${(x / 1e3).toFixed(1)}k` : x.toFixed(0));
const mib = (b) => `${(b / 1048576).toFixed(0)} MiB`;
function spread(values, show = (x) => x.toFixed(2)) {
  const s = [...values].sort((a, b) => a - b);
  return `${show(s[Math.floor((s.length - 1) / 2)])} (min ${show(s[0])}, max ${show(s[s.length - 1])})`;
}
// One line: the ratio a/b of a figure per round, min/median/max.
function line(label, a, b, figure, goal = '') {
  const ratios = a.map((x, r) => figure(x) / figure(b[r]));
  console.log(`  ${label}: ${spread(ratios)}${goal ? `   [goal ${goal}]` : ''}`);
}

const rowsPerS = (r) => r.rows / r.seconds;
const bytesPerS = (r) => r.bytes / r.seconds;
const peak = (r) => r.maxRss;
const above = (r) => r.maxRss - r.baseRss;
const cpu = (r) => r.cpu;

async function main() {
  const { spawnPeer } = require(path.join(ROOT, 'servers', 'spawn_peer.js'));
  const peer = await spawnPeer({ script: path.join(ROOT, 'servers', 'scripts', 'bench.peer.js') });
  try {
    const a = peer.address;
    console.log(`query bench: ${ROUNDS} rounds in rotating order, a fresh process per client, best of ${REPS} queries each`);

    const expect = run(a, ['js', 'ipc'], 'bench:typical', 1);  // warms the peer
    const rowCount = Number(process.env.BENCH_ROWS || 1000000);
    const t = rounds({
      unsafe: ['ours', 'unsafe'], library: ['ours', 'library'], raw: ['ours', 'raw'],
      loop: ['js', 'loop'], json: ['js', 'json'], ipc: ['js', 'ipc'], ceiling: ['ceiling', '-'],
    }, (c) => run(a, c, c[0] === 'ceiling' ? String(rowCount) : 'bench:typical'));
    const u = t.unsafe[0];
    console.log(`[${u.rows} rows: time ns, 2 Utf8 tags (50 and 5 values), 3 Float64; batches of 8,192; ${expect.bytes} IPC bytes]`);
    console.log(`  unsafe rows/s ${spread(t.unsafe.map(rowsPerS), fmt)}; library ${spread(t.library.map(rowsPerS), fmt)}; `
      + `js client (column loop) ${spread(t.loop.map(rowsPerS), fmt)}`);
    line('unsafe rows/s against the js client (column loop)', t.unsafe, t.loop, rowsPerS, '>= 2.0');
    line('library rows/s against the js client (column loop)', t.library, t.loop, rowsPerS);
    line('library rows/s against unsafe', t.library, t.unsafe, rowsPerS, '>= 1.0');
    line('unsafe rows/s against the js client (row.toJSON)', t.unsafe, t.json, rowsPerS);
    line('raw bytes/s against the js client (IPC bytes)', t.raw, t.ipc, bytesPerS, '>= 1.5');
    line('unsafe rows/s against a ReadableStream of ready-made objects', t.unsafe, t.ceiling, rowsPerS, '>= 0.7');
    console.log(`  peak RSS: unsafe ${spread(t.unsafe.map(peak), mib)}; library ${spread(t.library.map(peak), mib)}; `
      + `js client ${spread(t.loop.map(peak), mib)}`);
    line('unsafe peak RSS against the js client', t.unsafe, t.loop, peak);
    line('library peak RSS against the js client', t.library, t.loop, peak);
    line('raw peak RSS against the js client (IPC bytes)', t.raw, t.ipc, peak);
    line('unsafe RSS above the loaded baseline against the js client', t.unsafe, t.loop, above, '<= 0.5');
    line('library RSS above the loaded baseline against the js client', t.library, t.loop, above, '<= 0.5');
    line('raw RSS above the loaded baseline against the js client (IPC bytes)', t.raw, t.ipc, above);
    line('unsafe process CPU against the js client', t.unsafe, t.loop, cpu, '<= 0.7');
    line('library process CPU against the js client', t.library, t.loop, cpu, '<= 0.7');
    line('raw process CPU against the js client (IPC bytes)', t.raw, t.ipc, cpu);

    const w = rounds({ unsafe: ['ours', 'unsafe'], library: ['ours', 'library'] }, (c) => run(a, c, 'bench:wide'));
    console.log(`[${w.unsafe[0].rows} rows of 20 columns (Int64, Float64, Utf8)]`);
    line('library rows/s against unsafe', w.library, w.unsafe, rowsPerS);

    const s = rounds({ unsafe: ['ours', 'unsafe'], library: ['ours', 'library'], raw: ['ours', 'raw'], grpc: ['js', 'ipc'] },
      (c) => run(a, c, 'bench:small', 1));
    const speed = (r) => 1 / r.seconds;
    console.log(`[${s.unsafe[0].rows} record batches of one row; the js client reads the messages only]`);
    console.log(`  seconds: unsafe ${spread(s.unsafe.map((r) => r.seconds))}; library ${spread(s.library.map((r) => r.seconds))}; `
      + `raw ${spread(s.raw.map((r) => r.seconds))}; grpc-js ${spread(s.grpc.map((r) => r.seconds))}`);
    for (const k of ['unsafe', 'library', 'raw']) line(`${k} speed against grpc-js`, s[k], s.grpc, speed, '>= 1.0');

    const n = rounds({ unsafe: ['ours', 'unsafe'], library: ['ours', 'library'], raw: ['ours', 'raw'] },
      (c) => run(a, c, 'bench:null_claim', 1, NULL_READ));
    const shown = (r) => (r.over ? `over ${mib(NULL_LIMIT)}` : mib(r.maxRss));
    console.log(`[one small batch claiming ${process.env.BENCH_NULL_ROWS || '10^8'} rows of a Null column; the first ${NULL_READ} rows read]`);
    for (const k of ['unsafe', 'library', 'raw']) {
      console.log(`  ${k} peak RSS: ${n[k].map(shown).join(', ')}   [goal < 200 MiB]`);
    }
  } finally {
    await peer.close();
  }
}

if (process.argv[2] === '--child') {
  child(process.argv.slice(3)).catch((e) => { process.stderr.write(`${e.stack}\n`); process.exit(1); });
} else {
  main().catch((e) => { process.stderr.write(`${e.stack}\n`); process.exitCode = 1; });
}
