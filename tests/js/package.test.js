'use strict';
// The package as a user gets it: packed, installed from the tarball into a project outside the
// repository (offline: the package has no dependencies to fetch), built by its install hook, then
// required by name and used against a test peer. Also: what index.js says when the module is missing
// or cannot load, and what the install hook says when a system package is missing.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { spawnPeer } = require('../../servers/spawn_peer.js');

// Under emulation (the 32-bit ARM suite) the install hook would build with the host's compiler, and
// the emulated node cannot load what it builds; packing and installing are the host suite's to test.
if (process.env.KORVELDB_EMULATOR) {
  test('packing and installing the package', { skip: 'the install hook builds for the host, not for the emulated node' }, () => {});
  return;
}

const ROOT = path.join(__dirname, '..', '..');
const QUERY_PEER = path.join(ROOT, 'servers', 'scripts', 'query.peer.js');
const NPM_ENV = { ...process.env, npm_config_update_notifier: 'false', CMAKE_BUILD_PARALLEL_LEVEL: process.env.JOBS || '4' };

function npm(args, cwd, env = NPM_ENV) {
  const r = spawnSync('npm', args, { cwd, env, encoding: 'utf8', timeout: 600000 });
  assert.ifError(r.error);
  return r;
}

let tmp;
let packed;
let project;
test.before(() => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'korveldb-package-'));
  const r = npm(['pack', '--json', '--pack-destination', tmp], ROOT);
  assert.strictEqual(r.status, 0, r.stderr);
  [packed] = JSON.parse(r.stdout);
  project = path.join(tmp, 'project');
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'project', version: '1.0.0', private: true }));
});
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

test('the tarball holds what building and loading need, and no tests, peers, seeds, benchmarks or examples', () => {
  const files = packed.files.map((f) => f.path);
  for (const f of ['package.json', 'index.js', 'index.d.ts', 'README.md', 'LICENSE', 'CMakeLists.txt',
    'proto/flight.proto', 'scripts/npm-install.js', 'scripts/install-deps', 'scripts/gen-root-certs',
    'src/module_js.cc', 'src/arrow/fbs/Schema.fbs']) {
    assert.ok(files.includes(f), `${f} is missing`);
  }
  const stray = files.filter((f) => /^(tests|servers|fuzz|bench|examples|build|node_modules)\//.test(f) || f.startsWith('.'));
  assert.deepStrictEqual(stray, []);
});

test('installing the tarball builds the module quietly; the project requires it by name, writes and queries', async () => {
  const install = npm(['install', '--offline', '--no-audit', '--no-fund', path.join(tmp, packed.filename)], project);
  assert.strictEqual(install.status, 0, install.stdout + install.stderr);
  // Only npm's own lines: the build prints nothing when it succeeds.
  const output = (install.stdout + install.stderr).split('\n').filter((l) => l.trim() && !/^(npm |added |up to date|changed )/.test(l));
  assert.deepStrictEqual(output, []);
  const installed = path.join(project, 'node_modules', 'korveldb-client');
  assert.ok(fs.existsSync(path.join(installed, 'build', 'korveldb.node')));

  const peer = await spawnPeer({ script: QUERY_PEER });
  try {
    const script = path.join(project, 'use.js');
    fs.writeFileSync(script, `
      const { KorvelDbClient, Point } = require('korveldb-client');
      (async () => {
        const client = new KorvelDbClient(process.argv[2]);
        const p = new Point('weather');
        p.setTag('city', 'Lyon');
        p.setFloatField('temperature', 21.5);
        p.timestamp = 1700000000;
        await client.write([p.toLineProtocol()], 'db');
        const rows = [];
        for await (const row of client.query({ database: 'db', query: 'fixture:basic' })) rows.push(row);
        console.log(JSON.stringify({ from: require.resolve('korveldb-client'), rows }));
      })().catch((e) => { console.error(e); process.exit(1); });
    `);
    const run = spawnSync(process.execPath, [script, peer.address], { cwd: project, encoding: 'utf8', timeout: 60000 });
    assert.strictEqual(run.status, 0, run.stderr);
    const { from, rows } = JSON.parse(run.stdout);
    assert.strictEqual(from, path.join(installed, 'index.js'));
    assert.deepStrictEqual(rows, [{ a: 'x', b: 1 }, { a: 'y', b: 2 }, { a: 'z', b: 3 }]);
    const write = await peer.waitFor((e) => e.event === 'http');
    assert.strictEqual(write.url, '/api/v3/write_lp?db=db&precision=nanosecond');
    assert.strictEqual(write.body, 'weather,city=Lyon temperature=21.5 1700000000');
  } finally {
    await peer.close();
  }
});

test('a missing Debian package stops the build with its name and the command that installs it', () => {
  const installed = path.join(project, 'node_modules', 'korveldb-client');
  const module = path.join(installed, 'build', 'korveldb.node');
  assert.ok(fs.existsSync(module), 'the install test runs first');
  const before = fs.statSync(module).mtimeMs;
  // dpkg-query as on a machine without gRPC's development files.
  const bin = path.join(tmp, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, 'dpkg-query'),
    '#!/bin/sh\nfor last; do :; done\n[ "$last" = "libgrpc++-dev" ] && exit 1\nprintf "install ok installed"\n', { mode: 0o755 });
  const env = { ...NPM_ENV, PATH: `${bin}${path.delimiter}${process.env.PATH}` };
  const r = npm(['rebuild', '--offline', 'korveldb-client'], project, env);
  assert.notStrictEqual(r.status, 0);
  const said = r.stdout + r.stderr;
  assert.match(said, /not installed: libgrpc\+\+-dev\n/);
  assert.match(said, /sudo apt-get install --no-install-recommends libgrpc\+\+-dev\n/);
  assert.match(said, /scripts\/install-deps build\n/);
  assert.strictEqual(fs.statSync(module).mtimeMs, before, 'nothing was built');
});

test('index.js names the module file and how to build it when the module is missing or cannot load', () => {
  const cases = [
    ['unbuilt', null, (file) => `The native module ${file} has not been built.\n`],
    ['broken', 'not a shared object', (file, cause) => `The native module ${file} cannot be loaded: ${cause.message}\n`],
  ];
  for (const [name, content, firstLine] of cases) {
    const dir = path.join(tmp, name);
    fs.mkdirSync(path.join(dir, 'build'), { recursive: true });
    fs.copyFileSync(path.join(ROOT, 'index.js'), path.join(dir, 'index.js'));
    const file = path.join(dir, 'build', 'korveldb.node');
    if (content !== null) fs.writeFileSync(file, content);
    assert.throws(() => require(dir), (e) => {
      assert.ok(e instanceof Error);
      assert.ok(e.cause instanceof Error);
      assert.ok(e.message.startsWith(firstLine(file, e.cause)), e.message);
      assert.match(e.message, /`npm rebuild korveldb-client`/);
      assert.match(e.message, /`make build`/);
      assert.strictEqual(e.code, 'ERR_DLOPEN_FAILED');
      assert.strictEqual(e.code, e.cause.code);
      return true;
    }, name);
  }
});
