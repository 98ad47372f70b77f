/*
 * Connects the WhatsApp sharing commands to the whatsapp_bridge functions. Each handler reads the
 * arguments it has, makes sure through has_states that both states can be dereferenced, and lets
 * reply_or_reject encode the outcome. Starting and pairing also pass on the host from bridge_host;
 * the others work from the states alone.
 */
#include "app/commands_whatsapp.hpp"

#include "app/args.hpp"
#include "app/commands_camera_bridge.hpp"
#include "app/reply.hpp"
#include "whatsapp_bridge/commands.hpp"

namespace pictova::app {
namespace {

// Both states are registered at start-up; only a table driven without them lacks one.
bool has_states(const AppStates& states) { return states.whatsapp_bridge && states.security; }
// One text serves for either missing state, so the reply does not tell which of them is absent.
shell::Reply no_states() { return reject_text("WhatsApp bridge state is unavailable."); }

}  // namespace

// The event id is read before the states are checked, so a bad argument is the error reported when
// both fail.
shell::Reply cmd_whatsapp_sharing_start(const CommandArgs& args, const AppStates& states) {
  auto event_id = args.text("eventId");
  if (!event_id) return reject_text(event_id.error());
  if (!has_states(states)) return no_states();
  return reply_or_reject(
      whatsapp_bridge::whatsapp_sharing_start(bridge_host(states), *states.whatsapp_bridge, *states.security, *event_id));
}

// The arguments are left unread, so a body that could not be parsed does not fail this command.
shell::Reply cmd_whatsapp_sharing_status(const CommandArgs&, const AppStates& states) {
  if (!has_states(states)) return no_states();
  return reply_or_reject(whatsapp_bridge::whatsapp_sharing_status(*states.whatsapp_bridge, *states.security));
}

shell::Reply cmd_whatsapp_sharing_pair(const CommandArgs&, const AppStates& states) {
  if (!has_states(states)) return no_states();
  return reply_or_reject(
      whatsapp_bridge::whatsapp_sharing_pair(bridge_host(states), *states.whatsapp_bridge, *states.security));
}

shell::Reply cmd_whatsapp_sharing_send(const CommandArgs& args, const AppStates& states) {
  // The values come back in the order of kWhatsappSendRequestKeys, whatever names the web UI's
  // errors show.
  auto fields = args.text_record("request", "WhatsappSendRequest", whatsapp_bridge::kWhatsappSendRequestKeys);
  if (!fields) return reject_text(fields.error());
  if (!has_states(states)) return no_states();
  auto& f = *fields;
  // Filled by position: f[2], the third key's value, becomes the third member. Keys and members
  // must change together.
  const whatsapp_bridge::WhatsappSendRequest request{std::move(f[0]), std::move(f[1]), std::move(f[2]),
                                                     std::move(f[3])};
  return reply_or_reject(whatsapp_bridge::whatsapp_sharing_send(*states.whatsapp_bridge, *states.security, request,
                                                                states.gallery_download_url));
}

shell::Reply cmd_whatsapp_sharing_stop(const CommandArgs&, const AppStates& states) {
  if (!has_states(states)) return no_states();
  return reply_or_reject(whatsapp_bridge::whatsapp_sharing_stop(*states.whatsapp_bridge, *states.security));
}

shell::Reply cmd_whatsapp_sharing_logout(const CommandArgs&, const AppStates& states) {
  if (!has_states(states)) return no_states();
  return reply_or_reject(whatsapp_bridge::whatsapp_sharing_logout(*states.whatsapp_bridge, *states.security));
}

}  // namespace pictova::app
