'use strict';
// Lifecycle as scripts drive it: streams left early, cancelled or never read, clients dropped and
// collected, Workers terminated mid-call, exit with work pending. Each case runs in fresh
// processes (a race seen once in twenty runs is a crash for users) that must end by themselves
// with exit code 0; the leak cases measure what a process holds after forty repetitions.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { spawnPeer } = require('../../servers/spawn_peer.js');

const SCRIPT = path.join(__dirname, '..', '..', 'servers', 'scripts', 'lifecycle.peer.js');
const SCENARIO = path.join(__dirname, 'lifecycle', 'scenario.js');
const LEAK = path.join(__dirname, 'lifecycle', 'leak.js');
const RUNS = 20;
const CONCURRENCY = 6;
const MiB = 1024 * 1024;
// Under emulation (the armhf suite) every child runs several times slower.
const SLOWDOWN = process.env.KORVELDB_EMULATOR ? 5 : 1;

let peer;
test.before(async () => { peer = await spawnPeer({ script: SCRIPT }); });
test.after(async () => { await peer.close(); });

// Runs one child to its end: {code, signal, stdout, stderr}; a child still alive after `ms` (times
// the slowdown) is killed and reported with signal SIGKILL.
function runChild(file, args, { ms = 60000, env } = {}) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['--expose-gc', file, ...args], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, ...env },
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), ms * SLOWDOWN);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

async function inPool(count, concurrency, job) {
  const results = [];
  let next = 0;
  const worker = async () => {
    while (next < count) {
      const i = next++;
      results[i] = await job(i);
    }
  };
  await Promise.all(Array.from({ length: concurrency }, worker));
  return results;
}

const patterns = [
  ['break', 'leaving `for await` at the first row, client collected'],
  ['break-keep', 'leaving `for await` with a second client kept alive'],
  ['cancel0', 'reader.cancel() before any row, client dropped'],
  ['cancel3000', 'reader.cancel() after 3,000 rows, client dropped'],
  ['cancel-keep', 'reader.cancel() with the client kept'],
  ['abandon', 'stream and client dropped mid-stream without a cancel'],
  ['silent-cancel', 'reader.cancel() while a read waits on a silent server'],
  ['worker', 'a Worker terminated while its query streams'],
  ['worker-writes', 'a Worker terminated with writes the server never answers'],
  ['worker-answered', 'a Worker terminated while the answers to its writes come in'],
  ['exit-pending', 'process.exit() with a stream open and writes pending'],
];

for (const [pattern, what] of patterns) {
  test(`${what}: ${RUNS} fresh processes end by themselves with exit code 0`, async () => {
    const results = await inPool(RUNS, CONCURRENCY, () => runChild(SCENARIO, [pattern, peer.address], { ms: 30000 }));
    const failed = results.filter((r) => r.code !== 0 || r.signal !== null);
    const summary = failed.map((r) => r.signal || `exit ${r.code}`).join(', ');
    assert.strictEqual(failed.length, 0, `${failed.length} of ${RUNS} failed (${summary})\n${failed[0] && failed[0].stderr.slice(-600)}`);
  });
}

// Allocator arenas per thread make RSS wander by tens of MiB without any leak; two arenas keep
// the figure steady enough that a leak of 1 MiB per repetition stands out.
const leakCases = [
  ['streams', '40 streams of one client read in part or not at all and dropped'],
  ['streams-clients', '40 streams dropped together with their clients'],
  ['workers-query', '40 Workers terminated mid-query'],
  ['workers-writes', '40 Workers terminated with 50 writes pending each'],
];

test('abandoned streams and terminated Workers leave nothing behind', async () => {
  const results = await inPool(leakCases.length, 2, (i) => runChild(LEAK, [leakCases[i][0], peer.address, '40'], {
    // The child's allocator hands large blocks and free tops back at once, so RSS follows what is
    // held rather than the allocator's high-water marks (a few MiB of noise instead of tens).
    ms: 120000, env: { MALLOC_ARENA_MAX: '2', GLIBC_TUNABLES: 'glibc.malloc.mmap_threshold=65536:glibc.malloc.trim_threshold=131072' },
  }));
  results.forEach((r, i) => {
    const [mode, what] = leakCases[i];
    assert.strictEqual(r.code, 0, `${mode}: ${r.signal || r.code}\n${r.stderr.slice(-600)}`);
    const { before, mid, after } = JSON.parse(r.stdout);
    const figures = `${what}, twice: rss ${(before.rss / MiB).toFixed(1)} -> ${(mid.rss / MiB).toFixed(1)} -> ` +
      `${(after.rss / MiB).toFixed(1)} MiB, fds ${before.fds} -> ${after.fds}, threads ${before.threads} -> ${after.threads}`;
    // A MiB kept per round would add 40 MiB in the second half.
    assert.ok(after.rss - mid.rss < 20 * MiB, figures);
    assert.ok(after.fds - before.fds <= 4, figures);
    assert.ok(after.threads - before.threads <= 4, figures);
  });
});
