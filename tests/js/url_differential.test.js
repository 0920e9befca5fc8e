'use strict';
// Compares our URL parser (through the test-only build/url_parse) with Node's own URL on a corpus.
const { test } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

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
};

function ours(inputs) {
  const r = spawnSync(tool, [], { input: inputs.map((s) => JSON.stringify(s)).join('\n') + '\n', encoding: 'utf8' });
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
