'use strict';
// A Flight peer (servers/peer_process.js with scripts/hold.peer.js, in a process of its own)
// behind a relay that reads the HTTP/2 frames passing through, to see keep-alive at work: every
// PING the client sends, every acknowledgement the server gives, and when the client closes.
//
//   node servers/keepalive_peer.js
//
// One JSON line per event on standard output, each with `t` (ms since the relay started):
// listening (address, port, serverPid), connection (id), ping (id), ack (id), end (id: the client
// closed its side), close (id). Stop the server process (SIGSTOP serverPid) to play a server that
// froze: the relay goes on, so it still sees what the client does. Closing standard input ends both.
const net = require('node:net');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');

const start = Date.now();
const print = (obj) => process.stdout.write(`${JSON.stringify({ ...obj, t: Date.now() - start })}\n`);
const PREFACE_LENGTH = 24;
const PING = 0x6;
const ACK = 0x1;

// Calls onFrame(type, flags) for each frame header in one direction of a connection.
function frameReader(skip, onFrame) {
  let buffered = Buffer.alloc(0);
  let toSkip = skip;
  return (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    for (;;) {
      if (toSkip > 0) {
        const n = Math.min(toSkip, buffered.length);
        buffered = buffered.subarray(n);
        toSkip -= n;
        if (toSkip > 0) return;
      }
      if (buffered.length < 9) return;
      const length = buffered.readUIntBE(0, 3);
      onFrame(buffered[3], buffered[4]);
      buffered = buffered.subarray(9);
      toSkip = length;
    }
  };
}

const server = spawn(process.execPath, [path.join(__dirname, 'peer_process.js'),
  '--script', path.join(__dirname, 'scripts', 'hold.peer.js')], { stdio: ['pipe', 'pipe', 'inherit'] });
server.on('exit', () => process.exit(0));
readline.createInterface({ input: server.stdout }).on('line', (line) => {
  const e = JSON.parse(line);
  if (e.event === 'listening') relay(e.port);
});

function relay(serverPort) {
  let nextId = 0;
  const sockets = new Set();
  const front = net.createServer({ allowHalfOpen: true }, (client) => {
    const id = nextId++;
    print({ event: 'connection', id });
    const upstream = net.connect(serverPort, '127.0.0.1');
    sockets.add(client);
    sockets.add(upstream);
    client.on('data', frameReader(PREFACE_LENGTH, (type, flags) => {
      if (type === PING && !(flags & ACK)) print({ event: 'ping', id });
    }));
    upstream.on('data', frameReader(0, (type, flags) => {
      if (type === PING && (flags & ACK)) print({ event: 'ack', id });
    }));
    client.on('end', () => print({ event: 'end', id }));
    client.pipe(upstream);
    upstream.pipe(client);
    let closed = false;
    const close = () => {
      if (closed) return;
      closed = true;
      print({ event: 'close', id });
      client.destroy();
      upstream.destroy();
    };
    for (const s of [client, upstream]) {
      s.on('error', close);
      s.on('close', close);
    }
  });
  front.listen(0, '127.0.0.1', () => {
    const { port } = front.address();
    print({ event: 'listening', address: `http://127.0.0.1:${port}`, port, serverPid: server.pid });
  });
  process.stdin.on('end', () => {
    for (const s of sockets) s.destroy();
    front.close();
    server.kill('SIGCONT');
    server.stdin.end();
    setTimeout(() => server.kill('SIGKILL'), 3000).unref();
  });
  process.stdin.resume();
}
