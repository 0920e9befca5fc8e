'use strict';
// The benchmark's server, in a process of its own: the test peer (gRPC and HTTP on one port, so a
// client can be built against it) answering every write with 204 and recording nothing, so that
// the server costs both contenders the same and little.
const { startPeer } = require('../servers/peer.js');

startPeer({ http: { respond: () => ({ status: 204 }) }, onRecord: () => {} }).then((peer) => {
  // The peer keeps every request it saw; a benchmark sends gigabytes of them.
  setInterval(() => { peer.httpRequests.length = 0; }, 100).unref();
  process.stdout.write(`${JSON.stringify({ address: peer.address })}\n`);
  process.stdin.on('end', () => peer.close().then(() => process.exit(0)));
  process.stdin.resume();
});
