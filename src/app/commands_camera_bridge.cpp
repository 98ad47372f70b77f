/*
 * Connects the tethered camera commands to the camera bridge. Each body reads any arguments first,
 * then rejects if the shared camera state is missing, and then calls the bridge with that state.
 * The commands that may need the bridge's programs also get a freshly built host describing where
 * to look, while the two stop commands work on the state alone. Capturing a photo additionally
 * needs the security state.
 */
#include "app/commands_camera_bridge.hpp"

#include <filesystem>

#include "app/args.hpp"
#include "app/reply.hpp"
#include "camera_bridge/capture.hpp"
#include "camera_bridge/commands.hpp"
#include "platform/paths.hpp"
#include "security/security_state.hpp"

namespace pictova::app {
namespace {

// Registered at start-up; only a table driven without it lacks it.
shell::Reply no_camera_state() { return reject_text("Canon bridge state is unavailable."); }

// TMPDIR when set, else /tmp.
std::filesystem::path temp_folder() {
  // The overload with an error code does not throw. If TMPDIR names a folder that does not exist,
  // the code is set and /tmp is used instead.
  std::error_code ec;
  auto folder = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : folder;
}

}  // namespace

// Without a window the resource folder keeps its default. The data folder is stored as a function,
// so it is looked up when the host's user asks for it, not here.
platform::BridgeHost bridge_host(const AppStates& states) {
  platform::BridgeHost host;
  if (states.app != nullptr) host.resource_dir = states.app->resource_dir();
  host.resolve_data_dir = [] { return platform::resolve_data_dir(); };
  return host;
}

shell::Reply cmd_tethered_camera_status(const CommandArgs&, const AppStates& states) {
  if (!states.camera_bridge) return no_camera_state();
  return reply_or_reject(camera_bridge::tethered_camera_status(bridge_host(states), *states.camera_bridge));
}

shell::Reply cmd_start_tethered_camera(const CommandArgs&, const AppStates& states) {
  if (!states.camera_bridge) return no_camera_state();
  return reply_or_reject(camera_bridge::start_tethered_camera(bridge_host(states), *states.camera_bridge));
}

shell::Reply cmd_recover_tethered_camera(const CommandArgs& args, const AppStates& states) {
  auto reason = args.text("reason");
  if (!reason) return reject_text(reason.error());
  if (!states.camera_bridge) return no_camera_state();
  return reply_or_reject(
      camera_bridge::recover_tethered_camera(bridge_host(states), *states.camera_bridge, *reason));
}

// A frame is sent as raw bytes, not JSON, so the error is handled separately. Moving the buffer
// avoids copying it for every preview.
shell::Reply cmd_tethered_camera_preview(const CommandArgs&, const AppStates& states) {
  if (!states.camera_bridge) return no_camera_state();
  auto frame = camera_bridge::tethered_camera_preview(bridge_host(states), *states.camera_bridge);
  if (!frame) return reject_text(frame.error());
  return shell::Reply::bytes(std::move(*frame));
}

// The camera state is checked before the security state, so the camera message wins when both are
// missing. The clock comes from the security state, which must therefore be tested before the call
// is assembled.
shell::Reply cmd_capture_tethered_photo(const CommandArgs& args, const AppStates& states) {
  auto session_id = args.text("sessionId");
  if (!session_id) return reject_text(session_id.error());
  auto event_id = args.text("eventId");
  if (!event_id) return reject_text(event_id.error());
  if (!states.camera_bridge) return no_camera_state();
  if (!states.security) return reject_text("Security state unavailable");
  return reply_or_reject(camera_bridge::capture_tethered_photo(
      bridge_host(states), *states.camera_bridge, *states.security, *session_id, *event_id,
      states.security->auth->clock(), temp_folder()));
}

shell::Reply cmd_stop_tethered_camera_preview(const CommandArgs&, const AppStates& states) {
  if (!states.camera_bridge) return no_camera_state();
  return reply_or_reject(camera_bridge::stop_tethered_camera_preview(*states.camera_bridge));
}

shell::Reply cmd_stop_tethered_camera(const CommandArgs&, const AppStates& states) {
  if (!states.camera_bridge) return no_camera_state();
  return reply_or_reject(camera_bridge::stop_tethered_camera(*states.camera_bridge));
}

}  // namespace pictova::app
