'use strict';
// The "library" serializer through a real query: one plain object per row, values in their row-value form.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { KorvelDbClient } = require('../..');
const { spawnPeer } = require('../../servers/spawn_peer.js');

const SCRIPT = path.join(__dirname, '..', '..', 'servers', 'scripts', 'query.peer.js');

let peer;
test.before(async () => { peer = await spawnPeer({ script: SCRIPT }); });
test.after(async () => { await peer.close(); });

async function rows(fixture) {
  const client = new KorvelDbClient(peer.address, undefined, 'library');
  const out = [];
  for await (const r of client.query({ database: 'db', query: `fixture:${fixture}` })) out.push(r);
  return out;
}

test('rows are plain objects with properties in column order', async () => {
  const got = await rows('basic');
  // The peer sends `a` dictionary-encoded, a type without a row-value conversion.
  const u = '<unsupported type>';
  assert.deepStrictEqual(got, [{ b: 1, a: u }, { b: 2, a: u }, { b: 3, a: u }]);
  assert.deepStrictEqual(Object.keys(got[0]), ['b', 'a']);
  assert.strictEqual(Object.getPrototypeOf(got[0]), Object.prototype);
});

test('value forms: counts with units, 64-bit integers, a repeated name, every batch', async () => {
  assert.deepStrictEqual(await rows('timestamps'),
    [{ ns: '1700000000123456789_ns', ms: '1700000000123_ms', utc: '5_ns' }]);
  assert.deepStrictEqual(await rows('big_integers'), [
    { i: 9007199254740991, u: 0n },
    { i: 9007199254740992, u: 5n },
    { i: -9007199254740991, u: 9007199254740992n },
    { i: -9007199254740992, u: 18446744073709551615n },
  ]);
  assert.deepStrictEqual(await rows('duplicate_names'), [{ x: 2 }]);
  assert.strictEqual((await rows('three_batches')).length, 5);
});
