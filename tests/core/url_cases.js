#!/usr/bin/env node
// Writes url_cases.inc: how a browser-grade WHATWG parser (node's URL) reads each address,
// so the C++ parser is checked against a reference rather than against itself.
// Run from this folder with `node url_cases.js` after changing the lists; commit both files.
'use strict';
const fs = require('fs');

const absolute = [
  // trimming, tabs and line breaks, scheme case
  '  https://example.com/a.png\t\n', 'ht\ttps://exa\nmple.com/a\rb', '\u0001https://example.com/\u001f',
  'HTTPS://EXAMPLE.COM/A', 'HtTpS://Example.Com./',
  // slashes and backslashes
  'https:\\\\example.com\\a\\b', 'https:example.com/x', 'https:/example.com', 'https:///example.com',
  'https:\\/\\/example.com', 'https://example.com\\a?b\\c#d\\e',
  // user info
  'https://@example.com/', 'https://u@example.com', 'https://u:p@example.com', 'https://:@example.com',
  'https://a@b@c/', 'https://a:b:c@d/', 'https://user%40x:pa%3Ass@example.com/', 'https://us er:pa ss@example.com/',
  'https://u@/', 'https://u:p@:443/',
  // ports
  'https://example.com:443/', 'https://example.com:0443/', 'https://example.com:65535/', 'https://example.com:65536/',
  'https://example.com:99999999999/', 'https://example.com:/', 'https://example.com:x/', 'https://example.com:443x/',
  'https://:443/', 'http://example.com:80/', 'http://example.com:443/', 'wss://x:443/', 'ftp://x:21/',
  // hosts: names, percent-encoding, international names
  'https://%65xample.com', 'https://exa%2Fmple/', 'https://a%00b.com/', 'https://a b.com/', 'https://a<b.com/',
  'https://a%b.com/', 'https://%zz/', 'https://a^b/', 'https://a|b/', 'https://ｌｏｃａｌｈｏｓｔ/', 'https://ＥＸＡＭＰＬＥ.com',
  'https://bücher.de/', 'https://xn--bcher-kva.de/', 'https://XN--BCHER-KVA.de/', 'https://faß.de/', 'https://ex\u00ADample.com/',
  'https://\u3002/', 'https://a\u3002b/', 'https://%ef%bc%85/', 'https://%c3/', 'https://a..b/', 'https://.a/',
  'https://localhost./', 'https://x.LocalHost/',
  // a NUL in a host, raw or percent-encoded, on the international-name and IPv6 paths too
  'https://xn--9ca.com%00.attacker.example/', 'https://xn--9ca.com\u0000.attacker.example/',
  'https://b\u00fccher.de%00.attacker.example/', 'https://example.com\u0000.attacker.example/',
  'http://[::1\u0000:ffff]/', 'http://[::1%00:ffff]/', 'http://[::1]\u0000/',
  // hosts read as IPv4 numbers
  'https://2130706433/', 'https://0x7f.1/', 'https://0X7F.1/', 'https://0177.0.0.1/', 'https://017700000001/',
  'https://0x7f000001/', 'https://127.1/', 'https://127.0.1/', 'https://1.2.3.4.5/', 'https://999.1.1.1/',
  'https://4294967296/', 'https://4294967295/', 'https://0x100000000/', 'https://0x/', 'https://0x.0x.0/',
  'https://1.2.3.4./', 'https://1.2.3.4../', 'https://00/', 'https://09/', 'https://1.0x100/', 'https://256.256/',
  'https://1.65536/', 'https://1.2.65536/', 'https://1.2.3.256/', 'https://1.2.3.09/', 'https://foo.09/',
  'https://foo.0x/', 'https://foo.0xg/', 'https://a.1.b/', 'https://a.b.c.1/', 'https://１２７.０.０.１/', 'https://127.0.0.1%2e/',
  'https://127./', 'http://q27.0.0.1:9000', 'https://127.0.0.1\u0000/',
  // IPv6
  'https://[::1]/', 'https://[::]/', 'https://[0:0:0:0:0:0:0:1]/', 'https://[1:0:0:2:0:0:0:3]/', 'https://[1:0:0:0:2:0:0:3]/',
  'https://[::ffff:127.0.0.1]/', 'https://[::127.0.0.1]/', 'https://[1::1.2.3.4]/', 'https://[::1.02.3.4]/',
  'https://[1:2:3:4:5:6:7:8:9]/', 'https://[2001:DB8::7]:8443/x', 'https://[fe80::1%25eth0]/', 'https://[fe80::1%eth0]/',
  'https://[::1', 'https://::1]/', 'https://[[::1]]/', 'https://[::1]x/', 'https://[0001:0002::]/', 'https://[12345::]/',
  // paths, queries, fragments
  'https://example.com/a/./b/../c/%2e%2E/d/.%2e', 'https://example.com/a/b/..', 'https://example.com/a/b/.', 'https://example.com/..',
  'https://example.com/a b?c d#e f', "https://example.com/?'\"<>`{}", 'https://example.com/{}`^|', 'https://example.com/ü?ü#ü',
  'https://example.com/%zz', 'https://example.com#frag', 'https://example.com?', 'https://example.com#', 'https://example.com/?#',
  'https://example.com/\u0000\u007f',
  // other schemes: recognised, and parsed as far as telling good from broken
  'mailto:a@b.c', 'data:image/png;base64,AAAA', 'javascript:alert(1)', 'ftp://example.com/', 'file:///etc/passwd',
  'file://localhost/x', 'file:c:/x', 'file://host/share', 'ws://x/', 'foo://[::1]/', 'foo://a b/', 'foo://x/', 'foo:/x',
  'foo://', 'foo:', 'non-special://u:p@h:1/p?q#f', 'sc://ñ/', 'sc://%/', 'sc://@/x', 'sc://:/', 'sc://:12/', 'sc:\\../',
  'foo://h/a/../b/./c', 'foo:/.//x',
  // not absolute
  '//x', '/x', 'x', '', '1https://x/', 'h+s://x/',
];

