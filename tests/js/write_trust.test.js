'use strict';
// The write path's trust store: the bundle and directory named by SSL_CERT_FILE / SSL_CERT_DIR (or
// found at the well-known places) are added to OpenSSL's default places, never put in their stead.
//
// Two TLS peers, each with a certificate from a private authority of its own: A's authority is named
// by the variables, B's is put in OpenSSL's default bundle. The default bundle is a system file, so
// the client runs in a private mount namespace (unshare -m) where a copy holding B's authority is
// bound over it; nothing outside that process sees the change. Writes reach the TLS peers through a
// redirect from a plaintext peer, since the client's gRPC side trusts only its compiled-in roots.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { spawnPeer } = require('../../servers/spawn_peer.js');
const { thisNode } = require('../../servers/processes.js');

const ROOT = path.join(__dirname, '..', '..');
const SCRIPT = path.join(__dirname, '..', '..', 'servers', 'scripts', 'write.peer.js');

// OpenSSL's default bundle file, links resolved, or null when this system has none.
function defaultBundle() {
  try {
    const out = execFileSync('openssl', ['version', '-d'], { encoding: 'utf8' });
    const dir = /OPENSSLDIR: "([^"]*)"/.exec(out)[1];
    return fs.realpathSync(path.join(dir, 'cert.pem'));
  } catch {
    return null;
  }
}

function canBindMount(file) {
  const r = spawnSync('unshare', ['-m', 'sh', '-c', 'mount --bind "$0" "$0"', file], { stdio: 'ignore' });
  return r.status === 0;
}

test('SSL_CERT_FILE and SSL_CERT_DIR add to OpenSSL\'s default trust store', async (t) => {
  const bundle = defaultBundle();
  if (!bundle || !canBindMount(bundle)) return t.skip('needs OpenSSL\'s default bundle and unshare -m with mount --bind');

  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'write-trust-'));
  const certsA = path.join(work, 'a');
  const certsB = path.join(work, 'b');
  // Authorities of different names, so that neither can stand in for the other.
  for (const [dir, name] of [[certsA, 'Write Trust CA A'], [certsB, 'Write Trust CA B']]) {
    execFileSync(path.join(ROOT, 'scripts', 'make-test-certs'), [dir, name]);
  }
  // The default bundle as the namespace sees it: the system's own anchors plus B's authority.
  const mounted = path.join(work, 'bundle.pem');
  fs.writeFileSync(mounted, Buffer.concat([fs.readFileSync(bundle), fs.readFileSync(path.join(certsB, 'ca.crt'))]));
  // A hashed directory holding A's authority.
  const hashed = path.join(work, 'hashed');
  fs.mkdirSync(hashed);
  const hash = execFileSync('openssl', ['x509', '-hash', '-noout', '-in', path.join(certsA, 'ca.crt')], { encoding: 'utf8' }).trim();
  fs.copyFileSync(path.join(certsA, 'ca.crt'), path.join(hashed, `${hash}.0`));

  const front = await spawnPeer({ script: SCRIPT });
  const peerA = await spawnPeer({ tls: true, certs: certsA, script: SCRIPT });
  const peerB = await spawnPeer({ tls: true, certs: certsB, script: SCRIPT });
  try {
    // [variables, outcome at A, outcome at B]: "ok" or the rejection's code.
    const cases = [
      [{ SSL_CERT_FILE: path.join(certsA, 'ca.crt') }, 'ok', 'ok'],
      [{ SSL_CERT_DIR: hashed }, 'ok', 'ok'],
      [{ SSL_CERT_FILE: path.join(certsA, 'ca.crt'), SSL_CERT_DIR: hashed }, 'ok', 'ok'],
      [{ SSL_CERT_FILE: path.join(work, 'missing.pem') }, 'Cancelled', 'ok'],
      [{}, 'Cancelled', 'ok'],
    ];
    const script = `
      const { KorvelDbClient } = require(${JSON.stringify(ROOT)});
      const [front, a, b, cases] = JSON.parse(process.argv[1]);
      (async () => {
        const out = [];
        for (const [vars] of cases) {
          delete process.env.SSL_CERT_FILE;
          delete process.env.SSL_CERT_DIR;
          Object.assign(process.env, vars);
          // The store is read when the client is made.
          const client = new KorvelDbClient(front);
          const outcome = (target) => client.write(['m f=1i'], 'to:' + target + '/w').then(() => 'ok', (e) => e.code);
          out.push([await outcome(a), await outcome(b)]);
        }
        console.log(JSON.stringify(out));
      })();`;
    const env = { ...process.env };
    for (const name of ['SSL_CERT_FILE', 'SSL_CERT_DIR', 'http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY',
      'all_proxy', 'ALL_PROXY']) delete env[name];
    const args = JSON.stringify([front.address, peerA.address, peerB.address, cases]);
    const [node, nodeArgs] = thisNode(['-e', script, args]);
    const r = spawnSync('unshare', ['-m', 'sh', '-c', 'mount --bind "$1" "$2" && shift 2 && exec "$@"', 'sh',
      mounted, bundle, node, ...nodeArgs], { env, encoding: 'utf8', timeout: 60000 });
    assert.strictEqual(r.status, 0, r.stderr);
    const got = JSON.parse(r.stdout.trim().split('\n').pop());
    cases.forEach(([vars, a, b], i) => {
      assert.deepStrictEqual(got[i], [a, b], JSON.stringify(vars));
    });
  } finally {
    await Promise.all([front.close(), peerA.close(), peerB.close()]);
    fs.rmSync(work, { recursive: true, force: true });
  }
});
