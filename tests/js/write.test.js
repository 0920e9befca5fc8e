'use strict';
// KorvelDbClient.write against a peer in its own process that records every request and answers
// by the database name (servers/scripts/write.peer.js).
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const readline = require('node:readline');
const { spawn, spawnSync } = require('node:child_process');
const { setTimeout: sleep } = require('node:timers/promises');
const { KorvelDbClient } = require('../..');
const { spawnPeer } = require('../../servers/spawn_peer.js');

const ROOT = path.join(__dirname, '..', '..');
const SCRIPT = path.join(__dirname, '..', '..', 'servers', 'scripts', 'write.peer.js');
const RAW = path.join(__dirname, '..', '..', 'servers', 'raw_reply.js');

// The raw-reply server (servers/raw_reply.js) in a process of its own.
function spawnRaw() {
  const child = spawn(process.execPath, [RAW], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve) => {
    readline.createInterface({ input: child.stdout }).once('line', (line) => {
      resolve({ port: JSON.parse(line).port, close: () => child.stdin.end() });
    });
  });
}

let peer;
let client;
test.before(async () => {
  peer = await spawnPeer({ script: SCRIPT });
  client = new KorvelDbClient(peer.address, 'tok');
});
test.after(async () => { await peer.close(); });

// Runs one write and returns its outcome with the request the peer received for it. Writes run one
// at a time here, so the next recorded request is this write's.
async function sent(write) {
  const before = peer.http().length;
  let outcome;
  try {
    outcome = { value: await write() };
  } catch (e) {
    outcome = { error: e };
  }
  // Every outcome but these comes from a server that saw the request.
  const reached = !outcome.error || ['Unauthorized', 'Unknown'].includes(outcome.error.message);
  if (reached) await peer.waitFor(() => peer.http().length > before);
  return { ...outcome, request: peer.http()[before] };
}

// Proves that nothing was sent by the calls before it: the next request seen is this marker's.
async function nothingSentSince(before) {
  await client.write(['marker f=1i'], 'marker');
  await peer.waitFor(() => peer.http().length > before);
  assert.strictEqual(peer.http()[before].body, 'marker f=1i', 'a failed call sent a request');
  assert.strictEqual(peer.http().length, before + 1);
}

test('default headers, and the extra headers that replace them', async () => {
  const noToken = new KorvelDbClient(peer.address);
  const emptyToken = new KorvelDbClient(peer.address, '');
  const cases = [
    // [client, headers option, authorization, content-type]
    [client, undefined, 'Token tok', 'text/plain; charset=utf-8'],
    // HTTP parsers drop the blank that ends "Token ", so it arrives as "Token".
    [noToken, undefined, 'Token', 'text/plain; charset=utf-8'],
    [emptyToken, undefined, 'Token', 'text/plain; charset=utf-8'],
    [client, { Authorization: 'Bearer other' }, 'Bearer other', 'text/plain; charset=utf-8'],
    [client, { 'Content-Type': 'application/octet-stream' }, 'Token tok', 'application/octet-stream'],
    [client, { AUTHORIZATION: 'a', 'content-type': 'b', 'x-extra': 'é\tx' }, 'a', 'b'],
  ];
  for (const [c, headers, authorization, contentType] of cases) {
    const options = headers && { gzip: true, noSync: true, headers };
    const { error, request } = await sent(() => c.write(['m f=1i'], 'db1', options));
    assert.ifError(error);
    const h = request.headers;
    assert.strictEqual(h.authorization, authorization, JSON.stringify(headers));
    assert.strictEqual(h['content-type'], contentType);
    assert.strictEqual(h.accept, '*/*');
    assert.strictEqual(h['accept-encoding'], 'gzip');
    assert.strictEqual(h['user-agent'], undefined);
    assert.strictEqual(h.expect, undefined);
    if (headers && headers['x-extra']) assert.strictEqual(h['x-extra'], 'é\tx');
  }
});

test('a header value of blanks or tabs is sent, and replaces the default of its name', async () => {
  // White space around a field value is not part of it on the wire, so each arrives empty.
  const cases = [
    [{ 'X-S': '   ' }, 'x-s'],
    [{ 'x-t': '\t \t' }, 'x-t'],
    [{ 'x-e': '' }, 'x-e'],
    [{ authorization: ' ' }, 'authorization'],
    [{ 'Content-Type': '\t' }, 'content-type'],
  ];
  for (const [headers, name] of cases) {
    const { error, request } = await sent(() => client.write(['m f=1i'], 'db1', { gzip: true, headers }));
    assert.ifError(error);
    assert.strictEqual(request.headers[name], '', JSON.stringify(headers));
  }
});

