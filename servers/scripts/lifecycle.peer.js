'use strict';
// Results for lifecycle tests: large and endless responses, a server that goes silent after its
// headers, and writes that are never answered.
//   DoGet "rows:<n>"     n rows of one Int32 column, in batches of 1,000 rows
//   DoGet "wide:<n>"     n rows of an Int32 and a 200-character text column, batches of 1,000 rows
//   DoGet "silent"       response headers, then nothing until the client goes away
//   DoGet anything else  refused with NOT_FOUND
//   write with db "hang" never answered; db "slow" answered with 204 after 0.2 to 1.2 s;
//   any other write gets 204
const grpc = require('@grpc/grpc-js');
const arrow = require('apache-arrow');
const { batchesToFlightData, scriptedDoGet, makeBatch } = require('../flight_data.js');

const narrow = new arrow.Schema([new arrow.Field('n', new arrow.Int32(), true)]);
const wide = new arrow.Schema([new arrow.Field('n', new arrow.Int32(), true), new arrow.Field('s', new arrow.Utf8(), true)]);
const BATCH = 1000;
const cache = new Map();

function rows(kind, n) {
  const key = `${kind}:${n}`;
  if (!cache.has(key)) {
    const batches = [];
    for (let start = 0; start < n; start += BATCH) {
      const ns = Array.from({ length: Math.min(BATCH, n - start) }, (_, i) => start + i);
      batches.push(kind === 'wide'
        ? makeBatch(wide, [ns, ns.map((i) => `${i}`.padEnd(200, '.'))])
        : makeBatch(narrow, [ns]));
    }
    cache.set(key, batchesToFlightData(batches));
  }
  return cache.get(key);
}

const scripted = scriptedDoGet((entry) => {
  const q = JSON.parse(entry.ticket).sql_query;
  const m = /^(rows|wide):(\d+)$/.exec(q);
  if (m) return { messages: rows(m[1], Number(m[2])) };
  return { trailersOnly: true, error: { code: grpc.status.NOT_FOUND, details: `unknown query ${q}` } };
});

module.exports = {
  onDoGet(call, entry) {
    if (JSON.parse(entry.ticket).sql_query === 'silent') {
      call.sendMetadata(new grpc.Metadata());
      call.on('cancelled', () => {});
      return;
    }
    scripted(call, entry);
  },
  respond(req) {
    const db = new URL(req.url, 'http://peer.invalid').searchParams.get('db');
    if (db === 'hang') return new Promise(() => {});
    if (db === 'slow') return new Promise((r) => setTimeout(() => r({ status: 204 }), 200 + Math.random() * 1000));
    return { status: 204 };
  },
};
