'use strict';
// Behaviour that `Point` and `PointValues` share, run against either class. `setTimestamp(obj, v)`
// is the class's way of setting the timestamp (an accessor on Point, a method on PointValues).
const assert = require('node:assert');

const fails = (fn, code, message) =>
  assert.throws(fn, (e) => {
    if (code !== null) assert.strictEqual(e.code, code, `code of: ${e.message}`);
    if (message !== undefined) assert.strictEqual(e.message, message);
    return true;
  });

const unwrapMessage = (name) => `Failed to unwrap exclusive reference of \`${name}\` type from napi value`;
const UNION_MESSAGE = 'Value is non of these types `bool`, `f64`, `u32`, `i64`, `String`, ';

// The member table: names in registration order, each with its kind.
function checkMembers(Cls, table) {
  const descriptors = Object.getOwnPropertyDescriptors(Cls.prototype);
  const names = Object.keys(descriptors).filter((k) => k !== 'constructor');
  assert.deepStrictEqual(names, table.map(([name]) => name));
  for (const [name, kind] of table) {
    const d = descriptors[name];
    if (kind === 'method') {
      assert.strictEqual(typeof d.value, 'function', name);
      assert.deepStrictEqual([d.writable, d.enumerable, d.configurable], [true, true, true], name);
    } else {
      assert.strictEqual(typeof d.get, 'function', name);
      assert.strictEqual(typeof d.set, kind === 'get/set' ? 'function' : 'undefined', name);
      assert.deepStrictEqual([d.enumerable, d.configurable], [true, true], name);
    }
  }
  // The one static member: neither writable, enumerable nor configurable.
  const s = Object.getOwnPropertyDescriptor(Cls, 'fromMeasurement');
  assert.strictEqual(typeof s.value, 'function');
  assert.deepStrictEqual([s.writable, s.enumerable, s.configurable], [false, false, false]);
  assert.deepStrictEqual(Object.keys(Cls), []);
  assert.strictEqual(Cls.prototype.constructor, Cls);
}

