'use strict';
// A Worker that starts work and tells its parent, which then terminates it mid-call.
//   mode "stream": reads part of a large query and keeps the stream open
//   mode "writes": 50 writes that the server never answers
//   mode "answered": 1000 writes the server answers while this thread is kept busy, so their
//                    answers still come in while it is terminated
const { parentPort, workerData } = require('node:worker_threads');
const { KorvelDbClient } = require('../../..');

const { address, mode, rows = 3000 } = workerData;

(async () => {
  const c = new KorvelDbClient(address, undefined, workerData.serializer);
  if (mode === 'writes') {
    for (let i = 0; i < 50; i++) c.write([`m f=${i}i`], 'hang').catch(() => {});
    setTimeout(() => parentPort.postMessage('ready'), 50);
    return;
  }
  if (mode === 'answered') {
    for (let i = 0; i < 1000; i++) c.write([`m f=${i}i`], 'slow').catch(() => {});
    // Clients made after those writes let their connections go first at termination, while the
    // answers to the writes are still coming in.
    for (let i = 0; i < 100; i++) new KorvelDbClient(address).write(['m f=1i'], 'hang').catch(() => {});
    parentPort.postMessage('ready');
    for (;;);
  }
  const reader = c.query({ database: 'db', query: 'rows:50000' }).getReader();
  for (let i = 0; i < rows; i++) await reader.read();
  parentPort.postMessage('ready');
  // Keep the stream alive and reading slowly until terminated.
  for (;;) {
    await reader.read();
    await new Promise((r) => setTimeout(r, 1));
  }
})();
