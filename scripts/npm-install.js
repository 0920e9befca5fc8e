'use strict';
// npm's install hook: builds build/korveldb.node in the package folder with the project's CMake
// build (Release, Ninja when present). Quiet on success; on failure it prints what went wrong and
// exits non-zero. It never installs system packages itself: it names the missing ones and the
// command that installs them.
//
// Installing a git checkout's own dependencies (`npm ci` there, which `make test` runs) builds
// nothing: `make build` builds there. Installed into another project, a checkout builds as well.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const PKG = path.resolve(__dirname, '..');
const BUILD = path.join(PKG, 'build');
const NAME = 'korveldb-client';

function fail(lines) {
  process.stderr.write(`${NAME}: ${lines.join('\n')}\n`);
  process.exit(1);
}

function onPath(cmd) {
  const r = spawnSync(cmd, ['--version'], { stdio: 'ignore' });
  return !r.error;
}

function run(cmd, args) {
  return spawnSync(cmd, args, { cwd: PKG, encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
}

function lastLines(text, n) {
  const lines = text.trimEnd().split('\n');
  return lines.slice(Math.max(0, lines.length - n));
}

// Node-API headers of the node that runs npm, when it ships them beside itself (Debian's nodejs and
// the official builds both put them at <prefix>/include/node).
function nodeHeaders() {
  const dir = path.resolve(path.dirname(process.execPath), '..', 'include', 'node');
  return fs.existsSync(path.join(dir, 'node_api.h')) ? dir : undefined;
}

function missingPackages(headers) {
  // Without dpkg this is not Debian: nothing can be checked, and CMake reports what it cannot find.
  if (!onPath('dpkg-query')) return [];
  const r = run('bash', [path.join(PKG, 'scripts', 'install-deps'), '--missing', 'build']);
  if (r.error || r.status !== 0) return [];
  const missing = r.stdout.split('\n').filter(Boolean);
  // A node from elsewhere than Debian brings its own headers.
  return headers ? missing.filter((p) => p !== 'nodejs') : missing;
}

function step(what, cmd, args) {
  const r = run(cmd, args);
  if (r.error || r.status !== 0) {
    const output = `${r.stdout || ''}${r.stderr || ''}`;
    fail([
      `${what} failed${r.error ? ` (${r.error.message})` : ''}.`,
      ...lastLines(output, 200),
      `The command was: ${[cmd, ...args].join(' ')}`,
      `To try again after fixing it: npm rebuild ${NAME}`,
    ]);
  }
}

function developmentCheckout() {
  const project = process.env.npm_config_local_prefix;
  if (!project || !fs.existsSync(path.join(PKG, '.git'))) return false;
  try {
    return fs.realpathSync(project) === fs.realpathSync(PKG);
  } catch {
    return false;
  }
}

function main() {
  if (developmentCheckout()) return;

  const headers = nodeHeaders();
  const missing = missingPackages(headers);
  if (missing.length) {
    const install = path.join(PKG, 'scripts', 'install-deps');
    fail([
      `building the native module needs Debian packages that are not installed: ${missing.join(' ')}`,
      'Install them with:',
      `  sudo apt-get install --no-install-recommends ${missing.join(' ')}`,
      `or with: sudo ${install} build`,
      `then run: npm rebuild ${NAME}`,
    ]);
  }

  const configure = ['-S', PKG, '-B', BUILD, '-DCMAKE_BUILD_TYPE=Release'];
  // A build folder keeps its generator: only choose one for a new folder.
  if (!fs.existsSync(path.join(BUILD, 'CMakeCache.txt')) && onPath('ninja')) configure.push('-G', 'Ninja');
  if (headers) configure.push(`-DNODE_API_INCLUDE=${headers}`);
  step('configuring the native module (cmake)', 'cmake', configure);

  const jobs = process.env.CMAKE_BUILD_PARALLEL_LEVEL || String(os.availableParallelism());
  step('building the native module (cmake --build)', 'cmake',
    ['--build', BUILD, '--target', 'korveldb', '--parallel', jobs]);
}

main();
