'use strict';
// Answers DoGet from the ticket's query text: "fixture:<name>" serves one of the named results below;
// anything else is refused with NOT_FOUND and no headers.
const grpc = require('@grpc/grpc-js');
const arrow = require('apache-arrow');
const { tableToFlightData, batchesToFlightData, scriptedDoGet, makeBatch } = require('../flight_data.js');

const ints = (xs) => Int32Array.from(xs);

const nSchema = new arrow.Schema([new arrow.Field('n', new arrow.Int32(), true)]);
const nBatches = (...lists) => batchesToFlightData(lists.map((l) => makeBatch(nSchema, [l])));

// One column per field, each its own arrow.Vector.
function tableOf(fields) {
  const schema = new arrow.Schema(fields.map(([name, type]) => new arrow.Field(name, type, true)));
  // Typed arrays are taken as the stored values (timestamps as raw counts); plain arrays go through
  // apache-arrow's builders.
  const data = fields.map(([, type, values]) => (ArrayBuffer.isView(values)
    ? arrow.makeData({ type, length: values.length, nullCount: 0, data: values })
    : arrow.vectorFromArray(values, type).data[0]));
  const length = data.length ? data[0].length : 0;
  const struct = arrow.makeData({ type: new arrow.Struct(schema.fields), length, nullCount: 0, children: data });
  return new arrow.Table(schema, new arrow.RecordBatch(schema, struct));
}

// `n` Int32 columns c0, c1, ... of three rows holding r * n + i; with `repeat` the last column is
// named c0 again.
function wide(n, repeat = false) {
  const fields = Array.from({ length: n }, (_, i) => [repeat && i === n - 1 ? 'c0' : `c${i}`, new arrow.Int32(),
    Int32Array.from([0, 1, 2], (r) => r * n + i)]);
  return { messages: tableToFlightData(tableOf(fields)) };
}

// Rows [from, to) of a fixed set: nulls, texts, booleans, NaN, integers beyond 2^53, lists.
const mixedSchema = new arrow.Schema([
  new arrow.Field('i', new arrow.Int32(), true), new arrow.Field('s', new arrow.Utf8(), true),
  new arrow.Field('b', new arrow.Bool(), true), new arrow.Field('f', new arrow.Float64(), true),
  new arrow.Field('big', new arrow.Int64(), true),
  new arrow.Field('l', new arrow.List(new arrow.Field('item', new arrow.Int32(), true)), true),
]);
function mixedBatch(from, to) {
  const rows = Array.from({ length: to - from }, (_, k) => from + k);
  return makeBatch(mixedSchema, [
    rows.map((r) => (r % 4 === 1 ? null : r)),
    rows.map((r) => (r % 5 === 2 ? null : `t${r % 7}`)),
    rows.map((r) => (r % 6 === 3 ? null : r % 2 === 0)),
    rows.map((r) => (r % 9 === 4 ? NaN : r / 4)),
    rows.map((r) => (r % 3 === 0 ? null : 2n ** 60n + BigInt(r))),
    rows.map((r) => (r % 8 === 5 ? null : [r, r + 1].slice(0, r % 3))),
  ]);
}

