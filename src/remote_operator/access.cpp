/*
 * Tests peer addresses and request headers, and hashes addresses for use as map keys. The
 * functions keep no state. A missing header, or one with bytes outside the plain set, fails the
 * cookie and origin checks before its content is looked at.
 */
#include "remote_operator/access.hpp"

#include <algorithm>

namespace pictova::remote_operator {

std::size_t IpAddressHash::operator()(const IpAddress& ip) const {
  // Every byte enters the hash, so addresses that compare equal must agree in all of them, or a
  // map lookup would miss.
  std::size_t h = ip.family == IpAddress::Family::V4 ? 0x9e3779b9u : 0x85ebca6bu;
  for (std::uint8_t b : ip.bytes) h = h * 131 + b;
  return h;
}

bool is_lan_ipv4(const IpAddress& ip) {
  const auto& b = ip.bytes;
  return ip.family == IpAddress::Family::V4 &&
         (b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168) ||
          (b[0] == 169 && b[1] == 254));
}

bool is_private_lan_address(const IpAddress& ip) {
  const auto& b = ip.bytes;
  // IPv4 is settled here because the tests below read the bytes as IPv6: an IPv4 address starting
  // with 252 (0xfc) would otherwise pass.
  if (ip.family == IpAddress::Family::V4) return is_lan_ipv4(ip) || b[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return b == kLoopback6 || b[0] == 0xfc || b[0] == 0xfd;
}

bool is_plain_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> operator_cookie_token(const std::optional<std::string>& cookie_header) {
  if (!cookie_header || !is_plain_header_value(*cookie_header)) return std::nullopt;
  // The "=" is part of the match, so a cookie whose name merely begins with this one is passed
  // over.
  const std::string prefix = std::string(kOperatorCookieName) + "=";
  std::string_view rest = *cookie_header;
  for (;;) {
    const std::size_t semi = rest.find(';');
    const std::string_view piece = trim(rest.substr(0, semi));
    // Only the first session cookie counts, so a second one can never be tried after it.
    if (piece.starts_with(prefix)) return std::string(piece.substr(prefix.size()));
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

bool check_operator_origin(const std::optional<std::string>& host, const std::optional<std::string>& origin) {
  if (!host || !origin || !is_plain_header_value(*host) || !is_plain_header_value(*origin)) return false;
  // Compared byte for byte: a different letter case or a trailing slash fails.
  return *origin == "http://" + *host;
}

}  // namespace pictova::remote_operator
