'use strict';
// Memory of points built and rendered in one synchronous loop: 1,000,000 points with 2 tags and 5
// fields, nothing kept, no turn of the event loop (so the host runs no finalizer meanwhile). Each
// round runs in a fresh process; printed are the RSS growth per point (min/median/max over the
// rounds) for the native Point and for a plain JavaScript point of the same shape, and their ratio.
const { execFileSync } = require('node:child_process');

const POINTS = Number(process.env.POINT_MEMORY_POINTS || 1000000);
const ROUNDS = Number(process.env.POINT_MEMORY_ROUNDS || 5);

// The JavaScript peer: what a script would write without the module.
const JS_PEER = `
class JsPoint {
  constructor(m) { this.measurement = m; this.tags = new Map(); this.fields = new Map(); this.timestamp = null; }
  setTag(k, v) { this.tags.set(k, v); }
  setFloatField(k, v) { this.fields.set(k, String(v)); }
  setIntField(k, v) { this.fields.set(k, Math.trunc(v) + 'i'); }
  setUintegerField(k, v) { this.fields.set(k, Math.trunc(v) + 'u'); }
  setStringField(k, v) { this.fields.set(k, '"' + v + '"'); }
  setBooleanField(k, v) { this.fields.set(k, String(v)); }
  toLineProtocol() {
    let line = this.measurement;
    for (const k of [...this.tags.keys()].sort()) line += ',' + k + '=' + this.tags.get(k);
    let sep = ' ';
    for (const k of [...this.fields.keys()].sort()) { line += sep + k + '=' + this.fields.get(k); sep = ','; }
    return line + ' ' + (this.timestamp ?? Date.now() * 1e6);
  }
}`;

function child(kind) {
  return `
${JS_PEER}
const Cls = ${kind === 'native' ? "require(process.argv[1]).Point" : 'JsPoint'};
const before = process.memoryUsage().rss;
let sink = 0;
for (let i = 0; i < ${POINTS}; i++) {
  const p = new Cls('cpu');
  p.setTag('host', 'server' + (i % 100));
  p.setTag('region', 'eu-west');
  p.setFloatField('usage', i * 0.25);
  p.setIntField('count', i);
  p.setUintegerField('errors', i % 7);
  p.setStringField('state', 'ok');
  p.setBooleanField('up', true);
  sink += p.toLineProtocol('ns').length;
}
const after = process.memoryUsage().rss;
process.stdout.write(String((after - before) / ${POINTS}) + (sink ? '' : ' '));
`;
}

function rounds(kind) {
  const root = require('node:path').join(__dirname, '..');
  const out = [];
  for (let r = 0; r < ROUNDS; r++) {
    out.push(Number(execFileSync(process.execPath, ['-e', child(kind), root], { encoding: 'utf8' })));
  }
  return out.sort((a, b) => a - b);
}

const stats = (xs) => ({ min: xs[0], median: xs[xs.length >> 1], max: xs[xs.length - 1] });
const show = (s) => `min ${s.min.toFixed(0)} / median ${s.median.toFixed(0)} / max ${s.max.toFixed(0)} bytes per point`;

const native = stats(rounds('native'));
const js = stats(rounds('js'));
console.log(`${POINTS} points (2 tags, 5 fields), built and rendered in one loop, RSS growth:`);
console.log(`  native Point:     ${show(native)}`);
console.log(`  JavaScript point: ${show(js)}`);
console.log(`  ratio native/JavaScript (medians): ${(native.median / js.median).toFixed(2)}`);
