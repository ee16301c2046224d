// Builds the URL differential corpus and runs it through Node's URL and
// URLSearchParams, printing one JSON document on stdout:
//   { node, parse: [{input, base?, expected}], setters: [{href, setter, value, expected}],
//     form_parse: [{input, pairs, serialized}], form_serialize: [{pairs, serialized}] }
// `expected` holds every component, or {failure: true} where URL throws.
// The corpus is the same on every run: all choices come from a seeded PRNG.
//
//   node tests/base/url_corpus/generate.mjs [--seed N] [--count N]

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : fallback;
};
const SEED = option('--seed', 0x7e55a2a);
const COUNT = option('--count', 4000);

// mulberry32: small, fast and the same everywhere.
function prng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const random = prng(SEED);
const pick = (list) => list[Math.floor(random() * list.length)];
const chance = (p) => random() < p;

const SCHEMES = [
  'http', 'HTTP', 'https', 'HtTpS', 'ws', 'wss', 'ftp', 'file', 'FILE', 'tessaran', 'TESSARAN',
  'tessaran-web-event', 'tessaran-link-context', 'tessaran-tab', 'tessaran-local', 'tessaran-theme',
  'mailto', 'about', 'data', 'javascript', 'blob', 'foo', 'foo+bar.baz-1', 'x', 'sc', '1abc', 'a_b',
  'ht tp', '', 'h\tttp', 'é',
];
const SEPARATORS = ['//', '//', '//', '/', '', '\\\\', '///', '/\\', '\\', '////'];
const USERINFO = [
  '', '', '', 'user@', 'user:pass@', ':pass@', 'u%40x:p@', 'a@b@', 'us er:pa ss@', 'ü:ö@', 'a:b:c@',
  '@', ':@', 'user:@', 'u;=[]^|:p@', 'USER%3A:x@', 'a"b`c{}@',
];
const HOSTS = [
  'example.com', 'EXAMPLE.COM', 'ExAmPlE.CoM.', 'a.b-c_d.e', 'localhost', 'LOCALHOST', 'emit', 'EMIT',
  'show', 'open', 'job-result',
  '127.0.0.1', '0x7f.1', '0177.0.0.1', '2130706433', '1.2.3', '1.2.3.4.5', '256.0.0.1', '1.2.3.256',
  '0x100000000', '4294967296', '4294967295', '1.2.3.4.', '1..2', 'foo.0x', 'foo.09', '09', '0x', '0',
  '0.0.0.0', '1.2.3.4%2e', '0x7F.0.0.0x1', '00000000000000000001', '1.0x', '99999999999999999999',
  '[::1]', '[::]', '[1:2:3:4:5:6:7:8]', '[1:0:0:2::3:0]', '[::ffff:192.168.0.1]', '[1::2::3]', '[::1',
  '[:1]', '[0:0:0:0:0:0:13.1.68.3]', '[FEDC:BA98::1]', '[::1.2.3]', '[1:2:3:4:5:6:7:8:9]',
  '[::127.0.0.1]', '[0:0::0:0:8]', '[1:2::]', '[::01.2.3.4]', '[v1.x]', '[::1]x', '%5B::1%5D',
  '', ' ', 'a b', 'a%20b', '%41%42', 'ex%2Eample.com', 'a<b', 'a^b', 'a|b', 'a%00b', 'a%', 'a%zz',
  'xn--nxasmq6b', 'XN--a.com', 'ä.com', '日本.jp', 'a\u00ADb', '%C3%A4.com', '%FF.com', 'a..b', '.',
  '..', 'a.', 'exa$mple', "a'b", 'a~b', 'a*b', 'a%7Cb', 'a!b', 'a{b}', 'a`b', 'a"b', 'a\u0001b',
  'a\u007Fb', 'h%2Fx', 'h%3Ax', 'H%4F',
];
const PORTS = [
  '', '', '', ':', ':80', ':443', ':21', ':8080', ':0', ':65535', ':65536', ':99999999999', ':0080',
  ':8a', ':-1', ':+1', ': 80', ':00000000000000000443',
];
const PATHS = [
  '', '', '/', '/a/b/c', '/a/./b/../c', '/a/b/..', '/a/b/.', '/../..', '/%2e%2E/x', '/.%2e/x',
  '/%2E./x', '\\a\\b', '/a\\b/..\\c', '/C:/x', '/C|/x', '/c:/../..', '//double//slash',
  '/a b/c"d<e>f`g{h}i^j|k', '/ü/日本', '/%zz/%41', '/a;b=c', '/~user', '/a/%2F/b', '/..', '/.',
  '/a/...', '/a/.../b', 'C:/x', 'a/b', './a', '../a', '/a%2', '/\u0001\u007F', '/😀', "/it's",
  '/C|', '/C|/..', '/%2e', '/a/%2e%2e/..', '/x?y', '/x#y', '/a\u0000b', '/a/.b/../c', '/.hidden/..',
];
const QUERIES = [
  '', '', '', '?', '?a=1&b=2', '?q=a b', '?q=a+b&r=%20', "?q='x'", '?é=ü', '?a=%zz', '?a"<>`',
  '?a=1&a=2&&=&c', '??', '?%', '?{}|^', '?x=\u0001\u007F', '?x=😀', '?a=%C3%A9%FF', '?a\\b/c',
];
const FRAGMENTS = [
  '', '', '', '#', '#frag', '#a b', '#a"<>`', '#é', '#%zz', '##', '#a?b#c', '#\u0001\u007F', '#😀',
  "#'{}|",
];
const EDGES = ['', '', '', '', ' ', '\u0000', '\u001F ', '\t', '\n ', '\u000B', ' \r\n', '\u00A0'];