test('the write URL reaches the server', async () => {
  const addressed = (suffix) => new KorvelDbClient(peer.address + suffix);
  const cases = [
    [client, ['db1'], '/api/v3/write_lp?db=db1&precision=nanosecond'],
    [client, ['db1', null, null], '/api/v3/write_lp?db=db1&precision=nanosecond'],
    [client, ['db1', { gzip: true }], '/api/v2/write?bucket=db1&precision=nanosecond'],
    [client, ['db1', { gzip: false, noSync: true, precision: { type: 'V2', field0: 'ms' } }, 'o1'],
      '/api/v3/write_lp?db=db1&precision=ms&org=o1'],
    [client, ['db1', { gzip: true, noSync: false, precision: { type: 'V3', field0: 'second' } }],
      '/api/v2/write?bucket=db1&precision=second'],
    [client, ['db1', { gzip: true, precision: { type: 'V2', field0: 'ns' } }], '/api/v2/write?bucket=db1&precision=ns'],
    [client, ['db1', { gzip: true, noSync: true, precision: { type: 'V3', field0: 'microsecond' } }],
      '/api/v3/write_lp?db=db1&precision=microsecond'],
    [client, ['a b&c=d é', undefined, 'o/ö*-._~'],
      '/api/v3/write_lp?db=a+b%26c%3Dd+%C3%A9&precision=nanosecond&org=o%2F%C3%B6*-._%7E'],
    [client, ['', undefined, ''], '/api/v3/write_lp?db=&precision=nanosecond&org='],
    [addressed('/'), ['db1'], '//api/v3/write_lp?db=db1&precision=nanosecond'],
    [addressed('/base'), ['db1'], '/base/api/v3/write_lp?db=db1&precision=nanosecond'],
    [addressed('?q=1'), ['db1'], '/?q=1/api/v3/write_lp&db=db1&precision=nanosecond'],
  ];
  for (const [c, args, url] of cases) {
    const { error, request } = await sent(() => c.write(['m f=1i'], ...args));
    assert.ifError(error);
    assert.strictEqual(request.method, 'POST');
    assert.strictEqual(request.url, url, JSON.stringify(args));
  }
});

test('the body: lines joined with "\\n", sent unchanged and never compressed', async () => {
  const cases = [
    [['a f=1i', 'b f=2i', 'c f=3i'], 'a f=1i\nb f=2i\nc f=3i'],
    [[], ''],
    [['only'], 'only'],
    [['holds\na line feed', ''], 'holds\na line feed\n'],
    [['mé f="✓"', 'x'], 'mé f="✓"\nx'],
  ];
  for (const gzip of [true, false]) {
    for (const [lines, body] of cases) {
      const { error, request } = await sent(() => client.write(lines, 'db1', { gzip, defaultTags: { t: 'v' } }));
      assert.ifError(error);
      assert.strictEqual(request.body, body);
      assert.strictEqual(request.headers['content-encoding'], undefined);
      assert.strictEqual(request.headers['content-length'], String(Buffer.byteLength(body)));
    }
  }
});

