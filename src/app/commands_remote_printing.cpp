/*
 * Turns command arguments into calls to the remote_printing functions, and their results into
 * replies. A handler reads its arguments first, then checks the states it is about to dereference,
 * and stops at the first failure with a text error; a bad argument is therefore reported even when
 * a state is missing too. The list command alone reads no arguments and still answers without its
 * state. The other results pass through reply_or_reject, which sends a value as JSON and an error
 * as text.
 */
#include "app/commands_remote_printing.hpp"

#include <array>

#include "app/reply.hpp"
#include "core/json.hpp"
#include "core/json_value.hpp"
#include "remote_printing/assignment.hpp"
#include "remote_printing/discovery.hpp"
#include "remote_printing/job_status.hpp"
#include "media/registry.hpp"
#include "remote_printing/gallery_upload.hpp"
#include "remote_printing/print_server.hpp"
#include "remote_printing/submit.hpp"

namespace pictova::app {

namespace {

// Both states are registered at start-up; only a table driven without them lacks them.
shell::Reply no_discovery_state() { return reject_text("Printer discovery state is unavailable"); }
shell::Reply no_security_state() { return reject_text("Security state unavailable"); }
shell::Reply no_registry() { return reject_text("Media registry unavailable"); }

// The order matters: read_submission looks fields up by position, so the array ["s1", "m1", "c1",
// "e1", 2] gives serverId "s1" and copies 2. The names must stay equal to those read one by one
// below.
constexpr std::array<std::string_view, 5> kSubmissionFields = {"serverId", "mediaId", "clientJobId", "eventId",
                                                               "copies"};

// The submission from an object with no other key and none twice, or from an array of the
// five values in order. Its fields are read like the command's own arguments, so errors name
// the field.
std::expected<remote_printing::RemotePrintSubmission, std::string> read_submission(const CommandArgs& args) {
  auto record = args.strict_record("request", "RemotePrintSubmission", kSubmissionFields,
                                   {.refuse_unknown_keys = true});
  if (!record) return std::unexpected(record.error());
  core::StrictJson fields;
  // Rebuilt as an object with names, so that the array form and the object form go through the
  // same readers.
  fields.value = nlohmann::json::object();
  for (std::size_t i = 0; i < kSubmissionFields.size(); ++i) {
    // A field without a value stays out of the object instead of becoming null, which leaves it to
    // the reads below to accept or refuse its absence.
    if (const nlohmann::json* field = record->field(i)) fields.value[std::string(kSubmissionFields[i])] = *field;
  }
  // Keeps a pointer to fields, which must therefore outlive it. The false says that the body is
  // JSON, not raw bytes.
  const CommandArgs request(args.command(), &fields, false);
  auto server_id = request.text("serverId");
  if (!server_id) return std::unexpected(server_id.error());
  auto media_id = request.text("mediaId");
  if (!media_id) return std::unexpected(media_id.error());
  auto client_job_id = request.text("clientJobId");
  if (!client_job_id) return std::unexpected(client_job_id.error());
  auto event_id = request.text("eventId");
  if (!event_id) return std::unexpected(event_id.error());
  // The test is for a failed read, not for a missing value: what was read is handed on below
  // without a default being put in here.
  auto copies = request.optional_u32("copies");
  if (!copies) return std::unexpected(copies.error());
  // Filled by position, so this order must follow the order of the struct's members; the first
  // four are all texts, and the compiler would not notice two of them swapped.
  return remote_printing::RemotePrintSubmission{std::move(*server_id), std::move(*media_id),
                                                std::move(*client_job_id), std::move(*event_id), *copies};
}

}  // namespace

// Without discovery the answer is an empty array, not an error, unlike the other commands here.
// The listing itself returns a plain value, so there is no error text to pass on.
shell::Reply cmd_list_print_servers(const CommandArgs&, const AppStates& states) {
  if (!states.discovery) return reply_value(nlohmann::ordered_json::array());
  return reply_value(nlohmann::ordered_json(remote_printing::list_print_servers(*states.discovery)));
}

// The endpoint goes on exactly as it was read; if connect_print_server refuses it, that error text
// becomes the reply.
shell::Reply cmd_connect_print_server(const CommandArgs& args, const AppStates& states) {
  auto endpoint = args.text("endpoint");
  if (!endpoint) return reject_text(endpoint.error());
  if (!states.discovery) return no_discovery_state();
  if (!states.security) return no_security_state();
  return reply_or_reject(remote_printing::connect_print_server(*states.discovery, *states.security, *endpoint));
}

// Takes the server's id, not the endpoint text that cmd_connect_print_server is given.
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
  // Only a failed read is refused here; an event id that was simply not given travels on as an
  // empty optional.
  if (!event_id) return reject_text(event_id.error());
  if (!states.discovery) return no_discovery_state();
  if (!states.security) return no_security_state();
  return reply_or_reject(remote_printing::announce_print_server(*states.discovery, *states.security, *server_id, *event_id));
}

shell::Reply cmd_get_print_server_assignment(const CommandArgs& args, const AppStates& states) {
  auto server_id = args.text("serverId");
  if (!server_id) return reject_text(server_id.error());
  if (!states.discovery) return no_discovery_state();
  if (!states.security) return no_security_state();
  return reply_or_reject(remote_printing::get_print_server_assignment(*states.discovery, *states.security, *server_id));
}

// The ids are read in turn, so when both are bad the reply speaks of serverId only.
shell::Reply cmd_get_remote_print_job(const CommandArgs& args, const AppStates& states) {
  auto server_id = args.text("serverId");
  if (!server_id) return reject_text(server_id.error());
  auto job_id = args.text("jobId");
  if (!job_id) return reject_text(job_id.error());
  if (!states.discovery) return no_discovery_state();
  if (!states.security) return no_security_state();
  return reply_or_reject(
      remote_printing::get_remote_print_job(*states.discovery, *states.security, *server_id, *job_id));
}

// Needs the registry besides the two usual states: the submission names its picture by mediaId and
// does not carry the picture itself.
shell::Reply cmd_submit_remote_print(const CommandArgs& args, const AppStates& states) {
  auto submission = read_submission(args);
  if (!submission) return reject_text(submission.error());
  if (!states.discovery) return no_discovery_state();
  if (!states.security) return no_security_state();
  if (!states.registry) return no_registry();
  // The registry stands before the security state in this call, but after it in
  // sync_print_server_gallery.
  return reply_or_reject(
      remote_printing::submit_remote_print(*states.discovery, *states.registry, *states.security, *submission));
}

// Three required texts, then three states; the sync starts only when all six are there.
shell::Reply cmd_sync_print_server_gallery(const CommandArgs& args, const AppStates& states) {
  auto server_id = args.text("serverId");
  if (!server_id) return reject_text(server_id.error());
  auto request_id = args.text("requestId");
  if (!request_id) return reject_text(request_id.error());
  auto event_id = args.text("eventId");
  if (!event_id) return reject_text(event_id.error());
  if (!states.discovery) return no_discovery_state();
  if (!states.security) return no_security_state();
  if (!states.registry) return no_registry();
  return reply_or_reject(remote_printing::sync_print_server_gallery(*states.discovery, *states.security,
                                                                    *states.registry, *server_id, *request_id,
                                                                    *event_id));
}

}  // namespace pictova::app
