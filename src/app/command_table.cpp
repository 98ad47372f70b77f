// The command table. Each row reads its arguments in order, takes the states it
// needs and hands them to the body in its subsystem's folder.
#include "app/args.hpp"
#include "app/commands.hpp"
#include "app/reply.hpp"
#include "booth/device_identity.hpp"
#include "booth/fullscreen.hpp"
#include "booth/logs.hpp"
#include "booth/payment.hpp"
#include "booth/settings_commands.hpp"
#include "booth/settings_assets.hpp"
#include "media/native_media_roots.hpp"
#include "security/security_state.hpp"

namespace pictova::app {

namespace {

shell::Reply cmd_toggle_fullscreen(const CommandArgs&, const AppStates& states) {
  if (states.app == nullptr) return reject_text("Main window not found");
  return reply_or_reject(booth::toggle_fullscreen(*states.app));
}

shell::Reply cmd_get_device_id(const CommandArgs&, const AppStates&) {
  return reply_or_reject(booth::get_device_id());
}

shell::Reply cmd_load_setting_asset(const CommandArgs& args, const AppStates&) {
  auto asset_ref = args.text("assetRef");
  if (!asset_ref) return reject_text(asset_ref.error());
  return reply_or_reject(booth::load_setting_asset(*asset_ref));
}

shell::Reply cmd_load_builtin_default_strip(const CommandArgs&, const AppStates& states) {
  std::optional<std::filesystem::path> resource_dir;
  if (states.app != nullptr) resource_dir = states.app->resource_dir();
  return reply_or_reject(booth::load_builtin_default_strip(resource_dir));
}

// The security state is registered at start-up; only a table driven without it lacks it.
shell::Reply no_security_state() { return reject_text("Security state unavailable"); }

shell::Reply cmd_revelhaus_login(const CommandArgs& args, const AppStates& states) {
  auto email = args.text("email");
  if (!email) return reject_text(email.error());
  auto password = args.text("password");
  if (!password) return reject_text(password.error());
  if (!states.security) return no_security_state();
  return reply_or_reject(security::revelhaus_login(*states.security, *email, *password));
}

shell::Reply cmd_revelhaus_session(const CommandArgs&, const AppStates& states) {
  if (!states.security) return no_security_state();
  auto session = security::revelhaus_session(*states.security);
  if (!session) return reject_text(session.error());
  if (!*session) return shell::Reply::json("null");
  return reply_value(nlohmann::ordered_json(**session));
}

shell::Reply cmd_revelhaus_logout(const CommandArgs&, const AppStates& states) {
  if (!states.security) return no_security_state();
  return reply_or_reject(security::revelhaus_logout(*states.security));
}

shell::Reply cmd_append_diagnostic_error(const CommandArgs& args, const AppStates&) {
  auto value = args.record("record");
  if (!value) return reject_text(value.error());
  auto record = booth::read_diagnostic_error_record(**value);
  if (!record) return reject_text("invalid args `record` for command `append_diagnostic_error`: " + record.error());
  return reply_or_reject(booth::append_diagnostic_error(*record));
}

shell::Reply cmd_load_settings(const CommandArgs&, const AppStates& states) {
  if (!states.security) return no_security_state();
  auto user = security::require_session(*states.security->auth);
  if (!user) return reject_text(user.error());
  return reply_or_reject(booth::load_settings(*user, states.security->data_dir));
}

shell::Reply cmd_save_settings(const CommandArgs& args, const AppStates& states) {
  auto settings_json = args.text("settingsJson");
  if (!settings_json) return reject_text(settings_json.error());
  if (!states.security) return no_security_state();
  // The size is checked before the session, so a huge document is refused cheaply.
  if (auto size = booth::check_settings_json_size(*settings_json); !size) return reject_text(size.error());
  auto user = security::require_session(*states.security->auth);
  if (!user) return reject_text(user.error());
  auto& security = *states.security;
  return reply_or_reject(booth::save_settings(*settings_json, *user, security.data_dir,
                                              [&security](const std::filesystem::path& canonical) {
                                                return media::require_native_media_root(security, canonical);
                                              }));
}

shell::Reply cmd_load_event_registry(const CommandArgs&, const AppStates& states) {
  if (!states.security) return no_security_state();
  auto user = security::require_session(*states.security->auth);
  if (!user) return reject_text(user.error());
  auto registry = booth::load_event_registry(*user, states.security->data_dir);
  if (!registry) return reject_text(registry.error());
  return shell::Reply::json(registry->dump());
}

shell::Reply cmd_generate_qris(const CommandArgs& args, const AppStates& states) {
  auto amount = args.u32("amount");
  if (!amount) return reject_text(amount.error());
  if (!states.security) return no_security_state();
  if (auto user = security::require_session(*states.security->auth); !user) return reject_text(user.error());
  auto payment = booth::generate_qris(*amount);
  if (!payment) return reject_text(payment.error());
  nlohmann::ordered_json reply;
  reply["qr_string"] = payment->qr_string;
  reply["amount"] = payment->amount;
  return reply_value(reply);
}

shell::Reply cmd_check_payment_status(const CommandArgs& args, const AppStates& states) {
  auto reference = args.text("referenceId");
  if (!reference) return reject_text(reference.error());
  if (!states.security) return no_security_state();
  if (auto user = security::require_session(*states.security->auth); !user) return reject_text(user.error());
  return reply_or_reject(booth::check_payment_status(*reference));
}

shell::Reply cmd_select_event_media_root(const CommandArgs&, const AppStates& states) {
  if (!states.security) return no_security_state();
  shell::AppHandle* app = states.app;
  auto chosen = media::select_event_media_root(*states.security, [app]() -> std::optional<std::string> {
    if (app == nullptr) throw std::runtime_error("no window");
    auto folder = app->pick_folder("");
    if (!folder) return std::nullopt;
    return folder->string();
  });
  if (!chosen) return reject_text(chosen.error());
  if (!*chosen) return shell::Reply::json("null");
  return reply_value(nlohmann::ordered_json(**chosen));
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      {"toggle_fullscreen", true, cmd_toggle_fullscreen},
      {"get_device_id", true, cmd_get_device_id},
      {"append_diagnostic_error", true, cmd_append_diagnostic_error},
      {"load_setting_asset", true, cmd_load_setting_asset},
      {"load_builtin_default_strip", true, cmd_load_builtin_default_strip},
      {"revelhaus_login", false, cmd_revelhaus_login},
      {"revelhaus_session", false, cmd_revelhaus_session},
      {"revelhaus_logout", false, cmd_revelhaus_logout},
      {"load_settings", false, cmd_load_settings},
      {"save_settings", false, cmd_save_settings},
      {"load_event_registry", false, cmd_load_event_registry},
      {"generate_qris", false, cmd_generate_qris},
      {"check_payment_status", false, cmd_check_payment_status},
      {"select_event_media_root", false, cmd_select_event_media_root},
  };
  return table;
}

}  // namespace pictova::app
