// The addresses under which the operator page can be opened from the local network.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "remote_operator/access.hpp"

namespace pictova::remote_operator {

// "http://<IPv4>:<port>/operator" for each private or link-local IPv4 address (loopback,
// other IPv4 and every IPv6 address left out), sorted by byte order without repeats.
std::vector<std::string> format_operator_addresses(const std::vector<IpAddress>& addresses, int port);

// The machine's interface addresses, formatted; "Unable to read LAN addresses" when the
// interfaces cannot be read.
std::expected<std::vector<std::string>, std::string> remote_operator_addresses();

}  // namespace pictova::remote_operator
