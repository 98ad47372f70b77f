/*
 * Runs the local printing commands. Each body decodes its arguments, checks the states it needs
 * and calls the printing code, whose result goes through one shared helper. Failures take two
 * forms: bad arguments and missing states reject with plain text, while an error from printing
 * itself rejects with a code and a message.
 */
#include "app/commands_printing.hpp"

#include "app/args.hpp"
#include "app/reply.hpp"
#include "printing/print_commands.hpp"

namespace pictova::app {

namespace {

shell::Reply no_spooler() { return reject_text("Print spooler unavailable"); }
shell::Reply no_security() { return reject_text("Security state unavailable"); }
shell::Reply no_registry() { return reject_text("Media registry unavailable"); }

// A template because each printing call returns its own value type; a new one needs a matching
// to_json. The error code is kept separate from the message so that callers can act on it without
// parsing text.
template <class T>
shell::Reply reply_print(const std::expected<T, printing::PrintError>& result) {
  if (!result) return reject_print_error(std::string(result.error().code), result.error().message);
  return reply_value(printing::to_json(*result));
}

}  // namespace

// The reader gets the whole argument document along with the record. The decoded request is moved
// into print_photo, so it must not be used afterwards.
shell::Reply cmd_print_photo(const CommandArgs& args, const AppStates& states) {
  auto value = args.record("request", "PrintPhotoRequest");
  if (!value) return reject_text(value.error());
  auto request = printing::read_print_photo_request(args.document(), **value);
  if (!request) return reject_text("invalid args `request` for command `print_photo`: " + request.error());
  if (!states.registry) return no_registry();
  if (!states.security) return no_security();
  if (!states.spooler) return no_spooler();
  return reply_print(printing::print_photo(*states.spooler, *states.security, *states.registry, std::move(*request)));
}

// Needs no media registry, unlike a photo print, and the request is passed without being moved.
shell::Reply cmd_print_test_page(const CommandArgs& args, const AppStates& states) {
  auto value = args.record("request", "PrintTestRequest");
  if (!value) return reject_text(value.error());
  auto request = printing::read_print_test_request(args.document(), **value);
  if (!request) return reject_text("invalid args `request` for command `print_test_page`: " + request.error());
  if (!states.security) return no_security();
  if (!states.spooler) return no_spooler();
  return reply_print(printing::print_test_page(*states.spooler, *states.security, *request));
}

shell::Reply cmd_list_printers(const CommandArgs&, const AppStates& states) {
  if (!states.spooler) return no_spooler();
  return reply_print(printing::list_printers(*states.spooler));
}

shell::Reply cmd_get_printer_capabilities(const CommandArgs& args, const AppStates& states) {
  auto name = args.text("printerName");
  if (!name) return reject_text(name.error());
  if (!states.spooler) return no_spooler();
  return reply_print(printing::get_printer_capabilities(*states.spooler, std::move(*name)));
}

shell::Reply cmd_get_print_job_status(const CommandArgs& args, const AppStates& states) {
  auto name = args.text("printerName");
  if (!name) return reject_text(name.error());
  auto job_id = args.u32("jobId");
  if (!job_id) return reject_text(job_id.error());
  if (!states.spooler) return no_spooler();
  return reply_print(printing::get_print_job_status(*states.spooler, std::move(*name), *job_id));
}

// A job is identified by printer name and job number together. Cancelling also requires the
// security state, which the status query above does not.
shell::Reply cmd_cancel_print_job(const CommandArgs& args, const AppStates& states) {
  auto name = args.text("printerName");
  if (!name) return reject_text(name.error());
  auto job_id = args.u32("jobId");
  if (!job_id) return reject_text(job_id.error());
  if (!states.security) return no_security();
  if (!states.spooler) return no_spooler();
  return reply_print(printing::cancel_print_job(*states.spooler, *states.security, std::move(*name), *job_id));
}

}  // namespace pictova::app
