/*
 * Answers six commands, start, status, pair, send, stop and logout, for the one WhatsApp bridge
 * held in a shared WhatsappBridgeState. Each command first needs a signed-in session and then
 * holds command_lock to its end, so no two of them start, use or end the bridge at once. Start and
 * pair may launch the bridge, send and status only use a running one, and stop and logout take it
 * out of the state before ending it. Failures go back to the caller as short error codes.
 */
#include "whatsapp_bridge/commands.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "booth/settings_store.hpp"
#include "security/command_guard.hpp"
#include "security/security_state.hpp"

namespace pictova::whatsapp_bridge {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotReady = "whatsapp_not_ready";
constexpr const char* kSendFailed = "whatsapp_send_failed";
constexpr const char* kInvalidRecipient = "whatsapp_invalid_recipient";
constexpr const char* kProfileCleanupFailed = "whatsapp_profile_cleanup_failed";
// Logout deletes a profile folder only when its parent folder has this name.
constexpr const char* kProfileRootName = "whatsapp-web";

WhatsappBridgeStatus stopped() { return {"stopped", false}; }

std::expected<nlohmann::json, std::string> load_event(security::SecurityState& security, std::string_view user_id,
                                                      std::string_view event_id) {
  return security::load_event_scope(security.data_dir / booth::kSettingsFileName, user_id, event_id);
}

// What a failed "/send" means to the guest's operator.
std::string send_failure(const std::string& error) {
  // The error text is matched as an HTTP status code: "422" becomes
  // whatsapp_recipient_unregistered, while a text not listed here, such as "500", ends as
  // kWhatsappBridgeUnavailable.
  if (error == "409") return kNotReady;
  if (error == "422") return "whatsapp_recipient_unregistered";
  if (error == "400" || error == "413") return kInvalidRecipient;
  if (error == "502") return kSendFailed;
  return kWhatsappBridgeUnavailable;
}

std::string send_body(const WhatsappMessage& message) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["recipient"] = message.recipient;
  body["message"] = message.message;
  body["requestId"] = message.request_id;
  // With the replace handler, invalid UTF-8 in a message becomes the replacement character; the
  // default handler would throw from dump.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A request whose answer is ignored, then the end of the bridge; the record is released
// when it goes out of scope.
void end_bridge(WhatsappBridgeProcess& process, std::string_view farewell, std::chrono::milliseconds timeout) {
  // An empty farewell skips the request and goes straight to the kill. Since the answer is
  // dropped, a bridge that fails to reply is killed all the same.
  if (!farewell.empty()) {
    const WhatsappBridgeConnection connection = process.connection();
    (void)whatsapp_bridge_request({timeout, std::string("{}"), WhatsappMethod::Post, connection, farewell});
  }
  kill_whatsapp_process(process);
}

}  // namespace

// Found by the JSON library through argument-dependent lookup. The "qr" key is written even
// without a code, as null, so the reply keeps one shape.
void to_json(nlohmann::ordered_json& json, const WhatsappPairingStatus& status) {
  json = nlohmann::ordered_json::object();
  json["state"] = status.state;
  json["ready"] = status.ready;
  json["qr"] = status.qr ? nlohmann::ordered_json(*status.qr) : nlohmann::ordered_json(nullptr);
}

void to_json(nlohmann::ordered_json& json, const WhatsappSendResult& result) {
  json = nlohmann::ordered_json::object();
  json["requestId"] = result.request_id;
  json["sent"] = result.sent;
}

std::expected<WhatsappBridgeStatus, std::string> whatsapp_sharing_start(const platform::BridgeHost& host,
                                                                        WhatsappBridgeState& state,
                                                                        security::SecurityState& security,
                                                                        std::string_view event_id) {
  auto user_id = security::require_session(*security.auth);
  if (!user_id) return std::unexpected(user_id.error());
  auto event = load_event(security, *user_id, event_id);
  if (!event) return std::unexpected(event.error());
  // Only whether sharing is on and well-formed matters here; nothing is sent yet.
  if (auto settings = read_whatsapp_sharing_settings(*event); !settings) return std::unexpected(settings.error());

  // Taken only after the session, event and settings checks, so a call that fails them never waits
  // behind a slow command.
  std::lock_guard command(state.command_lock);
  return ensure_whatsapp_bridge(host, state, security, *user_id);
}

