'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { Point, PointValues } = require('../..');
const { fails, checkMembers, sharedTests } = require('./point_shared.js');

test('Point: members in registration order, with their kinds', () => {
  checkMembers(Point, [
    ['getBooleanField', 'method'], ['getFieldNames', 'method'], ['getFieldType', 'method'],
    ['getFloatField', 'method'], ['getIntField', 'method'], ['getStringField', 'method'], ['getTag', 'method'],
    ['getUintegerField', 'method'], ['hasFields', 'method'], ['measurement', 'get/set'], ['removeField', 'method'],
    ['removeTag', 'method'], ['setBooleanField', 'method'], ['setFields', 'method'], ['setFloatField', 'method'],
    ['setIntField', 'method'], ['setStringField', 'method'], ['setTag', 'method'], ['setUintegerField', 'method'],
    ['tagNames', 'get'], ['timestamp', 'get/set'], ['toLineProtocol', 'method'],
  ]);
});

test('Point: shared behaviour', (t) =>
  sharedTests(t, { Cls: Point, Other: PointValues, setTimestamp: (p, v) => { p.timestamp = v; } }));

test('Point: measurement setter ignores the empty text', () => {
  const p = new Point('cpu');
  p.measurement = '';
  assert.strictEqual(p.measurement, 'cpu');
  p.measurement = 'mem';
  assert.strictEqual(p.measurement, 'mem');
  fails(() => { p.measurement = 5; }, 'StringExpected');
  assert.strictEqual(p.measurement, 'mem');
});

test('Point: toLineProtocol', async (t) => {
  const make = (build) => {
    const p = new Point('cpu load');
    build(p);
    return p;
  };
  const prepared = () =>
    make((p) => {
      p.setTag('host', 'a,b');
      p.setTag('region', 'eu');
      p.setFloatField('v', 0.1);
      p.setIntField('n', -3);
      p.setUintegerField('u', 7);
      p.setStringField('s', 'say "hi"');
      p.setBooleanField('ok', true);
      p.timestamp = 1234;
    });
  const line = 'cpu\\ load,host=a\\,b,region=eu n=-3i,ok=true,s="say \\"hi\\"",u=7u,v=0.1 1234';

  const cases = [
    // [name, point, args, expected line or [code, message]]
    ['all field kinds, escaping, stored timestamp', prepared, [], line],
    ['null arguments equal missing ones', prepared, [null, null], line],
    ['a stored timestamp ignores the precision', prepared, ['s'], line],
    ['default tags in byte order; own tags win; empty names skipped', prepared, [undefined, { zone: 'z 1', host: 'other', '': 'e', a: 'x', b: undefined }],
      'cpu\\ load,a=x,zone=z\\ 1,host=a\\,b,region=eu n=-3i,ok=true,s="say \\"hi\\"",u=7u,v=0.1 1234'],
    ['no fields: null', () => make((p) => p.setTag('a', 'b')), [], null],
    ['empty measurement still renders', () => { const p = new Point(''); p.setFloatField('x', 1e21); p.timestamp = 0; return p; }, [], ' x=1000000000000000000000 0'],
    ['unknown precision', prepared, ['xs'], ['InvalidArg', 'value `"xs"` does not match any variant of enum `TimeUnitV2`']],
    ['precision of the wrong type', prepared, [5], ['StringExpected']],
    ['default tag value not a string', prepared, [null, { a: 1 }], ['StringExpected']],
  ];
  for (const [name, point, args, want] of cases) {
    await t.test(name, () => {
      const p = point();
      if (Array.isArray(want)) return fails(() => p.toLineProtocol(...args), ...want);
      assert.strictEqual(p.toLineProtocol(...args), want);
    });
  }

  await t.test('without a timestamp the clock is scaled by the precision', () => {
    const p = make((q) => q.setFloatField('x', 1));
    const stamp = (args) => BigInt(p.toLineProtocol(...args).split(' ').pop());
    const before = BigInt(Date.now());
    const got = { s: stamp(['s']), ms: stamp(['ms']), us: stamp(['us']), ns: stamp(['ns']), none: stamp([]) };
    const after = BigInt(Date.now());
    // Each reading in milliseconds, truncated as its unit truncates.
    const ms = { s: got.s * 1000n, ms: got.ms, us: got.us / 1000n, ns: got.ns / 1000000n, none: got.none / 1000000n };
    for (const [unit, v] of Object.entries(ms)) {
      const slack = unit === 's' ? 1000n : 1n;
      assert.ok(v >= before - slack && v <= after, `${unit}: ${v} not in [${before}, ${after}]`);
    }
  });

  await t.test('a default tags getter may change the point; the line shows the change', () => {
    const p = make((q) => q.setFloatField('x', 1));
    p.timestamp = 1;
    const tags = { get a() { p.setFloatField('y', 2); return 'b'; } };
    assert.strictEqual(p.toLineProtocol(null, tags), 'cpu\\ load,a=b x=1,y=2 1');
  });
});

test('a KorvelDbClient and a point never serve each other as `this`', async () => {
  const path = require('node:path');
  const { KorvelDbClient } = require('../..');
  const { spawnPeer } = require('../../servers/spawn_peer.js');
  const { unwrapMessage } = require('./point_shared.js');
  const peer = await spawnPeer({ script: path.join(__dirname, '..', '..', 'servers', 'scripts', 'query.peer.js') });
  try {
    const client = new KorvelDbClient(peer.address);
    for (const Cls of [Point, PointValues]) {
      fails(() => Cls.prototype.hasFields.call(client), 'InvalidArg', unwrapMessage(Cls.name));
      fails(() => Cls.prototype.setTag.call(client, 'a', 'b'), 'InvalidArg', unwrapMessage(Cls.name));
      for (const member of ['query', 'write']) {
        fails(() => KorvelDbClient.prototype[member].call(new Cls('m'), 'x'), 'InvalidArg', unwrapMessage('KorvelDBClient'));
      }
    }
  } finally {
    await peer.close();
  }
});
