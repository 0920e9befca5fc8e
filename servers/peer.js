'use strict';
// A test peer that, like a real server, answers gRPC (Flight DoGet) and HTTP on one address.
// Plaintext: each connection is routed by its first bytes (the HTTP/2 preface goes to gRPC).
// TLS: one listener offers ALPN "h2" and "http/1.1" and routes by the protocol chosen.
//
//   const peer = await startPeer({tls, certs: {key, cert}, flight: {onDoGet(call)},
//                                 http: {respond(req) -> {status, headers, body, gzip}}});
//   peer.address, peer.port, peer.httpRequests, peer.flightCalls, peer.connections, await peer.close()
//
// `keep: false` keeps no requests, for a peer that a benchmark sends gigabytes to.
//
// Run in a process of its own with servers/peer_process.js.

const net = require('node:net');
const tls = require('node:tls');
const http = require('node:http');
const zlib = require('node:zlib');
const path = require('node:path');
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const ROOT = path.join(__dirname, '..');
const PREFACE = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n');

let flightPackage;
function flightProtocol() {
  if (!flightPackage) {
    const def = protoLoader.loadSync(path.join(ROOT, 'proto', 'flight.proto'), {
      keepCase: true, longs: String, enums: String, defaults: true,
    });
    flightPackage = grpc.loadPackageDefinition(def).arrow.flight.protocol;
  }
  return flightPackage;
}

// Scripted answers by path, for callers that give no `respond`:
//   /status/<code>                     that status, empty body
//   /redirect?status=<code>&to=<url>   a redirect (307 by default)
//   /loop                              a redirect to itself
//   /gzip                              200 with a gzip-encoded body
//   /badgzip                           200 claiming gzip, with a body that is not
//   anything else                      204
function defaultRespond(req) {
  const url = new URL(req.url, 'http://peer.invalid');
  const m = /^\/status\/(\d{3})$/.exec(url.pathname);
  if (m) return { status: Number(m[1]) };
  if (url.pathname === '/redirect') {
    return { status: Number(url.searchParams.get('status') || 307), headers: { location: url.searchParams.get('to') } };
  }
  if (url.pathname === '/loop') return { status: 307, headers: { location: '/loop' } };
  if (url.pathname === '/badgzip') {
    return { status: 200, headers: { 'content-encoding': 'gzip' }, body: 'this is not gzip' };
  }
  if (url.pathname === '/gzip') return { status: 200, body: 'gzip body '.repeat(100), gzip: true };
  return { status: 204 };
}

// node decodes header bytes as latin1; give the recorder the UTF-8 text that was sent.
function headerText(value) {
  return Buffer.from(value, 'latin1').toString('utf8');
}

function makeTestCerts(dir) {
  execFileSync(path.join(ROOT, 'scripts', 'make-test-certs'), [dir], { stdio: 'ignore' });
  return {
    key: fs.readFileSync(path.join(dir, 'server.key')),
    cert: fs.readFileSync(path.join(dir, 'server.crt')),
    caFile: path.join(dir, 'ca.crt'),
  };
}

async function startPeer({
  tls: useTls = false, certs, host = '127.0.0.1', flight = {}, http: httpOptions = {}, onRecord, keep = true,
} = {}) {
  const httpRequests = [];
  const flightCalls = [];
  const connections = { http: 0, grpc: 0 };
  const sockets = new Set();
  const record = onRecord || (() => {});
  const respond = httpOptions.respond || defaultRespond;
  const onDoGet = flight.onDoGet || ((call) => call.end());

  const httpServer = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const headers = {};
      for (const [name, value] of Object.entries(req.headers)) {
        headers[name] = Array.isArray(value) ? value.map(headerText) : headerText(value);
      }
      const entry = { method: req.method, url: req.url, headers, body: Buffer.concat(chunks).toString('utf8') };
      if (keep) httpRequests.push(entry);
      record({ event: 'http', ...entry });
      try {
        const answer = (await respond(entry)) || {};
        let body = answer.body === undefined ? '' : answer.body;
        const outHeaders = { ...(answer.headers || {}) };
        if (answer.gzip) {
          body = zlib.gzipSync(Buffer.from(body));
          outHeaders['content-encoding'] = 'gzip';
        }
        res.writeHead(answer.status || 204, outHeaders);
        res.end(body);
      } catch (e) {
        res.writeHead(500);
        res.end(String(e));
      }
    });
  });

  const grpcServer = new grpc.Server();
  grpcServer.addService(flightProtocol().FlightService.service, {
    DoGet(call) {
      const entry = { ticket: Buffer.from(call.request.ticket || []).toString('utf8'), metadata: {} };
      for (const [key, value] of Object.entries(call.metadata.getMap())) {
        entry.metadata[key] = Buffer.isBuffer(value) ? value.toString('base64') : value;
      }
      if (keep) flightCalls.push(entry);
      record({ event: 'flight', ...entry });
      onDoGet(call, entry);
    },
  });
  const injector = grpcServer.createConnectionInjector(grpc.ServerCredentials.createInsecure());

  function route(socket, toGrpc) {
    const kind = toGrpc ? 'grpc' : 'http';
    connections[kind] += 1;
    record({ event: 'connection', kind });
    if (toGrpc) {
      injector.injectConnection(socket);
    } else {
      httpServer.emit('connection', socket);
      // The http server reads the handle directly from now on; the bytes we peeked reach it
      // through its 'data' listener once the socket flows again.
      socket.resume();
    }
  }

  function track(socket) {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
  }

  let front;
  if (useTls) {
    front = tls.createServer({ key: certs.key, cert: certs.cert, ALPNProtocols: ['h2', 'http/1.1'] }, (socket) => {
      track(socket);
      route(socket, socket.alpnProtocol === 'h2');
    });
    front.on('tlsClientError', () => {});
    front.on('connection', track);
  } else {
    front = net.createServer((socket) => {
      track(socket);
      let head = Buffer.alloc(0);
      const onData = (chunk) => {
        head = Buffer.concat([head, chunk]);
        const n = Math.min(head.length, PREFACE.length);
        const matches = head.subarray(0, n).equals(PREFACE.subarray(0, n));
        if (matches && n < PREFACE.length) return; // not enough bytes to decide yet
        socket.removeListener('data', onData);
        socket.pause();
        socket.unshift(head);
        route(socket, matches);
      };
      socket.on('data', onData);
    });
  }

  await new Promise((resolve, reject) => {
    front.once('error', reject);
    front.listen(0, host, resolve);
  });
  const port = front.address().port;
  const hostPart = host.includes(':') ? `[${host}]` : host;

  return {
    port,
    address: `${useTls ? 'https' : 'http'}://${hostPart}:${port}`,
    httpRequests,
    flightCalls,
    connections,
    async close() {
      await new Promise((resolve) => {
        front.close(() => resolve());
        for (const s of sockets) s.destroy();
        injector.destroy();
        grpcServer.forceShutdown();
        httpServer.close();
      });
    },
  };
}

module.exports = { startPeer, makeTestCerts, defaultRespond };
