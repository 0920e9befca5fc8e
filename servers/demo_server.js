'use strict';
// A small stand-in for the database server, run by servers/peer_process.js as its script:
//
//   node servers/peer_process.js --script servers/demo_server.js
//
// HTTP: "/api/v3/write_lp?db=" and "/api/v2/write?bucket=" parse the posted line protocol into an
// in-memory table per database and measurement (204; 400 with a message for a line it cannot read).
// Flight: DoGet answers a ticket whose sql_query is `SELECT * FROM <measurement>` with that table as
// Arrow data: time (Timestamp ns), then tags (Utf8), then fields (Float64, Int64, Utf8 or Bool), each
// group in name order, rows in time order.

const grpc = require('@grpc/grpc-js');
const arrow = require('apache-arrow');
const { tableToFlightData, scriptedDoGet } = require('./flight_data.js');

// database -> measurement -> { rows: [{ time, tags, fields }], fieldTypes: Map(name -> kind) }
const databases = new Map();

const NS_PER = { ns: 1n, us: 1000n, ms: 1000000n, s: 1000000000n };
NS_PER.nanosecond = NS_PER.ns;
NS_PER.microsecond = NS_PER.us;
NS_PER.millisecond = NS_PER.ms;
NS_PER.second = NS_PER.s;

// Reads up to an unescaped stop character; backslash escapes the next character.
function readToken(line, pos, stops) {
  let out = '';
  while (pos < line.length && !stops.includes(line[pos])) {
    if (line[pos] === '\\' && pos + 1 < line.length) pos += 1;
    out += line[pos];
    pos += 1;
  }
  return [out, pos];
}

function readFieldValue(line, pos) {
  if (line[pos] === '"') {
    let out = '';
    pos += 1;
    while (pos < line.length && line[pos] !== '"') {
      if (line[pos] === '\\' && (line[pos + 1] === '"' || line[pos + 1] === '\\')) pos += 1;
      out += line[pos];
      pos += 1;
    }
    if (line[pos] !== '"') throw new Error('unterminated string field');
    return [{ kind: 'string', value: out }, pos + 1];
  }
  const [text, next] = readToken(line, pos, ', ');
  if (/^(t|T|true|True|TRUE)$/.test(text)) return [{ kind: 'bool', value: true }, next];
  if (/^(f|F|false|False|FALSE)$/.test(text)) return [{ kind: 'bool', value: false }, next];
  if (/^-?\d+i$/.test(text)) return [{ kind: 'int', value: BigInt(text.slice(0, -1)) }, next];
  if (/^\d+u$/.test(text)) return [{ kind: 'int', value: BigInt(text.slice(0, -1)) }, next];
  const n = Number(text);
  if (text === '' || Number.isNaN(n)) throw new Error(`bad field value ${JSON.stringify(text)}`);
  return [{ kind: 'float', value: n }, next];
}

function parseLine(line, nsPer, now) {
  let [measurement, pos] = readToken(line, 0, ', ');
  if (!measurement) throw new Error('missing measurement');
  const tags = {};
  while (line[pos] === ',') {
    let key;
    let value;
    [key, pos] = readToken(line, pos + 1, '=, ');
    if (line[pos] !== '=') throw new Error('tag without a value');
    [value, pos] = readToken(line, pos + 1, ', ');
    tags[key] = value;
  }
  if (line[pos] !== ' ') throw new Error('missing fields');
  const fields = {};
  do {
    let key;
    let value;
    [key, pos] = readToken(line, pos + 1, '=, ');
    if (line[pos] !== '=') throw new Error('field without a value');
    [value, pos] = readFieldValue(line, pos + 1);
    fields[key] = value;
  } while (line[pos] === ',');
  let time = now;
  const rest = line.slice(pos).trim();
  if (rest) {
    if (!/^-?\d+$/.test(rest)) throw new Error(`bad timestamp ${JSON.stringify(rest)}`);
    time = BigInt(rest) * nsPer;
  }
  return { measurement, tags, fields, time };
}

