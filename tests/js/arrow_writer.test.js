'use strict';
// Every fixture, read by our reader and written again batch by batch by our writer, reads back in
// apache-arrow to the same values, and every chunk is a whole stream ending in the end marker.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const A = require('apache-arrow');
const { hostNode, ownProgram } = require('../../servers/processes.js');

const root = path.join(__dirname, '..', '..');
const tool = path.join(root, 'build', 'arrow_roundtrip');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'arrow-fixtures-'));
execFileSync(hostNode, [path.join(root, 'tests', 'fixtures', 'gen_arrow_fixtures.js'), dir]);

// Values as comparable JSON: BigInts and typed arrays spelled out, Maps and rows as entries.
function plain(v) {
  if (v === null || v === undefined) return null;
  if (typeof v === 'bigint') return `${v}n`;
  if (typeof v === 'number' && Number.isNaN(v)) return 'NaN';
  if (typeof v === 'number' && !Number.isFinite(v)) return String(v);
  if (ArrayBuffer.isView(v)) return Array.from(v, plain);
  if (v instanceof A.Vector) return v.toArray ? Array.from(v, plain) : null;
  if (v instanceof Map) return [...v.entries()].map(([k, x]) => [plain(k), plain(x)]);
  if (Array.isArray(v)) return v.map(plain);
  if (typeof v === 'object' && typeof v.toJSON === 'function') return plain(v.toJSON());
  if (typeof v === 'object') return Object.entries(v).map(([k, x]) => [k, plain(x)]);
  return v;
}

// A column's data as stored, for values apache-arrow refuses to read (times beyond 2^53 units).
function stored(d) {
  const bits = d.nullBitmap && d.nullBitmap.length ? Array.from(d.nullBitmap) : null;
  // Offsets and the bytes of a text or binary column up to the column's end: what follows is padding.
  const last = d.offset + d.length;
  const offsets = d.valueOffsets ? Array.from(d.valueOffsets.subarray(0, last + 1), plain) : null;
  const end = d.valueOffsets && !d.children.length ? Number(d.valueOffsets[last]) : undefined;
  const values = d.values ? Array.from(d.values.subarray(0, end), plain) : null;
  return [d.offset, d.length, d.nullCount, bits, values, offsets, d.children.map(stored)];
}

function batchValues(batch) {
  return batch.schema.fields.map((f, c) => {
    const col = batch.getChildAt(c);
    const out = [];
    try {
      for (let r = 0; r < batch.numRows; ++r) out.push(plain(col.get(r)));
    } catch (e) {
      if (!/not safe to convert/.test(e.message)) throw e;
      return [f.name, String(f.type), col.data.map(stored)];
    }
    return [f.name, String(f.type), out];
  });
}

function chunks(buf) {
  const out = [];
  for (let at = 0; at < buf.length;) {
    const n = Number(buf.readBigUInt64LE(at));
    out.push(buf.subarray(at + 8, at + 8 + n));
    at += 8 + n;
  }
  return out;
}

const EOS = Buffer.from([0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0]);

for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.arrows')).sort()) {
  test(`writer round trip: ${file}`, () => {
    const original = fs.readFileSync(path.join(dir, file));
    const want = [...A.RecordBatchReader.from(original)];
    const got = chunks(execFileSync(...ownProgram(tool, [path.join(dir, file)]), { maxBuffer: 1 << 26 }));
    assert.strictEqual(got.length, want.length);
    got.forEach((chunk, k) => {
      assert.deepStrictEqual(chunk.subarray(chunk.length - 8), EOS);
      assert.strictEqual(chunk.readUInt32LE(0), 0xffffffff);
      const batches = [...A.RecordBatchReader.from(chunk)];
      assert.strictEqual(batches.length, 1);
      assert.strictEqual(batches[0].numRows, want[k].numRows);
      assert.deepStrictEqual(batchValues(batches[0]), batchValues(want[k]));
    });
  });
}
