'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const arrow = require('apache-arrow');
const { setTimeout: sleep } = require('node:timers/promises');
const { KorvelDbClient } = require('../..');
const { spawnPeer } = require('../../servers/spawn_peer.js');

const SCRIPT = path.join(__dirname, '..', '..', 'servers', 'scripts', 'query.peer.js');

let peer;
test.before(async () => { peer = await spawnPeer({ script: SCRIPT }); });
test.after(async () => { await peer.close(); });

async function rows(client, fixture, extra = {}) {
  const out = [];
  for await (const r of client.query({ database: 'db', query: `fixture:${fixture}`, ...extra })) out.push(r);
  return out;
}

async function rowsUntilError(stream) {
  const got = [];
  let error;
  try {
    for await (const r of stream) got.push(r);
  } catch (e) {
    error = e;
  }
  return { got, error };
}

test('the ticket: keys in byte order, query kinds, params sorted, minimal escaping', async () => {
  const client = new KorvelDbClient(peer.address);
  const cases = [
    [{ database: 'sensors', query: 'fixture:empty' },
      '{"database":"sensors","query_type":"sql","sql_query":"fixture:empty"}'],
    [{ database: 'sensors', query: 'fixture:empty', type: 'flight_sql', params: {} },
      '{"database":"sensors","params":{},"query_type":"flightSql","sql_query":"fixture:empty"}'],
    [{ database: 'sensors', query: 'fixture:empty', type: 'korvelql', params: { zone: 'b', host: 'a1', B: 'c', skip: undefined } },
      '{"database":"sensors","params":{"B":"c","host":"a1","zone":"b"},"query_type":"korvelQl","sql_query":"fixture:empty"}'],
    [{ database: '', query: 'fixture:empty "q"\\\n\t\u0001é', type: 'sql', extra: 1 },
      '{"database":"","query_type":"sql","sql_query":"fixture:empty \\"q\\"\\\\\\n\\t\\u0001é"}'],
  ];
  for (const [payload, ticket] of cases) {
    const before = peer.flight().length;
    for await (const _ of client.query(payload, 'ignored')) { /* empty */ } // eslint-disable-line no-unused-vars
    await peer.waitFor(() => peer.flight().length > before);
    assert.strictEqual(peer.flight()[before].ticket, ticket);
  }
});

test('payload failures in field order; nothing is sent', () => {
  const client = new KorvelDbClient(peer.address);
  const before = peer.flight().length;
  const cases = [
    [undefined, null],
    [null, null],
    [{}, ['InvalidArg', 'Missing field `database`']],
    [{ query: 'q' }, ['InvalidArg', 'Missing field `database`']],
    [{ database: 'd' }, ['InvalidArg', 'Missing field `query`']],
    [{ database: 5, query: 'q' }, ['StringExpected', / on QueryPayload\.database$/]],
    [{ database: null, query: 'q' }, ['StringExpected', / on QueryPayload\.database$/]],
    [{ database: 'd', query: 1 }, ['StringExpected', / on QueryPayload\.query$/]],
    [{ database: 'd', query: 'q', type: 'SQL' },
      ['InvalidArg', 'value `"SQL"` does not match any variant of enum `QueryType` on QueryPayload.type']],
    [{ database: 'd', query: 'q', type: null }, ['StringExpected', /^Failed to convert napi value into enum `QueryType`\. StringExpected, .* on QueryPayload\.type$/]],
    [{ database: 'd', query: 'q', params: { a: 1 } }, ['StringExpected', / on QueryPayload\.params$/]],
  ];
  for (const [payload, want] of cases) {
    assert.throws(() => client.query(payload), (e) => {
      if (want === null) return e instanceof Error;
      assert.strictEqual(e.code, want[0], JSON.stringify(payload));
      if (typeof want[1] === 'string') assert.strictEqual(e.message, want[1]);
      else assert.match(e.message, want[1]);
      return true;
    });
  }
  // A foreign `this` is refused by the member's own unwrap.
  assert.throws(() => KorvelDbClient.prototype.query.call({}, { database: 'd', query: 'q' }),
    { code: 'InvalidArg', message: 'Failed to unwrap exclusive reference of `KorvelDBClient` type from napi value' });
  assert.strictEqual(peer.flight().length, before);
});

