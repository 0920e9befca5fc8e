'use strict';
// The test peer answers gRPC and HTTP on one address, plaintext and TLS.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const https = require('node:https');
const { spawn } = require('node:child_process');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const { startPeer, makeTestCerts } = require('../../servers/peer.js');
const { followEvents } = require('../../servers/spawn_peer.js');
const { hostNode } = require('../../servers/processes.js');

const Flight = grpc.loadPackageDefinition(
  protoLoader.loadSync(path.join(__dirname, '..', '..', 'proto', 'flight.proto')),
).arrow.flight.protocol;

function doGet(address, credentials, ticket) {
  const client = new Flight.FlightService(address.replace(/^https?:\/\//, ''), credentials);
  const metadata = new grpc.Metadata();
  metadata.set('authorization', 'Bearer t');
  return new Promise((resolve, reject) => {
    const call = client.DoGet({ ticket: Buffer.from(ticket) }, metadata);
    call.on('data', () => {});
    call.on('error', reject);
    call.on('status', (s) => { client.close(); resolve(s.code); });
  });
}

test('plaintext: HTTP/1.1 and gRPC on one port', async () => {
  const peer = await startPeer();
  try {
    const res = await fetch(`${peer.address}/status/401?a=b`, { method: 'POST', body: 'm f=1i' });
    assert.strictEqual(res.status, 401);
    assert.strictEqual(await doGet(peer.address, grpc.credentials.createInsecure(), '{"q":1}'), grpc.status.OK);
    assert.deepStrictEqual(peer.httpRequests.map((r) => [r.method, r.url, r.body]), [['POST', '/status/401?a=b', 'm f=1i']]);
    assert.strictEqual(peer.flightCalls[0].ticket, '{"q":1}');
    assert.strictEqual(peer.flightCalls[0].metadata.authorization, 'Bearer t');
    assert.deepStrictEqual(peer.connections, { http: 1, grpc: 1 });
  } finally {
    await peer.close();
  }
});

test('TLS: routed by the ALPN protocol chosen', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'peer-test-'));
  const certs = makeTestCerts(dir);
  const peer = await startPeer({ tls: true, certs, http: { respond: () => ({ status: 200, body: 'ok', gzip: true }) } });
  try {
    const ca = fs.readFileSync(certs.caFile);
    const status = await new Promise((resolve, reject) => {
      const req = https.request(`${peer.address}/w`, { method: 'POST', ca, servername: 'localhost' }, (res) => {
        res.resume();
        resolve([res.statusCode, res.headers['content-encoding']]);
      });
      req.on('error', reject);
      req.end('x');
    });
    assert.deepStrictEqual(status, [200, 'gzip']);
    assert.strictEqual(await doGet(peer.address, grpc.credentials.createSsl(ca), 't'), grpc.status.OK);
    assert.deepStrictEqual(peer.connections, { http: 1, grpc: 1 });
  } finally {
    await peer.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('in a process of its own: every event printed, or with --quiet (benchmarks) only where it listens', async () => {
  for (const [args, printed] of [
    [[], ['listening', 'connection', 'http']],
    [['--quiet'], ['listening']],
  ]) {
    const child = spawn(hostNode, [path.join(__dirname, '..', '..', 'servers', 'peer_process.js'), ...args],
      { stdio: ['pipe', 'pipe', 'inherit'] });
    const closed = new Promise((resolve) => child.once('close', resolve));
    const { events, waitFor } = followEvents(child);
    const { address } = await waitFor((e) => e.event === 'listening', 20000);
    const res = await fetch(`${address}/api/v3/write_lp?db=bench`, { method: 'POST', body: 'm f=1i' });
    assert.strictEqual(res.status, 204);
    child.stdin.end();
    await closed;  // every line it printed has been read
    assert.deepStrictEqual(events.map((e) => e.event), printed, args.join(' '));
  }
});
