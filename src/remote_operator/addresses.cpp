/*
 * Lists the machine's interface addresses through getifaddrs and turns the LAN IPv4 ones into URLs
 * of the operator page.
 */
#include "remote_operator/addresses.hpp"

#include <ifaddrs.h>

#include <algorithm>

#include "remote_operator/server.hpp"

namespace pictova::remote_operator {

std::vector<std::string> format_operator_addresses(const std::vector<IpAddress>& addresses, int port) {
  std::vector<std::string> out;
  for (const IpAddress& ip : addresses) {
    if (!is_lan_ipv4(ip)) continue;
    out.push_back("http://" + ip.to_string() + ":" + std::to_string(port) + "/operator");
  }
  // unique drops only equal neighbours, so the sort has to come first.
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<std::vector<std::string>, std::string> remote_operator_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(std::string("Unable to read LAN addresses"));
  std::vector<IpAddress> addresses;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface may be listed without an address. Entries that yield no IpAddress are skipped
    // too, so the result can be empty without being an error.
    if (it->ifa_addr == nullptr) continue;
    if (auto ip = IpAddress::from_sockaddr(it->ifa_addr)) addresses.push_back(*ip);
  }
  ::freeifaddrs(list);
  return format_operator_addresses(addresses, kOperatorPort);
}

}  // namespace pictova::remote_operator
