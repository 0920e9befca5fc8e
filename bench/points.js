'use strict';
// Point rendering against a plain JavaScript renderer of the same lines (same escaping, same float
// and integer texts), in the same process:
//   (a) toLineProtocol() on prepared points with 2 tags and 3 fields;
//   (b) building a fresh point and rendering it, per line.
// Each figure is printed as time per line and as the ratio native / JavaScript (below 1: native is faster).
const assert = require('node:assert');
const { Point } = require('..');

// ---- the JavaScript peer ------------------------------------------------------------------------

// A quick test first: most texts need no escaping and are used as they are.
const escapeWith = (chars) => {
  const any = new RegExp(`[${chars}]`);
  const all = new RegExp(`[${chars}]`, 'g');
  return (s) => (any.test(s) ? s.replace(all, '\\$&') : s);
};
const escapeMeasurement = escapeWith('\\\\, ');
const escapeKey = escapeWith('\\\\,= ');
const escapeString = escapeWith('\\\\"');

// Shortest round-trip digits in positional notation, never an exponent.
function floatText(x) {
  if (x !== x) return 'NaN';
  if (x === Infinity) return 'inf';
  if (x === -Infinity) return '-inf';
  if (x === 0) return Object.is(x, -0) ? '-0' : '0';
  const s = String(x);
  const e = s.indexOf('e');
  if (e < 0) return s;
  const neg = s[0] === '-';
  const mantissa = s.slice(neg ? 1 : 0, e).replace('.', '');
  const point = Number(s.slice(e + 1)) + 1;  // digits before the decimal point
  let out;
  if (point <= 0) out = '0.' + '0'.repeat(-point) + mantissa;
  else if (point >= mantissa.length) out = mantissa + '0'.repeat(point - mantissa.length);
  else out = mantissa.slice(0, point) + '.' + mantissa.slice(point);
  return neg ? '-' + out : out;
}

class JsPoint {
  constructor(measurement) {
    this.measurement = measurement;
    this.tags = new Map();
    this.fields = new Map();  // name -> [kind, value]
    this.timestamp = null;
  }
  setTag(k, v) { this.tags.set(k, v); }
  setFloatField(k, v) { this.fields.set(k, ['f', v]); }
  setIntField(k, v) { this.fields.set(k, ['i', Math.trunc(v)]); }
  setStringField(k, v) { this.fields.set(k, ['s', v]); }
  toLineProtocol() {
    if (this.fields.size === 0) return null;
    let line = escapeMeasurement(this.measurement);
    for (const k of [...this.tags.keys()].sort()) {
      if (k !== '') line += ',' + escapeKey(k) + '=' + escapeKey(this.tags.get(k));
    }
    let sep = ' ';
    for (const k of [...this.fields.keys()].sort()) {
      const [kind, v] = this.fields.get(k);
      line += sep + escapeKey(k) + '=';
      sep = ',';
      if (kind === 'f') line += floatText(v);
      else if (kind === 'i') line += v + 'i';
      else line += '"' + escapeString(v) + '"';
    }
    return line + ' ' + this.timestamp;
  }
}

// ---- workload -------------------------------------------------------------------------------------

const N = 1000;
const inputs = Array.from({ length: N }, (_, i) => ({
  host: `host-${i % 37}`,
  region: i % 3 ? 'eu west' : 'us,east',
  usage: i * 0.37 + 1e-7 * i,
  count: i * 1000003 - 500000000,
  state: i % 5 ? 'ok' : 'say "hi"',
  timestamp: 1700000000 + i,
}));

function build(Cls, x) {
  const p = new Cls('cpu load');
  p.setTag('host', x.host);
  p.setTag('region', x.region);
  p.setFloatField('usage', x.usage);
  p.setIntField('count', x.count);
  p.setStringField('state', x.state);
  p.timestamp = x.timestamp;
  return p;
}

const nativePoints = inputs.map((x) => build(Point, x));
const jsPoints = inputs.map((x) => build(JsPoint, x));
for (let i = 0; i < N; ++i) assert.strictEqual(nativePoints[i].toLineProtocol(), jsPoints[i].toLineProtocol());
for (const v of [1e21, 1.5e-9, -2.5e300, 5e-324, 1.7976931348623157e308, 123.456, -0]) {
  const a = new Point('m'), b = new JsPoint('m');
  a.setFloatField('v', v); b.setFloatField('v', v);
  a.timestamp = b.timestamp = 0;
  assert.strictEqual(a.toLineProtocol(), b.toLineProtocol());
}

// ---- timing --------------------------------------------------------------------------------------

let sink = 0;
function time(fn, lines) {
  const start = process.hrtime.bigint();
  fn(lines);
  return Number(process.hrtime.bigint() - start) / lines;  // ns per line
}

function measure(fn, lines, rounds = 5) {
  fn(Math.min(lines, 20000));  // warm up
  const samples = [];
  for (let r = 0; r < rounds; ++r) samples.push(time(fn, lines));
  samples.sort((a, b) => a - b);
  return samples[rounds >> 1];
}

const renderOnly = (points) => (lines) => {
  for (let i = 0; i < lines; ++i) sink += points[i % N].toLineProtocol().length;
};
const buildAndRender = (Cls) => (lines) => {
  for (let i = 0; i < lines; ++i) sink += build(Cls, inputs[i % N]).toLineProtocol().length;
};

const LINES = Number(process.env.POINTS_BENCH_LINES || 100000);
const figures = [
  ['(a) toLineProtocol on prepared points', renderOnly(nativePoints), renderOnly(jsPoints)],
  ['(b) build and render a fresh point', buildAndRender(Point), buildAndRender(JsPoint)],
];
for (const [label, native, js] of figures) {
  // Interleaved so that both see the same machine state.
  const n1 = measure(native, LINES), j1 = measure(js, LINES);
  const n2 = measure(native, LINES), j2 = measure(js, LINES);
  const n = Math.min(n1, n2), j = Math.min(j1, j2);
  console.log(`${label}: native ${n.toFixed(0)} ns/line, JavaScript ${j.toFixed(0)} ns/line, ratio native/JavaScript ${(n / j).toFixed(2)}`);
}
if (sink === 0) console.log('');
