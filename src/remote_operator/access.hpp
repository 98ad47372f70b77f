// Who may use the operator page: peers on the local network, with a session cookie bound
// to their address, and POSTs whose Origin is the page's own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/net_address.hpp"

namespace pictova::remote_operator {

using core::IpAddress;

struct IpAddressHash {
  std::size_t operator()(const IpAddress& ip) const;
};

// IPv4 10/8, 172.16/12, 192.168/16 and link-local 169.254/16: the networks a kiosk
// shares with staff devices.
bool is_lan_ipv4(const IpAddress& ip);

// IPv4 10/8, 172.16/12, 192.168/16, 127/8, 169.254/16; IPv6 ::1 and fc00::/7. IPv6
// link-local and IPv4-mapped IPv6 addresses are not local enough.
bool is_private_lan_address(const IpAddress& ip);

// Tab and visible ASCII (32 to 126) only.
bool is_plain_header_value(std::string_view value);

inline constexpr std::string_view kOperatorCookieName = "pictova_operator";

// The session token of the first "pictova_operator=" piece of a cookie header (possibly
// empty); none when the header is missing, holds other bytes, or has no such piece.
std::optional<std::string> operator_cookie_token(const std::optional<std::string>& cookie_header);

// True only when the Origin header is exactly "http://" followed by the Host header.
bool check_operator_origin(const std::optional<std::string>& host, const std::optional<std::string>& origin);

}  // namespace pictova::remote_operator