std::expected<WhatsappBridgeStatus, std::string> whatsapp_sharing_status(WhatsappBridgeState& state,
                                                                         security::SecurityState& security) {
  auto user_id = security::require_session(*security.auth);
  if (!user_id) return std::unexpected(user_id.error());

  std::lock_guard command(state.command_lock);
  auto running = running_whatsapp_bridge(state, *user_id);
  // The lookup has two layers: an error, or a success that holds no bridge. Status reports both as
  // stopped, while pair, send and stop pass the error on.
  if (!running || !*running) return stopped();
  auto health = whatsapp_bridge_health(**running, state.timings);
  if (health) return *health;
  // A bridge that no longer answers is of no use: the next start begins afresh.
  discard_whatsapp_bridge(state);
  return stopped();
}

std::expected<WhatsappPairingStatus, std::string> whatsapp_sharing_pair(const platform::BridgeHost& host,
                                                                        WhatsappBridgeState& state,
                                                                        security::SecurityState& security) {
  auto user_id = security::require_session(*security.auth);
  if (!user_id) return std::unexpected(user_id.error());

  std::lock_guard command(state.command_lock);
  // Pairing starts the bridge when none is running, so the operator needs no separate start call.
  auto initialized = ensure_whatsapp_bridge(host, state, security, *user_id);
  if (!initialized) return std::unexpected(initialized.error());
  const std::string& after_init = initialized->state;
  // In these states there is no pairing to ask for, so the state itself is the successful answer,
  // for example "auth_failure", not ready, no code.
  if (after_init == "disconnected" || after_init == "auth_failure" || after_init == "stopped")
    return WhatsappPairingStatus{after_init, false, std::nullopt};

  // Starting returns only a status, so the bridge is looked up again to get its connection.
  auto running = running_whatsapp_bridge(state, *user_id);
  if (!running) return std::unexpected(running.error());
  if (!*running) return std::unexpected(kWhatsappBridgeUnavailable);
  auto pairing = decode_whatsapp_reply(
      {state.timings.pairing_timeout, std::nullopt, WhatsappMethod::Get, **running, "/pairing"});
  if (!pairing) return std::unexpected(kWhatsappBridgeUnavailable);

  const WhatsappBridgeStatus status = whatsapp_status_from_json(*pairing);
  WhatsappPairingStatus reply{status.state, status.ready, std::nullopt};
  // A code is passed on only in this state; in another one, a "qr" member in the reply is ignored.
  if (status.state == "qr_required") {
    static constexpr std::string_view kQr[] = {"qr"};
    const nlohmann::json* qr = whatsapp_reply_members(*pairing, kQr)[0];
    // The type test must come before get_ref, which throws on a value that is not a string. An
    // empty text counts as no code.
    if (qr != nullptr && qr->is_string() && !qr->get_ref<const std::string&>().empty())
      reply.qr = qr->get<std::string>();
  }
  return reply;
}

