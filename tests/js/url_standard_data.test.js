'use strict';
// Our URL parser (through the test-only build/url_parse) against the URL Standard's published test
// data: the cases without a base from the web-platform-tests' urltestdata.json (origin and commit
// in the fixture's first entry).
const { test } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { ownProgram } = require('../../servers/processes.js');

const root = path.join(__dirname, '..', '..');
const tool = path.join(root, 'build', 'url_parse');
const data = JSON.parse(fs.readFileSync(path.join(root, 'tests', 'fixtures', 'urltestdata.json'), 'utf8'));
const cases = data.filter((c) => typeof c === 'object');

test('every case of the published test data gives its href or fails', () => {
  const input = cases.map((c) => JSON.stringify(c.input)).join('\n') + '\n';
  const [file, args] = ownProgram(tool);
  const r = spawnSync(file, args, { input, encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  const results = r.stdout.trimEnd().split('\n').map((l) => JSON.parse(l));
  assert.strictEqual(results.length, cases.length);
  const wrong = [];
  cases.forEach((c, i) => {
    const got = results[i];
    const ok = c.failure ? got.error !== undefined : got.href === c.href;
    if (!ok) wrong.push({ input: c.input, expected: c.failure ? 'failure' : c.href, got: got.href ?? got.error });
  });
  assert.deepStrictEqual(wrong, []);
});
