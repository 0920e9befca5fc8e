'use strict';
// The quickstart against its local demo server: a write and a query making a full round trip.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

test('the quickstart writes three points and reads them back', () => {
  const env = { ...process.env };
  delete env.KORVELDB_URL;
  const run = spawnSync(process.execPath, [path.join(__dirname, '..', '..', 'examples', 'quickstart.js')],
    { encoding: 'utf8', env, timeout: 30000 });
  assert.strictEqual(run.status, 0, run.stderr);
  assert.match(run.stdout, /POST \/api\/v3\/write_lp\?db=quickstart&precision=second/);
  const rows = run.stdout.split('\n').filter((l) => l.startsWith('  {')).map((l) => JSON.parse(l));
  assert.deepStrictEqual(rows.map((r) => [r.city, r.temperature, r.humidity, r.sky]),
    [['Lyon', 21.5, 40, 'clear'], ['Oslo', 3.25, 81, 'snow'], ['Lima', 17, 77, 'mist']]);
  assert.match(run.stdout, /\n3 rows\n/);
});