// Tabs and newlines anywhere are removed by the parser.
function sprinkle(text) {
  if (!chance(0.08) || text.length === 0) return text;
  const chars = Array.from(text);  // code points, so a surrogate pair is never split
  const at = Math.floor(random() * (chars.length + 1));
  chars.splice(at, 0, pick(['\t', '\n', '\r']));
  return chars.join('');
}

function randomAbsolute() {
  const scheme = pick(SCHEMES);
  return pick(EDGES) + sprinkle(
      scheme + ':' + pick(SEPARATORS) + pick(USERINFO) + pick(HOSTS) + pick(PORTS) + pick(PATHS) +
      pick(QUERIES) + pick(FRAGMENTS)) + pick(EDGES);
}

const WORDS = ['a', 'b c', 'é', '=', '&', '+', '%', '%20', '%zz', '%C3%A9', '%FF', '😀', '{"k":1}', '', "'", '~*-._'];
function randomFormText(pieces) {
  let out = '';
  for (let i = 0; i < pieces; ++i) {
    out += pick(['&', '=', '']) + pick(WORDS);
  }
  return out;
}

function shellMessage() {
  const payload = pick(['{"tab":"home"}', '{"a":[1,2],"b":"x y"}', '', 'not json', '{"u":"é😀"}']);
  const encode = pick([encodeURIComponent, (s) => s, (s) => new URLSearchParams({ x: s }).toString().slice(2)]);
  const kinds = [
    () => `tessaran-web-event://emit?name=${encode(pick(['tab-url-changed', 'ready', 'a b', '']))}&payload=${encode(payload)}&bridge=${pick(['0123456789abcdef0123456789abcdef', '', 'X'])}`,
    () => `tessaran-link-context://show?url=${encode(pick(['https://example.com/a?b=c#d', 'mailto:x@y', '']))}&x=${pick(['1', '-5', '1e3'])}`,
    () => `tessaran-tab://${pick(['new', 'close', 'select', 'NEW'])}?label=${encode(pick(['tab-1', 'home', 'a&b']))}`,
    () => `tessaran-theme://set?theme=${pick(['dark', 'light', 'DARK'])}`,
    () => `tessaran-network://${pick(['online', 'offline'])}`,
    () => `tessaran-ready://ready?bridge=${pick(['abc', ''])}`,
    () => `tessaran://job-result?tabId=${encode(pick(['tab-1', '', 'a b']))}&url=${encode(pick(['https://example.com/x?y=1', '']))}`,
    () => `tessaran://open`,
    () => `TESSARAN-WEB-EVENT://Emit/?name=x#frag`,
  ];
  return pick(kinds)();
}

