/*
 * Converts IP addresses between text, URL hosts, socket structures and one byte-array form, then
 * sorts them into public and private ranges. The bytes are kept in network order, while IPv4
 * numbers passed to v4 or returned by v4_value are in host order. The range checks work on that
 * number for IPv4 and on the leading bytes for IPv6.
 */
#include "core/net_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "core/url.hpp"

namespace pictova::core {

IpAddress IpAddress::v4(std::uint32_t host_order) {
  IpAddress a;
  a.family = Family::V4;
  // The highest byte goes first: 0x7F000001 is stored as 127, 0, 0, 1.
  a.bytes[0] = static_cast<std::uint8_t>(host_order >> 24);
  a.bytes[1] = static_cast<std::uint8_t>(host_order >> 16);
  a.bytes[2] = static_cast<std::uint8_t>(host_order >> 8);
  a.bytes[3] = static_cast<std::uint8_t>(host_order);
  return a;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress a;
  a.family = Family::V6;
  a.bytes = bytes;
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // inet_pton reads a C string: "::1\0junk" must not pass as ::1.
  if (text.empty() || text.size() > 45 || text.find('\0') != text.npos) return std::nullopt;
  // A string_view need not end in a NUL, which inet_pton relies on, hence the copy.
  const std::string s(text);
  in_addr v4addr{};
  // inet_pton returns 1 only on success, so text that is not dotted IPv4 falls through to the IPv6
  // attempt. Its result is in network order, and v4 wants host order.
  if (inet_pton(AF_INET, s.c_str(), &v4addr) == 1) return v4(ntohl(v4addr.s_addr));
  in6_addr v6addr{};
  if (inet_pton(AF_INET6, s.c_str(), &v6addr) == 1) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), v6addr.s6_addr, 16);
    return v6(b);
  }
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_url_host(const UrlHost& host) {
  if (host.kind == UrlHostKind::Ipv4) return v4(host.ipv4);
  if (host.kind == UrlHostKind::Ipv6) return v6(host.ipv6);
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) {
    // Copied into a structure of the right type rather than read through a cast pointer. No length
    // is passed in, so the caller must supply a full structure for the family it states.
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    return v4(ntohl(in.sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), in6.sin6_addr.s6_addr, 16);
    return v6(b);
  }
  return std::nullopt;
}

std::uint32_t IpAddress::v4_value() const {
  // The inverse of v4: 10, 1, 2, 3 gives 0x0A010203. Each byte is widened first because it would
  // otherwise promote to signed int, where shifting 128 or more by 24 does not fit.
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

std::optional<IpAddress> IpAddress::mapped_ipv4() const {
  if (family != Family::V6) return std::nullopt;
  static constexpr std::array<std::uint8_t, 12> kPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (!std::equal(kPrefix.begin(), kPrefix.end(), bytes.begin())) return std::nullopt;
  return v4((std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) | (std::uint32_t{bytes[14]} << 8) |
            std::uint32_t{bytes[15]});
}

std::string IpAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family == Family::V4) {
    inet_ntop(AF_INET, bytes.data(), text, sizeof text);
  } else {
    inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  }
  return text;
}

namespace {

bool in_v4_range(std::uint32_t value, std::uint32_t network, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (value & mask) == network;
}

}  // namespace

bool is_public_address(const IpAddress& address) {
  if (address.family == IpAddress::Family::V4) {
    const std::uint32_t v = address.v4_value();
    return !(v == 0 || in_v4_range(v, 0x0A000000, 8) || in_v4_range(v, 0x7F000000, 8) ||
             in_v4_range(v, 0xA9FE0000, 16) || in_v4_range(v, 0xAC100000, 12) || in_v4_range(v, 0xC0A80000, 16) ||
             in_v4_range(v, 0xE0000000, 4));
  }
  const auto& b = address.bytes;
  const bool all_zero_but_last = std::all_of(b.begin(), b.end() - 1, [](std::uint8_t x) { return x == 0; });
  if (all_zero_but_last && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  // Dropping the lowest bit lets both fc and fd match.
  if ((b[0] & 0xFE) == 0xFC) return false;                             // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;             // fe80::/10
  if (b[0] == 0xFF) return false;                                      // ff00::/8
  return true;
}

bool is_private_address(const IpAddress& address) {
  if (address.family == IpAddress::Family::V4) {
    const std::uint32_t v = address.v4_value();
    return in_v4_range(v, 0x0A000000, 8) || in_v4_range(v, 0xAC100000, 12) || in_v4_range(v, 0xC0A80000, 16) ||
           in_v4_range(v, 0x7F000000, 8) || in_v4_range(v, 0xA9FE0000, 16);
  }
  const auto& b = address.bytes;
  if ((b[0] & 0xFE) == 0xFC) return true;  // fc00::/7
  const bool all_zero_but_last = std::all_of(b.begin(), b.end() - 1, [](std::uint8_t x) { return x == 0; });
  return all_zero_but_last && b[15] == 1;  // ::1
}

// Text that is not an IP address, such as a host name, gives false, so false does not mean public.
bool is_private_address(std::string_view text) {
  auto address = IpAddress::parse(text);
  return address && is_private_address(*address);
}

}  // namespace pictova::core
