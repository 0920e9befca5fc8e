'use strict';
const test = require('node:test');
const assert = require('node:assert');
const mod = require('../..');
const { Point, PointValues, PointFieldType } = mod;
const { fails, checkMembers, sharedTests, UNION_MESSAGE } = require('./point_shared.js');

test('PointFieldType on exports', () => {
  assert.deepStrictEqual(Object.entries(PointFieldType), [
    ['Float', 'float'], ['Integer', 'integer'], ['UInteger', 'uinteger'], ['String', 'string'], ['Boolean', 'boolean'],
  ]);
});

test('PointValues: members in registration order, with their kinds', () => {
  checkMembers(PointValues, [
    ['getBooleanField', 'method'], ['getField', 'method'], ['getFieldNames', 'method'], ['getFieldType', 'method'],
    ['getFloatField', 'method'], ['getIntField', 'method'], ['getStringField', 'method'], ['getTag', 'method'],
    ['getUintegerField', 'method'], ['hasFields', 'method'], ['measurement', 'get'], ['removeField', 'method'],
    ['removeTag', 'method'], ['setBooleanField', 'method'], ['setField', 'method'], ['setFields', 'method'],
    ['setFloatField', 'method'], ['setIntField', 'method'], ['setStringField', 'method'], ['setTag', 'method'],
    ['setTimestamp', 'method'], ['setUintegerField', 'method'], ['tagNames', 'get'], ['timestamp', 'get'],
  ]);
});

test('PointValues: shared behaviour', (t) =>
  sharedTests(t, { Cls: PointValues, Other: Point, setTimestamp: (p, v) => p.setTimestamp(v) }));

test('PointValues: measurement and timestamp have no setter', () => {
  const p = new PointValues('m');
  p.setTimestamp(3);
  assert.throws(() => { p.measurement = 'x'; }, TypeError);
  assert.throws(() => { p.timestamp = 9; }, TypeError);
  assert.deepStrictEqual([p.measurement, p.timestamp], ['m', 3]);
});

test('PointValues: getField and setField', async (t) => {
  const mismatch = (provided, kind) => `Type mismatch: provided ${provided} value but expected type ${kind}`;
  const cases = [
    // [name, steps on a fresh object, then [field type, getField value] or [code, message]]
    ['a number is a float', (p) => p.setField('x', 5), ['float', 5]],
    ['a number with type float', (p) => p.setField('x', 2.5, 'float'), ['float', 2.5]],
    ['null type is absent', (p) => p.setField('x', 'a', null), ['string', 'a']],
    ['a boolean with its type', (p) => p.setField('x', true, 'boolean'), ['boolean', true]],
    ['a typed setter, read back untyped', (p) => p.setIntField('x', 5), ['integer', 5]],
    ['unsigned, read back untyped', (p) => p.setUintegerField('x', 4294967295), ['uinteger', 4294967295]],
    ['replacing a float with a boolean', (p) => { p.setField('x', 5); p.setField('x', true, 'boolean'); }, ['boolean', true]],
    ['string with type float', (p) => p.setField('x', 'a', 'float'), ['GenericFailure', mismatch('string', 'Float')]],
    ['number with type integer', (p) => p.setField('x', 5, 'integer'), ['GenericFailure', mismatch('float', 'Integer')]],
    ['number with type uinteger', (p) => p.setField('x', 5, 'uinteger'), ['GenericFailure', mismatch('float', 'UInteger')]],
    ['boolean with type string', (p) => p.setField('x', false, 'string'), ['GenericFailure', mismatch('boolean', 'String')]],
    ['null value', (p) => p.setField('x', null), ['InvalidArg', UNION_MESSAGE]],
    ['missing value', (p) => p.setField('x'), ['InvalidArg', UNION_MESSAGE]],
    ['bigint value', (p) => p.setField('x', 1n), ['InvalidArg', UNION_MESSAGE]],
    ['type in the wrong case', (p) => p.setField('x', 1, 'Float'), ['InvalidArg', 'value `"Float"` does not match any variant of enum `PointFieldType`']],
    ['type not a string', (p) => p.setField('x', 1, 1), ['StringExpected']],
    ['name not a string', (p) => p.setField(1, 1), ['StringExpected']],
  ];
  for (const [name, steps, want] of cases) {
    await t.test(name, () => {
      const p = new PointValues('m');
      if (want[0] === want[0].toLowerCase()) {
        steps(p);
        assert.deepStrictEqual([p.getFieldType('x'), p.getField('x')], want);
      } else {
        // A failing setField leaves an existing field as it was.
        p.setStringField('x', 'before');
        fails(() => steps(p), ...want);
        assert.strictEqual(p.getStringField('x'), 'before');
      }
    });
  }

  await t.test('getField: the type is read but takes no part in the lookup', () => {
    const p = new PointValues('m');
    assert.strictEqual(p.getField('x'), null);
    p.setFloatField('x', 1);
    assert.strictEqual(p.getField('x', 'integer'), 1);
    assert.strictEqual(p.getField('x', undefined), 1);
    fails(() => p.getField('x', 'Float'), 'InvalidArg');
    fails(() => p.getField(), 'StringExpected');
    p.setIntField('x', 5);
    assert.deepStrictEqual([p.getFieldType('x'), p.getField('x')], ['integer', 5]);
    p.setStringField('s', '');
    assert.strictEqual(p.getField('s'), '');
  });
});