function special() {
  return pick([
    () => `mailto:${pick(['a@b.c', 'A@B.C', 'a b@c', '', 'x@y?subject=hi there&body=é', '%41@b', 'a@b#f'])}`,
    () => `data:${pick(['', 'text/plain', 'text/html;charset=utf-8', 'image/png;base64'])},${pick(['abc', 'a b', '%20', '<p>é</p>', 'AAAA=='])}`,
    () => `about:${pick(['blank', 'srcdoc', 'Blank', 'blank#x', 'blank?y', 'config '])}`,
    () => `javascript:${pick(['alert(1)', 'void(0)', ' alert(1) ', 'a  b', '/x/', '//x'])}`,
    () => `blob:${pick(['https://example.com/uuid', 'http://a:80/x', 'ftp://a/x', 'null/x', 'file:///x', 'about:blank', 'https://ä.com/x', 'HTTPS://X.COM:443/y'])}`,
    () => `file:${pick(['///C:/x', '//C:/x', '/C|/x', 'C:/x', '//localhost/etc', '//LOCALHOST/x', '//host/share', '///home/a b/é', '//[::1]/x', '//1.2.3.4/x', '//a.b:8/x', '//u@h/x', '\\\\h\\x', '//%41/x', '/..//x', '///C:/../..'])}`,
  ])();
}

const BASES = [
  'http://user:pass@example.com:8080/a/b/c?q#f', 'https://example.com/', 'https://example.com/dir/',
  'file:///C:/dir/file', 'file:///home/u/x.txt', 'file://host/share/f', 'tessaran-web-event://emit/a/b',
  'sc:opaque', 'mailto:a@b', 'about:blank', 'data:text/plain,abc', 'http://[::1]/x/', 'sc://h/a/b?x',
  'sc:/a/b', 'sc:a b',
];
const RELATIVES = [
  '', 'x', './x', '../x', '../../../../x', '/x', '//h/x', '//h', '\\\\h\\x', '?q', '#f', 'x?y#z', '.',
  '..', 'C:/x', 'C|', '/C:', 'file:x', 'http:x', 'http:/x', 'HTTP://x', 'sc:x', 'https:x', '\\x',
  '/..', '?', '#', 'a b', 'é', '%2e%2e/x', './/x', '//', '///', 'D|/y', 'file:/x', 'file:?q', 'file:#f',
  '//[::1]:8/x', '//u:p@h/x', ';x', ' x ', '\tx\n',
];

const expectUrl = (input, base) => {
  try {
    const u = base === undefined ? new URL(input) : new URL(input, base);
    return components(u);
  } catch {
    return { failure: true };
  }
};
const components = (u) => ({
  href: u.href, protocol: u.protocol, username: u.username, password: u.password, host: u.host,
  hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash,
  origin: u.origin, query_pairs: [...u.searchParams],
});

const parse = [];
const seen = new Set();
const addParse = (input, base) => {
  const key = JSON.stringify([input, base]);
  if (seen.has(key)) return;
  seen.add(key);
  const row = { input, expected: expectUrl(input, base) };
  if (base !== undefined) row.base = base;
  parse.push(row);
};

for (const base of BASES) for (const rel of RELATIVES) addParse(rel, base);
for (let i = 0; i < COUNT; ++i) addParse(randomAbsolute());
for (let i = 0; i < COUNT / 8; ++i) addParse(shellMessage());
for (let i = 0; i < COUNT / 8; ++i) addParse(special());
// Node resolves any reference holding a '#' against an opaque base ("x#y" on
// "sc:opaque"), which the standard refuses; the fixed list above shows that,
// so the random references use bases with a hierarchical path.
const HIERARCHICAL_BASES = BASES.filter((base) => new URL(base).href.slice(new URL(base).protocol.length).startsWith('/'));
for (let i = 0; i < COUNT / 4; ++i) {
  addParse(sprinkle(pick(EDGES) + pick(PATHS) + pick(QUERIES) + pick(FRAGMENTS)), pick(HIERARCHICAL_BASES));
}

