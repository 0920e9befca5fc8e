'use strict';
// Turns Arrow IPC streams written by apache-arrow into Flight DoGet responses, and scripts how a
// test peer answers: messages, a server error after N messages, trailers-only failures, slow writes.

const grpc = require('@grpc/grpc-js');
const arrow = require('apache-arrow');

// The bodyLength field of a flatbuffer Message (field 3 of the root table).
function bodyLength(meta) {
  const root = meta.readUInt32LE(0);
  const vtable = root - meta.readInt32LE(root);
  const vtableSize = meta.readUInt16LE(vtable);
  const slot = 4 + 3 * 2;
  if (slot >= vtableSize) return 0;
  const off = meta.readUInt16LE(vtable + slot);
  return off === 0 ? 0 : Number(meta.readBigInt64LE(root + off));
}

// Splits an IPC stream (continuation marker, int32 metadata length, metadata, body) into messages.
function ipcToFlightData(ipc) {
  const bytes = Buffer.from(ipc.buffer, ipc.byteOffset, ipc.byteLength);
  const out = [];
  let pos = 0;
  while (pos + 8 <= bytes.length) {
    let len = bytes.readInt32LE(pos);
    pos += 4;
    if (len === -1) {
      len = bytes.readInt32LE(pos);
      pos += 4;
    }
    if (len === 0) break;
    const meta = bytes.subarray(pos, pos + len);
    pos += len;
    const n = bodyLength(meta);
    out.push({ data_header: Buffer.from(meta), data_body: Buffer.from(bytes.subarray(pos, pos + n)) });
    pos += n;
  }
  return out;
}

// The messages for one or more record batches of one schema: schema, dictionaries, batches.
function batchesToFlightData(batches) {
  return ipcToFlightData(arrow.RecordBatchStreamWriter.writeAll(batches).toUint8Array(true));
}

// A record batch of `schema` whose columns are built from plain arrays ([values] per field).
function makeBatch(schema, columns) {
  const data = schema.fields.map((f, i) => arrow.vectorFromArray(columns[i], f.type).data[0]);
  const length = data.length ? data[0].length : 0;
  const struct = arrow.makeData({ type: new arrow.Struct(schema.fields), length, nullCount: 0, children: data });
  return new arrow.RecordBatch(schema, struct);
}

function tableToFlightData(table) {
  return ipcToFlightData(arrow.tableToIPC(table, 'stream'));
}

// A DoGet handler from a script: (entry) => ({ messages, failAfter, error, delayMs, trailersOnly }).
//   messages      FlightData messages to write, in order
//   failAfter     write this many messages, then end with `error`
//   error         { code, details } (grpc status code number), sent instead of OK at the end
//   trailersOnly  end at once with `error` and no headers
//   delayMs       pause before each message
function scriptedDoGet(script) {
  return async (call, entry) => {
    let plan;
    try {
      plan = (await script(entry, call)) || {};
    } catch (e) {
      plan = { trailersOnly: true, error: { code: grpc.status.INTERNAL, details: `peer script failed: ${e.message}` } };
    }
    const messages = plan.messages || [];
    const error = plan.error;
    if (plan.trailersOnly) {
      call.emit('error', { code: error.code, details: error.details, metadata: new grpc.Metadata() });
      return;
    }
    call.sendMetadata(new grpc.Metadata());
    const limit = plan.failAfter === undefined ? messages.length : Math.min(plan.failAfter, messages.length);
    let cancelled = false;
    call.on('cancelled', () => { cancelled = true; });
    for (let i = 0; i < limit && !cancelled; i++) {
      if (plan.delayMs) await new Promise((r) => setTimeout(r, plan.delayMs));
      // Respect HTTP/2 flow control: wait for the stream to drain when its buffer is full.
      if (!call.write(messages[i])) await new Promise((r) => call.once('drain', r));
    }
    if (cancelled) return;
    if (error) {
      call.emit('error', { code: error.code, details: error.details, metadata: new grpc.Metadata() });
    } else {
      call.end();
    }
  };
}

module.exports = { ipcToFlightData, batchesToFlightData, tableToFlightData, scriptedDoGet, bodyLength, makeBatch };
