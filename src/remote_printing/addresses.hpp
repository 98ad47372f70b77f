// Print servers live on the private local network: every address the kiosk talks to is
// checked when it is named, when its name is resolved and when a reply comes back.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/http_client.hpp"
#include "remote_printing/discovery.hpp"

namespace pictova::remote_printing {

inline constexpr std::string_view kNotResolved = "The printer server hostname could not be resolved.";
inline constexpr std::string_view kNotPrivate = "Printer servers must resolve only to a private LAN/Wi-Fi address.";
inline constexpr std::string_view kPeerNotPrivate = "The printer server responded from a non-private network address.";

// Parses the typed or discovered address, resolves its host and requires every address it
// resolves to to be private. Gives the base address "http://host:port". Blocks for the
// name resolution (the system resolver's own time-out applies).
std::expected<std::string, std::string> validate_print_server_endpoint(const PrintServerNetwork& network,
                                                                       std::string_view address);

// The system's resolver: getaddrinfo over every address family.
std::expected<std::vector<std::string>, std::string> resolve_with_system(const std::string& host,
                                                                         std::uint16_t port);

// A reply may be used only when it came from a private address. A reply whose peer is
// unknown is refused too: the HTTP client always knows it.
std::expected<void, std::string> check_print_server_peer(const core::HttpResponseHead& head);

}  // namespace pictova::remote_printing
