'use strict';
// Clock-based timestamps of points with the clock put past 2038 and 2262 (the test-only harness
// module sets the clock under its own copy of the point classes).
const test = require('node:test');
const assert = require('node:assert');
const harness = require('./harness.js');

test('toLineProtocol reads the clock as seconds and nanoseconds at any instant', (t) => {
  t.after(() => harness.setWallClock());
  const p = new harness.Point('m');
  p.setFloatField('x', 1);
  const stamp = (...args) => p.toLineProtocol(...args).split(' ').pop();
  const cases = [
    // [seconds, nanoseconds, precision, timestamp]
    [10000000000, 5, 's', '10000000000'],
    [10000000000, 5, undefined, '10000000000000000005'],
    [10000000000, 5, 'ns', '10000000000000000005'],
    [10000000000, 123456789, 'ms', '10000000000123'],
    [10000000000, 123456789, 'us', '10000000000123456'],
    [9223372036, 854775808, 'ns', '9223372036854775808'], // 2262-04-11: 2^63 ns
    [2147483648, 1, undefined, '2147483648000000001'], // 2038-01-19: 2^31 s
    [2147483648, 1, 's', '2147483648'],
    [-1, 0, 'ns', '0'], // before the epoch
  ];
  for (const [s, ns, precision, want] of cases) {
    harness.setWallClock(s, ns);
    assert.strictEqual(stamp(precision), want, `${s} s ${ns} ns, ${precision}`);
  }

  // The system's clock again: 19 digits of nanoseconds in this era.
  harness.setWallClock();
  assert.match(stamp(), /^1\d{18}$/);
});
