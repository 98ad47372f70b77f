// Typed print-server addresses and the private address set.
#include <gtest/gtest.h>

#include "core/net_address.hpp"
#include "core/url.hpp"

namespace pictova::core {
namespace {

// The expected base addresses agree with node's `new URL(s).href` (print_server_address_cases.js
// prints this table); "E:" marks the sentence of a refused address.
struct AddressCase {
  // Passed to the parser exactly as written, so blanks, tabs and line breaks in the literal are
  // part of the case.
  const char* typed;
  // Either a base address without its final slash, or "E:" followed by the whole refusal sentence,
  // which has to match word for word.
  const char* expected;
};
const AddressCase kAddressCases[] = {
      {" 192.168.1.20 ", "http://192.168.1.20:43821"},
      {"\t192.168.1.20\n", "http://192.168.1.20:43821"},
      {"192.168.1.20:8080", "http://192.168.1.20:8080"},
      {"192.168.1.20:80", "http://192.168.1.20:43821"},
      {"http://192.168.1.20:80", "http://192.168.1.20:43821"},
      {"HTTP://PRINTER.Local", "http://printer.local:43821"},
      {"https://192.168.1.20", "E:Printer servers must use HTTP on the private local network."},
      {"ftp://192.168.1.20", "E:Printer servers must use HTTP on the private local network."},
      {"user@192.168.1.20", "E:Printer server addresses cannot contain credentials."},
      {"user:pw@192.168.1.20", "E:Printer server addresses cannot contain credentials."},
      {":pw@192.168.1.20", "E:Printer server addresses cannot contain credentials."},
      {"192.168.1.20/print", "E:Enter only the printer server hostname or IP address, without a path."},
      {"192.168.1.20?x=1", "E:Enter only the printer server hostname or IP address, without a path."},
      {"192.168.1.20/?", "E:Enter only the printer server hostname or IP address, without a path."},
      {"192.168.1.20#top", "E:Enter only the printer server hostname or IP address, without a path."},
      {"192.168.1.20#", "E:Enter only the printer server hostname or IP address, without a path."},
      {"192.168.1.20/", "http://192.168.1.20:43821"},
      {"192.168.1.20:70000", "E:The printer server address is invalid."},
      {"", "E:Enter the printer server IP address or hostname."},
      {"   ", "E:Enter the printer server IP address or hostname."},
      {"127.1", "http://127.0.0.1:43821"},
      {"0x7f.1", "http://127.0.0.1:43821"},
      {"2130706433", "http://127.0.0.1:43821"},
      {"0300.0250.1.024", "http://192.168.1.20:43821"},
      {"192.168.1.20:080", "http://192.168.1.20:43821"},
      {"192.168.1.20:043821", "http://192.168.1.20:43821"},
      {"192.168.1.20:", "http://192.168.1.20:43821"},
      {"mailto:x", "E:The printer server address is invalid."},
      {"[::FFFF:192.168.1.5]", "http://[::ffff:c0a8:105]:43821"},
      {"[fd00::0005]:9000", "http://[fd00::5]:9000"},
      {"http:\\\\192.168.1.20\\", "E:Enter only the printer server hostname or IP address, without a path."},
      {"192.168.1.20/./", "http://192.168.1.20:43821"},
      {"192.168.1.20/a/..", "http://192.168.1.20:43821"},
      {"a@b@192.168.1.20", "E:Printer server addresses cannot contain credentials."},
      {"%31%39%32.168.1.20", "http://192.168.1.20:43821"},
      {"printerü.local", "http://xn--printer-t2a.local:43821"},
      {"1.2.3.4.5", "E:The printer server address is invalid."},
      {"192.168.1.256", "E:The printer server address is invalid."},
      {"pri\tnter.lan", "http://printer.lan:43821"},
      {"pri\nnter.lan", "http://printer.lan:43821"},
      {"http://", "E:The printer server address is invalid."},
      {"http:///x", "http://x:43821"},
      {"printer lan", "E:The printer server address is invalid."},
      {"192.168.1.20:0", "http://192.168.1.20:0"},
      {"[::1]", "http://[::1]:43821"},
      {"localhost", "http://localhost:43821"},
      {"http://192.168.1.20:43821/%2e", "http://192.168.1.20:43821"},
      {"192.168.1.20/%2e%2E/", "http://192.168.1.20:43821"},
      {"ws://192.168.1.20", "E:Printer servers must use HTTP on the private local network."},
};

// The typed text is printed through PrintToString so that a failing row shows its tabs and line
// breaks as escapes.
TEST(PrintServerAddress, AgreesWithTheUrlStandard) {
  for (const auto& c : kAddressCases) {
    auto url = parse_print_server_address(c.typed);
    const std::string expected = c.expected;
    if (expected.starts_with("E:")) {
      // The streamed text is evaluated only if the assertion fails, which is when there is an
      // address to serialize. The assertion also ends the test before error() is read from a
      // result that holds none.
      ASSERT_FALSE(url) << testing::PrintToString(c.typed) << " gave " << url->serialize();
      EXPECT_EQ(url.error(), expected.substr(2)) << testing::PrintToString(c.typed);
      continue;
    }
    ASSERT_TRUE(url) << testing::PrintToString(c.typed) << ": " << url.error();
    EXPECT_EQ(url->serialize(), expected + "/") << testing::PrintToString(c.typed);
    // The port is stored in the result, including the filled-in 43821, so code that reads the
    // field needs no default of its own.
    EXPECT_TRUE(url->port.has_value());
  }
}

// Both blanks take several bytes in UTF-8, so trimming single ASCII characters would leave them in
// the host. The first literal is split because a hex escape takes in the hex digits after it:
// unsplit, \xA0 would run on into 192.
TEST(PrintServerAddress, UnicodeBlanksAroundAreDropped) {
  // U+00A0 and U+3000 around the address, as a phone keyboard may leave them.
  auto url = parse_print_server_address("\xC2\xA0" "192.168.1.20\xE3\x80\x80");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->serialize(), "http://192.168.1.20:43821/");
}

TEST(PrivateAddress, IsTheLocalNetworkSetOnly) {
  struct Case {
    // May carry the brackets of a URL host: "[::1]" and "::1" give the same answer.
    const char* address;
    // False stands both for an address outside the set and for text that is no address, such as a
    // hostname or nothing at all.
    bool is_private;
  };
  const Case cases[] = {
      {"10.0.0.1", true},        {"10.255.255.255", true}, {"172.16.0.1", true},   {"172.31.255.255", true},
      {"172.32.0.5", false},     {"172.15.255.255", false}, {"192.168.1.20", true}, {"192.169.0.1", false},
      {"127.0.0.1", true},       {"127.255.0.9", true},     {"169.254.1.1", true},  {"100.64.0.1", false},
      {"0.0.0.0", false},        {"8.8.8.8", false},        {"255.255.255.255", false}, {"224.0.0.251", false},
      {"fd00::5", true},         {"fc00::1", true},         {"::1", true},          {"[::1]", true},
      {"fe80::1", false},        {"::", false},             {"::ffff:192.168.1.5", false}, {"::ffff:127.0.0.1", false},
      {"2001:db8::1", false},    {"ff02::fb", false},       {"", false},            {"printer.local", false},
      {"127.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_private_address(std::string_view(c.address)), c.is_private) << c.address;
}

}  // namespace
}  // namespace pictova::core
