'use strict';
// Answers DoGet for bench/query.js from the ticket's query text; every result's FlightData messages
// are built once when the peer starts, so serving a query costs little more than writing them.
//   bench:typical      time (Timestamp ns), host (Utf8, 50 distinct), region (Utf8, 5 distinct),
//                      usage_user/system/idle (Float64), BENCH_ROWS (1,000,000) rows in batches of
//                      BENCH_BATCH_ROWS (8,192)
//   bench:wide         20 columns (Int64, Float64, Utf8 in turn), BENCH_WIDE_ROWS (200,000) rows
//   bench:small        the typical shape as BENCH_SMALL_BATCHES (100,000) batches of one row
//   bench:null_claim   one record batch of a single Null column claiming BENCH_NULL_ROWS (10^8) rows
const grpc = require('@grpc/grpc-js');
const arrow = require('apache-arrow');
const { batchesToFlightData, scriptedDoGet } = require('../flight_data.js');

const ROWS = Number(process.env.BENCH_ROWS || 1000000);
const WIDE_ROWS = Number(process.env.BENCH_WIDE_ROWS || 200000);
const BATCH_ROWS = Number(process.env.BENCH_BATCH_ROWS || 8192);
const SMALL_BATCHES = Number(process.env.BENCH_SMALL_BATCHES || 100000);
const NULL_ROWS = Number(process.env.BENCH_NULL_ROWS || 1e8);

// A Utf8 column whose row i holds texts[f(i)], written straight into offsets and bytes.
function utf8Data(n, pick) {
  const offsets = new Int32Array(n + 1);
  const parts = [];
  let total = 0;
  for (let i = 0; i < n; i++) {
    const b = pick(i);
    parts.push(b);
    total += b.length;
    offsets[i + 1] = total;
  }
  const bytes = new Uint8Array(total);
  let at = 0;
  for (const b of parts) { bytes.set(b, at); at += b.length; }
  return arrow.makeData({ type: new arrow.Utf8(), length: n, nullCount: 0, valueOffsets: offsets, data: bytes });
}

function batchOf(fields, data, length = data[0].length) {
  const schema = new arrow.Schema(fields);
  const struct = arrow.makeData({ type: new arrow.Struct(fields), length, nullCount: 0, children: data });
  return new arrow.RecordBatch(schema, struct);
}

const enc = new TextEncoder();
const hosts = Array.from({ length: 50 }, (_, i) => enc.encode(`server-${String(i).padStart(3, '0')}`));
const regions = ['us-east-1', 'us-west-2', 'eu-central-1', 'ap-south-1', 'sa-east-1'].map((s) => enc.encode(s));
const typicalFields = [
  new arrow.Field('time', new arrow.TimestampNanosecond(), false),
  new arrow.Field('host', new arrow.Utf8(), true),
  new arrow.Field('region', new arrow.Utf8(), true),
  new arrow.Field('usage_user', new arrow.Float64(), true),
  new arrow.Field('usage_system', new arrow.Float64(), true),
  new arrow.Field('usage_idle', new arrow.Float64(), true),
];

function typicalBatch(start, n) {
  const time = new BigInt64Array(n);
  const user = new Float64Array(n);
  const system = new Float64Array(n);
  const idle = new Float64Array(n);
  for (let k = 0; k < n; k++) {
    const i = start + k;
    time[k] = 1700000000000000000n + BigInt(i) * 1000000000n;
    user[k] = (i % 1000) / 10;
    system[k] = (i % 333) / 7;
    idle[k] = 100 - (i % 97) * 0.5;
  }
  const f64 = (v) => arrow.makeData({ type: new arrow.Float64(), length: n, nullCount: 0, data: v });
  return batchOf(typicalFields, [
    arrow.makeData({ type: typicalFields[0].type, length: n, nullCount: 0, data: time }),
    utf8Data(n, (k) => hosts[(start + k) % hosts.length]),
    utf8Data(n, (k) => regions[(start + k) % regions.length]),
    f64(user), f64(system), f64(idle),
  ]);
}

const wideFields = Array.from({ length: 20 }, (_, c) => {
  const type = [new arrow.Int64(), new arrow.Float64(), new arrow.Utf8()][c % 3];
  return new arrow.Field(`c${String(c).padStart(2, '0')}`, type, true);
});
const words = Array.from({ length: 50 }, (_, i) => enc.encode(`value-${i * 37}`));

function wideBatch(start, n) {
  return batchOf(wideFields, wideFields.map((f, c) => {
    if (c % 3 === 2) return utf8Data(n, (k) => words[(start + k + c) % words.length]);
    if (c % 3 === 0) {
      const v = new BigInt64Array(n);
      for (let k = 0; k < n; k++) v[k] = BigInt((start + k) * (c + 1));
      return arrow.makeData({ type: f.type, length: n, nullCount: 0, data: v });
    }
    const v = new Float64Array(n);
    for (let k = 0; k < n; k++) v[k] = (start + k) * 0.25 + c;
    return arrow.makeData({ type: f.type, length: n, nullCount: 0, data: v });
  }));
}

function batched(make, rows, per) {
  const out = [];
  for (let start = 0; start < rows; start += per) out.push(make(start, Math.min(per, rows - start)));
  return batchesToFlightData(out);
}

// One-row batches: 1,000 distinct ones written once, their messages repeated after the schema.
function smallBatches(count) {
  const distinct = batched(typicalBatch, Math.min(count, 1000), 1);
  const out = [distinct[0]];
  for (let i = 0; i < count; i++) out.push(distinct[1 + (i % (distinct.length - 1))]);
  return out;
}

// A Null column has no buffers: the batch is a few hundred bytes whatever row count it claims.
function nullClaim(rows) {
  const field = new arrow.Field('nothing', new arrow.Null(), true);
  return batchesToFlightData([batchOf([field], [arrow.makeData({ type: new arrow.Null(), length: rows })], rows)]);
}

const results = {
  typical: batched(typicalBatch, ROWS, BATCH_ROWS),
  wide: batched(wideBatch, WIDE_ROWS, BATCH_ROWS),
  small: smallBatches(SMALL_BATCHES),
  null_claim: nullClaim(NULL_ROWS),
};

module.exports = {
  onDoGet: scriptedDoGet((entry) => {
    const m = /^bench:(\w+)$/.exec(JSON.parse(entry.ticket).sql_query);
    if (!m || !results[m[1]]) {
      return { trailersOnly: true, error: { code: grpc.status.NOT_FOUND, details: 'no such bench result' } };
    }
    return { messages: results[m[1]] };
  }),
};