test('the body is made of the elements alone: each read once, no method of the script called', async () => {
  class Lines extends Array {
    join() { return 'subclass join'; }
  }
  const ownJoin = ['a f=1i', 'b f=2i'];
  ownJoin.join = () => 'own join';
  let reads = 0;
  const smuggler = { toString: () => 'smuggled f=1i' };
  // A string on the first read, an object whose text differs on any later one.
  const twoFaced = ['a f=1i', 'b f=2i'];
  Object.defineProperty(twoFaced, 1, { get: () => (reads++ === 0 ? 'b f=2i' : smuggler), enumerable: true });
  const cases = [
    ['an own join', ownJoin],
    ['a subclass', Lines.from(['a f=1i', 'b f=2i'])],
    ['an element getter', twoFaced],
  ];
  const realJoin = Array.prototype.join;
  const realToString = String.prototype.toString;
  for (const [name, lines] of cases) {
    Array.prototype.join = () => 'patched join'; // eslint-disable-line no-extend-native
    String.prototype.toString = () => 'patched toString'; // eslint-disable-line no-extend-native
    let write;
    try {
      write = sent(() => client.write(lines, 'db1'));
    } finally {
      Array.prototype.join = realJoin; // eslint-disable-line no-extend-native
      String.prototype.toString = realToString; // eslint-disable-line no-extend-native
    }
    const { error, request } = await write;
    assert.ifError(error);
    assert.strictEqual(request.body, 'a f=1i\nb f=2i', name);
  }
  assert.strictEqual(reads, 1, 'the element was read more than once');

  // An element that is not a string on its one read is refused without asking it for a text.
  let asked = 0;
  const object = { toString: () => { asked += 1; return 'x f=1i'; } };
  let objectReads = 0;
  const late = ['a f=1i'];
  Object.defineProperty(late, 1, { get: () => { objectReads += 1; return object; } });
  const before = peer.http().length;
  assert.throws(() => client.write(late, 'db1'), (e) => {
    assert.strictEqual(e.code, 'StringExpected');
    assert.match(e.message, / at index 1$/);
    return true;
  });
  assert.strictEqual(asked, 0);
  assert.strictEqual(objectReads, 1);
  await nothingSentSince(before);
});

test('status mapping', async () => {
  const cases = [
    ['status-200', null],
    ['status-204', null],
    ['gzip', null], // 200 with a gzip body, decoded and dropped
    ['status-401', 'Unauthorized'],
    ['status-201', 'Unknown'],
    ['status-400', 'Unknown'],
    ['status-404', 'Unknown'],
    ['status-500', 'Unknown'],
  ];
  for (const [db, message] of cases) {
    const { value, error } = await sent(() => client.write(['m f=1i'], db));
    if (message === null) {
      assert.ifError(error);
      assert.strictEqual(value, undefined);
    } else {
      assert.ok(error instanceof Error, db);
      assert.strictEqual(error.code, 'GenericFailure', db);
      assert.strictEqual(error.message, message, db);
    }
  }
});

test('a redirect is followed with the same request', async () => {
  const before = peer.http().length;
  await client.write(['m f=1i', 'n f=2i'], 'redirect', { gzip: true, headers: { 'x-case': 'r' } });
  await peer.waitFor(() => peer.http().length >= before + 2);
  const [first, second] = peer.http().slice(before);
  assert.strictEqual(first.url, '/api/v2/write?bucket=redirect&precision=nanosecond');
  assert.strictEqual(second.url, '/api/v2/write?bucket=redirected&precision=nanosecond');
  assert.strictEqual(second.method, 'POST');
  assert.strictEqual(second.body, 'm f=1i\nn f=2i');
  assert.strictEqual(second.headers['x-case'], 'r');
  assert.strictEqual(second.headers.authorization, 'Token tok');
});

test('no response: Cancelled with an empty message', async () => {
  const gone = await spawnPeer({ script: SCRIPT });
  const orphan = new KorvelDbClient(gone.address);
  await gone.close();
  // A scheme the HTTP client does not serve is also "not sent".
  const otherScheme = new KorvelDbClient(peer.address.replace(/^http/, 'korvel'));
  for (const c of [orphan, otherScheme]) {
    await assert.rejects(c.write(['m f=1i'], 'db1'), (e) => {
      assert.ok(e instanceof Error);
      assert.strictEqual(e.code, 'Cancelled');
      assert.strictEqual(e.message, '');
      return true;
    });
  }
});

test('a response cut short before the end of its head is no response', async () => {
  const raw = await spawnRaw();
  const before = peer.http().length;
  // [reply of the raw server, expected code]; each write is redirected there by the peer.
  const cases = [
    ['status-line', 'Cancelled'],
    ['no-blank-line', 'Cancelled'],
    ['half-status-line', 'Cancelled'],
    ['interim-only', 'Cancelled'],
    ['whole', null],
  ];
  try {
    for (const [reply, code] of cases) {
      const write = client.write(['m f=1i'], `to:http://127.0.0.1:${raw.port}/reply/${reply}`);
      if (code === null) {
        assert.strictEqual(await write, undefined, reply);
      } else {
        await assert.rejects(write, (e) => {
          assert.strictEqual(e.code, code, reply);
          assert.strictEqual(e.message, '', reply);
          return true;
        });
      }
    }
  } finally {
    raw.close();
  }
  // The redirects went through the peer: let its records settle for the tests that follow.
  await peer.waitFor(() => peer.http().length >= before + cases.length);
});

