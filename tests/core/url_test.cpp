/*
 * Compares the address parser with a table of reference results, then checks the helpers that read
 * or build addresses: origins, loopback and public address tests, IP parsing, path segment
 * encoding, and HTTP status phrases besides. Text goes through parse_url into a Url and back out
 * through serialize(), or from a parsed host into an IpAddress. The tests share no changing state
 * and can run in any order. Inputs with a zero byte inside are written as sv literals, because a
 * plain C string would end at that byte.
 */
#include "core/url.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "core/http_status.hpp"
#include "core/net_address.hpp"

namespace pictova::core {
namespace {

using namespace std::string_view_literals;

struct ReferenceRow {
  // A view carries its length, so a row may contain a zero byte.
  std::string_view input;
  const char* base;  // nullptr: parsed as an absolute address
  const char* href;  // nullptr: the reference parser refuses it
};

// How node's URL reads each address (url_cases.js writes this table).
constexpr ReferenceRow kReference[] = {
#include "url_cases.inc"
};

// A row without href only has to be refused; the wording of the error is not compared.
TEST(UrlTest, ParsesLikeTheReferenceParser) {
  for (const auto& row : kReference) {
    SCOPED_TRACE(testing::Message() << "input [" << row.input << "] base [" << (row.base ? row.base : "-") << "]");
    // Has to outlive the parse below, which takes the base by pointer. Left empty, it becomes a
    // null pointer there.
    std::optional<Url> base;
    if (row.base != nullptr) {
      auto parsed_base = parse_url(row.base);
      // A base that does not parse is a mistake in the row, not a result to compare, so the test
      // stops.
      ASSERT_TRUE(parsed_base.has_value()) << parsed_base.error();
      base = *parsed_base;
    }
    auto url = parse_url(row.input, base ? &*base : nullptr);
    if (row.href == nullptr) {
      EXPECT_FALSE(url.has_value()) << url->serialize();
    } else {
      ASSERT_TRUE(url.has_value()) << url.error();
      EXPECT_EQ(url->serialize(), row.href);
      // What a serialised address reads back as is itself.
      auto again = parse_url(url->serialize());
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->serialize(), row.href);
    }
  }
}

TEST(UrlTest, ExposesTheParsedParts) {
  struct Row {
    const char* input;
    UrlHostKind kind;
    // Domains and IPv6 hosts come out in lower case, while an opaque host keeps its case, as
    // "Opaque.Host" does.
    const char* host;
    // The host without IPv6 brackets; for the other kinds it equals the text.
    const char* bare;
    // Empty when no port was typed and also when it equals the scheme's default, as :80 does in
    // the first row.
    std::optional<std::uint16_t> port;
    // Falls back to the scheme's default, 443 for https, and stays empty for foo and file, which
    // have none.
    std::optional<std::uint16_t> port_or_default;
    const char* path;
  };
  const Row rows[] = {
      {"HTTP://Printer.LAN:80/", UrlHostKind::Domain, "printer.lan", "printer.lan", std::nullopt, 80, "/"},
      {"http://192.168.1.20:8080", UrlHostKind::Ipv4, "192.168.1.20", "192.168.1.20", 8080, 8080, "/"},
      {"https://0x7f.1/a/../b", UrlHostKind::Ipv4, "127.0.0.1", "127.0.0.1", std::nullopt, 443, "/b"},
      {"https://[2001:DB8::7]:8443/x", UrlHostKind::Ipv6, "[2001:db8::7]", "2001:db8::7", 8443, 8443, "/x"},
      {"foo://Opaque.Host/p", UrlHostKind::Opaque, "Opaque.Host", "Opaque.Host", std::nullopt, std::nullopt, "/p"},
      {"file:///etc/hosts", UrlHostKind::Empty, "", "", std::nullopt, std::nullopt, "/etc/hosts"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    auto url = parse_url(row.input);
    ASSERT_TRUE(url.has_value()) << url.error();
    // Holds for the file row too: its host is present but empty. The mailto address further down
    // has no host at all.
    ASSERT_TRUE(url->host.has_value());
    EXPECT_EQ(url->host->kind, row.kind);
    EXPECT_EQ(url->host->text, row.host);
    EXPECT_EQ(url->host->bare(), row.bare);
    EXPECT_EQ(url->port, row.port);
    EXPECT_EQ(url->port_or_default(), row.port_or_default);
    EXPECT_EQ(url->path(), row.path);
  }

  auto v4 = parse_url("https://2130706433/");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->host->ipv4, 0x7F000001u);
  auto v6 = parse_url("https://[::ffff:127.0.0.1]/");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host->text, "[::ffff:7f00:1]");
  // Byte 15 is the last one of the address, so the bytes are kept in network order.
  EXPECT_EQ(v6->host->ipv6[15], 1);

  auto opaque = parse_url("mailto:someone@example.com?subject=x");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_FALSE(opaque->host.has_value());
  // Without a slash after the scheme's colon the path is one opaque string, and the query is still
  // split off.
  EXPECT_EQ(opaque->opaque_path, "someone@example.com");
  EXPECT_EQ(opaque->query, "subject=x");

