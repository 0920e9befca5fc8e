'use strict';
// HTTP/2 keep-alive on the query connection, seen from a relay in front of the Flight peer
// (servers/keepalive_peer.js) that reports every PING, every acknowledgement and when the
// client closes. A PING goes out once the interval has passed, also with no call in flight; the
// connection is dead only when a PING is not acknowledged within the timeout.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { setTimeout: sleep } = require('node:timers/promises');
const { KorvelDbClient } = require('../..');
const { followEvents } = require('../../servers/spawn_peer.js');
const { hostNode } = require('../../servers/processes.js');

const ROOT = path.join(__dirname, '..', '..');
const PEER = path.join(__dirname, '..', '..', 'servers', 'keepalive_peer.js');
const FAST = { keepAliveInterval: 1, keepAliveTimeout: 2 };
// A frozen server must be found within interval + timeout, and a second of slack.
const FOUND_WITHIN_MS = (FAST.keepAliveInterval + FAST.keepAliveTimeout + 1) * 1000;

async function spawnKeepAlivePeer() {
  // On the host's node, like every peer: under emulation an emulated relay and server start too slowly.
  const child = spawn(hostNode, [PEER], { stdio: ['pipe', 'pipe', 'inherit'] });
  const { events, waitFor } = followEvents(child, { stamp: true, waitMs: 15000 });
  const listening = await waitFor((e) => e.event === 'listening', 20000);
  const of = (kind, id) => events.filter((e) => e.event === kind && (id === undefined || e.id === id));
  return {
    address: listening.address,
    serverPid: listening.serverPid,
    events,
    of,
    waitFor,
    freeze: () => process.kill(listening.serverPid, 'SIGSTOP'),
    thaw: () => process.kill(listening.serverPid, 'SIGCONT'),
    close: () => new Promise((resolve) => {
      try { process.kill(listening.serverPid, 'SIGCONT'); } catch { /* gone */ }
      child.once('exit', resolve);
      child.stdin.end();
      setTimeout(() => child.kill('SIGKILL'), 5000).unref();
    }),
  };
}

// gRPC's default polling engine on Linux, and its portable one.
for (const engine of ['default', 'poll']) test(`idle clients keep one healthy connection and ping at the interval (polling engine: ${engine})`, async () => {
  const peer = await spawnKeepAlivePeer();
  try {
    // In a process of its own, to read what gRPC prints. Client 0 pings every second, client 1 has
    // the defaults (5 s); both stay idle for 6.5 s and then query.
    const script = `
      const { KorvelDbClient } = require(${JSON.stringify(ROOT)});
      const fast = new KorvelDbClient(process.argv[1], undefined, undefined, ${JSON.stringify(FAST)});
      const plain = new KorvelDbClient(process.argv[1]);
      setTimeout(async () => {
        for (const c of [fast, plain]) for await (const _ of c.query({ database: 'd', query: 'q' })) { /* empty */ }
        console.log('queried');
      }, 6500);`;
    const env = { ...process.env };
    if (engine === 'default') delete env.GRPC_POLL_STRATEGY;
    else env.GRPC_POLL_STRATEGY = engine;
    const r = spawnSync(process.execPath, ['-e', script, peer.address], { env, encoding: 'utf8', timeout: 30000 });
    assert.strictEqual(r.stdout.trim(), 'queried', r.stderr);
    assert.doesNotMatch(r.stderr, /keepalive/i);
    await peer.waitFor((e) => e.event === 'close' && e.id === 1);

    // One connection each: no healthy connection was closed and made again for the queries.
    assert.strictEqual(peer.of('connection').length, 2);
    for (const [id, interval, least] of [[0, 1000, 5], [1, 5000, 1]]) {
      const opened = peer.of('connection', id)[0].t;
      const pings = peer.of('ping', id);
      assert.ok(pings.length >= least, `connection ${id}: ${pings.length} PINGs`);
      assert.strictEqual(peer.of('ack', id).length, pings.length, `connection ${id}: every PING acknowledged`);
      // The first PING comes once the interval has passed, not at gRPC's next backup poll.
      const first = pings[0].t - opened;
      assert.ok(first >= interval - 100 && first <= interval + 700, `connection ${id}: first PING after ${first} ms`);
      for (let i = 1; i < pings.length; i++) {
        const gap = pings[i].t - pings[i - 1].t;
        assert.ok(gap <= interval + 700, `connection ${id}: PINGs ${gap} ms apart`);
      }
      // The client closed nothing before it was done.
      assert.ok(peer.of('end', id).every((e) => e.t > opened + 6500), `connection ${id} closed early`);
    }
  } finally {
    await peer.close();
  }
});

test('a frozen server is found within interval + timeout while the client is idle', async () => {
  const peer = await spawnKeepAlivePeer();
  try {
    const client = new KorvelDbClient(peer.address, undefined, undefined, FAST);
    await peer.waitFor((e) => e.event === 'ack');
    const frozen = Date.now();
    peer.freeze();
    const end = await peer.waitFor((e) => e.event === 'end' && e.id === 0, FOUND_WITHIN_MS + 5000);
    const after = end.seen - frozen;
    assert.ok(after <= FOUND_WITHIN_MS, `closed ${after} ms after the server froze`);
    peer.thaw();
    // The client serves queries again over a new connection.
    for await (const _ of client.query({ database: 'd', query: 'q' })) { /* empty */ } // eslint-disable-line no-unused-vars
    await peer.waitFor((e) => e.event === 'connection' && e.id === 1);
  } finally {
    await peer.close();
  }
});

test('a frozen server is found within interval + timeout during a stream', async () => {
  const peer = await spawnKeepAlivePeer();
  try {
    const client = new KorvelDbClient(peer.address, undefined, undefined, FAST);
    const reader = client.query({ database: 'd', query: 'hold' }).getReader();
    assert.deepStrictEqual(await reader.read(), { value: { n: 1 }, done: false });
    const frozen = Date.now();
    peer.freeze();
    await assert.rejects(reader.read(), (e) => {
      assert.strictEqual(e.code, 'GenericFailure');
      assert.match(e.message, /^DoGet failed: UNAVAILABLE/);
      return true;
    });
    const after = Date.now() - frozen;
    assert.ok(after <= FOUND_WITHIN_MS, `the stream failed ${after} ms after the server froze`);
  } finally {
    await peer.close();
  }
});

test('each client\'s poller stops when the client is collected', async (t) => {
  if (typeof global.gc !== 'function') return t.skip('needs node --expose-gc');
  const peer = await spawnKeepAlivePeer();
  const threads = () => Number(/^Threads:\s+(\d+)/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
  let collected = 0;
  const registry = new FinalizationRegistry(() => { collected += 1; });
  const collect = async (want) => {
    for (let i = 0; i < 100 && collected < want; i++) {
      global.gc();
      await sleep(20);
    }
    assert.strictEqual(collected, want);
  };
  // Twenty clients, each with a query read to its end, then dropped; three rounds.
  const round = async () => {
    for (let i = 0; i < 20; i++) {
      const c = new KorvelDbClient(peer.address, undefined, undefined, FAST);
      registry.register(c, i);
      for await (const _ of c.query({ database: 'd', query: 'q' })) { /* empty */ } // eslint-disable-line no-unused-vars
    }
  };
  try {
    await round();
    await collect(20);
    const base = threads();
    for (let r = 2; r <= 3; r++) {
      await round();
      await collect(20 * r);
      // A poller left behind per client would show as twenty threads a round.
      assert.ok(threads() <= base + 3, `threads: ${base} after the first round, ${threads()} after round ${r}`);
    }
  } finally {
    await peer.close();
  }
});