test('argument failures are thrown at once, in argument order, and send nothing', async () => {
  const v2Mismatch = 'value `"second"` does not match any variant of enum `TimeUnitV2`';
  const cases = [
    // [arguments, code, message]
    [[], 'ArrayExpected', /./],
    [['m f=1i', 'db1'], 'ArrayExpected', /./],
    [[[null], 'db1'], 'StringExpected', /./],
    [[['a', 5], 5], 'StringExpected', /./], // a bad element wins over a bad database
    [[[], undefined, {}], 'StringExpected', /./],
    [[[], 5, {}], 'StringExpected', /./],
    [[[], 'db1', {}, 5], 'InvalidArg', 'Missing field `gzip`'],
    [[[], 'db1', 5], 'InvalidArg', 'Missing field `gzip`'],
    [[[], 'db1', 'text'], 'InvalidArg', 'Missing field `gzip`'],
    [[[], 'db1', { gzip: null }], 'BooleanExpected', / on WriteOptions\.gzip$/],
    [[[], 'db1', { gzip: 'yes' }], 'BooleanExpected', / on WriteOptions\.gzip$/],
    [[[], 'db1', { gzip: true, noSync: null }], 'BooleanExpected', / on WriteOptions\.noSync$/],
    [[[], 'db1', { gzip: true, headers: { a: 1 } }], 'StringExpected', / on WriteOptions\.headers$/],
    [[[], 'db1', { gzip: true, defaultTags: { a: null } }], 'StringExpected', / on WriteOptions\.defaultTags$/],
    // precision is read first, headers second, gzip third
    [[[], 'db1', { precision: {}, headers: 5 }], 'InvalidArg', 'Missing field `type` on WriteOptions.precision'],
    [[[], 'db1', { headers: { a: 1 } }], 'StringExpected', / on WriteOptions\.headers$/],
    [[[], 'db1', { gzip: true, precision: { type: 'v2', field0: 'ms' } }], 'InvalidArg',
      'Unknown variant `v2` on WriteOptions.precision'],
    [[[], 'db1', { gzip: true, precision: { type: 'V9' } }], 'InvalidArg', 'Unknown variant `V9` on WriteOptions.precision'],
    [[[], 'db1', { gzip: true, precision: { type: 'V3' } }], 'InvalidArg',
      'Missing field `field0` on WriteOptions.precision'],
    [[[], 'db1', { gzip: true, precision: { type: 'V2', field0: 'second' } }], 'InvalidArg',
      `${v2Mismatch} on WriteOptions.precision`],
    [[[], 'db1', { gzip: true, precision: { type: 'V3', field0: 'ms' } }], 'InvalidArg',
      'value `"ms"` does not match any variant of enum `TimeUnitV3` on WriteOptions.precision'],
    [[[], 'db1', { gzip: true, precision: { type: 5 } }], 'StringExpected',
      / on Precision\.type on WriteOptions\.precision$/],
    [[[], 'db1', { gzip: true }, 5], 'StringExpected', /./],
    [[[], 'db1', undefined, {}], 'StringExpected', /./],
  ];
  const before = peer.http().length;
  for (const [args, code, message] of cases) {
    const name = JSON.stringify(args);
    assert.throws(() => client.write(...args), (e) => {
      assert.ok(e instanceof Error, name);
      if (code) assert.strictEqual(e.code, code, name);
      if (message instanceof RegExp) assert.match(e.message, message, name);
      else assert.strictEqual(e.message, message, name);
      return true;
    });
  }
  // Getters count, and the one that throws ends the reading with its own error.
  const boom = new Error('getter');
  assert.throws(() => client.write([], 'db1', { get precision() { throw boom; } }), (e) => e === boom);
  await nothingSentSince(before);
});

test('null for an object-valued option fails with that option\'s suffix', () => {
  for (const [options, message] of [
    [{ gzip: true, headers: null }, 'Failed to get property names of given object on WriteOptions.headers'],
    [{ gzip: true, precision: null }, 'Failed to get property with field `type` on Precision.type on WriteOptions.precision'],
    [{ gzip: true, defaultTags: null }, 'Failed to get property names of given object on WriteOptions.defaultTags']]) {
    assert.throws(() => client.write([], 'db1', options), { code: 'ObjectExpected', message });
  }
});