test('"unsafe" rows: values by Arrow type', async () => {
  const client = new KorvelDbClient(peer.address);
  const cases = {
    three_batches: [{ n: 1 }, { n: 2 }, { n: 3 }, { n: 4 }, { n: 5 }],
    duplicate_names: [{ x: 2 }],
    big_integers: [
      { i: 9007199254740991, u: 0 },
      { i: 9007199254740992n, u: 5 },
      { i: -9007199254740991, u: 9007199254740992n },
      { i: -9007199254740992n, u: 18446744073709551615n },
    ],
    timestamps: [{ ms: 1700000000123, ns: 1700000000123456789n, utc: 5 }],
    floats: [{ f32: null, f64: 1.5 }, { f32: 0.10000000149011612, f64: null }],
    decimals: [{ d2: '123.45', dm2: '500' }, { d2: '-0.05', dm2: '0' }, { d2: '5.00', dm2: '0' }],
    dictionary: [{ host: 'a' }, { host: 'b' }, { host: 'a' }],
    nulls: [{ i: 1, s: null }, { i: null, s: 'x' }],
    empty: [],
    slow: [{ n: 1 }, { n: 2 }, { n: 3 }],
  };
  for (const [fixture, want] of Object.entries(cases)) {
    assert.deepStrictEqual(await rows(client, fixture), want, fixture);
  }
  const [row] = await rows(client, 'key_order');
  assert.deepStrictEqual(Object.keys(row), ['B', 'a', 'b']);
  assert.strictEqual(Object.getPrototypeOf(row), Object.prototype);
});

test('"raw" chunks: one complete IPC stream per batch', async () => {
  const client = new KorvelDbClient(peer.address, undefined, 'raw');
  const chunks = await rows(client, 'three_batches');
  assert.strictEqual(chunks.length, 3);
  const counts = chunks.map((c) => {
    assert.ok(Buffer.isBuffer(c));
    assert.strictEqual(c.readUInt32LE(0), 0xffffffff);
    assert.strictEqual(c.subarray(c.length - 8).toString('hex'), 'ffffffff00000000');
    const t = arrow.tableFromIPC(c);
    return t.toArray().map((r) => r.n);
  });
  assert.deepStrictEqual(counts, [[1, 2], [], [3, 4, 5]]);
  const [dict] = await rows(client, 'dictionary');
  assert.deepStrictEqual(arrow.tableFromIPC(dict).toArray().map((r) => r.host), ['a', 'b', 'a']);
});

test('wide rows arrive whole under every serializer; a repeated name holds the later column', async () => {
  const names = (n, repeat) => Array.from({ length: n }, (_, i) => (repeat && i === n - 1 ? 'c0' : `c${i}`));
  const cases = [['wide300', 300, false], ['wide2000', 2000, false], ['wide_repeat', 300, true]];
  for (const serializer of ['unsafe', 'library', 'raw']) {
    const client = new KorvelDbClient(peer.address, undefined, serializer);
    for (const [fixture, n, repeat] of cases) {
      const what = `${serializer} ${fixture}`;
      const got = await rows(client, fixture);
      if (serializer === 'raw') {
        assert.strictEqual(got.length, 1, what);
        const t = arrow.tableFromIPC(got[0]);
        assert.deepStrictEqual(t.schema.fields.map((f) => f.name), names(n, repeat), what);
        assert.deepStrictEqual([...t.getChildAt(n - 1).toArray()], [0, 1, 2].map((r) => r * n + n - 1), what);
        continue;
      }
      const want = [0, 1, 2].map((r) => {
        const o = {};
        names(n, repeat).forEach((k, i) => { o[k] = r * n + i; });
        return o;
      });
      assert.deepStrictEqual(got, want, what);
    }
  }
});

test('"raw" chunks carry the custom metadata of the schema and its fields', async () => {
  const client = new KorvelDbClient(peer.address, undefined, 'raw');
  const [chunk, more] = await rows(client, 'metadata');
  assert.strictEqual(more, undefined);
  const { schema } = arrow.tableFromIPC(chunk);
  const entries = (m) => Object.fromEntries(m);
  assert.deepStrictEqual(entries(schema.metadata), { table: 'cpu', 'schema::origin': '{}' });
  assert.deepStrictEqual(schema.fields.map((f) => entries(f.metadata)),
    [{ column_role: 'tag' }, { column_role: 'field', '': 'é' }, {}]);
  assert.deepStrictEqual(entries(schema.fields[2].type.children[0].metadata), { unit: 'ms' });
  assert.deepStrictEqual(arrow.tableFromIPC(chunk).toArray().map((r) => r.usage), [0.5, 1.5]);
});

