'use strict';
// Query figures against a pure-JavaScript Flight client (@grpc/grpc-js and apache-arrow: DoGet,
// IPC bytes reassembled from each FlightData, RecordBatchReader, rows as plain objects), both on the
// same local peer (tests/servers/scripts/bench.peer.js) and the same data:
//   rows/s   "unsafe" against the JS client, on 1,000,000 rows of a typical shape
//   bytes/s  "raw" against the JS client receiving the same data as IPC bytes
//   peak RSS of each, every run in a child process of its own
//   "library" rows/s on the typical shape and on a 20-column shape, against "unsafe"
//
//   node bench/query.js
//   BENCH_ROWS=100000 BENCH_WIDE_ROWS=20000 node bench/query.js     a quick run
//   BENCH_REPS=n   queries per child (the best time counts; peak RSS is the child's whole life)

const path = require('node:path');
const { execFileSync } = require('node:child_process');

const ROOT = path.join(__dirname, '..');
const REPS = Math.max(1, Number(process.env.BENCH_REPS || 1));
const ticketOf = (query) => JSON.stringify({ database: 'bench', query_type: 'sql', sql_query: query });

// ---- child side: one client, one query, `REPS` times; prints one JSON line ----

async function runOurs(address, serializer, query) {
  const { KorvelDbClient } = require(ROOT);
  const client = new KorvelDbClient(address, undefined, serializer);
  return async () => {
    let rows = 0;
    let bytes = 0;
    const stream = client.query({ database: 'bench', query });
    if (serializer === 'raw') {
      for await (const chunk of stream) { bytes += chunk.byteLength; rows++; }
    } else {
      for await (const row of stream) { if (row !== undefined) rows++; }
    }
    return { rows, bytes };
  };
}

async function runJs(address, mode, query) {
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
      for await (const b of ipcMessages(call)) bytes += b.byteLength;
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
          rows++;
        }
      }
    }
    return { rows, bytes };
  };
}

async function child([address, kind, mode, query]) {
  const once = kind === 'ours' ? await runOurs(address, mode, query) : await runJs(address, mode, query);
  const baseRss = process.memoryUsage().rss;
  let best = Infinity;
  let got;
  for (let r = 0; r < REPS; r++) {
    const t0 = process.hrtime.bigint();
    got = await once();
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
  }
  process.stdout.write(JSON.stringify({ ...got, seconds: best, baseRss, maxRss: process.resourceUsage().maxRSS * 1024 }) + '\n');
  process.exit(0);
}

// ---- parent side: the peer, one child per run, the figures ----

function run(address, kind, mode, query) {
  const out = execFileSync(process.execPath, [__filename, '--child', address, kind, mode, query],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'], maxBuffer: 1 << 20 });
  return JSON.parse(out.trim().split('\n').pop());
}

const fmt = (x) => (x >= 1e6 ? `${(x / 1e6).toFixed(2)}M` : x >= 1e3 ? `${(x / 1e3).toFixed(1)}k` : x.toFixed(0));
const mib = (b) => `${(b / 1048576).toFixed(0)} MiB`;
const ratio = (a, b) => (a / b).toFixed(2);

async function main() {
  const { spawnPeer } = require(path.join(ROOT, 'tests', 'servers', 'spawn_peer.js'));
  const peer = await spawnPeer({ script: path.join(ROOT, 'tests', 'servers', 'scripts', 'bench.peer.js') });
  try {
    const a = peer.address;
    const rowsPerS = (r) => r.rows / r.seconds;
    const bytesPerS = (r) => r.bytes / r.seconds;
    console.log(`query bench: ${REPS} quer${REPS === 1 ? 'y' : 'ies'} per child, best time; peak RSS of each child`);

    // The one-batch layout gets the headline pairs only, to keep the whole run short.
    for (const [query, label, full] of [['bench:typical', 'batches of 65,536', true], ['bench:typical_one', 'one batch', false]]) {
      const unsafe = run(a, 'ours', 'unsafe', query);
      const json = run(a, 'js', 'json', query);
      const loop = full && run(a, 'js', 'loop', query);
      console.log(`[typical shape, ${unsafe.rows} rows, ${label}]`);
      console.log(`  unsafe rows/s: ${fmt(rowsPerS(unsafe))}; js client (row.toJSON) rows/s: ${fmt(rowsPerS(json))}; ratio: ${ratio(rowsPerS(unsafe), rowsPerS(json))} (target >= 2)`);
      if (loop) console.log(`  unsafe rows/s: ${fmt(rowsPerS(unsafe))}; js client (column loop) rows/s: ${fmt(rowsPerS(loop))}; ratio: ${ratio(rowsPerS(unsafe), rowsPerS(loop))}`);
      console.log(`  unsafe peak RSS: ${mib(unsafe.maxRss)}; js client (row.toJSON) peak RSS: ${mib(json.maxRss)}; ratio: ${ratio(unsafe.maxRss, json.maxRss)} (target <= 0.5)`);
      if (loop) console.log(`  unsafe peak RSS: ${mib(unsafe.maxRss)}; js client (column loop) peak RSS: ${mib(loop.maxRss)}; ratio: ${ratio(unsafe.maxRss, loop.maxRss)}`);
      const raw = run(a, 'ours', 'raw', query);
      const ipc = run(a, 'js', 'ipc', query);
      console.log(`  raw bytes/s: ${fmt(bytesPerS(raw))}B; js client (IPC bytes) bytes/s: ${fmt(bytesPerS(ipc))}B; ratio: ${ratio(bytesPerS(raw), bytesPerS(ipc))} (target >= 1.5)`);
      console.log(`  raw peak RSS: ${mib(raw.maxRss)}; js client (IPC bytes) peak RSS: ${mib(ipc.maxRss)}; ratio: ${ratio(raw.maxRss, ipc.maxRss)}`);
      if (!full) continue;
      const library = run(a, 'ours', 'library', query);
      console.log(`  library rows/s: ${fmt(rowsPerS(library))}; unsafe rows/s: ${fmt(rowsPerS(unsafe))}; ratio: ${ratio(rowsPerS(library), rowsPerS(unsafe))}`);
      console.log(`  library peak RSS: ${mib(library.maxRss)}`);
    }

    const unsafe = run(a, 'ours', 'unsafe', 'bench:wide');
    const library = run(a, 'ours', 'library', 'bench:wide');
    console.log(`[20 columns, ${unsafe.rows} rows, batches of 65,536]`);
    console.log(`  library rows/s: ${fmt(rowsPerS(library))}; unsafe rows/s: ${fmt(rowsPerS(unsafe))}; ratio: ${ratio(rowsPerS(library), rowsPerS(unsafe))} (target >= 1)`);
  } finally {
    await peer.close();
  }
}

if (process.argv[2] === '--child') {
  child(process.argv.slice(3)).catch((e) => { process.stderr.write(`${e.stack}\n`); process.exit(1); });
} else {
  main().catch((e) => { process.stderr.write(`${e.stack}\n`); process.exitCode = 1; });
}
