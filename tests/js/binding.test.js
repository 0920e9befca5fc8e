'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const h = require('./harness.js');

const STATUS_NAMES = ['Ok', 'InvalidArg', 'ObjectExpected', 'StringExpected', 'NameExpected', 'FunctionExpected',
  'NumberExpected', 'BooleanExpected', 'ArrayExpected', 'GenericFailure', 'PendingException', 'Cancelled',
  'EscapeCalledTwice', 'HandleScopeMismatch', 'CallbackScopeMismatch', 'QueueFull', 'Closing', 'BigintExpected',
  'DateExpected', 'ArrayBufferExpected', 'DetachableArraybufferExpected', 'WouldDeadlock', 'NoExternalBuffersAllowed',
  'Unknown'];

test('a failure is thrown as an Error with the reason and the status name as code', () => {
  STATUS_NAMES.forEach((name, status) => {
    if (name === 'PendingException') return;
    assert.throws(() => h.throwStatus(status, `reason ${status}`), (e) => {
      assert.ok(e instanceof Error);
      assert.strictEqual(e.message, `reason ${status}`);
      assert.strictEqual(e.code, name);
      return true;
    });
  });
});

test('PendingException throws nothing new; a pending exception propagates unchanged', () => {
  assert.strictEqual(h.throwStatus(10, 'ignored'), undefined);
  const mine = new TypeError('mine');
  assert.throws(() => h.callThenFail(() => { throw mine; }), (e) => e === mine);
  assert.throws(() => h.callThenFail(() => {}), { code: 'GenericFailure', message: 'the failure after the call' });
});

test('string maps: names listed, undefined skipped, other non-strings refused', () => {
  assert.deepStrictEqual(h.stringMap({ b: 'x', a: 'y', skip: undefined }), { a: 'y', b: 'x' });
  assert.deepStrictEqual(h.stringMap({}), {});
  assert.throws(() => h.stringMap({ a: 1 }), { code: 'StringExpected' });
  assert.throws(() => h.stringMap({ a: null }), { code: 'StringExpected' });
  assert.throws(() => h.stringMap(null), { code: 'ObjectExpected', message: 'Failed to get property names of given object' });
  const boom = new Error('getter');
  assert.throws(() => h.stringMap({ get a() { throw boom; } }), (e) => e === boom);
});

test('lists of texts', () => {
  assert.deepStrictEqual(h.stringList(['a', '', 'é']), ['a', '', 'é']);
  assert.throws(() => h.stringList('a'), { code: 'ArrayExpected' });
  assert.throws(() => h.stringList(['a', null]), { code: 'StringExpected' });
  assert.throws(() => h.stringList([, 'a']), { code: 'StringExpected' }); // eslint-disable-line no-sparse-arrays
});

test('row objects: each key once as an own data property, with or without a factory function', () => {
  const keys = ['__proto__', '', 'constructor', 'é', 'a"b\\', ...Array.from({ length: 300 }, (_, i) => `k${i}`)];
  const values = [[{ p: 1 }, 0, 'c', null, 5n, ...keys.slice(5).map((_, i) => i)], [1, 2, 3, 4, 5, ...keys.slice(5)]];
  for (const maxArity of [0, 4, 65534]) {
    const got = h.makeRows(keys, values, maxArity);
    assert.strictEqual(got.length, 2);
    got.forEach((row, r) => {
      assert.strictEqual(Object.getPrototypeOf(row), Object.prototype, `maxArity ${maxArity}`);
      assert.deepStrictEqual(Object.getOwnPropertyNames(row).sort(), [...keys].sort());
      keys.forEach((k, i) => {
        const d = Object.getOwnPropertyDescriptor(row, k);
        assert.ok(d.writable && d.enumerable && d.configurable, k);
        assert.strictEqual(d.value, values[r][i], k);
      });
    });
  }
  assert.deepStrictEqual(h.makeRows([], [[], []], 0), [{}, {}]);
});

test('deferred promises settle on the JavaScript thread', async () => {
  assert.strictEqual(await h.settleLater('resolve', 5), 42);
  await assert.rejects(h.settleLater('reject', 5), (e) => e.code === 'Cancelled' && e.message === '');
  await assert.rejects(h.settleLater('panic', 5), { code: 'GenericFailure', message: 'Panic in async function' });
  const many = await Promise.allSettled(Array.from({ length: 200 }, (_, i) => h.settleLater(i % 2 ? 'resolve' : 'panic', 1)));
  assert.strictEqual(many.filter((r) => r.status === 'fulfilled').length, 100);
});

test('loads in a Worker beside the main thread, and the process exits promptly', () => {
  const script = `
    const { Worker, isMainThread } = require('worker_threads');
    const mod = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
    if (mod.TimeUnitV2.Second !== 's') process.exit(2);
    const w = new Worker(\`
      const { parentPort } = require('worker_threads');
      const mod = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
      parentPort.postMessage(Object.keys(mod).join(','));
    \`, { eval: true });
    w.on('message', (m) => { console.log(m); });
    w.on('exit', (code) => { console.log('worker exit', code); });
  `;
  const started = Date.now();
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 20000 });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.match(r.stdout, /QueryType/);
  assert.match(r.stdout, /worker exit 0/);
  assert.ok(Date.now() - started < 10000, 'exits promptly');
});
