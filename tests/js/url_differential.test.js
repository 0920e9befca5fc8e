'use strict';
// Compares our URL parser (through the test-only build/url_parse) with Node's own URL on a corpus.
const { test } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { ownProgram } = require('../../servers/processes.js');

const root = path.join(__dirname, '..', '..');
const tool = path.join(root, 'build', 'url_parse');
const corpus = JSON.parse(fs.readFileSync(path.join(root, 'tests', 'fixtures', 'url_corpus.json'), 'utf8'));

// Inputs on which Node 20's URL lags the current URL Standard, with what the Standard gives.
const KNOWN = {
  // The path percent-encode set holds "^" now; Node leaves it raw.
  'http://h/"<>`{}|^': 'the standard encodes "^" in a path: "http://h/%22%3C%3E%60%7B%7D|%5E"',
  'foo://host/^': 'the standard gives "foo://host/%5E"',
  'https://h/a^b?c^#d^': 'the standard gives "https://h/a%5Eb?c^#d^" (the query and fragment keep it)',
  // A space that ends an opaque path right before "?" or "#" is written "%20"; Node keeps it raw.
  'sc:a ?x': 'the standard gives "sc:a%20?x"',
  'non-special:opaque  ?hi': 'the standard gives "non-special:opaque %20?hi"',
  'non-special:opaque  #hi': 'the standard gives "non-special:opaque %20#hi"',
  // UTS #46 refuses an A-label that decodes to ASCII only; Node's own IDNA code accepts it.
  'https://xn--ab-.com/': 'the standard fails: "xn--ab-" decodes to the ASCII "ab"',
  // CheckBidi applies the Bidi rule to every label once one label is right-to-left.
  'http://0a.\u05d0/': 'the standard fails: "0a" starts with a digit in a domain with a Hebrew label',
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

// Node's href with the first two lags of KNOWN repaired: "^" encoded in a hierarchical path, and
// the space that ends an opaque path before "?" or "#" written "%20".
function nodeAsStandard(input) {
  let u;
  try {
    u = new URL(input);
  } catch {
    return { error: true };
  }
  const prefix = u.protocol + u.pathname;
  const opaque = !u.pathname.startsWith('/') && u.href.startsWith(prefix);
  if (opaque) {
    const rest = u.href.slice(prefix.length);
    const path = /^[?#]/.test(rest) ? u.pathname.replace(/ $/, '%20') : u.pathname;
    return { href: u.protocol + path + rest };
  }
  if (u.pathname.includes('^')) u.pathname = u.pathname.replaceAll('^', '%5E');
  return { href: u.href };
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
    const theirs = nodeAsStandard(input);
    if (theirs.error ? mine.error !== undefined : mine.href === theirs.href) return;
    // Node's own IDNA code is laxer with A-labels than UTS #46 (see KNOWN): it also takes labels
    // that decode to ASCII only or whose Punycode is malformed, so only a refused "xn--" may differ.
    const aLabel = mine.error === 'IdnaError' && !theirs.error && /xn--/i.test(input);
    if (!aLabel && !(input in KNOWN)) diffs.push({ input, ours: mine, node: theirs.href ?? 'failure' });
  });
  assert.deepStrictEqual(diffs, []);
});
