// Differential table for the URL parser: generates the inputs, asks Node's
// built-in URL and URLSearchParams for their answers and writes them as JSON to
// the file named by the first argument. The C++ test reads that file and
// compares its own parser entry by entry.
//
// Entries where this parser deliberately answers differently carry `differs`:
// the reason and the fields this parser answers instead. The C++ side checks
// those fields against its own result and that Node's answer really differs,
// so an entry that stops differing is noticed.

import { writeFileSync } from 'node:fs';

const out = process.argv[2];
if (!out) {
  console.error('usage: node url_node_table.mjs RESULTS.json');
  process.exit(2);
}

// Newer revisions of the URL standard than the one Node 20 follows.
const PATH_CARET = 'the path percent-encode set includes "^" in the current URL standard';
const OPAQUE_SPACE =
  'a space right before "?" or "#" in an opaque path is written as %20 in the current URL standard';
const ASCII_DOMAIN =
  'the current URL standard only lower-cases ASCII domains, without validating their labels as IDNA';
const KEEP_QUERY =
  'appending a pair keeps the existing query byte for byte instead of re-serializing every pair';

// --- URL inputs -------------------------------------------------------------------

const schemes = ['http', 'https', 'ws', 'wss', 'ftp', 'file', 'ostrel', 'local', 'sc', 'data', 'mailto', 'blob'];

const authorities = [
  'example.com', 'EXAMPLE.com.', 'ex%41mple.com', 'ex%2Ample.com', 'b\u00fccher.de', 'xn--bcher-kva.de',
  '127.0.0.1', '0x7f.0.0.1', '0300.0250.1', '3232235777', '1.2.3', '0x', '1.2.3.4.', '1.2.3.4.5',
  '256.0.0.1', '0x100000000', '09.1.1.1', '1.2.3.09',
  '[::1]', '[2001:DB8::1]', '[::ffff:1.2.3.4]', '[0:0:0:0:0:0:0:0]', '[1:0:0:2:0:0:0:3]', '[1:0:0:0:2:0:0:3]',
  '[::1', '[::1.2.3]', '[1:2:3:4:5:6:7:8:9]', '[v1.x]',
  'host:8080', 'host:80', 'host:443', 'host:21', 'host:0', 'host:0080', 'host:65535', 'host:65536', 'host:',
  'host:8a', 'user:pass@host', 'u%20s:p@ss@host', 'us\u00e9r@host', '@host', ':@host', 'user@', 'a b', 'a<b',
  '%zz', 'a%00b', 'localhost', 'LOCALHOST', 'ho|st', 'ho^st', '\u00e9xample.com', 'xn--a.com', '',
];

const paths = [
  '', '/', '/p', '/a/b/../c', '/a/./b/.', '/a/%2e%2E/b', '/%2e/', '/a/..', '/..', '/a/b/..%2f',
  '\\a\\b', '/a b/<c>`{}|', '/\u00e4/\u00fc', '//double//slash', '/a?b c#d e', "/?q='\"<>`", '#frag ment`<>',
  '/C|/x', '/C:/..', '/a%zz', '/\u{1F600}', '/tab\there', '?', '#',
];

const bases = [
  'http://a/b/c/d;p?q', 'https://user:pw@h.example:8443/dir/file?x#y', 'file:///C:/dir/file',
  'file://host/dir/file', 'file:///', 'sc://h/a/b', 'sc:opaque', 'sc:/rooted/path', 'ostrel://open?path=/x',
  'local://localhost/index.html', 'https://site.example/inbox?x=1#f',
];

const references = [
  'g:h', 'g', './g', 'g/', '/g', '//g', '?y', 'g?y', '#s', 'g#s', 'g?y#s', ';x', 'g;x', 'g;x?y#s', '', '.', './',
  '..', '../', '../g', '../..', '../../', '../../g', '../../../g', '../../../../g', '/./g', '/../g', 'g.', '.g',
  'g..', '..g', './../g', './g/.', 'g/./h', 'g/../h', 'g;x=1/./y', 'g;x=1/../y', '\\g', '\\\\g', '/\\g',
  'C|/x', '/C:/x', 'D:', '..\\g', 'http:g', 'http:/g', 'sc:g', '%2e%2e/g', 'a b/c', '  g  ', 'g\tx\ny',
  '//h:99/x', '///x', 'file:g', '?a=b c&d=\u00e9', '#\u00e9 `',
];