test('an invalid extra header rejects with "Panic in async function" and sends nothing', async () => {
  const before = peer.http().length;
  const cases = [{ 'a b': 'x' }, { 'x-v': 'a\nb' }, { '': 'x' }, { 'x-v': 'a\u007f' }, { 'x(y)': 'z' }];
  for (const headers of cases) {
    await assert.rejects(client.write(['m f=1i'], 'db1', { gzip: true, headers }),
      { code: 'GenericFailure', message: 'Panic in async function' }, JSON.stringify(headers));
  }
  await nothingSentSince(before);
});

test('a write URL that does not parse rejects with "Error parsing URL"', async () => {
  // "file" URLs cannot carry a port, so the write URL fails while the gRPC side connects as usual.
  const address = peer.address.replace(/^http/, 'file');
  const before = peer.http().length;
  const c = new KorvelDbClient(address);
  await assert.rejects(c.write(['m f=1i'], 'db1'), { code: 'GenericFailure', message: 'Error parsing URL' });
  await nothingSentSince(before);

  // The failure's name goes to standard output: seen from a process of its own.
  const script = `
    const { KorvelDbClient } = require(${JSON.stringify(ROOT)});
    new KorvelDbClient(${JSON.stringify(address)}).write([], 'db1').catch((e) => console.log('rejected:', e.message));`;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 20000 });
  assert.strictEqual(child.stdout, 'Error occurred in get_write_path: InvalidDomainCharacter\nrejected: Error parsing URL\n');
});

test('many concurrent writes on one client all settle', async () => {
  const before = peer.http().length;
  const n = 200;
  const kinds = ['status-204', 'status-500', 'slow', 'status-401'];
  const results = await Promise.allSettled(Array.from({ length: n }, (_, i) =>
    client.write([`m i=${i}i`], kinds[i % kinds.length])));
  results.forEach((r, i) => {
    const kind = kinds[i % kinds.length];
    if (kind === 'status-204' || kind === 'slow') assert.strictEqual(r.status, 'fulfilled', `${i}`);
    else assert.strictEqual(r.reason.message, kind === 'status-500' ? 'Unknown' : 'Unauthorized', `${i}`);
  });
  await peer.waitFor(() => peer.http().length >= before + n);
  const bodies = new Set(peer.http().slice(before).map((r) => r.body));
  assert.strictEqual(bodies.size, n);
});

test('a client dropped while its write runs: the write settles, then the client is collected', async (t) => {
  if (typeof global.gc !== 'function') return t.skip('needs node --expose-gc');
  let collected = 0;
  const registry = new FinalizationRegistry(() => { collected += 1; });
  const start = (db) => {
    const c = new KorvelDbClient(peer.address);
    registry.register(c, db);
    // Handled at once: a rejection must not count as unhandled while the test collects garbage.
    return c.write(['m f=1i'], db).then(() => 'fulfilled', (e) => e.message);
  };
  const before = peer.http().length;
  const writes = [start('slow'), start('status-500'), start('slow')];
  for (let i = 0; i < 5; i++) {
    global.gc();
    await sleep(10);
  }
  // The running writes keep their clients alive.
  assert.deepStrictEqual(await Promise.all(writes), ['fulfilled', 'Unknown', 'fulfilled']);
  await peer.waitFor(() => peer.http().length >= before + 3);
  // Once settled, nothing holds them.
  for (let i = 0; i < 50 && collected < 3; i++) {
    global.gc();
    await sleep(20);
  }
  assert.strictEqual(collected, 3);
});

test('after a rejected write the client still writes and queries', async () => {
  assert.strictEqual((await sent(() => client.write(['m f=1i'], 'status-500'))).error.message, 'Unknown');
  assert.throws(() => client.write(['m f=1i'], 'db1', {}), { message: 'Missing field `gzip`' });
  await assert.rejects(client.write(['m f=1i'], 'db1', { gzip: true, headers: { 'a b': 'c' } }));
  const { error, request } = await sent(() => client.write(['after f=1i'], 'db1'));
  assert.ifError(error);
  assert.strictEqual(request.body, 'after f=1i');
  for await (const _ of client.query({ database: 'db1', query: 'SELECT 1' })) { /* empty */ } // eslint-disable-line no-unused-vars
});
