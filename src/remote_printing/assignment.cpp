/*
 * Runs the two exchanges in which a print server learns about this kiosk or tells its decision: a
 * POST that announces it and a GET that only asks. Both first require a signed-in session, then
 * fetch the device id, and hand a PrintServerCall to run_print_server_operation, which gets
 * read_remote_assignment to turn the reply into a RemoteAssignment. The first failing step ends
 * the operation with its own text, so no request goes out without a session and a device id.
 */
#include "remote_printing/assignment.hpp"

#include "booth/device_identity.hpp"
#include "booth/settings_store.hpp"
#include "core/url.hpp"
#include "remote_printing/operation.hpp"
#include "security/command_guard.hpp"
#include "security/security_state.hpp"

namespace pictova::remote_printing {
namespace {

constexpr std::string_view kUnreachable = "Unable to reach printer server: ";

// The event's name when it is a text; none otherwise.
std::expected<std::optional<std::string>, std::string> announced_event_name(const security::SecurityState& security,
                                                                            const std::string& event_id) {
  // The session may have ended since the first check.
  auto user_id = security::require_session(*security.auth);
  if (!user_id) return std::unexpected(std::move(user_id.error()));
  auto event = security::load_event_scope(security.data_dir / booth::kSettingsFileName, *user_id, event_id);
  if (!event) return std::unexpected(std::move(event.error()));
  if (event->is_object()) {
    if (auto name = event->find("name"); name != event->end() && name->is_string())
      return std::optional<std::string>(name->get<std::string>());
  }
  // Still a success: the event is then announced by its id alone, whereas an event that cannot be
  // loaded stops the announcement.
  return std::optional<std::string>{};
}

}  // namespace

std::expected<RemoteAssignment, std::string> announce_print_server(
    const RemotePrinterDiscovery& state, const security::SecurityState& security, const std::string& server_id,
    const std::optional<std::string>& active_event_id) {
  if (auto user = security::require_session(*security.auth); !user) return std::unexpected(std::move(user.error()));
  auto device_id = booth::get_device_id();
  if (!device_id) return std::unexpected(std::move(device_id.error()));
  ClientAnnouncement announcement{active_event_id, std::nullopt, std::move(*device_id)};
  // The name is looked up only for a given event; otherwise both event fields stay empty and the
  // announcement carries just the device id.
  if (active_event_id) {
    auto name = announced_event_name(security, *active_event_id);
    if (!name) return std::unexpected(std::move(name.error()));
    announcement.active_event_name = std::move(*name);
  }
  PrintServerCall call{core::HttpMethod::Post, "/v1/clients/announce",
                       core::HttpBody::json(write_client_announcement(announcement)), kUnreachable, {}};
  return run_print_server_operation<RemoteAssignment>(state, server_id, std::move(call), read_remote_assignment);
}

// Asks for the assignment without announcing anything, so it needs no event and reads no settings.
// The device id in the path is what selects the kiosk.
std::expected<RemoteAssignment, std::string> get_print_server_assignment(const RemotePrinterDiscovery& state,
                                                                         const security::SecurityState& security,
                                                                         const std::string& server_id) {
  if (auto user = security::require_session(*security.auth); !user) return std::unexpected(std::move(user.error()));
  auto device_id = booth::get_device_id();
  if (!device_id) return std::unexpected(std::move(device_id.error()));
  // The id is encoded as one path segment, so that a "/" in it would travel as "%2F" and not split
  // the path.
  PrintServerCall call{core::HttpMethod::Get,
                       "/v1/clients/" + core::percent_encode_path_segment(*device_id) + "/assignment",
                       {}, kUnreachable, {}};
  return run_print_server_operation<RemoteAssignment>(state, server_id, std::move(call), read_remote_assignment);
}

}  // namespace pictova::remote_printing
