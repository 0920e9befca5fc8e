'use strict';
const test = require('node:test');
const assert = require('node:assert');
const mod = require('../..');

test('the module exports its classes and enumerations and nothing else', () => {
  const names = Object.keys(mod).sort();
  for (const k of ['KorvelDbClient', 'QueryType', 'Serializer', 'TimeUnitV2', 'TimeUnitV3', 'Value']) {
    assert.ok(names.includes(k), k);
  }
  for (const k of names) assert.ok(['KorvelDbClient', 'Point', 'PointValues', 'PointFieldType', 'QueryType',
    'Serializer', 'TimeUnitV2', 'TimeUnitV3', 'Value'].includes(k), `unexpected export ${k}`);
  assert.deepStrictEqual(Object.getOwnPropertyNames(mod.KorvelDbClient.prototype).sort(), ['constructor', 'query', 'write']);
});

// Scripts see the order of `exports` (Object.keys, a logged module): the classes, then the enumerations.
test('the exports come in their registration order', () => {
  assert.deepStrictEqual(Object.keys(mod), ['KorvelDbClient', 'Value', 'Point', 'PointValues', 'QueryType',
    'TimeUnitV2', 'TimeUnitV3', 'Serializer', 'PointFieldType']);
});

test('class constructors refuse to run without `new`', () => {
  for (const C of [mod.Point, mod.PointValues, mod.KorvelDbClient]) {
    assert.throws(() => C('m'), { code: 'GenericFailure', message: `Class constructor \`${C.name}\` cannot be invoked without \`new\`` });
  }
});
