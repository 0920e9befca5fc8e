'use strict';
// Compares our URL parser (through the test-only build/url_parse) with Node's own URL on a corpus.
const { test } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { ownProgram } = require('../servers/processes.js');

const root = path.join(__dirname, '..', '..');
const tool = path.join(root, 'build', 'url_parse');
const corpus = JSON.parse(fs.readFileSync(path.join(root, 'tests', 'fixtures', 'url_corpus.json'), 'utf8'));

// Inputs on which we knowingly differ from Node, with the reason. All come from libidn2, which
// applies IDNA2008's lookup rules on top of the UTS #46 mapping, where the URL Standard asks for
// UTS #46 alone (symbols allowed, CheckHyphens and VerifyDnsLength off).
const KNOWN = {
  'http://☕.com/': 'libidn2 refuses symbols (IDNA2008 DISALLOWED) that UTS #46 keeps',
  'http://xn--53h.com/': 'the same symbol as an A-label: libidn2 refuses it after decoding',
  'http://ü-.com/': 'libidn2 always checks hyphens at the start and end of a non-ASCII label',
  ['http://' + 'a'.repeat(70) + 'ü.com/']: 'libidn2 refuses labels longer than 63 bytes',
  'https://ü`/': 'libidn2 allows only letters, digits and hyphens next to non-ASCII letters in a label',
  'http://\u00ad108xn--/': 'libidn2 checks hyphens of a label that had an ignored code point removed',
  // Node's parser leaves the path empty where the standard's ".." step appends an empty segment.
  'sc:/..': 'the standard gives "sc:/" (".." at the end appends an empty segment); Node gives "sc:"',
  'sc://h/..': 'as above: the standard gives "sc://h/", Node "sc://h"',
  'sc:///..': 'as above: the standard gives "sc:///", Node "sc://"',
  'sc://h.x/..': 'as above: the standard gives "sc://h.x/", Node "sc://h.x"',
  'http://h//a/.b//..': 'Node leaves the final ".." of this path unresolved; the standard gives "http://h//a/.b/"',
  // Node keeps a first file path segment that merely begins with a drive letter.
  'file:c::/..': 'the standard keeps only an exact drive letter ("c:") when shortening; Node keeps "c::"',
  'file:///c:x/../y': 'as above: the standard gives "file:///y", Node "file:///c:x/y"',
  'file:a:ß/..': 'as above: the standard gives "file:///", Node "file:///a:%C3%9F/"',
};

function ours(inputs) {
  const r = spawnSync(...ownProgram(tool), { input: inputs.map((s) => JSON.stringify(s)).join('\n') + '\n', encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  return r.stdout.trimEnd().split('\n').map((l) => JSON.parse(l));
}

function node(input) {
  try {
    return { href: new URL(input).href };
  } catch {
    return { error: true };
  }
}

test('url parser agrees with Node URL on the corpus', () => {
  const results = ours(corpus);
  assert.strictEqual(results.length, corpus.length);
  const diffs = [];
  corpus.forEach((input, i) => {
    const mine = results[i];
    const theirs = node(input);
    const same = theirs.error ? mine.error !== undefined : mine.href === theirs.href;
    if (!same && !(input in KNOWN)) diffs.push({ input, ours: mine, node: theirs.error ? 'failure' : theirs.href });
    if (same && input in KNOWN) diffs.push({ input, stale: 'listed as a difference but agrees now' });
  });
  assert.deepStrictEqual(diffs, []);
});

test('parsing our own href again gives the same href', () => {
  const hrefs = ours(corpus).filter((r) => r.href !== undefined).map((r) => r.href);
  const again = ours(hrefs);
  assert.deepStrictEqual(again.map((r) => r.href), hrefs);
});

// Random inputs built from the pieces that steer the parser, with a fixed seed so that every run
// checks the same inputs.
const PIECES = [
  'http:', 'https:', 'file:', 'sc:', 'ws:', '/', '//', '\\', '.', '..', '%2e', '@', ':', '?', '#', '[', ']', '::',
  '1', '0x', '255', '256', '08', 'a', 'B', 'xn--', 'ü', ' ', '\t', '%', '%41', '%zz', 'C|', 'c:', 'localhost',
  '80', '65536', '\u0000', '\u001f', '\u007f', '^', '|', '`', '{', "'", '"', '<', 'ß', '\u00ad', '\u3002', '-',
  '1.2.3.4', 'ffff', 'ab',
];

function mulberry32(seed) {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

test('random inputs agree with Node URL', () => {
  const rnd = mulberry32(20240601);
  const inputs = [];
  for (let i = 0; i < 30000; i++) {
    let s = PIECES[Math.floor(rnd() * 5)];
    const k = 1 + Math.floor(rnd() * 8);
    for (let j = 0; j < k; j++) s += PIECES[Math.floor(rnd() * PIECES.length)];
    inputs.push(s);
  }
  const results = ours(inputs);
  const diffs = [];
  inputs.forEach((input, i) => {
    const mine = results[i];
    const theirs = node(input);
    if (theirs.error ? mine.error !== undefined : mine.href === theirs.href) return;
    // libidn2's stricter rules (see KNOWN) can only refuse a host that holds non-ASCII or "xn--".
    const idna = mine.error === 'IdnaError' && !theirs.error && /[^\x00-\x7f]|xn--/i.test(input);
    if (!idna && !(input in KNOWN)) diffs.push({ input, ours: mine, node: theirs.href ?? 'failure' });
  });
  assert.deepStrictEqual(diffs, []);
});
