'use strict';
// Row streams ("unsafe" and "library"): rows are taken from whole batches as the script reads them.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { setTimeout: sleep } = require('node:timers/promises');
const { KorvelDbClient } = require('../..');
const { spawnPeer } = require('../../servers/spawn_peer.js');

const ROOT = path.join(__dirname, '..', '..');
const SCRIPT = path.join(__dirname, '..', '..', 'servers', 'scripts', 'query.peer.js');
const ROW_SERIALIZERS = ['unsafe', 'library'];

let peer;
test.before(async () => { peer = await spawnPeer({ script: SCRIPT }); });
test.after(async () => { await peer.close(); });

const query = (client, fixture) => client.query({ database: 'db', query: `fixture:${fixture}` });

// Reads `first` rows, pauses, then reads the rest; gives the values of `n` and the error, if any.
async function readPausing(stream, first) {
  const reader = stream.getReader();
  const got = [];
  let error;
  try {
    for (;;) {
      if (got.length === first) await sleep(150);
      const { value, done } = await reader.read();
      if (done) break;
      got.push(value.n);
    }
  } catch (e) {
    error = e;
  }
  return { got, error };
}

test('a batch larger than the channel bound survives a consumer that stops and resumes', async () => {
  const all = Array.from({ length: 250 }, (_, i) => i);
  for (const serializer of ROW_SERIALIZERS) {
    const client = new KorvelDbClient(peer.address, undefined, serializer);
    for (const first of [0, 1, 63, 64, 65, 150, 249]) {
      const { got, error } = await readPausing(query(client, 'rows250'), first);
      assert.strictEqual(error, undefined, `${serializer} ${first}`);
      assert.deepStrictEqual(got, all, `${serializer} ${first}`);
    }
  }
});

test('a failure after a partly taken batch comes after every row of that batch', async () => {
  for (const serializer of ROW_SERIALIZERS) {
    const client = new KorvelDbClient(peer.address, undefined, serializer);
    for (const first of [10, 200]) {
      const { got, error } = await readPausing(query(client, 'error_after_rows250'), first);
      assert.deepStrictEqual(got, Array.from({ length: 250 }, (_, i) => i), serializer);
      assert.strictEqual(error.code, 'GenericFailure', serializer);
      assert.strictEqual(error.message, 'DoGet failed: INTERNAL: the server broke', serializer);
    }
  }
});

test('rows of many small batches equal the rows of the same data in one batch', async () => {
  for (const serializer of ROW_SERIALIZERS) {
    const client = new KorvelDbClient(peer.address, undefined, serializer);
    // A pause after the first row lets the batches queue up, so that they are taken together.
    const read = async (fixture) => {
      const reader = query(client, fixture).getReader();
      const out = [];
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return out;
        out.push(value);
        if (out.length === 1) await sleep(200);
      }
    };
    const whole = await read('mixed_one');
    const pieces = await read('mixed_small');
    assert.strictEqual(whole.length, 60, serializer);
    assert.deepStrictEqual(pieces, whole, serializer);
    assert.deepStrictEqual(pieces.map(Object.keys), whole.map(Object.keys), serializer);
    assert.ok(whole.some((r) => r.i === null) && whole.some((r) => typeof r.s === 'string'), serializer);
  }
});

test('a small batch claiming 10^8 rows of a Null column is read within a memory limit', () => {
  // A fresh process that gives up once its resident memory passes the limit.
  const child = `
    const { KorvelDbClient } = require(${JSON.stringify(ROOT)});
    const limit = 512 * 1048576;
    setInterval(() => { if (process.memoryUsage().rss > limit) { console.log('over the limit'); process.exit(3); } }, 10).unref();
    (async () => {
      const client = new KorvelDbClient(process.argv[1], undefined, process.argv[2]);
      let n = 0;
      for await (const row of client.query({ database: 'db', query: 'fixture:null_claim' })) {
        if (row.nothing !== null || Object.keys(row).length !== 1) throw new Error('unexpected row');
        if (++n === 1000000) break;
      }
      console.log(n);
      process.exit(0);
    })();`;
  for (const serializer of ROW_SERIALIZERS) {
    const out = execFileSync(process.execPath, ['-e', child, peer.address, serializer], { encoding: 'utf8' });
    assert.strictEqual(out.trim(), '1000000', serializer);
  }
});
