'use strict';
// Writes a few points and reads them back.
//
//   node examples/quickstart.js [ADDRESS]     (or KORVELDB_URL=http://host:port)
//
// With an address it talks to that server (KORVELDB_TOKEN and KORVELDB_DATABASE, when set, give the
// token and the database). Without one it starts a small local demo server in a child process and
// shows what that server received.

const path = require('node:path');
const mod = require('..');

const { KorvelDbClient, Point } = mod;

// Line protocol for the sample points: through Point when the module has it, else written by hand.
// Timestamps are whole seconds (a Point's timestamp is a 32-bit count in the unit of the write).
function samplePoints(now) {
  const samples = [
    { city: 'Lyon', temperature: 21.5, humidity: 40, sky: 'clear' },
    { city: 'Oslo', temperature: 3.25, humidity: 81, sky: 'snow' },
    { city: 'Lima', temperature: 17, humidity: 77, sky: 'mist' },
  ];
  return samples.map((s, i) => {
    const time = now + i; // whole seconds: the write below says so
    if (typeof Point === 'function') {
      const p = new Point('weather');
      p.setTag('city', s.city);
      p.setFloatField('temperature', s.temperature);
      p.setIntField('humidity', s.humidity);
      p.setStringField('sky', s.sky);
      p.timestamp = time;
      return p.toLineProtocol();
    }
    return `weather,city=${s.city} temperature=${s.temperature},humidity=${s.humidity}i,sky="${s.sky}" ${time}`;
  });
}

function show(value) {
  return JSON.stringify(value, (_, v) => (typeof v === 'bigint' ? `${v}n` : v));
}

async function main() {
  const given = process.argv[2] || process.env.KORVELDB_URL;
  let local;
  if (!given) {
    const { spawnPeer } = require('../servers/spawn_peer.js');
    local = await spawnPeer({ script: path.join(__dirname, '..', 'servers', 'demo_server.js') });
    console.log(`started a local demo server at ${local.address}`);
  }
  const address = given || local.address;
  const database = process.env.KORVELDB_DATABASE || 'quickstart';

  try {
    const client = new KorvelDbClient(address, process.env.KORVELDB_TOKEN);
    console.log(`connected to ${address}`);

    const lines = samplePoints(Math.floor(Date.now() / 1000));
    // With options, `gzip` must be given (the body is sent as it is either way).
    await client.write(lines, database, { gzip: false, noSync: true, precision: { type: 'V3', field0: 'second' } });
    console.log(`wrote ${lines.length} lines to database "${database}":`);
    for (const line of lines) console.log(`  ${line}`);

    if (local) {
      const request = await local.waitFor((e) => e.event === 'http');
      console.log('the server received:');
      console.log(`  ${request.method} ${request.url}`);
      for (const name of ['authorization', 'content-type', 'accept-encoding']) {
        console.log(`  ${name}: ${request.headers[name]}`);
      }
      console.log(`  body: ${request.body.split('\n').length} lines, ${Buffer.byteLength(request.body)} bytes`);
    }

    const query = 'SELECT * FROM weather';
    console.log(`query: ${query}`);
    let count = 0;
    for await (const row of client.query({ database, query })) {
      console.log(`  ${show(row)}`);
      count += 1;
    }
    console.log(`${count} rows`);
  } finally {
    if (local) await local.close();
  }
}

main().catch((e) => {
  console.error(`quickstart failed: ${e.code ? `${e.code}: ` : ''}${e.message}`);
  process.exitCode = 1;
});
