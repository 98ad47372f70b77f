#!/usr/bin/env node
// Writes ai_output_url_cases.inc: the verdict of the AI output address rules on addresses
// as node's URL (a WHATWG reference parser) reads them, and on redirect Locations resolved
// against the address that answered. The non-public set is node's BlockList, so neither the
// parser nor the address ranges of the C++ code check themselves.
// Run from this folder with `node ai_output_url_cases.js`; commit both files.
'use strict';
const fs = require('fs');
const net = require('net');

const blocked = new net.BlockList();
for (const [address, prefix] of [['0.0.0.0', 32], ['10.0.0.0', 8], ['127.0.0.0', 8], ['169.254.0.0', 16],
                                 ['172.16.0.0', 12], ['192.168.0.0', 16], ['224.0.0.0', 4]])
  blocked.addSubnet(address, prefix, 'ipv4');
for (const [address, prefix] of [['::', 128], ['::1', 128], ['fc00::', 7], ['fe80::', 10], ['ff00::', 8]])
  blocked.addSubnet(address, prefix, 'ipv6');

function verdict(href) {
  let url;
  try {
    url = new URL(href);
  } catch (e) {
    return {message: 'AI output URL is invalid.'};
  }
  if (url.protocol !== 'https:') return {message: 'AI output URL must use HTTPS.'};
  if (url.username !== '' || url.password !== '') return {message: 'AI output URL cannot contain credentials.'};
  if (url.hostname === '') return {message: 'AI output URL has no hostname.'};
  const host = url.hostname.toLowerCase();
  if (host === 'localhost' || host.endsWith('.localhost')) return {message: 'AI output URL cannot target localhost.'};
  const bare = host.startsWith('[') ? host.slice(1, -1) : host;
  const family = net.isIPv4(bare) ? 'ipv4' : net.isIPv6(bare) ? 'ipv6' : null;
  if (family && blocked.check(bare, family)) return {message: 'AI output URL must target a public address.'};
  return {href: url.href};
}

const addresses = [
  // the rules one by one
  'http://example.com/out.png', 'ftp://example.com/out.png', 'data:image/png;base64,AAAA', 'file:///tmp/out.png',
  'https://u:p@example.com/', 'https://u@example.com/', 'https://:p@example.com/', 'http://u:p@localhost/',
  'https://u@localhost/', 'https://localhost/', 'https://LOCALHOST/', 'https://x.localhost/', 'https://a.b.LocalHost/',
  'https://localhost.example.com/', 'https://notlocalhost/', 'https://10.1.2.3/', 'https://127.0.0.1/',
  'https://169.254.1.1/', 'https://224.0.0.1/', 'https://[::1]/', 'https://[fd00::1]/', 'https://[fe80::1]/',
  'https://[ff02::1]/', 'https://[::]/', 'https://0.0.0.0/', 'https://172.16.0.1/', 'https://172.32.0.1/',
  'https://192.168.1.1/', 'https://100.64.0.1/', 'https://255.255.255.255/', 'https://0.1.2.3/',
  'https://198.51.100.7/x.png', 'https://[2001:db8::7]/x.png', 'https://cdn.example.com/out.png?sig=a%2Fb&e=1',
  // how the text is read
  '  https://example.com/a.png\n', '\thttps://exa\tmple.com/a.png', 'https:\\\\example.com\\a.png',
  'https:example.com/a.png', 'https:/example.com/a.png', 'https:///example.com/a.png', 'https://@example.com/a.png',
  'https://%6c%6f%63%61%6c%68%6f%73%74/', 'https://%31%32%37.0.0.1/', 'https://ｌｏｃａｌｈｏｓｔ/',
  'https://ＬＯＣＡＬＨＯＳＴ/', 'https://x.ｌｏｃａｌｈｏｓｔ/', 'https://１２７.０.０.１/', 'https://2130706433/',
  'https://0x7f.1/', 'https://0177.0.0.1/', 'https://127.1/', 'https://0x0a.1.2.3/', 'https://3232235777/',
  'https://1.2.3.4.5/', 'https://999.1.1.1/', 'https://4294967296/', 'https://4294967295/', 'https://0x100000000/',
  'https://[fe80::1%25eth0]/', 'https://[fe80::1%eth0]/', 'https://[::1%251]/', 'https://example.com:65536/',
  'https://example.com:443/a', 'https://EXAMPLE.com/A.png', 'https://bücher.example/a.png', 'https:', 'https://',
  'https:///', '', 'out.png', '/out.png', '//example.com/out.png', 'https://a b/', 'https://exa%00mple/',
];
const locations = [
  'next.png', '../other/next.png', '/abs.png', '?v=2', '//cdn.example.com/x.png', '//localhost/x.png',
  '//127.0.0.1/x.png', '//10.0.0.7/x.png', 'http://example.com/x.png', 'https://u@example.com/x.png', '\\\\evil.localhost\\x',
  'https:other.png', '//0x7f.1/', 'https://[::1]/', '', '#frag', 'https://ok.example/x.png',
];
const bases = ['https://ai-output.test/renders/a.png?sig=1', 'https://[2001:db8::7]:8443/renders/'];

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
const row = (input, base, v) =>
  `    {${cxx(input)}, ${base ? cxx(base) : 'nullptr'}, ${v.message ? cxx(v.message) : 'nullptr'}, ` +
  `${v.href ? cxx(v.href) : 'nullptr'}},`;

const rows = addresses.map((a) => row(a, null, verdict(a)));
for (const base of bases) {
  for (const location of locations) {
    let resolved = null;
    try {
      resolved = new URL(location, base).href;
    } catch (e) {}
    rows.push(row(location, base, resolved === null ? {message: 'AI output URL is invalid.'} : verdict(resolved)));
  }
}
fs.writeFileSync('ai_output_url_cases.inc',
  `// Generated by ai_output_url_cases.js with node ${process.version}; do not edit by hand.\n` + rows.join('\n') + '\n');
