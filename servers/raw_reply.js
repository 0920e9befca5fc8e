'use strict';
// An HTTP/1.1 server that answers each request with bytes given by its path, then closes the
// connection: for responses that a well-behaved server never sends.
//
//   node servers/raw_reply.js    prints {"port": N}; closing standard input ends it
//   /reply/<name>                      the reply of that name below
const net = require('node:net');

const REPLIES = {
  'status-line': 'HTTP/1.1 200 OK\r\n',
  'no-blank-line': 'HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n',
  'half-status-line': 'HTTP/1.1 20',
  'interim-only': 'HTTP/1.1 100 Continue\r\n\r\n',
  whole: 'HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n',
};

const server = net.createServer((socket) => {
  let seen = '';
  let answered = false;
  socket.on('error', () => {});
  socket.on('data', (chunk) => {
    if (answered) return;
    seen += chunk.toString('latin1');
    // The whole request first (head and body), so that closing does not reset the connection.
    const end = seen.indexOf('\r\n\r\n');
    if (end < 0) return;
    const length = Number((/\r\ncontent-length: *(\d+)/i.exec(seen.slice(0, end)) || [0, 0])[1]);
    if (seen.length < end + 4 + length) return;
    answered = true;
    const path = seen.slice(0, seen.indexOf('\r\n')).split(' ')[1] || '';
    const name = decodeURIComponent(path.replace(/^\/reply\//, '').replace(/\?.*$/, ''));
    socket.end(REPLIES[name] ?? 'HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
  });
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${JSON.stringify({ port: server.address().port })}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