const fixtures = {
  basic: () => ({ messages: tableToFlightData(arrow.tableFromArrays({ b: ints([1, 2, 3]), a: ['x', 'y', 'z'] })) }),

  // Three batches of 2, 0 and 3 rows.
  three_batches: () => ({ messages: nBatches([1, 2], [], [3, 4, 5]) }),

  key_order: () => ({ messages: tableToFlightData(tableOf([
    ['b', new arrow.Int32(), [1]], ['a', new arrow.Int32(), [2]], ['B', new arrow.Int32(), [3]],
  ])) }),

  duplicate_names: () => ({ messages: tableToFlightData(tableOf([
    ['x', new arrow.Int32(), [1]], ['x', new arrow.Int32(), [2]],
  ])) }),

  big_integers: () => ({ messages: tableToFlightData(tableOf([
    ['i', new arrow.Int64(), [9007199254740991n, 9007199254740992n, -9007199254740991n, -9007199254740992n]],
    ['u', new arrow.Uint64(), [0n, 5n, 9007199254740992n, 18446744073709551615n]],
  ])) }),

  timestamps: () => ({ messages: tableToFlightData(tableOf([
    ['ns', new arrow.TimestampNanosecond(), BigInt64Array.from([1700000000123456789n])],
    ['ms', new arrow.TimestampMillisecond(), BigInt64Array.from([1700000000123n])],
    ['utc', new arrow.TimestampNanosecond('UTC'), BigInt64Array.from([5n])],
  ])) }),

  zoned_timestamp: () => ({ messages: tableToFlightData(tableOf([
    ['t', new arrow.TimestampNanosecond('+01:00'), BigInt64Array.from([5n])],
  ])) }),

  floats: () => ({ messages: tableToFlightData(tableOf([
    ['f32', new arrow.Float32(), [NaN, 0.1]],
    ['f64', new arrow.Float64(), [1.5, Infinity]],
  ])) }),

  decimals: () => {
    // Decimal128 values as 16-byte little-endian two's complement words.
    const words = (vals) => {
      const out = new Uint32Array(vals.length * 4);
      vals.forEach((v, k) => {
        let u = BigInt.asUintN(128, v);
        for (let w = 0; w < 4; ++w) { out[k * 4 + w] = Number(u & 0xffffffffn); u >>= 32n; }
      });
      return out;
    };
    const type2 = new arrow.Decimal(2, 10, 128);
    const typeM2 = new arrow.Decimal(-2, 10, 128);
    const d2 = arrow.makeData({ type: type2, length: 3, nullCount: 0, data: words([12345n, -5n, 500n]) });
    const dm2 = arrow.makeData({ type: typeM2, length: 3, nullCount: 0, data: words([5n, 0n, 0n]) });
    const schema = new arrow.Schema([new arrow.Field('d2', type2), new arrow.Field('dm2', typeM2)]);
    const struct = arrow.makeData({ type: new arrow.Struct(schema.fields), length: 3, nullCount: 0, children: [d2, dm2] });
    return { messages: tableToFlightData(new arrow.Table(schema, new arrow.RecordBatch(schema, struct))) };
  },

  dictionary: () => ({ messages: tableToFlightData(arrow.tableFromArrays({ host: ['a', 'b', 'a'] })) }),

  nulls: () => ({ messages: tableToFlightData(tableOf([
    ['i', new arrow.Int32(), [1, null]], ['s', new arrow.Utf8(), [null, 'x']],
  ])) }),

  wide300: () => wide(300),
  wide2000: () => wide(2000),
  wide_repeat: () => wide(300, true),

  // Key-value metadata on the schema, on top-level fields and on a struct's child field.
  metadata: () => {
    const meta = (o) => new Map(Object.entries(o));
    const x = new arrow.Field('x', new arrow.Int32(), true, meta({ unit: 'ms' }));
    const schema = new arrow.Schema([
      new arrow.Field('host', new arrow.Utf8(), true, meta({ column_role: 'tag' })),
      new arrow.Field('usage', new arrow.Float64(), true, meta({ column_role: 'field', '': 'é' })),
      new arrow.Field('s', new arrow.Struct([x]), true),
    ], meta({ table: 'cpu', 'schema::origin': '{}' }));
    return { messages: batchesToFlightData([makeBatch(schema, [['a', 'b'], [0.5, 1.5], [{ x: 1 }, { x: 2 }]])]) };
  },

  // Messages of app_metadata alone before, between and after the Arrow messages.
  app_metadata: () => {
    const note = (text) => ({ app_metadata: Buffer.from(text) });
    const [schema, ...batches] = nBatches([1, 2], [3]);
    return { messages: [note('start'), schema, note('a'), note('b'), batches[0], note('c'), batches[1], note('end')] };
  },

  // A message body without its header.
  headerless_body: () => {
    const [schema, batch] = nBatches([1, 2]);
    return { messages: [schema, { data_body: batch.data_body }, batch] };
  },

  rows250: () => ({ messages: tableToFlightData(arrow.tableFromArrays({ n: ints(Array.from({ length: 250 }, (_, i) => i)) })) }),

  // Two batches, then the server fails the call.
  error_mid_stream: () => {
    return {
      messages: nBatches([1, 2], [3]),
      failAfter: 2, // the schema and the first batch
      error: { code: grpc.status.INTERNAL, details: 'the server broke' },
    };
  },

  // One batch of five Float64 columns, far above gRPC's default 4 MB message limit.
  big_batch: () => {
    const n = 300000;
    const col = () => Float64Array.from({ length: n }, (_, i) => i * 0.5);
    return { messages: tableToFlightData(arrow.tableFromArrays({ a: col(), b: col(), c: col(), d: col(), e: col() })) };
  },

  empty: () => ({ messages: [] }),

  unauthenticated: () => ({ trailersOnly: true, error: { code: grpc.status.UNAUTHENTICATED, details: 'bad token' } }),

  slow: () => ({ messages: nBatches([1], [2], [3]), delayMs: 30 }),

  // One batch of 250 rows, then the server fails the call.
  error_after_rows250: () => ({
    messages: tableToFlightData(arrow.tableFromArrays({ n: ints(Array.from({ length: 250 }, (_, i) => i)) })),
    error: { code: grpc.status.INTERNAL, details: 'the server broke' },
  }),

  // The same 60 rows of mixed columns as one batch, and as batches of one to three rows.
  mixed_one: () => ({ messages: batchesToFlightData([mixedBatch(0, 60)]) }),
  mixed_small: () => {
    const out = [];
    for (let start = 0; start < 60; start += 1 + (start % 3)) out.push(mixedBatch(start, Math.min(60, start + 1 + (start % 3))));
    return { messages: batchesToFlightData(out) };
  },

  // A few hundred bytes that claim 10^8 rows of a Null column.
  null_claim: () => {
    const field = new arrow.Field('nothing', new arrow.Null(), true);
    const rows = 1e8;
    const schema = new arrow.Schema([field]);
    const struct = arrow.makeData({ type: new arrow.Struct([field]), length: rows, nullCount: 0,
      children: [arrow.makeData({ type: new arrow.Null(), length: rows })] });
    return { messages: batchesToFlightData([new arrow.RecordBatch(schema, struct)]) };
  },

  // Many small batches, for a consumer that goes away.
  many_batches: () => ({ messages: nBatches(...Array.from({ length: 2000 }, (_, i) => [i])) }),
};

module.exports = {
  onDoGet: scriptedDoGet((entry) => {
    const ticket = JSON.parse(entry.ticket);
    const m = /^fixture:(\w+)/.exec(ticket.sql_query);
    if (!m || !fixtures[m[1]]) {
      return { trailersOnly: true, error: { code: grpc.status.NOT_FOUND, details: `no fixture for ${ticket.sql_query}` } };
    }
    return fixtures[m[1]](ticket);
  }),
};
