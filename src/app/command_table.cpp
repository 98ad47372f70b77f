// The command table. Each row reads its arguments in order, takes the states it
// needs and hands them to the body in its subsystem's folder.
#include "ai/output_download.hpp"
#include "app/args.hpp"
#include "app/commands_camera_bridge.hpp"
#include "app/commands.hpp"
#include "app/commands_ai.hpp"
#include "app/commands_printing.hpp"
#include "app/commands_remote_printing.hpp"
#include "app/commands_whatsapp.hpp"
#include "app/reply.hpp"
#include "booth/device_identity.hpp"
#include "booth/fullscreen.hpp"
#include "booth/logs.hpp"
#include "booth/payment.hpp"
#include "booth/settings_commands.hpp"
#include "booth/settings_assets.hpp"
#include "media/gallery.hpp"
#include "media/native_media_roots.hpp"
#include "media/registry.hpp"
#include "media/save_commands.hpp"
#include "media/staged_ai.hpp"
#include "media/thumbnails.hpp"
#include "remote_operator/addresses.hpp"
#include "security/lock_pins.hpp"
#include "security/migrations.hpp"
#include "security/security_state.hpp"

namespace pictova::app {

namespace {

// The window handle is a raw pointer that may be null, for instance when the table is driven
// without a shell, so it is tested before the dereference. A caller then gets a plain rejection
// instead of a crash.
shell::Reply cmd_toggle_fullscreen(const CommandArgs&, const AppStates& states) {
  if (states.app == nullptr) return reject_text("Main window not found");
  return reply_or_reject(booth::toggle_fullscreen(*states.app));
}

// Takes neither arguments nor states, so it can answer before any state exists. The error half of
// the result becomes the rejection and the value half becomes the reply, a split that most bodies
// here leave to reply_or_reject.
shell::Reply cmd_get_device_id(const CommandArgs&, const AppStates&) {
  return reply_or_reject(booth::get_device_id());
}

// The argument is read into a result that holds either the text or a ready-made message. The
// message is passed on untouched, and the value may only be dereferenced after the test.
shell::Reply cmd_load_setting_asset(const CommandArgs& args, const AppStates&) {
  auto asset_ref = args.text("assetRef");
  if (!asset_ref) return reject_text(asset_ref.error());
  return reply_or_reject(booth::load_setting_asset(*asset_ref));
}

// A missing window is not an error here, unlike in cmd_toggle_fullscreen. The folder stays empty
// and the loader is still called, so it must cope with having no resource folder.
shell::Reply cmd_load_builtin_default_strip(const CommandArgs&, const AppStates& states) {
  std::optional<std::filesystem::path> resource_dir;
  if (states.app != nullptr) resource_dir = states.app->resource_dir();
  return reply_or_reject(booth::load_builtin_default_strip(resource_dir));
}

// The security state is registered at start-up; only a table driven without it lacks it.
shell::Reply no_security_state() { return reject_text("Security state unavailable"); }

// Both arguments are read before the security state is looked at, so a call with a bad email and
// no state reports the email. The password goes through the secret reader, as do the PIN and the
// legacy token further down; keep new credentials on that path.
shell::Reply cmd_revelhaus_login(const CommandArgs& args, const AppStates& states) {
  auto email = args.text("email");
  if (!email) return reject_text(email.error());
  auto password = args.secret_text("password");
  if (!password) return reject_text(password.error());
  if (!states.security) return no_security_state();
  return reply_or_reject(security::revelhaus_login(*states.security, *email, *password));
}

// There are three outcomes: a failed lookup rejects, a successful lookup with no session answers
// JSON null, and a session is serialised. A caller can therefore tell "not signed in" from "could
// not find out".
shell::Reply cmd_revelhaus_session(const CommandArgs&, const AppStates& states) {
  if (!states.security) return no_security_state();
  auto session = security::revelhaus_session(*states.security);
  if (!session) return reject_text(session.error());
  // The first dereference opens the result and the second opens the optional inside it. This test
  // must come before the double dereference below, which would be undefined on an empty optional.
  if (!*session) return shell::Reply::json("null");
  return reply_value(nlohmann::ordered_json(**session));
}

shell::Reply cmd_revelhaus_logout(const CommandArgs&, const AppStates& states) {
  if (!states.security) return no_security_state();
  return reply_or_reject(security::revelhaus_logout(*states.security));
}

// Decoding takes two steps. The argument reader finds the record and the booth reader turns it
// into a typed value. The second step's error knows nothing of the call, so the argument and
// command names are put in front of it here; the command name is spelled out and has to follow any
// rename in the table.
shell::Reply cmd_append_diagnostic_error(const CommandArgs& args, const AppStates&) {
  auto value = args.record("record", "DiagnosticErrorRecord");
  if (!value) return reject_text(value.error());
  auto record = booth::read_diagnostic_error_record(**value);
  if (!record) return reject_text("invalid args `record` for command `append_diagnostic_error`: " + record.error());
  return reply_or_reject(booth::append_diagnostic_error(*record));
}

// The signed-in user is needed as well as the data folder, because both are handed to the loader.
// Without a session nothing is read and the session error is the answer.
shell::Reply cmd_load_settings(const CommandArgs&, const AppStates& states) {
  if (!states.security) return no_security_state();
  auto user = security::require_session(*states.security->auth);
  if (!user) return reject_text(user.error());
  return reply_or_reject(booth::load_settings(*user, states.security->data_dir));
}

// The document is taken as a view into the arguments, so it may only be used while args is alive.
// That holds here because the size check and the save both finish with it before the body returns.
shell::Reply cmd_save_settings(const CommandArgs& args, const AppStates& states) {
  auto settings_json = args.text_view("settingsJson");
  if (!settings_json) return reject_text(settings_json.error());
  if (!states.security) return no_security_state();
  // The size is checked before the session, so a huge document is refused cheaply.
  if (auto size = booth::check_settings_json_size(*settings_json); !size) return reject_text(size.error());
  // The user is kept, not just checked, because save_settings takes it along with the document and
  // the data folder.
  auto user = security::require_session(*states.security->auth);
  if (!user) return reject_text(user.error());
  // A named reference lets the callback below capture the state itself instead of the whole of
  // states. The callback borrows it, so it must not be stored beyond this call.
  auto& security = *states.security;
  return reply_or_reject(booth::save_settings(*settings_json, *user, security.data_dir,
                                              [&security](const std::filesystem::path& canonical) {
                                                // The media folder rule lives in the media subsystem
                                                // and needs the security state. Passing it in as a
                                                // callback lets the booth code apply the rule to a
                                                // path without being handed that state.
                                                return media::require_native_media_root(security, canonical);
                                              }));
}

// The registry is written to JSON text by core::write_json and sent as it is. The error case
// therefore has to be split off by hand before the value is used.
shell::Reply cmd_load_event_registry(const CommandArgs&, const AppStates& states) {
  if (!states.security) return no_security_state();
  auto user = security::require_session(*states.security->auth);
  if (!user) return reject_text(user.error());
  auto registry = booth::load_event_registry(*user, states.security->data_dir);
  if (!registry) return reject_text(registry.error());
  return shell::Reply::json(core::write_json(*registry));
}

// The amount has to fit an unsigned 32-bit integer, so the largest value that can reach
// generate_qris is 4294967295. The session check comes before the payment call, so a signed-out
// caller never starts a payment.
shell::Reply cmd_generate_qris(const CommandArgs& args, const AppStates& states) {
  auto amount = args.u32("amount");
  if (!amount) return reject_text(amount.error());
  if (!states.security) return no_security_state();
  // The session serves only as a gate here: the user lives inside the if statement and is not
  // passed on. cmd_check_payment_status does the same.
  if (auto user = security::require_session(*states.security->auth); !user) return reject_text(user.error());
  auto payment = booth::generate_qris(*amount);
  if (!payment) return reject_text(payment.error());
  // The ordered JSON type keeps insertion order, so qr_string is written before amount. The amount
  // is taken from the payment result, not echoed from the argument, so the caller sees what the
  // payment code settled on.
  nlohmann::ordered_json reply;
  reply["qr_string"] = payment->qr_string;
  reply["amount"] = payment->amount;
  return reply_value(reply);
}

// The argument is called referenceId on the calling side. A missing or malformed one is rejected
// before the session is examined, and no status lookup happens unless both pass.
shell::Reply cmd_check_payment_status(const CommandArgs& args, const AppStates& states) {
  auto reference = args.text("referenceId");
  if (!reference) return reject_text(reference.error());
  if (!states.security) return no_security_state();
  if (auto user = security::require_session(*states.security->auth); !user) return reject_text(user.error());
  return reply_or_reject(booth::check_payment_status(*reference));
}

// The folder dialog is supplied as a callback, so the media code decides when to open it and can
// be driven without a real window. As with the session lookup, the result has three outcomes: an
// error, no choice (JSON null) or the chosen root.
shell::Reply cmd_select_event_media_root(const CommandArgs&, const AppStates& states) {
  if (!states.security) return no_security_state();
  // The pointer is copied out so that the callback captures just the window handle, by value, and
  // not a reference to states.
  shell::AppHandle* app = states.app;
  auto chosen = media::select_event_media_root(*states.security, [app]() -> std::optional<std::string> {
    // A missing window throws, while a dialog that yields no folder returns an empty optional.
    // Keeping the two apart stops a missing window from looking like a user who cancelled.
    if (app == nullptr) throw std::runtime_error("no window");
    auto folder = app->pick_folder("");
    if (!folder) return std::nullopt;
    return folder->string();
  });
  if (!chosen) return reject_text(chosen.error());
  if (!*chosen) return shell::Reply::json("null");
  return reply_value(nlohmann::ordered_json(**chosen));
}

// The save commands take their clock and console from the security state, where start-up
// (or a test) put them.
shell::Reply no_media_registry() { return reject_text("Media registry unavailable"); }

// The image text is a view, so it is not copied on its way to save_photo and must not outlive
// args. Both states are checked before either is dereferenced, and the security state also
// supplies the clock.
shell::Reply cmd_save_photo(const CommandArgs& args, const AppStates& states) {
  auto data = args.text_view("base64Data");
  if (!data) return reject_text(data.error());
  auto event_id = args.text("eventId");
  if (!event_id) return reject_text(event_id.error());
  // Only a failed read rejects. What is passed on after one dereference is still the optional
  // value, so a call without a key is left for save_photo to handle.
  auto media_key = args.optional_text("mediaKey");
  if (!media_key) return reject_text(media_key.error());
  if (!states.security) return no_security_state();
  if (!states.registry) return no_media_registry();
  return reply_or_reject(media::save_photo(*states.security, *states.registry, *data, *event_id, *media_key,
                                           states.security->auth->clock()));
}

// Besides the event, an original is identified by its session and slot number. The slot is read as
// an unsigned 32-bit integer, so a value such as -1 cannot reach save_original as a slot.
shell::Reply cmd_save_original(const CommandArgs& args, const AppStates& states) {
  auto data = args.text_view("base64Data");
  if (!data) return reject_text(data.error());
  auto session_id = args.text("sessionId");
  if (!session_id) return reject_text(session_id.error());
  auto slot_index = args.u32("slotIndex");
  if (!slot_index) return reject_text(slot_index.error());
  auto event_id = args.text("eventId");
  if (!event_id) return reject_text(event_id.error());
  if (!states.security) return no_security_state();
  if (!states.registry) return no_media_registry();
  return reply_or_reject(media::save_original(*states.security, *states.registry, *data, *session_id, *slot_index,
                                              *event_id, states.security->auth->clock()));
}

// The frames arrive as a list of texts, with one duration given for the call rather than one per
// frame. This is the one save command that also hands over the console from the security state.
shell::Reply cmd_save_gif(const CommandArgs& args, const AppStates& states) {
  auto frames = args.text_list("base64Frames");
  if (!frames) return reject_text(frames.error());
  auto duration_ms = args.u32("durationMs");
  if (!duration_ms) return reject_text(duration_ms.error());
  auto event_id = args.text("eventId");
  if (!event_id) return reject_text(event_id.error());
  if (!states.security) return no_security_state();
  if (!states.registry) return no_media_registry();
  return reply_or_reject(media::save_gif(*states.security, *states.registry, *frames, *duration_ms, *event_id,
                                         states.security->auth->clock(), states.security->console));
}

// Follows the same path as cmd_save_photo but has no media key argument, so a caller cannot supply
// one for a video.
shell::Reply cmd_save_video(const CommandArgs& args, const AppStates& states) {
  auto data = args.text_view("base64Data");
  if (!data) return reject_text(data.error());
  auto event_id = args.text("eventId");
  if (!event_id) return reject_text(event_id.error());
  if (!states.security) return no_security_state();
  if (!states.registry) return no_media_registry();
  return reply_or_reject(
      media::save_video(*states.security, *states.registry, *data, *event_id, states.security->auth->clock()));
}

shell::Reply cmd_lock_pin_status(const CommandArgs&, const AppStates& states) {
  if (!states.security) return no_security_state();
  return reply_or_reject(security::lock_pin_status(*states.security));
}

// The reply carries whatever verify_lock_pin returns. A rejection may therefore mean an unreadable
// argument, a missing state or an error from the check itself, and the text is what separates
// them.
shell::Reply cmd_verify_lock_pin(const CommandArgs& args, const AppStates& states) {
  auto pin = args.secret_text("pin");
  if (!pin) return reject_text(pin.error());
  if (!states.security) return no_security_state();
  return reply_or_reject(security::verify_lock_pin(*states.security, *pin));
}

// The update is decoded in the same two steps as a diagnostic record, but through the secret
// record reader. If the second step fails with "x", the caller sees "invalid args `update` for
// command `update_lock_pins`: x". Nothing is changed until the whole update has decoded.
shell::Reply cmd_update_lock_pins(const CommandArgs& args, const AppStates& states) {
  auto value = args.secret_record("update", "LockPinUpdate");
  if (!value) return reject_text(value.error());
  auto update = security::read_lock_pin_update(**value);
  if (!update) return reject_text("invalid args `update` for command `update_lock_pins`: " + update.error());
  if (!states.security) return no_security_state();
  return reply_or_reject(security::update_lock_pins(*states.security, *update));
}

// The status call returns a plain value, not a result that can fail, so it is serialised directly.
// The missing state is the one rejection made here.
shell::Reply cmd_security_migration_status(const CommandArgs&, const AppStates& states) {
  if (!states.security) return no_security_state();
  return reply_value(nlohmann::ordered_json(security::security_migration_status(*states.security)));
}

// The token is optional: a failed read rejects, but an absent token is still passed on, and the
// migration decides what that means.
shell::Reply cmd_security_migrate_legacy_session(const CommandArgs& args, const AppStates& states) {
  auto token = args.optional_secret_text("accessToken");
  if (!token) return reject_text(token.error());
  if (!states.security) return no_security_state();
  return reply_or_reject(security::security_migrate_legacy_session(*states.security, *token));
}

shell::Reply cmd_security_complete_webview_migration(const CommandArgs&, const AppStates& states) {
  if (!states.security) return no_security_state();
  return reply_or_reject(security::security_complete_webview_migration(*states.security));
}

// The limit is optional and no default is filled in here; list_event_gallery receives the optional
// and chooses. The listing needs the registry as well as the security state.
shell::Reply cmd_list_local_gallery(const CommandArgs& args, const AppStates& states) {
  auto event_id = args.text("eventId");
  if (!event_id) return reject_text(event_id.error());
  auto limit = args.optional_u64("limit");
  if (!limit) return reject_text(limit.error());
  if (!states.security) return no_security_state();
  if (!states.registry) return no_media_registry();
  auto items = media::list_event_gallery(*event_id, *limit, *states.security, *states.registry);
  if (!items) return reject_text(items.error());
  // gallery_items_json already returns JSON text, so it is wrapped as JSON directly. Sending it as
  // a text value would encode it a second time.
  return shell::Reply::json(media::gallery_items_json(*items));
}

// The caller names an image by media ID and not by path. The ID is resolved with the help of the
// registry, which is why a missing registry rejects the call.
shell::Reply cmd_load_local_gallery_image(const CommandArgs& args, const AppStates& states) {
  auto media_id = args.text("mediaId");
  if (!media_id) return reject_text(media_id.error());
  if (!states.security) return no_security_state();
  if (!states.registry) return no_media_registry();
  return reply_or_reject(media::load_local_gallery_image(*states.security, *states.registry, *media_id));
}

// The longest edge is optional and handed over still wrapped, so the default size and any bounds
// belong to load_local_gallery_thumbnail.
shell::Reply cmd_load_local_gallery_thumbnail(const CommandArgs& args, const AppStates& states) {
  auto media_id = args.text("mediaId");
  if (!media_id) return reject_text(media_id.error());
  auto max_edge = args.optional_u32("maxEdge");
  if (!max_edge) return reject_text(max_edge.error());
  if (!states.security) return no_security_state();
  if (!states.registry) return no_media_registry();
  return reply_or_reject(
      media::load_local_gallery_thumbnail(*states.security, *states.registry, *media_id, *max_edge));
}

// First step of the staged AI flow. A result is stored under an event ID and a recovery ID, and
// the same pair is later used to load, commit or discard it. The media registry is not needed yet.
shell::Reply cmd_stage_ai_result(const CommandArgs& args, const AppStates& states) {
  auto data = args.text_view("base64Data");
  if (!data) return reject_text(data.error());
  auto event_id = args.text("eventId");
  if (!event_id) return reject_text(event_id.error());
  auto recovery_id = args.text("recoveryId");
  if (!recovery_id) return reject_text(recovery_id.error());
  if (!states.security) return no_security_state();
  return reply_or_reject(media::stage_ai_result(*states.security, *data, *event_id, *recovery_id,
                                                states.security->auth->clock()));
}

// Uses the same two IDs as cmd_stage_ai_result, so a caller that still has them can fetch the
// result again before deciding whether to commit or discard it.
shell::Reply cmd_load_staged_ai_result(const CommandArgs& args, const AppStates& states) {
  auto event_id = args.text("eventId");
  if (!event_id) return reject_text(event_id.error());
  auto recovery_id = args.text("recoveryId");
  if (!recovery_id) return reject_text(recovery_id.error());
  if (!states.security) return no_security_state();
  return reply_or_reject(media::load_staged_ai_result(*states.security, *event_id, *recovery_id));
}

// Takes just the event ID, so a caller that has lost the recovery IDs can still ask what is staged
// for that event.
shell::Reply cmd_list_staged_ai_results(const CommandArgs& args, const AppStates& states) {
  auto event_id = args.text("eventId");
  if (!event_id) return reject_text(event_id.error());
  if (!states.security) return no_security_state();
  return reply_or_reject(media::list_staged_ai_results(*states.security, *event_id));
}

// The commit is the one staged command that needs the media registry, and it makes the media key
// mandatory, whereas cmd_save_photo accepts a call without one.
shell::Reply cmd_commit_staged_ai_result(const CommandArgs& args, const AppStates& states) {
  auto event_id = args.text("eventId");
  if (!event_id) return reject_text(event_id.error());
  auto recovery_id = args.text("recoveryId");
  if (!recovery_id) return reject_text(recovery_id.error());
  auto media_key = args.text("mediaKey");
  if (!media_key) return reject_text(media_key.error());
  if (!states.security) return no_security_state();
  if (!states.registry) return no_media_registry();
  return reply_or_reject(media::commit_staged_ai_result(*states.security, *states.registry, *event_id, *recovery_id,
                                                        *media_key, states.security->auth->clock()));
}

// The other way to end the flow. It takes the same pair of IDs as the commit but no media key or
// registry.
shell::Reply cmd_discard_staged_ai_result(const CommandArgs& args, const AppStates& states) {
  auto event_id = args.text("eventId");
  if (!event_id) return reject_text(event_id.error());
  auto recovery_id = args.text("recoveryId");
  if (!recovery_id) return reject_text(recovery_id.error());
  if (!states.security) return no_security_state();
  return reply_or_reject(media::discard_staged_ai_result(*states.security, *event_id, *recovery_id));
}

shell::Reply cmd_remote_operator_addresses(const CommandArgs&, const AppStates&) {
  return reply_or_reject(remote_operator::remote_operator_addresses());
}

// The download needs no state, so the URL is the sole input. Success and failure are split by hand
// because the data URL goes out through reply_unescaped_text and not through the usual helper.
shell::Reply cmd_fetch_ai_output(const CommandArgs& args, const AppStates&) {
  auto url = args.text("url");
  if (!url) return reject_text(url.error());
  auto data_url = ai::fetch_ai_output(*url);
  if (!data_url) return reject_text(data_url.error());
  return reply_unescaped_text(*data_url);
}

}  // namespace

// Never destroyed: a task still at work at exit (a print caught in the spooler) holds its row.
const std::vector<CommandSpec>& command_table() {
  // Built on the first call, and C++ guarantees that this happens once even if several threads
  // arrive together. The middle column is the sync flag: get_device_id (true) answers before
  // dispatch returns, while print_photo (false) runs as a task on the pool. Bodies marked false
  // may overlap, so they should keep no unguarded state of their own.
  static const auto* table = new std::vector<CommandSpec>{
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
      {"save_photo", false, cmd_save_photo},
      {"save_original", false, cmd_save_original},
      {"save_gif", false, cmd_save_gif},
      {"save_video", false, cmd_save_video},
      {"lock_pin_status", false, cmd_lock_pin_status},
      {"verify_lock_pin", false, cmd_verify_lock_pin},
      {"update_lock_pins", false, cmd_update_lock_pins},
      {"security_migration_status", true, cmd_security_migration_status},
      {"security_migrate_legacy_session", false, cmd_security_migrate_legacy_session},
      {"security_complete_webview_migration", true, cmd_security_complete_webview_migration},
      {"list_local_gallery", false, cmd_list_local_gallery},
      {"load_local_gallery_image", false, cmd_load_local_gallery_image},
      {"load_local_gallery_thumbnail", false, cmd_load_local_gallery_thumbnail},
      {"stage_ai_result", false, cmd_stage_ai_result},
      {"load_staged_ai_result", false, cmd_load_staged_ai_result},
      {"list_staged_ai_results", false, cmd_list_staged_ai_results},
      {"commit_staged_ai_result", false, cmd_commit_staged_ai_result},
      {"discard_staged_ai_result", false, cmd_discard_staged_ai_result},
      {"tethered_camera_status", false, cmd_tethered_camera_status},
      {"start_tethered_camera", false, cmd_start_tethered_camera},
      {"recover_tethered_camera", false, cmd_recover_tethered_camera},
      {"tethered_camera_preview", false, cmd_tethered_camera_preview},
      {"capture_tethered_photo", false, cmd_capture_tethered_photo},
      {"stop_tethered_camera_preview", false, cmd_stop_tethered_camera_preview},
      {"stop_tethered_camera", false, cmd_stop_tethered_camera},
      {"whatsapp_sharing_start", false, cmd_whatsapp_sharing_start},
      {"whatsapp_sharing_status", false, cmd_whatsapp_sharing_status},
      {"whatsapp_sharing_pair", false, cmd_whatsapp_sharing_pair},
      {"whatsapp_sharing_send", false, cmd_whatsapp_sharing_send},
      {"whatsapp_sharing_stop", false, cmd_whatsapp_sharing_stop},
      {"whatsapp_sharing_logout", false, cmd_whatsapp_sharing_logout},
      {"remote_operator_addresses", true, cmd_remote_operator_addresses},
      {"generate_ai_photo", false, cmd_generate_ai_photo},
      {"fetch_ai_output", false, cmd_fetch_ai_output},
      {"print_photo", false, cmd_print_photo},
      {"print_test_page", false, cmd_print_test_page},
      {"list_printers", false, cmd_list_printers},
      {"get_printer_capabilities", false, cmd_get_printer_capabilities},
      {"get_print_job_status", false, cmd_get_print_job_status},
      {"cancel_print_job", false, cmd_cancel_print_job},
      {"list_print_servers", true, cmd_list_print_servers},
      {"connect_print_server", false, cmd_connect_print_server},
      {"forget_manual_print_server", false, cmd_forget_manual_print_server},
      {"announce_print_server", false, cmd_announce_print_server},
      {"get_print_server_assignment", false, cmd_get_print_server_assignment},
      {"get_remote_print_job", false, cmd_get_remote_print_job},
      {"submit_remote_print", false, cmd_submit_remote_print},
      {"sync_print_server_gallery", false, cmd_sync_print_server_gallery},
  };
  return *table;
}

}  // namespace pictova::app