async function sharedTests(t, { Cls, Other, setTimestamp }) {
  const name = Cls.name;

  await t.test('creation: constructor and fromMeasurement, empty measurement included', () => {
    for (const make of [(m) => new Cls(m), (m) => Cls.fromMeasurement(m)]) {
      for (const m of ['', 'cpu', 'ü ,=']) {
        const p = make(m);
        assert.ok(p instanceof Cls);
        assert.strictEqual(Object.getPrototypeOf(p), Cls.prototype);
        assert.strictEqual(p.measurement, m);
        assert.strictEqual(p.timestamp, null);
        assert.deepStrictEqual(p.tagNames, []);
        assert.deepStrictEqual(p.getFieldNames(), []);
        assert.strictEqual(p.hasFields(), false);
      }
      for (const bad of [undefined, 5, null, {}]) fails(() => make(bad), 'StringExpected');
    }
    fails(() => new Cls(), 'StringExpected');
  });

  await t.test('a value that is not a text is refused with the expected type and the value shown', () => {
    const throwingName = Object.defineProperty(function () {}, 'name', { get() { throw new Error('name'); } });
    const cases = [
      [5, 'number 5'],
      [true, 'boolean true'],
      [null, 'null'],
      [Symbol('cpu'), 'symbol Symbol(cpu)'],
      [Symbol(), 'symbol Symbol()'],
      [function load() {}, 'function load'],
      [class Gauge {}, 'function Gauge'],
      [() => 1, 'an anonymous function'],
      [throwingName, 'an anonymous function'],
      [12345678901234567890n, 'bigint 12345678901234567890n'],
      [-1n, 'bigint -1n'],
      [{}, 'an object'],
    ];
    for (const [bad, shown] of cases) {
      const message = `Expected a string, got ${shown}`;
      fails(() => new Cls(bad), 'StringExpected', message);
      fails(() => new Cls('m').setTag('t', bad), 'StringExpected', message);
      fails(() => new Cls('m').setStringField('f', bad), 'StringExpected', message);
    }
    // Long values are cut, so a message stays readable.
    fails(() => new Cls(Symbol('x'.repeat(500))), 'StringExpected', `Expected a string, got symbol Symbol(${'x'.repeat(80)}...)`);
  });

  await t.test('fromMeasurement on a derived class makes an object of that class', () => {
    const seen = [];
    class Derived extends Cls {
      constructor(...args) {
        super(...args);
        seen.push(args.length);
        this.extra = 1;
      }
    }
    const d = Derived.fromMeasurement('m');
    assert.ok(d instanceof Derived && d instanceof Cls);
    assert.deepStrictEqual(seen, [0]);  // the derived constructor ran, with no arguments
    assert.strictEqual(d.extra, 1);
    d.setTag('a', 'b');
    assert.strictEqual(d.measurement, 'm');
    assert.strictEqual(d.getTag('a'), 'b');
    // Plain construction of the derived class still attaches a record.
    assert.strictEqual(new Derived('n').measurement, 'n');
  });

  await t.test('fromMeasurement failures', () => {
    class Throws extends Cls {
      constructor() {
        super('x');
        throw new RangeError('from the derived constructor');
      }
    }
    // The pending exception propagates unchanged.
    assert.throws(() => Throws.fromMeasurement('m'), { name: 'RangeError', message: 'from the derived constructor' });
    fails(() => Cls.fromMeasurement(1), 'StringExpected');
    // The status is the host's (the receiver is not a constructor).
    fails(() => Cls.fromMeasurement.call(undefined, 'm'), null, 'Failed to create instance of class `fromMeasurement`');
    // An object that already carries a record is not wrapped twice.
    const existing = new Cls('a');
    function ReturnsExisting() { return existing; }
    fails(() => Cls.fromMeasurement.call(ReturnsExisting, 'm'), 'InvalidArg', 'Failed to initialize class `fromMeasurement`');
    assert.strictEqual(existing.measurement, 'a');
  });

  await t.test('foreign this is refused before any argument is read', () => {
    const other = new Other('m');
    const madeThroughOther = Cls.fromMeasurement.call(Other, 'm');  // an Other-prototype object with our record
    assert.strictEqual(Object.getPrototypeOf(madeThroughOther), Other.prototype);
    const foreign = [{}, 5, 'str', null, undefined, other, Object.create(Cls.prototype)];
    const members = Object.entries(Object.getOwnPropertyDescriptors(Cls.prototype)).filter(([k]) => k !== 'constructor');
    for (const [member, d] of members) {
      for (const fn of [d.value, d.get, d.set].filter(Boolean)) {
        for (const self of foreign) fails(() => fn.call(self, 5, 5), 'InvalidArg', unwrapMessage(name));
      }
    }
    // Our own members serve it; the other class's members refuse it.
    assert.strictEqual(Cls.prototype.hasFields.call(madeThroughOther), false);
    assert.strictEqual(Object.getOwnPropertyDescriptor(Cls.prototype, 'measurement').get.call(madeThroughOther), 'm');
    fails(() => madeThroughOther.hasFields(), 'InvalidArg', unwrapMessage(Other.name));
    fails(() => madeThroughOther.measurement, 'InvalidArg', unwrapMessage(Other.name));
  });

  await t.test('tags', () => {
    const p = new Cls('m');
    assert.strictEqual(p.getTag('host'), null);
    p.setTag('host', 'a');
    p.setTag('host', 'b');
    assert.strictEqual(p.getTag('host'), 'b');
    assert.deepStrictEqual(p.tagNames, ['host']);
    for (const n of ['b', 'a', 'B', '', 'ab']) p.setTag(n, 'x');
    assert.deepStrictEqual(p.tagNames, ['', 'B', 'a', 'ab', 'b', 'host']);
    assert.strictEqual(p.getTag('HOST'), null);
    assert.strictEqual(p.removeTag('absent'), undefined);
    p.removeTag('host');
    assert.strictEqual(p.getTag('host'), null);
    fails(() => p.setTag('c'), 'StringExpected');
    fails(() => p.setTag(1, 'v'), 'StringExpected');
    fails(() => p.getTag(), 'StringExpected');
    assert.deepStrictEqual(p.tagNames, ['', 'B', 'a', 'ab', 'b']);
    assert.strictEqual(p.hasFields(), false);  // tags are not fields
    const long = 'é'.repeat(300);  // longer than any stack buffer
    p.setTag(long, long + '!');
    assert.strictEqual(p.getTag(long), long + '!');
  });

  await t.test('texts of every length around the short-text buffer arrive whole', () => {
    // A character of each UTF-8 width ends each text, so some straddle the buffer's edge.
    for (const last of ['a', 'é', '€', '😀']) {
      const width = Buffer.byteLength(last);
      for (let bytes = 240; bytes <= 270; ++bytes) {
        const text = 'x'.repeat(bytes - width) + last;
        const p = new Cls(text);
        p.setTag(text, text + '=');  // the name through the buffer, the value as a string of its own
        p.setStringField(text, text);
        assert.strictEqual(p.getTag(text), text + '=', `${bytes} bytes`);
        assert.deepStrictEqual(p.tagNames, [text]);
        assert.deepStrictEqual(p.getFieldNames(), [text]);
        assert.strictEqual(p.getStringField(text), text);
        assert.strictEqual(p.getTag(text.slice(0, -1)), null);
        assert.strictEqual(p.measurement, text);
      }
    }
  });

  const kinds = [
    // [kind, setter, getter, stored value, read back]
    ['float', 'setFloatField', 'getFloatField', 1.5, 1.5, 'Field exists but is not a float'],
    ['integer', 'setIntField', 'getIntField', -42, -42, 'Field exists but is not an integer'],
    ['uinteger', 'setUintegerField', 'getUintegerField', 4294967295, 4294967295, 'Field exists but is not an unsigned integer'],
    ['string', 'setStringField', 'getStringField', 'a "q"', 'a "q"', 'Field exists but is not a string'],
    ['boolean', 'setBooleanField', 'getBooleanField', false, false, 'Field exists but is not a boolean'],
  ];

  await t.test('typed fields: each getter reads its own kind and refuses the others', () => {
    for (const [kind, setter, getter, value, back] of kinds) {
      const p = new Cls('m');
      assert.strictEqual(p[getter]('x'), null);
      assert.strictEqual(p[setter]('x', value), undefined);
      assert.strictEqual(p[getter]('x'), back);
      assert.strictEqual(p.getFieldType('x'), kind);
      for (const [otherKind, , otherGetter, , , message] of kinds) {
        if (otherKind !== kind) fails(() => p[otherGetter]('x'), 'GenericFailure', message);
      }
    }
    // A setter replaces a field of another kind.
    const p = new Cls('m');
    p.setFloatField('x', 1);
    p.setStringField('x', 's');
    assert.deepStrictEqual([p.getFieldNames(), p.getFieldType('x')], [['x'], 'string']);
    assert.strictEqual(p.getFieldType('absent'), null);
    // Integers come back through the host's 64-bit conversion, as numbers.
    p.setIntField('big', 2 ** 62);
    assert.strictEqual(p.getIntField('big'), 2 ** 62);
    p.setIntField('min', -(2 ** 63));
    assert.strictEqual(p.getIntField('min'), -(2 ** 63));
  });

  await t.test('typed setters: conversions fail before anything is stored', () => {
    const p = new Cls('m');
    const cases = [
      ['setFloatField', ['x', '1'], 'NumberExpected'],
      ['setIntField', ['x', null], 'NumberExpected'],
      ['setUintegerField', ['x', 1n], 'NumberExpected'],
      ['setStringField', ['x', 1], 'StringExpected'],
      ['setBooleanField', ['x', 1], 'BooleanExpected'],
      ['setFloatField', [1, 1], 'StringExpected'],
      ['setFloatField', ['x'], 'NumberExpected'],
    ];
    for (const [setter, args, code] of cases) fails(() => p[setter](...args), code);
    assert.strictEqual(p.hasFields(), false);
  });

  await t.test('numbers a field or timestamp cannot hold are refused; fractions truncate', () => {
    const u32 = 'an unsigned 32-bit integer (0 to 4294967295)';
    const i64 = 'a signed 64-bit integer (-9223372036854775808 to 9223372036854775807)';
    const setters = [
      ['setUintegerField', (p, v) => p.setUintegerField('x', v), (p) => p.getUintegerField('x'), u32],
      ['timestamp', setTimestamp, (p) => p.timestamp, u32],
      ['setIntField', (p, v) => p.setIntField('x', v), (p) => p.getIntField('x'), i64],
    ];
    const cases = [
      // [value, stored as unsigned 32-bit, stored as signed 64-bit] (undefined: refused)
      [-1, undefined, -1],
      [4294967296, undefined, 4294967296],
      [NaN, undefined, undefined],
      [Infinity, undefined, undefined],
      [-Infinity, undefined, undefined],
      [2 ** 63, undefined, undefined],
      [-(2 ** 63), undefined, -(2 ** 63)],
      [-(2 ** 64), undefined, undefined],
      [4294967295.9, 4294967295, 4294967295],
      [1.9, 1, 1],
      [-0.5, 0, 0],
      [-2.7, undefined, -2],
      [0, 0, 0],
    ];
    for (const [label, set, get, range] of setters) {
      for (const [value, asU32, asI64] of cases) {
        const want = range === u32 ? asU32 : asI64;
        const p = new Cls('m');
        if (want === undefined) {
          fails(() => set(p, value), 'InvalidArg');
          assert.throws(() => set(p, value), (e) => e.message.endsWith(`is out of range for ${range}`), `${label} ${value}`);
          assert.ok(get(p) === null, `${label} ${value} left nothing`);
        } else {
          set(p, value);
          assert.strictEqual(get(p), want, `${label} ${value}`);
        }
      }
      // The message shows the value.
      assert.throws(() => set(new Cls('m'), NaN), { message: `Value NaN is out of range for ${range}` });
      assert.throws(() => set(new Cls('m'), -Infinity), { message: `Value -Infinity is out of range for ${range}` });
    }
  });

  await t.test('timestamp: set, replaced, never cleared', () => {
    const p = new Cls('m');
    setTimestamp(p, 42);
    assert.strictEqual(p.timestamp, 42);
    for (const bad of [null, undefined, '7']) fails(() => setTimestamp(p, bad), 'NumberExpected');
    fails(() => setTimestamp(p, -1), 'InvalidArg');
    assert.strictEqual(p.timestamp, 42);
    setTimestamp(p, 7);
    assert.strictEqual(p.timestamp, 7);
  });

  await t.test('setFields: all or nothing', () => {
    const p = new Cls('m');
    p.setFields({ a: 1, b: true, c: 't' });
    assert.deepStrictEqual(['a', 'b', 'c'].map((n) => p.getFieldType(n)), ['float', 'boolean', 'string']);
    assert.strictEqual(p.getFloatField('a'), 1);

    const q = new Cls('m');
    q.setFields({ a: 2, b: undefined });
    assert.deepStrictEqual(q.getFieldNames(), ['a']);
    q.setFields({});
    assert.deepStrictEqual(q.getFieldNames(), ['a']);

    const failing = [
      [{ z: 1, b: null }, 'InvalidArg', UNION_MESSAGE],
      [{ z: 1, b: {} }, 'InvalidArg', UNION_MESSAGE],
      [{ z: 1, b: 1n }, 'InvalidArg', UNION_MESSAGE],
      [{ z: 1, b: [1] }, 'InvalidArg', UNION_MESSAGE],
    ];
    for (const [values, code, message] of failing) fails(() => q.setFields(values), code, message);
    // A missing or nullish argument: the host's own TypeError propagates.
    for (const bad of [[], [undefined], [null]]) assert.throws(() => q.setFields(...bad), TypeError);
    // A throwing getter propagates unchanged, after an earlier property converted.
    const trap = { a: 9, get b() { throw new RangeError('getter'); } };
    assert.throws(() => q.setFields(trap), { name: 'RangeError', message: 'getter' });
    assert.deepStrictEqual(q.getFieldNames(), ['a']);
    assert.strictEqual(q.getFloatField('a'), 2);
    // Enumerable string keys only.
    const o = { own: 'x' };
    Object.defineProperty(o, 'hidden', { value: 1, enumerable: false });
    o[Symbol('s')] = 1;
    const r = new Cls('m');
    r.setFields(o);
    assert.ok(r.getFieldNames().includes('own'));
    assert.ok(!r.getFieldNames().includes('hidden'));
  });

  await t.test('removeField and hasFields', () => {
    const p = new Cls('m');
    p.setTag('t', 'v');
    assert.strictEqual(p.hasFields(), false);
    p.setBooleanField('x', true);
    assert.strictEqual(p.hasFields(), true);
    assert.strictEqual(p.removeField('x'), undefined);
    assert.strictEqual(p.hasFields(), false);
    fails(() => p.removeField('x'), 'GenericFailure', "Field 'x' not found");
    fails(() => p.removeField("it's"), 'GenericFailure', "Field 'it's' not found");
    fails(() => p.removeField(), 'StringExpected');
  });
}

module.exports = { fails, unwrapMessage, UNION_MESSAGE, checkMembers, sharedTests };
