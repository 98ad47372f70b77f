#include "app/commands_remote_printing.hpp"

#include "app/reply.hpp"
#include "core/json.hpp"
#include "remote_printing/assignment.hpp"
#include "remote_printing/discovery.hpp"
#include "remote_printing/job_status.hpp"
#include "remote_printing/print_server.hpp"

namespace pictova::app {

namespace {

// Both states are registered at start-up; only a table driven without them lacks them.
shell::Reply no_discovery_state() { return reject_text("Printer discovery state is unavailable"); }
shell::Reply no_security_state() { return reject_text("Security state unavailable"); }

// A print server's record for the web UI. Its texts passed the strict reader, but the
// writer that cannot throw keeps it that way whatever a record is built from.
template <class Record>
shell::Reply reply_record(const std::expected<Record, std::string>& record) {
  if (!record) return reject_text(record.error());
  return shell::Reply::json(core::write_json(nlohmann::ordered_json(*record)));
}

}  // namespace

shell::Reply cmd_list_print_servers(const CommandArgs&, const AppStates& states) {
  if (!states.discovery) return reply_value(nlohmann::ordered_json::array());
  return reply_value(nlohmann::ordered_json(remote_printing::list_print_servers(*states.discovery)));
}

shell::Reply cmd_connect_print_server(const CommandArgs& args, const AppStates& states) {
  auto endpoint = args.text("endpoint");
  if (!endpoint) return reject_text(endpoint.error());
  if (!states.discovery) return no_discovery_state();
  if (!states.security) return no_security_state();
  return reply_or_reject(remote_printing::connect_print_server(*states.discovery, *states.security, *endpoint));
}

shell::Reply cmd_forget_manual_print_server(const CommandArgs& args, const AppStates& states) {
  auto server_id = args.text("serverId");
  if (!server_id) return reject_text(server_id.error());
  if (!states.discovery) return no_discovery_state();
  if (!states.security) return no_security_state();
  return reply_or_reject(remote_printing::forget_manual_print_server(*states.discovery, *states.security, *server_id));
}

shell::Reply cmd_announce_print_server(const CommandArgs& args, const AppStates& states) {
  auto server_id = args.text("serverId");
  if (!server_id) return reject_text(server_id.error());
  auto event_id = args.optional_text("activeEventId");
  if (!event_id) return reject_text(event_id.error());
  if (!states.discovery) return no_discovery_state();
  if (!states.security) return no_security_state();
  return reply_record(remote_printing::announce_print_server(*states.discovery, *states.security, *server_id, *event_id));
}

shell::Reply cmd_get_print_server_assignment(const CommandArgs& args, const AppStates& states) {
  auto server_id = args.text("serverId");
  if (!server_id) return reject_text(server_id.error());
  if (!states.discovery) return no_discovery_state();
  if (!states.security) return no_security_state();
  return reply_record(remote_printing::get_print_server_assignment(*states.discovery, *states.security, *server_id));
}

shell::Reply cmd_get_remote_print_job(const CommandArgs& args, const AppStates& states) {
  auto server_id = args.text("serverId");
  if (!server_id) return reject_text(server_id.error());
  auto job_id = args.text("jobId");
  if (!job_id) return reject_text(job_id.error());
  if (!states.discovery) return no_discovery_state();
  if (!states.security) return no_security_state();
  return reply_record(
      remote_printing::get_remote_print_job(*states.discovery, *states.security, *server_id, *job_id));
}

}  // namespace pictova::app
