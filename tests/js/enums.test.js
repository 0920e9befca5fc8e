'use strict';
const test = require('node:test');
const assert = require('node:assert');
// The harness module carries the product's registrations too; one process cannot load both
// modules, since each registers the same protobuf descriptors in the shared protobuf library.
const h = require('./harness.js');
const mod = h;

test('enumeration objects: keys in variant order, lower-case values', () => {
  assert.deepStrictEqual(Object.entries(mod.QueryType), [['Sql', 'sql'], ['KorvelQl', 'korvelql'], ['FlightSql', 'flight_sql']]);
  assert.deepStrictEqual(Object.entries(mod.TimeUnitV2), [['Second', 's'], ['Millisecond', 'ms'], ['Microsecond', 'us'], ['Nanosecond', 'ns']]);
  assert.deepStrictEqual(Object.entries(mod.TimeUnitV3),
    [['Second', 'second'], ['Millisecond', 'millisecond'], ['Microsecond', 'microsecond'], ['Nanosecond', 'nanosecond']]);
  assert.deepStrictEqual(Object.entries(mod.Serializer), [['Unsafe', 'unsafe'], ['Library', 'library'], ['Raw', 'raw']]);
  assert.strictEqual(Object.getPrototypeOf(mod.QueryType), Object.prototype);
  const d = Object.getOwnPropertyDescriptor(mod.TimeUnitV2, 'Second');
  assert.deepStrictEqual([d.writable, d.enumerable, d.configurable], [true, true, true]);
});

const mismatch = (text, name) => `value \`${text}\` does not match any variant of enum \`${name}\``;

test('reading enumeration values', async (t) => {
  const cases = [
    // [enum, value, index or [code, message]]
    ['QueryType', 'sql', 0],
    ['QueryType', 'korvelql', 1],
    ['QueryType', 'flight_sql', 2],
    ['Serializer', 'raw', 2],
    ['TimeUnitV2', 'ns', 3],
    ['TimeUnitV3', 'microsecond', 2],
    ['QueryType', 'SQL', ['InvalidArg', mismatch('"SQL"', 'QueryType')]],
    ['QueryType', ' sql', ['InvalidArg', mismatch('" sql"', 'QueryType')]],
    ['QueryType', 'sql ', ['InvalidArg', mismatch('"sql "', 'QueryType')]],
    ['Serializer', '', ['InvalidArg', mismatch('""', 'Serializer')]],
    ['TimeUnitV3', 'ns', ['InvalidArg', mismatch('"ns"', 'TimeUnitV3')]],
    ['QueryType', 'a"b\\c\nd', ['InvalidArg', mismatch('"a\\"b\\\\c\\nd"', 'QueryType')]],
    ['QueryType', "it's\t\r\0", ['InvalidArg', mismatch('"it\'s\\t\\r\\0"', 'QueryType')]],
    ['QueryType', 'e\u0301\u00a0\u200b\u2028\u0007\ud800é 日', ['InvalidArg', mismatch('"e\\u{301}\\u{a0}\\u{200b}\\u{2028}\\u{7}\ufffdé 日"', 'QueryType')]],
  ];
  for (const [name, value, want] of cases) {
    await t.test(`${name} ${JSON.stringify(value)}`, () => {
      if (typeof want === 'number') return assert.strictEqual(h.readEnum(name, value), want);
      assert.throws(() => h.readEnum(name, value), (e) => e.code === want[0] && e.message === want[1]);
    });
  }
});

test('non-string enumeration values fail in the text conversion', () => {
  for (const v of [5, true, null, undefined, {}, new String('sql'), 1n]) {
    assert.throws(() => h.readEnum('TimeUnitV3', v), (e) => {
      assert.strictEqual(e.code, 'StringExpected');
      assert.ok(e.message.startsWith('Failed to convert napi value into enum `TimeUnitV3`. StringExpected, '), e.message);
      return true;
    });
  }
});

test('changing an enumeration object does not change what is accepted', () => {
  const saved = mod.QueryType.Sql;
  mod.QueryType.Sql = 'x';
  try {
    assert.strictEqual(h.readEnum('QueryType', 'sql'), 0);
    assert.throws(() => h.readEnum('QueryType', 'x'), { code: 'InvalidArg' });
  } finally {
    mod.QueryType.Sql = saved;
  }
});

test('Value is a class without constructor or members', () => {
  assert.strictEqual(typeof mod.Value, 'function');
  assert.deepStrictEqual(Object.getOwnPropertyNames(mod.Value.prototype), ['constructor']);
  assert.throws(() => new mod.Value(), (e) => {
    assert.strictEqual(e.message, 'Class contains no `constructor`, can not new it!');
    assert.ok(!('code' in e));
    return true;
  });
});