const relative = [
  'x.png', '../x', '/abs', '//other.host/p', '?q', '#f', '', 'https://abs.example/', 'http://insecure/', 'https:rel',
  'https:/rel', '\\\\a\\b', './.././../x', '%2e%2e/x', '//[::1]/', '//127.1/', 'https:\\\\host', '//u@h/', '///triple',
  '  /trimmed  ', 'ftp:x',
];
const bases = ['https://ai-output.test/a/b/c.png?x=1#y', 'https://[2001:db8::7]:8443/dir/', 'file:///c:/dir/f', 'mailto:x'];

// A C++ literal: control characters as \\x escapes, each closing its piece so that no
// following hex digit joins the escape; other characters stay UTF-8.
const cxx = (s) => {
  let out = '"';
  for (const ch of s) {
    const code = ch.codePointAt(0);
    if (ch === '"' || ch === '\\') out += '\\' + ch;
    else if (code < 0x20 || code === 0x7f) out += '\\x' + code.toString(16).padStart(2, '0') + '" "';
    else out += ch;
  }
  return out + '"';
};
const rows = [];
const add = (input, base) => {
  let href = null;
  try {
    href = base === undefined ? new URL(input).href : new URL(input, base).href;
  } catch (e) {}
  rows.push(`    {${cxx(input)}sv, ${base === undefined ? 'nullptr' : cxx(base)}, ${href === null ? 'nullptr' : cxx(href)}},`);
};
for (const input of absolute) add(input);
for (const base of bases) for (const input of relative) add(input, base);
fs.writeFileSync('url_cases.inc',
  `// Generated by url_cases.js with node ${process.version}; do not edit by hand.\n` + rows.join('\n') + '\n');
