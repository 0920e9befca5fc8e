'use strict';
// Starts servers/peer_process.js as a child process and collects what it records.
//
//   const peer = await spawnPeer({ tls, script: __dirname + '/x.peer.js', quiet });
//   peer.address, peer.ca, peer.events, peer.http(), peer.flight(), await peer.waitFor(pred), await peer.close()

const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const { hostNode } = require('./processes.js');

// Collects the JSON lines a child prints as events; `stamp` adds when each was seen (`seen`, ms).
function followEvents(child, { stamp = false, waitMs = 10000 } = {}) {
  const events = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    let e;
    try { e = JSON.parse(line); } catch { return; }
    if (stamp) e.seen = Date.now();
    events.push(e);
    for (const w of [...waiters]) {
      if (w.pred(e)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(e);
      }
    }
  });
  const waitFor = (pred, ms = waitMs) => {
    const found = events.find(pred);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const w = { pred, resolve };
      waiters.push(w);
      setTimeout(() => {
        const i = waiters.indexOf(w);
        if (i >= 0) { waiters.splice(i, 1); reject(new Error('peer event did not come')); }
      }, ms).unref();
    });
  };
  return { events, waitFor };
}

async function spawnPeer({ tls = false, script, certs, quiet = false } = {}) {
  const args = [path.join(__dirname, 'peer_process.js')];
  if (tls) args.push('--tls');
  if (certs) args.push('--certs', certs);
  if (script) args.push('--script', script);
  if (quiet) args.push('--quiet');
  const child = spawn(hostNode, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const { events, waitFor } = followEvents(child);
  const listening = await waitFor((e) => e.event === 'listening', 20000);
  return {
    address: listening.address,
    port: listening.port,
    ca: listening.ca,
    events,
    waitFor,
    http: () => events.filter((e) => e.event === 'http'),
    flight: () => events.filter((e) => e.event === 'flight'),
    connections: (kind) => events.filter((e) => e.event === 'connection' && (!kind || e.kind === kind)).length,
    close: () => new Promise((resolve) => {
      child.once('exit', resolve);
      child.stdin.end();
      setTimeout(() => child.kill('SIGKILL'), 3000).unref();
    }),
  };
}

module.exports = { spawnPeer, followEvents };
