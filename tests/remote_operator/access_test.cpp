// The access rules of the operator page: which peers, which cookies, which origins, and
// which of the kiosk's addresses it advertises.
#include <gtest/gtest.h>

#include "remote_operator/access.hpp"
#include "remote_operator/addresses.hpp"

namespace pictova::remote_operator {
namespace {

TEST(OperatorNetworkRule, OnlyPrivateLinkLocalAndLoopbackPeersPass) {
  const struct {
    const char* address;
    bool passes;
  } cases[] = {
      {"172.15.255.255", false}, {"172.16.0.1", true},   {"172.31.255.255", true},
      {"172.32.0.1", false},     {"169.254.1.1", true},  {"127.5.5.5", true},
      {"100.64.0.1", false},     {"10.0.0.1", true},     {"192.168.1.20", true},
      {"192.169.0.1", false},    {"8.8.8.8", false},     {"::1", true},
      {"fdff::1", true},         {"fc00::1", true},      {"fe80::1", false},
      {"::ffff:192.168.1.1", false}, {"::", false},      {"2001:db8::1", false},
  };
  for (const auto& c : cases) {
    const auto ip = IpAddress::parse(c.address);
    ASSERT_TRUE(ip) << c.address;
    EXPECT_EQ(is_private_lan_address(*ip), c.passes) << c.address;
  }
}

// Equality works on the parsed value, so two spellings of one IPv6 address match, while an IPv4
// address and its mapped form stay different.
TEST(OperatorNetworkRule, AddressesAreComparedWithTheirFamily) {
  EXPECT_NE(*IpAddress::parse("192.168.1.20"), *IpAddress::parse("::ffff:192.168.1.20"));
  EXPECT_NE(*IpAddress::parse("192.168.1.20"), *IpAddress::parse("192.168.1.21"));
  EXPECT_EQ(*IpAddress::parse("fd00::1"), *IpAddress::parse("fd00:0::1"));
  // Parsing takes a complete literal and nothing else: host names, zone suffixes, missing or
  // oversized octets and stray colons give no address.
  for (const char* bad : {"", "192.168.1", "192.168.1.256", "localhost", "fe80::1%eth0", "::1:"})
    EXPECT_FALSE(IpAddress::parse(bad)) << bad;
}

// An empty value yields an empty token, which is not the same as no cookie. Spaces and tabs around
// a piece are trimmed, the name must match in full, and a DEL or non-ASCII byte means no token.
TEST(OperatorCookie, OnlyTheFirstSessionPieceCounts) {
  const struct {
    std::optional<std::string> header;
    std::optional<std::string> token;
  } cases[] = {
      {"pictova_operator=abc", "abc"},
      {"theme=dark; pictova_operator=abc", "abc"},
      {"theme=dark;pictova_operator=abc ; x=1", "abc"},
      {"\tpictova_operator=abc\t", "abc"},
      // The unknown token comes first: the valid one after it is never looked at.
      {"pictova_operator=unknown; pictova_operator=abc", "unknown"},
      {"pictova_operator=", ""},
      {"pictova_operator=abc\x7f", std::nullopt},
      {"pictova_operator=ab\xc3\xa9", std::nullopt},
      {"theme=dark", std::nullopt},
      {"xpictova_operator=abc", std::nullopt},
      {"pictova_operator abc", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(operator_cookie_token(c.header), c.token) << c.header.value_or("(none)");
}

TEST(OperatorOrigin, MustBeHttpAndTheHostByteForByte) {
  const std::string host = "192.168.1.20:43822";
  const struct {
    std::optional<std::string> origin;
    bool ok;
  } cases[] = {
      {"http://192.168.1.20:43822", true},
      {std::nullopt, false},
      {"https://192.168.1.20:43822", false},
      {"http://192.168.1.20:43823", false},
      {"http://192.168.1.20", false},
      {"http://192.168.1.20:43822/", false},
      {"HTTP://192.168.1.20:43822", false},
      {"null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_operator_origin(host, c.origin), c.ok) << c.origin.value_or("(none)");
  EXPECT_TRUE(check_operator_origin("Kiosk.local:43822", "http://Kiosk.local:43822"));
  // Letter case counts even in the host name, since the two strings are compared as they stand.
  EXPECT_FALSE(check_operator_origin("kiosk.local:43822", "http://Kiosk.local:43822"));
  EXPECT_FALSE(check_operator_origin(std::nullopt, "http://"));
  // Both sides agree here, yet the DEL byte alone is enough for a refusal.
  EXPECT_FALSE(check_operator_origin("a\x7f", "http://a\x7f"));
}

// Narrower than the peer rule: loopback and fd00::5 may connect but are not advertised.
TEST(OperatorAddresses, PrivateIpv4OnlySortedByTextWithoutRepeats) {
  std::vector<IpAddress> machine;
  for (const char* a : {"192.168.1.20", "127.0.0.1", "10.0.0.5", "fd00::5", "192.168.1.20", "8.8.8.8", "100.64.0.1"})
    machine.push_back(*IpAddress::parse(a));
  EXPECT_EQ(format_operator_addresses(machine, 43822),
            (std::vector<std::string>{"http://10.0.0.5:43822/operator", "http://192.168.1.20:43822/operator"}));

  std::vector<IpAddress> by_text;
  for (const char* a : {"10.9.0.1", "10.10.0.1", "169.254.7.7", "172.16.0.1", "172.32.0.1"})
    by_text.push_back(*IpAddress::parse(a));
  EXPECT_EQ(format_operator_addresses(by_text, 43822),
            (std::vector<std::string>{"http://10.10.0.1:43822/operator", "http://10.9.0.1:43822/operator",
                                      "http://169.254.7.7:43822/operator", "http://172.16.0.1:43822/operator"}));
  EXPECT_TRUE(format_operator_addresses({}, 43822).empty());
}

// Reads the real interfaces, so the result depends on the machine. Only the form of each URL is
// checked, and an empty list passes.
TEST(OperatorAddresses, TheMachineListsOnlyOperatorUrls) {
  auto listed = remote_operator_addresses();
  ASSERT_TRUE(listed) << listed.error();
  for (const auto& url : *listed) {
    EXPECT_TRUE(url.starts_with("http://")) << url;
    EXPECT_TRUE(url.ends_with(":43822/operator")) << url;
    EXPECT_EQ(url.find("127."), std::string::npos) << url;
  }
}

}  // namespace
}  // namespace pictova::remote_operator
