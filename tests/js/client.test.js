'use strict';
// Construction of KorvelDbClient against a peer in its own process: the constructor blocks the
// JavaScript thread while it connects, so an in-process server could never answer.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const mod = require('../..');
const { spawnPeer } = require('../../servers/spawn_peer.js');

const { KorvelDbClient } = mod;
const SCRIPT = path.join(__dirname, '..', '..', 'servers', 'scripts', 'write.peer.js');

let peer;
test.before(async () => { peer = await spawnPeer({ script: SCRIPT }); });
test.after(async () => { await peer.close(); });

// A port that nothing listens on: bind one, note it, let it go.
async function closedPort() {
  const net = require('node:net');
  const server = net.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

// Connection events reach us over the peer's standard output, a little after the fact.
async function connectionsSettle(kind, want) {
  await peer.waitFor(() => peer.connections(kind) >= want);
  return peer.connections(kind);
}

// Writes one line and returns the request the peer recorded for it (events arrive a little late).
async function writeSeen(client) {
  const before = peer.http().length;
  await client.write(['m f=1i'], 'db1');
  await peer.waitFor(() => peer.http().length > before);
  return peer.http()[before];
}

async function drain(stream) {
  for await (const _ of stream) { /* empty */ } // eslint-disable-line no-unused-vars
}

function expectError(fn, code, message) {
  assert.throws(fn, (e) => {
    assert.ok(e instanceof Error);
    assert.strictEqual(e.code, code);
    if (message instanceof RegExp) assert.match(e.message, message);
    else assert.strictEqual(e.message, message);
    return true;
  });
}

test('argument failures come in argument order and connect nothing', async () => {
  const a = peer.address;
  const serializerMismatch = 'value `"x"` does not match any variant of enum `Serializer`';
  const cases = [
    ['no arguments', [], 'StringExpected', /undefined/],
    ['address a number', [5], 'StringExpected', /number/],
    ['address null', [null, 5, 'x'], 'StringExpected', /null/],
    ['token a number', [a, 5, 'x', { keepAliveInterval: null }], 'StringExpected', /number/],
    ['serializer "x"', [a, 't', 'x'], 'InvalidArg', serializerMismatch],
    ['serializer a number', [a, 't', 1], 'StringExpected', /./],
    ['serializer before options', [a, undefined, 'x', { keepAliveInterval: null }], 'InvalidArg', serializerMismatch],
    ['keepAliveInterval null', [a, undefined, undefined, { keepAliveInterval: null }], 'NumberExpected',
      / on FlightOptions\.keepAliveInterval$/],
    ['keepAliveInterval "5"', [a, null, null, { keepAliveInterval: '5' }], 'NumberExpected',
      / on FlightOptions\.keepAliveInterval$/],
    ['interval read before timeout', [a, null, null, { keepAliveInterval: '5', keepAliveTimeout: '5' }],
      'NumberExpected', / on FlightOptions\.keepAliveInterval$/],
    ['keepAliveTimeout a boolean', [a, null, null, { keepAliveInterval: 5, keepAliveTimeout: true }],
      'NumberExpected', / on FlightOptions\.keepAliveTimeout$/],
  ];
  const before = peer.connections();
  for (const [name, args, code, message] of cases) {
    assert.throws(() => new KorvelDbClient(...args), (e) => {
      assert.strictEqual(e.code, code, name);
      if (message instanceof RegExp) assert.match(e.message, message, name);
      else assert.strictEqual(e.message, message, name);
      return true;
    }, name);
  }
  // One good construction afterwards: its connection must be the only new one.
  new KorvelDbClient(a); // eslint-disable-line no-new
  assert.strictEqual(await connectionsSettle(undefined, before + 1), before + 1);
});

test('null token, serializer and options count as absent; options are read from any value', async () => {
  const forms = [
    [peer.address],
    [peer.address, null, null, null],
    [peer.address, undefined, 'unsafe', {}],
    [peer.address, null, 'raw', { keepAliveInterval: 30, keepAliveTimeout: 10 }],
    [peer.address, null, 'library', 7], // a number has no such properties: both keep their defaults
  ];
  for (const args of forms) {
    const client = new KorvelDbClient(...args);
    assert.strictEqual((await writeSeen(client)).headers.authorization, 'Token', JSON.stringify(args));
  }
});

test('two clients built from the same arguments have connections of their own', async () => {
  const before = peer.connections('grpc');
  const clients = [new KorvelDbClient(peer.address, 't'), new KorvelDbClient(peer.address, 't')];
  assert.strictEqual(clients.length, 2);
  assert.strictEqual(await connectionsSettle('grpc', before + 2), before + 2);
});

test('a refused port fails at once with "error connecting"', async () => {
  const port = await closedPort();
  const started = Date.now();
  expectError(() => new KorvelDbClient(`http://127.0.0.1:${port}`), 'GenericFailure', /^error connecting/);
  assert.ok(Date.now() - started < 5000, 'the constructor must not wait for gRPC to reconnect');
});

test('the gRPC side ignores proxy variables', async () => {
  // Proxies are for writes only: with every proxy variable naming a port where nothing listens, the
  // constructor still connects straight to the server and a query comes back.
  const proxy = `http://127.0.0.1:${await closedPort()}`;
  const env = { ...process.env };
  for (const name of ['no_proxy', 'NO_PROXY']) delete env[name];
  for (const name of ['http_proxy', 'https_proxy', 'grpc_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY']) {
    env[name] = proxy;
  }
  const script = `
    const { KorvelDbClient } = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
    (async () => {
      const client = new KorvelDbClient(process.argv[1]);
      for await (const _ of client.query({ database: 'db', query: 'SELECT 1' })) { /* empty */ }
      console.log('queried');
    })().catch((e) => console.log('failed:', e.code, e.message));`;
  const before = peer.flight().length;
  const r = spawnSync(process.execPath, ['-e', script, peer.address], { env, encoding: 'utf8', timeout: 30000 });
  assert.strictEqual(r.stdout.trim(), 'queried', r.stderr);
  await peer.waitFor(() => peer.flight().length > before);
});

test('addresses that cannot make an endpoint fail cleanly', () => {
  const cases = ['', 'not a url', '127.0.0.1:5', 'http://', 'http://127.0.0.1:99999', 'http://127.0.0.1:8x',
    'http://[::1', 'http://exa mple:1', 'http://-bad-.example:1', 'http://1.2.3.4.5:1'];
  for (const address of cases) {
    expectError(() => new KorvelDbClient(address), 'GenericFailure', /^invalid (address|TLS settings)/);
  }
});

test('https: a certificate from a private authority is not trusted by the gRPC side', async () => {
  const tlsPeer = await spawnPeer({ tls: true, script: SCRIPT });
  try {
    // Only the compiled-in public roots count; the system store and SSL_CERT_FILE do not.
    const saved = process.env.SSL_CERT_FILE;
    process.env.SSL_CERT_FILE = tlsPeer.ca;
    try {
      expectError(() => new KorvelDbClient(tlsPeer.address), 'GenericFailure', /^error connecting/);
    } finally {
      if (saved === undefined) delete process.env.SSL_CERT_FILE;
      else process.env.SSL_CERT_FILE = saved;
    }
    // The HTTP side's trust of SSL_CERT_FILE cannot be reached from here: the constructor fails on the
    // gRPC side first. The HTTP client's own tests cover it.
  } finally {
    await tlsPeer.close();
  }
});

test('tokens: the header-value rule', async () => {
  const refused = ['a\nb', 'a\rb', '\u0000', 'a\u007f', 'a\u001fb'];
  for (const token of refused) {
    expectError(() => new KorvelDbClient(peer.address, token), 'GenericFailure', /^invalid token/);
  }

  for (const token of ['', 'plain']) {
    const client = new KorvelDbClient(peer.address, token);
    // HTTP parsers drop the blanks that end a header value, so "Token " arrives as "Token".
    assert.strictEqual((await writeSeen(client)).headers.authorization, `Token ${token}`.trimEnd());
  }
});

test('Flight metadata: "Bearer <token>", none without a token', async () => {
  // The empty token's "Bearer " cannot be observed here: node's HTTP/2 layer drops a header value
  // that ends in a blank (HTTP/2 forbids it) before grpc-js sees it. A token that is a blank
  // behaves the same way.
  const cases = [['secret', 'Bearer secret'], [undefined, undefined], ['x!~', 'Bearer x!~']];
  for (const [token, want] of cases) {
    const client = new KorvelDbClient(peer.address, token);
    const before = peer.flight().length;
    await drain(client.query({ database: 'db', query: 'SELECT 1' }));
    await peer.waitFor(() => peer.flight().length > before);
    assert.strictEqual(peer.flight()[before].metadata.authorization, want, JSON.stringify(token));
  }
});

test('a tab or non-ASCII token: writes carry it, queries fail without harming the process', async () => {
  // gRPC cannot send such a metadata value; the query is refused before anything is sent.
  for (const token of ['a\tb', 'é']) {
    const client = new KorvelDbClient(peer.address, token);
    const before = peer.flight().length;
    assert.throws(() => client.query({ database: 'db', query: 'SELECT 1' }),
      { code: 'GenericFailure', message: 'DoGet failed: the metadata entry "authorization" cannot be sent over gRPC' });
    assert.strictEqual((await writeSeen(client)).headers.authorization, `Token ${token}`);
    assert.strictEqual(peer.flight().length, before);
  }
});

test('members refuse a receiver that is not a client', () => {
  const unwrap = { code: 'InvalidArg', message: 'Failed to unwrap exclusive reference of `KorvelDBClient` type from napi value' };
  const point = typeof mod.Point === 'function' ? new mod.Point('m') : null;
  const receivers = [{}, 5, Object.create(KorvelDbClient.prototype), point].filter((r) => r !== null);
  for (const receiver of receivers) {
    assert.throws(() => KorvelDbClient.prototype.write.call(receiver, ['m f=1i'], 'db'), unwrap);
    assert.throws(() => KorvelDbClient.prototype.query.call(receiver, { database: 'd', query: 'q' }), unwrap);
  }
  if (point) assert.strictEqual(point.measurement, 'm', 'the point is untouched');
});