const SETTER_VALUES = {
  protocol: ['https', 'http:', 'file', 'mailto', 'tessaran', 'ws', 'a b', '1x', 'HTTPS:foo', '', 'ftp', 'sc'],
  username: ['', 'u', 'a b:@/', 'é', '%41'],
  password: ['', 'p', 'a b:@/', 'é'],
  host: ['example.org', 'EX.org:81', 'h:abc', '[::1]:8', '', 'a b', 'x:65536', 'h:0', 'h:443', '1.2.3', 'h/x', 'h?x', 'h#x', 'localhost'],
  hostname: ['example.org', 'EX.org', 'h:5', '[::1]', '', 'a b', '0x7f.1', 'h/x', 'localhost'],
  port: ['', '0', '80', '443', '8080abc', 'abc', '65536', ' 8', '21'],
  pathname: ['', '/x/../y', 'a b', '?#', '\\x', 'C|/y', '/app', '//p', '%2e'],
  search: ['', '?', 'a=b', '?a b#c', 'é', "'"],
  hash: ['', '#', 'x y', '#a#b', '`'],
};
const setters = [];
// Hosts that need IDNA are refused by our parser, and Node leaves some ".."
// segments unresolved ("/a/.b/../c"), so setters start from the other URLs.
const okInputs = parse.filter((row) => !row.expected.failure && !/xn--/i.test(row.expected.hostname) &&
                                       !/\/\.\.?(\/|$)/.test(row.expected.pathname))
    .map((row) => row.expected.href);
for (let i = 0; i < COUNT / 4; ++i) {
  const href = pick(okInputs);
  const setter = pick(Object.keys(SETTER_VALUES));
  const value = pick(SETTER_VALUES[setter]);
  const u = new URL(href);
  u[setter] = value;
  setters.push({ href, setter, value, expected: components(u) });
}

const form_parse = [];
const form_serialize = [];
// The standard's decoding of one name or value: '+' is a space, %XX a byte,
// then UTF-8 with replacement (TextDecoder implements the Encoding standard).
function decodeFormComponent(text) {
  const bytes = Buffer.from(text.replace(/\+/g, ' '), 'utf8');
  const out = [];
  for (let i = 0; i < bytes.length; ++i) {
    const hex = String.fromCharCode(bytes[i + 1] ?? 0, bytes[i + 2] ?? 0);
    if (bytes[i] === 0x25 && i + 2 < bytes.length && /^[0-9A-Fa-f]{2}$/.test(hex)) {
      out.push(parseInt(hex, 16));
      i += 2;
    } else {
      out.push(bytes[i]);
    }
  }
  return new TextDecoder('utf-8').decode(Uint8Array.from(out));
}
function referenceFormParse(input) {
  return input.split('&').filter((piece) => piece !== '').map((piece) => {
    const eq = piece.indexOf('=');
    return eq < 0 ? [decodeFormComponent(piece), ''] : [decodeFormComponent(piece.slice(0, eq)), decodeFormComponent(piece.slice(eq + 1))];
  });
}

for (let i = 0; i < COUNT / 8; ++i) {
  // A leading '?' is dropped by URLSearchParams' constructor but is data to the parser.
  const input = randomFormText(1 + Math.floor(random() * 6)).replace(/^\?/, '&?');
  const params = new URLSearchParams(input);
  // Node 20's URLSearchParams garbles a value that mixes raw non-ASCII text with
  // escapes that are not UTF-8 ("a=é%FF" gives two U+FFFD); such rows carry the
  // standard's result from the reference decoder above, and say so.
  const reference = referenceFormParse(input);
  const nodeBug = JSON.stringify(reference) !== JSON.stringify([...params]);
  const expected = nodeBug ? reference : [...params];
  form_parse.push({ input, pairs: expected, serialized: new URLSearchParams(expected).toString(), node_bug: nodeBug });
  const pairs = [];
  for (let k = Math.floor(random() * 4); k > 0; --k) pairs.push([pick(WORDS) + pick(WORDS), pick(WORDS) + pick(WORDS)]);
  form_serialize.push({ pairs, serialized: new URLSearchParams(pairs).toString() });
}

process.stdout.write(JSON.stringify({ node: process.version, seed: SEED, parse, setters, form_parse, form_serialize }));