  auto credentials = parse_url("https://u%40x:p@host/");
  ASSERT_TRUE(credentials.has_value());
  // Credentials stay percent-encoded; a decoded "@" would move the start of the host when the
  // address is written out again.
  EXPECT_EQ(credentials->username, "u%40x");
  EXPECT_EQ(credentials->password, "p");
  EXPECT_TRUE(credentials->has_credentials());
  // The false argument leaves out the fragment only: credentials and query are kept.
  EXPECT_EQ(credentials->serialize(false), "https://u%40x:p@host/");
  auto fragment = parse_url("https://host/p?q#f");
  ASSERT_TRUE(fragment.has_value());
  EXPECT_EQ(fragment->serialize(false), "https://host/p?q");
}

// 0xFF occurs nowhere in UTF-8, and 0xC3 opens a two-byte sequence that ends here after one. One
// row tests the host, the other the path.
TEST(UrlTest, RefusesBytesThatAreNotUtf8) {
  EXPECT_FALSE(parse_url("https://ex\xff" "ample.com/").has_value());
  EXPECT_FALSE(parse_url("https://example.com/\xc3").has_value());
}

// Origins for the page's policy and the loopback test of plain-http settings read an
// address as the parser above does, whatever another parser would make of it.
TEST(UrlTest, OriginsAndLoopbackHosts) {
  struct Case {
    std::string_view url;
    // Scheme, host and port only: credentials, path and query are dropped, and so is a default
    // port such as :443.
    const char* origin;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://Abc.Example.co/auth/v1", "https://abc.example.co"},
      {"http://127.0.0.1:5432/", "http://127.0.0.1:5432"},
      {"https://[::1]:8443/x?y", "https://[::1]:8443"},
      {"https://example.com:443/", "https://example.com"},
      {"https://user:pw@example.com/", "https://example.com"},
      {"https://127./", "https://0.0.0.127"},
      {"https://0x7f.1/", "https://127.0.0.1"},
      {"https://b\xC3\xBC" "cher.de/", "https://xn--bcher-kva.de"},
      {"http://q27.0.0.1:9000", nullptr},
      {"https://xn--9ca.com%00.attacker.example/", nullptr},
      {"https://example.com\0.attacker.example/"sv, nullptr},
      {"http://[::1\0:ffff]/"sv, nullptr},
      {"ftp://example.com/", nullptr},
      {"file:///x", nullptr},
      {"example.com", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto origin = http_origin(c.url);
    // Checked apart from the text, so that a wrong refusal and a wrong acceptance both fail
    // without reading an empty result.
    EXPECT_EQ(origin.has_value(), c.origin != nullptr) << c.url;
    if (origin && c.origin != nullptr) {
      EXPECT_EQ(*origin, c.origin) << c.url;
    }
  }

  for (const char* host : {"localhost", "LOCALHOST", "localhost.", "127.0.0.1", "127.8.9.10", "::1", "[::1]",
                           "::ffff:127.0.0.1"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  // "127.1" is refused because a host is taken as it stands, without the URL parser's number
  // forms. The rows with a zero byte would pass if the text were cut there.
  for (std::string_view host : {"example.com"sv, "10.0.0.1"sv, "128.0.0.1"sv, "::2"sv, "localhost.example.com"sv, ""sv,
                                "127.0.0.1\0.example.com"sv, "::1\0junk"sv, "127.1"sv})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

TEST(NetAddressTest, PublicAddressSet) {
  struct Row {
    const char* address;
    bool is_public;
  };
  const Row rows[] = {
      {"0.0.0.0", false},          {"0.0.0.1", true},           {"0.255.255.255", true},
      {"9.255.255.255", true},     {"10.0.0.0", false},         {"10.255.255.255", false},
      {"11.0.0.0", true},          {"100.64.0.1", true},        {"126.255.255.255", true},
      {"127.0.0.1", false},        {"127.255.255.255", false},  {"128.0.0.0", true},
      {"169.253.255.255", true},   {"169.254.1.1", false},      {"169.255.0.0", true},
      {"172.15.255.255", true},    {"172.16.0.0", false},       {"172.31.255.255", false},
      {"172.32.0.0", true},        {"192.167.255.255", true},   {"192.168.0.1", false},
      {"192.169.0.0", true},       {"198.51.100.7", true},      {"223.255.255.255", true},
      {"224.0.0.1", false},        {"239.255.255.255", false},  {"240.0.0.0", true},
      {"255.255.255.255", true},   {"::", false},               {"::1", false},
      {"::2", true},               {"fbff:ffff::", true},       {"fc00::", false},
      {"fd00::1", false},          {"fdff:ffff::1", false},     {"fe00::", true},
      {"fe7f::1", true},           {"fe80::1", false},          {"febf:ffff::1", false},
      {"fec0::1", true},           {"ff00::", false},           {"ff02::1", false},
      {"2001:db8::7", true},       {"::ffff:127.0.0.1", true},  {"::127.0.0.1", true},
      {"64:ff9b::a00:1", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    auto address = IpAddress::parse(row.address);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(is_public_address(*address), row.is_public);
  }
}

TEST(NetAddressTest, ParsesAndMapsAddresses) {
  // Strict literals only: no short or hexadecimal IPv4, no zone such as %eth0, no unpaired
  // bracket, and nothing after a zero byte.
  for (std::string_view text : {"localhost"sv, "127.1"sv, "0x7f.0.0.1"sv, "fe80::1%eth0"sv, ""sv, "1.2.3.4.5"sv,
                                "[::1"sv, "::1\0junk"sv, "127.0.0.1\0.evil"sv, "[::1\0]"sv})
    EXPECT_FALSE(IpAddress::parse(text).has_value()) << text;
  auto bracketed = IpAddress::parse("[2001:DB8::7]");
  ASSERT_TRUE(bracketed.has_value());
  EXPECT_EQ(bracketed->to_string(), "2001:db8::7");

  auto mapped = IpAddress::parse("::ffff:10.0.0.7");
  ASSERT_TRUE(mapped.has_value());
  ASSERT_TRUE(mapped->mapped_ipv4().has_value());
  EXPECT_EQ(mapped->mapped_ipv4()->to_string(), "10.0.0.7");
  EXPECT_FALSE(IpAddress::parse("::10.0.0.7")->mapped_ipv4().has_value());
  EXPECT_FALSE(IpAddress::parse("10.0.0.7")->mapped_ipv4().has_value());

  auto url = parse_url("https://[::ffff:192.168.0.1]/");
  ASSERT_TRUE(url.has_value());
  auto from_host = IpAddress::from_url_host(*url->host);
  ASSERT_TRUE(from_host.has_value());
  EXPECT_EQ(from_host->mapped_ipv4(), IpAddress::parse("192.168.0.1"));
  // A domain is not an address, so it gives an empty result.
  EXPECT_FALSE(IpAddress::from_url_host(*parse_url("https://example.com/")->host).has_value());
}

TEST(UrlTest, PathSegmentEncodingKeepsAnIdInOneSegment) {
  struct Case {
    std::string_view id;
    std::string_view encoded;
  };
  // Characters allowed in a path segment stay; each other byte becomes "%" and two upper-case
  // digits, so the two bytes of C3 A9 give two escapes. "%" is encoded too: "%41" becomes "%2541",
  // and decoding once returns the id unchanged.
  const Case cases[] = {
      {"0123ABCD-ef45-6789-0123-456789abcdef", "0123ABCD-ef45-6789-0123-456789abcdef"},
      {"{0123abcd-ef45-6789-0123-456789abcdef}", "%7B0123abcd-ef45-6789-0123-456789abcdef%7D"},
      {"urn:uuid:0123abcd-ef45-6789-0123-456789abcdef", "urn:uuid:0123abcd-ef45-6789-0123-456789abcdef"},
      {"a/b?c", "a%2Fb%3Fc"},
      {"..", ".."},
      {"x#y%41 z", "x%23y%2541%20z"},
      {"!$&'()*+,;=:@-._~", "!$&'()*+,;=:@-._~"},
      {"\"<>[]^`|\\", "%22%3C%3E%5B%5D%5E%60%7C%5C"},
      {"\xC3\xA9\xFF\x7F\x01", "%C3%A9%FF%7F%01"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string encoded = percent_encode_path_segment(c.id);
    EXPECT_EQ(encoded, c.encoded) << c.id;
    // The address parser, which reads the address the way the client sends it, sees one
    // segment there and leaves it as it is.
    if (c.id.empty() || c.id == "..") continue;
    // ".." is skipped above because encoding leaves it alone and the parser would then resolve it,
    // leaving only v1 and x.
    auto url = parse_url("http://10.0.0.2:43821/v1/jobs/" + encoded + "/x");
    ASSERT_TRUE(url) << c.id;
    // The four are v1, jobs, the id and x, so index 2 is the id. An unencoded slash in "a/b?c"
    // would add a segment, and its "?" would start a query.
    ASSERT_EQ(url->path_segments.size(), 4u) << c.id;
    EXPECT_EQ(url->path_segments[2], encoded);
    EXPECT_FALSE(url->query) << c.id;
  }
}

TEST(HttpStatusTextTest, StandardPhrasesElseUnknown) {
  EXPECT_EQ(http_status_text(200), "OK");
  EXPECT_EQ(http_status_text(302), "Found");
  EXPECT_EQ(http_status_text(404), "Not Found");
  EXPECT_EQ(http_status_text(413), "Content Too Large");
  EXPECT_EQ(http_status_text(429), "Too Many Requests");
  EXPECT_EQ(http_status_text(503), "Service Unavailable");
  // Codes without a phrase, and numbers that are no status at all, get the same placeholder, so
  // the function has an answer for each of them.
  for (int unknown : {0, 99, 299, 418, 599, 1000, -1}) EXPECT_EQ(http_status_text(unknown), "<unknown status code>");
}

}  // namespace
}  // namespace pictova::core