// The app's own links and the joins it makes.
const appLinks = [
  ['ostrel://open?path=/inbox'],
  ['ostrel://open?path=%2Finbox'],
  ['ostrel://open?path=/a+b'],
  ['ostrel://open?x=1&path=/a&path=/b'],
  ['ostrel://OPEN?path=/x'],
  ['ostrel:open?path=/x'],
  ['ostrel://open/?path=//evil.example'],
  ['OSTREL://open?path=/sites/x#frag'],
  ['local://localhost/index.html'],
  ['local://localhost/index.html?start=%2Finbox#top'],
  ['local://localhost/'],
  ['/a b', 'https://site.example'],
  ['/a/../b', 'https://site.example'],
  ['//evil.example/x', 'https://site.example'],
  ['/\\evil.example', 'https://site.example'],
  ['/%2e%2e/x', 'https://site.example'],
  ['/sites/x?y=1#z', 'https://site.example'],
  ['/inbox', 'https://site.example:443'],
  ['/inbox', 'https://site.example:8443'],
];

// The current standard and Node 20 part ways on these; what this parser
// answers instead. Keyed by input and base.
const DOT_DOT =
  'after a final ".." the standard keeps an empty segment in every scheme ("sc://h/.." is "sc://h/"); ' +
  'Node 20 drops it for non-special schemes';
const OPAQUE_BASE =
  'only a lone fragment resolves against a base with an opaque path; Node 20 also resolves references ' +
  'that carry a fragment';
const knownDifferences = new Map();
function differs(input, base, reason, ours) {
  knownDifferences.set(JSON.stringify([input, base]), { reason, ours });
}
differs('http://h/a^b', null, PATH_CARET, { href: 'http://h/a%5Eb', pathname: '/a%5Eb' });
differs('sc://h/a^b', null, PATH_CARET, { href: 'sc://h/a%5Eb', pathname: '/a%5Eb' });
differs('sc:opaque  ?x', null, OPAQUE_SPACE, { href: 'sc:opaque %20?x', pathname: 'opaque %20' });
differs('sc:a b #c', null, OPAQUE_SPACE, { href: 'sc:a b%20#c', pathname: 'a b%20' });
differs('https://xn--/', null, ASCII_DOMAIN, { href: 'https://xn--/', host: 'xn--' });
differs('http://a.b.c.xn--pokxncvks', null, ASCII_DOMAIN, { href: 'http://a.b.c.xn--pokxncvks/' });
for (const scheme of ['http', 'https', 'ws', 'wss', 'ftp', 'file']) {
  differs(`${scheme}://xn--a.com/p`, null, ASCII_DOMAIN, { href: `${scheme}://xn--a.com/p`, host: 'xn--a.com' });
}
for (const scheme of ['ostrel', 'local', 'sc', 'data', 'mailto', 'blob']) {
  differs(`${scheme}://h/..`, null, DOT_DOT, { href: `${scheme}://h/`, pathname: '/' });
  differs(`${scheme}:/..`, null, DOT_DOT, { href: `${scheme}:/`, pathname: '/' });
}
differs('../..', 'sc://h/a/b', DOT_DOT, { href: 'sc://h/', pathname: '/' });
differs('../..', 'sc:/rooted/path', DOT_DOT, { href: 'sc:/', pathname: '/' });
for (const ref of ['..', '../..']) {
  differs(ref, 'ostrel://open?path=/x', DOT_DOT, { href: 'ostrel://open/', pathname: '/' });
  differs(ref, 'local://localhost/index.html', DOT_DOT, { href: 'local://localhost/', pathname: '/' });
}
for (const ref of ['g#s', 'g?y#s', 'g;x?y#s']) differs(ref, 'sc:opaque', OPAQUE_BASE, { failure: true });

const urlCases = [];
const seen = new Set();
function addUrl(input, base) {
  const key = JSON.stringify([input, base ?? null]);
  if (seen.has(key)) return;
  seen.add(key);
  urlCases.push({ input, base: base ?? null });
}

