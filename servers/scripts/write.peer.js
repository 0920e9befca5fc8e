'use strict';
// Answers writes by their database name (the "db" or "bucket" pair), so one peer serves every case:
//   status-<code>   that status, empty body
//   gzip            200 with a gzip-encoded body
//   redirect        307 to the same endpoint with the database "redirected"
//   slow            204 after 300 ms
//   to:<url>        307 to that URL
//   anything else   204
const { setTimeout: sleep } = require('node:timers/promises');

module.exports = {
  async respond(req) {
    const url = new URL(req.url, 'http://peer.invalid');
    const db = url.searchParams.get('db') ?? url.searchParams.get('bucket') ?? '';
    const status = /^status-(\d{3})$/.exec(db);
    if (status) return { status: Number(status[1]) };
    if (db === 'gzip') return { status: 200, body: 'accepted '.repeat(200), gzip: true };
    if (db === 'redirect') {
      url.searchParams.set(url.searchParams.has('db') ? 'db' : 'bucket', 'redirected');
      return { status: 307, headers: { location: url.pathname + url.search } };
    }
    if (db.startsWith('to:')) return { status: 307, headers: { location: db.slice(3) } };
    if (db === 'slow') await sleep(300);
    return { status: 204 };
  },
};
