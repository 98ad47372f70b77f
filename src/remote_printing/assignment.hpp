// Telling a print server who the kiosk is and reading back what it decided for the kiosk.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "remote_printing/discovery.hpp"
#include "remote_printing/records.hpp"

namespace pictova::security {
struct SecurityState;
}

namespace pictova::remote_printing {

// Sends the kiosk's announcement, with the event when one is given, and returns the
// server's answer. Without an event the settings document is not read.
std::expected<RemoteAssignment, std::string> announce_print_server(
    const RemotePrinterDiscovery& state, const security::SecurityState& security, const std::string& server_id,
    const std::optional<std::string>& active_event_id);

std::expected<RemoteAssignment, std::string> get_print_server_assignment(const RemotePrinterDiscovery& state,
                                                                         const security::SecurityState& security,
                                                                         const std::string& server_id);

}  // namespace pictova::remote_printing
