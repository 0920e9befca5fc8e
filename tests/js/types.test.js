'use strict';
// The package's declarations, checked by the TypeScript compiler: a usage script compiles, and every
// marked mistake in another script is refused on its own line.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const ROOT = path.join(__dirname, '..', '..');
const TYPES = path.join(ROOT, 'tests', 'types');
const TSC = require.resolve('typescript/bin/tsc', { paths: [ROOT] });

function tsc(project) {
  const r = spawnSync(process.execPath, [TSC, '-p', path.join(TYPES, project)], { cwd: ROOT, encoding: 'utf8', timeout: 120000 });
  assert.ifError(r.error);
  return { status: r.status, output: r.stdout + r.stderr };
}

test('a script using every export compiles with tsc --noEmit under strict settings', () => {
  const { status, output } = tsc('tsconfig.json');
  assert.strictEqual(output, '');
  assert.strictEqual(status, 0);
});

test('wrong enum strings, a precision of the other version, a missing gzip and a misread row are refused', () => {
  const { status, output } = tsc('mistakes.tsconfig.json');
  assert.notStrictEqual(status, 0);
  const source = fs.readFileSync(path.join(TYPES, 'mistakes.ts'), 'utf8').split('\n');
  const marked = source.flatMap((line, i) => (line.includes('// refused') ? [i + 1] : []));
  const refused = [...output.matchAll(/mistakes\.ts\((\d+),\d+\): error TS\d+/g)].map((m) => Number(m[1]));
  assert.deepStrictEqual([...new Set(refused)].sort((a, b) => a - b), marked, output);
});
