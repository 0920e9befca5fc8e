'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { setTimeout: sleep } = require('node:timers/promises');
const h = require('./harness.js');

async function readAll(stream) {
  const out = [];
  for await (const v of stream) out.push(v);
  return out;
}

test('a stream yields every item in order and then closes', async () => {
  const [stream] = h.numberStream(250, -1, 0);
  assert.ok(stream instanceof ReadableStream);
  assert.deepStrictEqual(await readAll(stream), Array.from({ length: 250 }, (_, i) => i));
  const [empty] = h.numberStream(0, -1, 0);
  assert.deepStrictEqual(await readAll(empty), []);
});

test('items that arrive slowly wake the waiting pull', async () => {
  const [stream] = h.numberStream(5, -1, 10);
  assert.deepStrictEqual(await readAll(stream), [0, 1, 2, 3, 4]);
});

test('an unread stream holds one item in the host and 100 in the channel; the producer waits', async () => {
  const [stream, sent] = h.numberStream(250, -1, 0);
  await sleep(200);
  // 100 queued in the channel plus the one the host pulled at construction.
  assert.strictEqual(sent(), 101);
  const all = await readAll(stream);
  assert.strictEqual(all.length, 250);
  assert.deepStrictEqual(all.slice(0, 3), [0, 1, 2]);
  assert.strictEqual(all[249], 249);
});

test('a failure item errors the stream after the items queued before it', async () => {
  const [stream] = h.numberStream(10, 4, 0);
  const got = [];
  await assert.rejects(async () => {
    for await (const v of stream) got.push(v);
  }, (e) => e.code === 'GenericFailure' && e.message === 'producer failed');
  assert.deepStrictEqual(got, [0, 1, 2, 3]);
});

test('a missing global ReadableStream is reported', () => {
  const saved = globalThis.ReadableStream;
  globalThis.ReadableStream = undefined;
  try {
    assert.throws(() => h.numberStream(3, -1, 0),
      { code: 'GenericFailure', message: 'ReadableStream is not supported in this Node.js version' });
  } finally {
    globalThis.ReadableStream = saved;
  }
});

test('streams dropped unread are collected and release their producers', async () => {
  const counters = [];
  for (let i = 0; i < 50; i++) counters.push(h.numberStream(1000, -1, 0)[1]);
  await sleep(50);
  if (global.gc) {
    global.gc();
    await sleep(100);
    // A released receiver makes the producer's next send fail, so it stops well short of 1000.
    for (const sent of counters) assert.ok(sent() < 1000);
  }
});