for (const scheme of schemes) {
  for (const authority of authorities) addUrl(`${scheme}://${authority}/p`);
  for (const path of paths) addUrl(`${scheme}://h${path}`);
  for (const path of paths) addUrl(`${scheme}:${path}`);
}
for (const base of bases) for (const ref of references) addUrl(ref, base);
for (const [input, base] of appLinks) addUrl(input, base);
// Whitespace and controls around and inside the input.
for (const input of [' \t http://h/ \n', '\u0000http://h/\u001f', 'ht\ttp://h\n/p', 'http://h/\u0000', '']) addUrl(input);
for (const key of knownDifferences.keys()) addUrl(...JSON.parse(key));

function describeUrl(input, base) {
  let url;
  try {
    url = base === null ? new URL(input) : new URL(input, base);
  } catch {
    return { failure: true };
  }
  return {
    href: url.href, origin: url.origin, protocol: url.protocol, username: url.username, password: url.password,
    host: url.host, hostname: url.hostname, port: url.port, pathname: url.pathname, search: url.search, hash: url.hash,
  };
}

// --- application/x-www-form-urlencoded ------------------------------------------------

const formTexts = [
  '', 'a=b', 'a=b&c=d', '&&a=b&&', 'a', 'a=', '=b', '=', 'a==b', 'a+b=c+d', 'a%20b=%zz', '%=%2', '%E2%82%AC=%e2%82%ac',
  '%FF=%C3', '%C3%28=%ED%A0%80', 'path=/inbox&path=/x', 'a=b;c=d', '%2B=+%2B', '\u00e9=\u00fc', '?a=b', 'a=b?c=d#e',
  'start=%2Finbox', 'x=%F0%9F%98%80',
];

const formPairs = [
  [['a', 'b']],
  [['a b', 'c&d=e']],
  [['', ''], ['x', '']],
  [["~!'()*-._", 'az09']],
  [['\u00e9\u20ac\u{1F600}', '\u0000\n\r\t']],
  [['+', '%'], ['?', '#'], ['/', ':']],
  [['start', '/inbox?x=1#y']],
  [['path', '/a b'], ['path', '/c+d']],
  [],
];

const appends = [
  ['local://localhost/index.html', 'start', '/inbox'],
  ['local://localhost/index.html?x=1', 'start', '/a b'],
  ['local://localhost/index.html?start=%2Fold#frag', 'start', '/new?q=1&r'],
  ['local://localhost/index.html?', 'start', '/x'],
  ['local://localhost/index.html#only-fragment', 'start', '/\u00e9'],
  ['https://site.example/p?a=1&b=2', 'c d', "~!'()"],
  ['http://h/?a=%7e', 'b', 'c'],
  ['http://h/?a+b=c%20d', 'e', 'f'],
];

const appendDifferences = new Map([
  ['http://h/?a=%7e', { reason: KEEP_QUERY, ours: { href: 'http://h/?a=%7e&b=c' } }],
  ['http://h/?a+b=c%20d', { reason: KEEP_QUERY, ours: { href: 'http://h/?a+b=c%20d&e=f' } }],
]);

// --- results --------------------------------------------------------------------

const entries = [];
for (const { input, base } of urlCases) {
  const entry = { kind: 'url', input, base, node: describeUrl(input, base) };
  const difference = knownDifferences.get(JSON.stringify([input, base]));
  if (difference) entry.differs = difference;
  entries.push(entry);
}
for (const text of formTexts) {
  // The constructor drops one leading "?"; the added one keeps the text whole.
  const params = new URLSearchParams('?' + text);
  entries.push({ kind: 'form-parse', input: text, node: { pairs: [...params], serialized: params.toString() } });
}
for (const pairs of formPairs) {
  entries.push({ kind: 'form-serialize', pairs, node: { serialized: new URLSearchParams(pairs).toString() } });
}
for (const [input, name, value] of appends) {
  const url = new URL(input);
  url.searchParams.append(name, value);
  const entry = { kind: 'append', input, name, value, node: { href: url.href } };
  const difference = appendDifferences.get(input);
  if (difference) entry.differs = difference;
  entries.push(entry);
}

writeFileSync(out, JSON.stringify({ node: process.version, entries }, null, 1));
console.log(`wrote ${entries.length} entries from Node ${process.version} to ${out}`);