function store(db, points) {
  if (!databases.has(db)) databases.set(db, new Map());
  const tables = databases.get(db);
  for (const p of points) {
    if (!tables.has(p.measurement)) tables.set(p.measurement, { rows: [], fieldTypes: new Map() });
    const table = tables.get(p.measurement);
    for (const [name, { kind }] of Object.entries(p.fields)) {
      const known = table.fieldTypes.get(name);
      if (known && known !== kind) throw new Error(`field ${name} is ${known}, not ${kind}`);
    }
    for (const [name, { kind }] of Object.entries(p.fields)) table.fieldTypes.set(name, kind);
    table.rows.push(p);
  }
}

function respond(req) {
  const url = new URL(req.url, 'http://demo.invalid');
  if (req.method !== 'POST' || !/\/api\/(v3\/write_lp|v2\/write)$/.test(url.pathname)) {
    return { status: 404, body: 'not found\n' };
  }
  const db = url.searchParams.get('db') ?? url.searchParams.get('bucket');
  const nsPer = NS_PER[url.searchParams.get('precision') || 'ns'];
  if (db === null || nsPer === undefined) return { status: 400, body: 'missing database or bad precision\n' };
  const now = BigInt(Date.now()) * 1000000n;
  try {
    const points = req.body.split('\n').filter((l) => l.trim() && !l.startsWith('#')).map((l) => parseLine(l, nsPer, now));
    store(db, points);
  } catch (e) {
    return { status: 400, body: `${e.message}\n` };
  }
  return { status: 204 };
}

function nullable(type, ArrayType, values) {
  const data = new ArrayType(values.length);
  const bitmap = new Uint8Array(Math.ceil(values.length / 8));
  let nulls = 0;
  values.forEach((v, i) => {
    if (v === undefined) {
      nulls += 1;
    } else {
      data[i] = v;
      bitmap[i >> 3] |= 1 << (i & 7);
    }
  });
  return arrow.makeVector(arrow.makeData({ type, length: values.length, nullCount: nulls, nullBitmap: bitmap, data }));
}

function toArrow({ rows, fieldTypes }) {
  const sorted = [...rows].sort((a, b) => (a.time < b.time ? -1 : a.time > b.time ? 1 : 0));
  const columns = { time: nullable(new arrow.TimestampNanosecond(), BigInt64Array, sorted.map((r) => r.time)) };
  const tagNames = [...new Set(sorted.flatMap((r) => Object.keys(r.tags)))].sort();
  for (const name of tagNames) {
    columns[name] = arrow.vectorFromArray(sorted.map((r) => r.tags[name] ?? null), new arrow.Utf8());
  }
  for (const name of [...fieldTypes.keys()].sort()) {
    if (name in columns) continue; // a field that shares a tag's name is left out
    const values = sorted.map((r) => r.fields[name]?.value);
    switch (fieldTypes.get(name)) {
      case 'int': columns[name] = nullable(new arrow.Int64(), BigInt64Array, values); break;
      case 'float': columns[name] = nullable(new arrow.Float64(), Float64Array, values); break;
      case 'string': columns[name] = arrow.vectorFromArray(values.map((v) => v ?? null), new arrow.Utf8()); break;
      default: columns[name] = arrow.vectorFromArray(values.map((v) => v ?? null), new arrow.Bool());
    }
  }
  return new arrow.Table(columns);
}

const onDoGet = scriptedDoGet((entry) => {
  let ticket;
  try {
    ticket = JSON.parse(entry.ticket);
  } catch {
    return { trailersOnly: true, error: { code: grpc.status.INVALID_ARGUMENT, details: 'the ticket is not JSON' } };
  }
  const m = /^\s*SELECT\s+\*\s+FROM\s+"?([^"\s;]+)"?\s*;?\s*$/i.exec(ticket.sql_query || '');
  if (!m) {
    return { trailersOnly: true, error: { code: grpc.status.UNIMPLEMENTED, details: 'only SELECT * FROM <measurement>' } };
  }
  const table = databases.get(ticket.database)?.get(m[1]);
  if (!table) {
    return { trailersOnly: true, error: { code: grpc.status.NOT_FOUND, details: `table ${m[1]} not found` } };
  }
  return { messages: tableToFlightData(toArrow(table)) };
});

module.exports = { respond, onDoGet, parseLine };
