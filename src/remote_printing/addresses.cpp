/*
 * Turns a print server address given as text into a base URL, and refuses it unless each address
 * its host resolves to is private. Validation parses first, then resolves through the resolver in
 * PrintServerNetwork or, when that is empty, through getaddrinfo, and tests the results one by
 * one. Replies get a separate test on the peer address in their head. The functions keep no state,
 * and failures come back as texts.
 */
#include "remote_printing/addresses.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <memory>

#include "core/net_address.hpp"
#include "core/url.hpp"

namespace pictova::remote_printing {

std::expected<std::vector<std::string>, std::string> resolve_with_system(const std::string& host,
                                                                         std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With the socket type left open, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  // No AI_ADDRCONFIG: every address the name has is checked, not only those this host could use.
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0 || found == nullptr)
    return std::unexpected(std::string(gai_strerror(rc)));
  // Frees the whole list on each way out, also when building a string throws; the loop below only
  // borrows its nodes.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
  std::vector<std::string> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (a->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    // An address of a family we cannot name cannot be shown to be private: keep it, so it fails the check.
    if (raw == nullptr || inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) {
      addresses.emplace_back("unknown address");
      continue;
    }
    addresses.emplace_back(text);
  }
  return addresses;
}

std::expected<std::string, std::string> validate_print_server_endpoint(const PrintServerNetwork& network,
                                                                       std::string_view address) {
  auto url = core::parse_print_server_address(address);
  if (!url) return std::unexpected(url.error());
  // Every parsed print-server address has a host and a port.
  const std::string host(url->host->bare());
  const std::uint16_t port = *url->port;
  auto resolved = network.resolve_name ? network.resolve_name(host, port) : resolve_with_system(host, port);
  if (!resolved) return std::unexpected(std::string(kNotResolved));
  // An empty list needs its own refusal: the loop below would find nothing to object to and let
  // the address pass.
  if (resolved->empty()) return std::unexpected(std::string(kNotPrivate));
  for (const auto& ip : *resolved)
    if (!core::is_private_address(ip)) return std::unexpected(std::string(kNotPrivate));
  std::string base = url->serialize(false);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::expected<void, std::string> check_print_server_peer(const core::HttpResponseHead& head) {
  if (!head.remote_address.empty() && core::is_private_address(head.remote_address)) return {};
  return std::unexpected(std::string(kPeerNotPrivate));
}

}  // namespace pictova::remote_printing
