// Prints what each print-server address becomes under the WHATWG URL rules, using node's URL:
// the expected values of print_server_address_test.cpp. Run: node print_server_address_cases.js
const inputs = [
  " 192.168.1.20 ", "\t192.168.1.20\n", "192.168.1.20:8080", "192.168.1.20:80", "http://192.168.1.20:80",
  "HTTP://PRINTER.Local", "https://192.168.1.20", "ftp://192.168.1.20", "user@192.168.1.20",
  "user:pw@192.168.1.20", ":pw@192.168.1.20", "192.168.1.20/print", "192.168.1.20?x=1", "192.168.1.20/?",
  "192.168.1.20#top", "192.168.1.20#", "192.168.1.20/", "192.168.1.20:70000", "", "   ", "127.1", "0x7f.1",
  "2130706433", "0300.0250.1.024", "192.168.1.20:080", "192.168.1.20:043821", "192.168.1.20:", "mailto:x",
  "[::FFFF:192.168.1.5]", "[fd00::0005]:9000", "http:\\\\192.168.1.20\\", "192.168.1.20/./", "192.168.1.20/a/..",
  "a@b@192.168.1.20", "%31%39%32.168.1.20", "printer\u00fc.local", "1.2.3.4.5", "192.168.1.256",
  "pri\tnter.lan", "pri\nnter.lan", "http://", "http:///x", "printer lan", "192.168.1.20:0", "[::1]",
  "localhost", "http://192.168.1.20:43821/%2e", "192.168.1.20/%2e%2E/", "ws://192.168.1.20",
];
const out = [];
for (const typed of inputs) {
  let r;
  const t = typed.trim();
  if (t === "") r = "E:Enter the printer server IP address or hostname.";
  else {
    const text = t.includes("://") ? t : "http://" + t;
    let u = null;
    try { u = new URL(text); } catch (e) { r = "E:The printer server address is invalid."; }
    if (u) {
      if (u.protocol !== "http:") r = "E:Printer servers must use HTTP on the private local network.";
      else if (u.username !== "" || u.password !== "") r = "E:Printer server addresses cannot contain credentials.";
      else if (u.hostname === "") r = "E:The printer server address must include a hostname or IP address.";
      else if (u.pathname !== "/" || text.includes("?") && u.search === "" && text.slice(text.indexOf("?")).length >= 1 && /\?/.test(u.href) || u.search !== "" || u.hash !== "" || u.href.endsWith("#") || u.href.includes("?"))
        r = "E:Enter only the printer server hostname or IP address, without a path.";
      else { if (u.port === "") u.port = "43821"; r = u.href.replace(/\/+$/, ""); }
    }
  }
  out.push(`      {${JSON.stringify(typed)}, ${JSON.stringify(r)}},`);
}
console.log(out.join("\n"));
