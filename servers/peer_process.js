'use strict';
// Runs a test peer in a process of its own. The client blocks the JavaScript thread while it
// connects and while a query waits for the server's response, so a peer in the same process could
// never answer.
//
//   node servers/peer_process.js [--tls] [--certs DIR] [--script FILE] [--quiet]
//
// FILE exports any of { onDoGet(call, entry), respond(req) }; the script gets the peer's scripted
// helpers (servers/flight_data.js) through require as usual. One JSON line per event goes to
// standard output: listening (address, port, ca), connection, http, flight; with --quiet only
// listening, and the peer keeps no requests. Closing standard input ends the peer.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startPeer, makeTestCerts } = require('./peer.js');

const args = process.argv.slice(2);
const opt = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const useTls = args.includes('--tls');
const quiet = args.includes('--quiet');
const print = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

let certs;
let ca;
if (useTls) {
  const dir = opt('--certs') || fs.mkdtempSync(path.join(os.tmpdir(), 'peer-certs-'));
  if (!fs.existsSync(path.join(dir, 'server.crt'))) makeTestCerts(dir);
  certs = { key: fs.readFileSync(path.join(dir, 'server.key')), cert: fs.readFileSync(path.join(dir, 'server.crt')) };
  ca = path.join(dir, 'ca.crt');
}
const script = opt('--script') ? require(path.resolve(opt('--script'))) : {};

startPeer({
  tls: useTls,
  certs,
  onRecord: quiet ? undefined : print,
  keep: !quiet,
  flight: script.onDoGet ? { onDoGet: script.onDoGet } : {},
  http: script.respond ? { respond: script.respond } : {},
}).then((peer) => {
  print({ event: 'listening', address: peer.address, port: peer.port, ca });
  process.stdin.on('end', () => peer.close().then(() => process.exit(0)));
  process.stdin.on('error', () => process.exit(0));
  process.stdin.resume();
}, (e) => {
  process.stderr.write(`peer failed: ${e.stack}\n`);
  process.exit(1);
});