test('messages of app_metadata alone are skipped; a body without its header fails the stream', async () => {
  for (const serializer of ['unsafe', 'library', 'raw']) {
    const client = new KorvelDbClient(peer.address, undefined, serializer);
    const got = await rows(client, 'app_metadata');
    const values = serializer === 'raw'
      ? got.flatMap((c) => arrow.tableFromIPC(c).toArray().map((r) => r.n))
      : got.map((r) => r.n);
    assert.deepStrictEqual(values, [1, 2, 3], serializer);
    const bad = await rowsUntilError(client.query({ database: 'db', query: 'fixture:headerless_body' }));
    assert.deepStrictEqual(bad.got, [], serializer);
    assert.strictEqual(bad.error.code, 'GenericFailure');
    assert.strictEqual(bad.error.message, 'Invalid Arrow data from the server: message header of a bad size');
  }
});

test('a failed DoGet is thrown with its gRPC status', () => {
  const client = new KorvelDbClient(peer.address);
  assert.throws(() => client.query({ database: 'db', query: 'fixture:unauthenticated' }),
    { code: 'GenericFailure', message: 'DoGet failed: UNAUTHENTICATED: bad token' });
  assert.throws(() => client.query({ database: 'db', query: 'nothing' }),
    { code: 'GenericFailure', message: 'DoGet failed: NOT_FOUND: no fixture for nothing' });
});

test('failures after the stream opened error it after the rows before them', async () => {
  for (const serializer of ['unsafe', 'raw']) {
    const client = new KorvelDbClient(peer.address, undefined, serializer);
    const mid = await rowsUntilError(client.query({ database: 'db', query: 'fixture:error_mid_stream' }));
    assert.strictEqual(mid.got.length, serializer === 'raw' ? 1 : 2);
    assert.strictEqual(mid.error.code, 'GenericFailure');
    assert.strictEqual(mid.error.message, 'DoGet failed: INTERNAL: the server broke');
  }
  const client = new KorvelDbClient(peer.address);
  const zoned = await rowsUntilError(client.query({ database: 'db', query: 'fixture:zoned_timestamp' }));
  assert.deepStrictEqual(zoned.got, []);
  assert.strictEqual(zoned.error.code, 'GenericFailure');
  assert.match(zoned.error.message, /column `t`: Timestamp with time zone `\+01:00`/);
  // The client is unharmed.
  assert.deepStrictEqual(await rows(client, 'dictionary'), [{ host: 'a' }, { host: 'b' }, { host: 'a' }]);
});

test('a batch above 4 MB arrives whole', async () => {
  const client = new KorvelDbClient(peer.address);
  let n = 0;
  let last;
  for await (const r of client.query({ database: 'db', query: 'fixture:big_batch' })) { n++; last = r; }
  assert.strictEqual(n, 300000);
  assert.deepStrictEqual(last, { a: 149999.5, b: 149999.5, c: 149999.5, d: 149999.5, e: 149999.5 });
});

test('250 rows left unread wait in the channel and then arrive in order', async () => {
  const client = new KorvelDbClient(peer.address);
  const stream = client.query({ database: 'db', query: 'fixture:rows250' });
  await sleep(100);
  const got = [];
  for await (const r of stream) got.push(r.n);
  assert.deepStrictEqual(got, Array.from({ length: 250 }, (_, i) => i));
});

test('two queries on one client run side by side', async () => {
  const client = new KorvelDbClient(peer.address);
  const a = client.query({ database: 'db', query: 'fixture:slow' });
  const b = client.query({ database: 'db', query: 'fixture:three_batches' });
  const read = async (s) => { const o = []; for await (const r of s) o.push(r.n); return o; };
  const [ra, rb] = await Promise.all([read(a), read(b)]);
  assert.deepStrictEqual(ra, [1, 2, 3]);
  assert.deepStrictEqual(rb, [1, 2, 3, 4, 5]);
});

test('without a global ReadableStream the query is refused after it was sent', () => {
  const client = new KorvelDbClient(peer.address);
  const saved = globalThis.ReadableStream;
  globalThis.ReadableStream = undefined;
  try {
    assert.throws(() => client.query({ database: 'db', query: 'fixture:many_batches' }),
      { code: 'GenericFailure', message: 'ReadableStream is not supported in this Node.js version' });
  } finally {
    globalThis.ReadableStream = saved;
  }
});

test('streams dropped unread or cancelled are collected without harm', async () => {
  const client = new KorvelDbClient(peer.address);
  for (let i = 0; i < 20; i++) client.query({ database: 'db', query: 'fixture:many_batches' });
  const s = client.query({ database: 'db', query: 'fixture:many_batches' });
  const reader = s.getReader();
  assert.deepStrictEqual((await reader.read()).value, { n: 0 });
  await reader.cancel();
  if (global.gc) { global.gc(); await sleep(50); global.gc(); }
  assert.deepStrictEqual(await rows(client, 'three_batches'), [{ n: 1 }, { n: 2 }, { n: 3 }, { n: 4 }, { n: 5 }]);
});
