// IP addresses as the address checks see them: parsed from text, from a URL host or from
// the socket address a connection is about to use, and sorted into the ranges policy cares about.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace pictova::core {

struct UrlHost;

struct IpAddress {
  enum class Family { V4, V6 };
  Family family = Family::V4;
  // Network order; an IPv4 address uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint32_t host_order);
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);
  // A dotted IPv4 address or an IPv6 address (brackets allowed), in the strict forms
  // inet_pton reads. Names, zone ids and the loose IPv4 forms are refused.
  static std::optional<IpAddress> parse(std::string_view text);
  // The IP host of a parsed URL; none for names and other hosts.
  static std::optional<IpAddress> from_url_host(const UrlHost& host);
  // An AF_INET or AF_INET6 socket address; none for other families.
  static std::optional<IpAddress> from_sockaddr(const sockaddr* address);

  std::uint32_t v4_value() const;  // host order; only for V4
  // The IPv4 address inside an IPv4-mapped IPv6 address (::ffff:a.b.c.d), which the
  // system connects to as that IPv4 address.
  std::optional<IpAddress> mapped_ipv4() const;
  std::string to_string() const;  // dotted decimal, or IPv6 without brackets

  bool operator==(const IpAddress&) const = default;
};

// False for 0.0.0.0, 10.0.0.0/8, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16,
// 224.0.0.0/4, ::, ::1, fc00::/7, fe80::/10 and ff00::/8; true for every other address,
// 100.64.0.0/10, 255.255.255.255 and IPv6 forms that carry an IPv4 address included.
bool is_public_address(const IpAddress& address);

// True only for 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 127.0.0.0/8, 169.254.0.0/16,
// fc00::/7 and ::1: the addresses a peer on the local network may have. 0.0.0.0, ::,
// fe80::/10, 100.64.0.0/10 and IPv6 forms that carry an IPv4 address are not private.
bool is_private_address(const IpAddress& address);
// The same for a numeric address text; false for anything that does not parse.
bool is_private_address(std::string_view text);

}  // namespace pictova::core
