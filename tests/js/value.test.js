'use strict';
const test = require('node:test');
const assert = require('node:assert');
const h = require('./harness.js');

test('row values take their JavaScript forms', () => {
  const forms = h.valueForms();
  assert.deepStrictEqual(forms, [
    '-5_ms', '42_ns', '7_\u00b5s', '9223372036854775807_s',
    2 ** 53, -1, 5n, 18446744073709551615n, 255, -128,
    0.10000000149011612, NaN, 365, -1,
    [1, null, 3], [], '<unsupported type>', '<unsupported type>', null, null, -Infinity, [true, 'v'],
  ]);
  assert.strictEqual(Buffer.from(forms[2]).toString('hex'), '375fc2b573');
});