std::expected<WhatsappSendResult, std::string> whatsapp_sharing_send(WhatsappBridgeState& state,
                                                                     security::SecurityState& security,
                                                                     const WhatsappSendRequest& request,
                                                                     std::string_view gallery_download_origin) {
  auto user_id = security::require_session(*security.auth);
  if (!user_id) return std::unexpected(user_id.error());
  auto event = load_event(security, *user_id, request.event_id);
  if (!event) return std::unexpected(event.error());
  // Built before the lock and the bridge lookup, so a bad request reports its own error even when
  // no bridge is running.
  auto message = build_whatsapp_message(*event, request, gallery_download_origin);
  if (!message) return std::unexpected(message.error());

  std::lock_guard command(state.command_lock);
  auto running = running_whatsapp_bridge(state, *user_id);
  if (!running) return std::unexpected(running.error());
  // Sending never starts a bridge: pairing is the operator's step.
  if (!*running) return std::unexpected(kNotReady);
  const WhatsappBridgeConnection& connection = **running;
  auto health = whatsapp_bridge_health(connection, state.timings);
  // A bridge that does not answer and one that is not yet ready give the same code. Unlike status,
  // send leaves the bridge in place.
  if (!health || !health->ready) return std::unexpected(kNotReady);

  auto reply = decode_whatsapp_reply(
      {state.timings.send_timeout, send_body(*message), WhatsappMethod::Post, connection, "/send"});
  if (!reply) return std::unexpected(send_failure(reply.error()));
  // Only the JSON value true counts as delivered.
  static constexpr std::string_view kSent[] = {"sent"};
  const nlohmann::json* sent = whatsapp_reply_members(*reply, kSent)[0];
  // A missing member, 1 or "true" all end as kSendFailed. The boolean test comes first because
  // get<bool> throws on other types.
  if (sent == nullptr || !sent->is_boolean() || !sent->get<bool>()) return std::unexpected(kSendFailed);
  // The id is the caller's own, not one read from the bridge's reply.
  return WhatsappSendResult{request.request_id, true};
}

std::expected<void, std::string> whatsapp_sharing_stop(WhatsappBridgeState& state, security::SecurityState& security) {
  auto user_id = security::require_session(*security.auth);
  if (!user_id) return std::unexpected(user_id.error());

  std::lock_guard command(state.command_lock);
  auto running = running_whatsapp_bridge(state, *user_id);
  if (!running) return std::unexpected(running.error());
  // Stopping when nothing runs is a success, so the call can be repeated.
  if (!*running) return {};
  auto taken = take_whatsapp_bridge(state);
  if (!taken) return {};
  end_bridge(*taken, "/stop", state.timings.stop_timeout);
  return {};
}

std::expected<void, std::string> whatsapp_sharing_logout(WhatsappBridgeState& state,
                                                         security::SecurityState& security) {
  auto user_id = security::require_session(*security.auth);
  if (!user_id) return std::unexpected(user_id.error());

  std::lock_guard command(state.command_lock);
  // Takes whichever bridge is held, without the per-user lookup that stop makes. It ends before
  // the folder is removed, so it is not still using files being deleted.
  if (auto taken = take_whatsapp_bridge(state)) {
    // Another account's bridge is ended without a logout, so its WhatsApp session survives
    // in its own profile.
    const bool ours = taken->profile_key == *user_id;
    // With a bridge of user "a" and a session of user "b", the farewell is empty and the bridge is
    // only killed.
    end_bridge(*taken, ours ? "/logout" : "", state.timings.logout_timeout);
  }

  // Built from the signed-in user's id, so even after ending another account's bridge only the
  // caller's own profile is removed.
  const fs::path profile = whatsapp_profile_dir(security.security_dir, *user_id);
  // The overloads that take an error code report failure through it instead of throwing. A missing
  // folder is not a directory, so logout then succeeds with nothing to delete.
  std::error_code ec;
  // Only a real folder is ours to delete; a link stands for something else.
  if (!fs::is_directory(fs::symlink_status(profile, ec))) return {};
  // A last check on the path before the recursive delete: a profile not directly under the
  // expected root is left alone, and the call still succeeds.
  if (profile.parent_path().filename() != kProfileRootName) return {};
  fs::remove_all(profile, ec);
  // Some files may already be gone when this is returned, as remove_all does not undo its work.
  if (ec) return std::unexpected(kProfileCleanupFailed);
  return {};
}

}  // namespace pictova::whatsapp_bridge
