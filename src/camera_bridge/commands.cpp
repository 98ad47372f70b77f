/*
 * Carries out the camera commands against the one bridge held in CameraBridgeState. Each command
 * holds command_lock from start to finish, so they run one at a time and a slow request delays the
 * next. They differ in what a failure costs: an unreadable status ends the bridge, a failed
 * connection at start gets one fresh bridge, and a failed preview leaves the bridge as it is. The
 * stop commands do not start a bridge.
 */
#include "camera_bridge/commands.hpp"

#include <mutex>

#include "core/console.hpp"

namespace pictova::camera_bridge {
namespace {

// Limits what a caller can put in the log to a fixed set of phrases. The match is exact, so
// "First-frame timeout" becomes "unspecified". The returned view points at a literal and does not
// depend on the caller's text staying alive.
std::string_view counted_reason(std::string_view reason) {
  for (std::string_view known : {"preview failure threshold", "first-frame timeout", "capture failure"})
    if (reason == known) return known;
  return "unspecified";
}

// Takes no lock itself; both callers already hold command_lock.
std::expected<TetheredCameraStatus, std::string> ensure_and_connect(const CameraBridgeHost& host,
                                                                    CameraBridgeState& state) {
  auto connection = ensure_camera_bridge(host, state);
  if (!connection) return std::unexpected(connection.error());
  return connect_camera_bridge(*connection, state);
}

}  // namespace

std::expected<TetheredCameraStatus, std::string> tethered_camera_status(const CameraBridgeHost& host,
                                                                        CameraBridgeState& state) {
  std::lock_guard command(state.command_lock);
  auto connection = ensure_camera_bridge(host, state);
  if (!connection) return std::unexpected(connection.error());
  auto status = [&]() -> std::expected<TetheredCameraStatus, std::string> {
    auto reply = camera_bridge_request(
        {state.timings.health_timeout, std::nullopt, BridgeMethod::Get, *connection, "/health"}, state.console);
    if (!reply) return std::unexpected(reply.error());
    auto read = read_status_reply(*reply);
    if (!read) return std::unexpected("Invalid Canon bridge status: " + read.error());
    return read;
  }();
  // Reached when the request failed or its reply could not be read. A status that was read keeps
  // the bridge, whatever it says about the camera.
  if (!status) terminate_camera_bridge(state);
  return status;
}

std::expected<TetheredCameraStatus, std::string> start_tethered_camera(const CameraBridgeHost& host,
                                                                       CameraBridgeState& state) {
  std::lock_guard command(state.command_lock);
  auto connection = ensure_camera_bridge(host, state);
  if (!connection) return std::unexpected(connection.error());
  auto first = connect_camera_bridge(*connection, state);
  // Any status that was obtained ends the command here, even one that reports no connected camera;
  // the retry is for an error.
  if (first) return first;
  // One retry on a fresh bridge; a failed retry ends nothing.
  terminate_camera_bridge(state);
  auto retry = ensure_and_connect(host, state);
  // Keeps both causes: if the first attempt gave "A" and the retry "B", the caller gets "A
  // Recovery failed: B".
  if (!retry) return std::unexpected(first.error() + " Recovery failed: " + retry.error());
  return retry;
}

std::expected<TetheredCameraStatus, std::string> recover_tethered_camera(const CameraBridgeHost& host,
                                                                         CameraBridgeState& state,
                                                                         std::string_view reason) {
  std::lock_guard command(state.command_lock);
  state.console.err_line("[canon-bridge] hard recovery requested: " + std::string(counted_reason(reason)));
  // Stops the bridge without asking first whether it still works, so the connection below does not
  // depend on its old state.
  stop_camera_bridge(state);
  auto status = ensure_and_connect(host, state);
  std::string failure;
  if (!status) {
    failure = status.error();
  } else if (!status->connected) {
    failure = status->message ? *status->message : std::string("Canon camera is disconnected.");
  } else {
    state.console.err_line("[canon-bridge] hard recovery connected; awaiting decoded preview");
    return status;
  }
  // console_text is applied to the logged copy; the caller receives the failure text unchanged.
  state.console.err_line("[canon-bridge] hard recovery failed: " + core::console_text(failure));
  return std::unexpected(failure);
}

// Fetches one live-view image. None of the failures below ends the bridge, so the caller can ask
// again or request a recovery.
std::expected<std::string, std::string> tethered_camera_preview(const CameraBridgeHost& host,
                                                                CameraBridgeState& state) {
  std::lock_guard command(state.command_lock);
  auto connection = ensure_camera_bridge(host, state);
  if (!connection) return std::unexpected(connection.error());
  auto reply = camera_bridge_request(
      {state.timings.preview_timeout, std::nullopt, BridgeMethod::Get, *connection, "/preview"}, state.console);
  if (!reply) return std::unexpected(reply.error());
  if (!reply->body) return std::unexpected("Could not read Canon live view: " + reply->body.error());
  // An empty body is a reply without a picture and gets its own error, so a success carries at
  // least one byte.
  if (reply->body->empty()) return std::unexpected(kLiveViewEmpty);
  return std::move(*reply->body);
}

std::expected<void, std::string> stop_tethered_camera_preview(CameraBridgeState& state) {
  std::lock_guard command(state.command_lock);
  CameraBridgeConnection connection;
  {
    // Taken inside command_lock and held just long enough to copy the connection, so the request
    // below does not block others that need the record. Keep this order of the two locks, since
    // taking them the other way round elsewhere could deadlock.
    std::lock_guard lock(state.record_mutex);
    // Never starts a bridge; a recorded one is used without checking that it still runs.
    if (!state.record) return {};
    connection = state.record->connection();
  }
  auto reply = camera_bridge_request(
      {state.timings.stop_preview_timeout, std::string("{}"), BridgeMethod::Post, connection, "/stop-preview", false},
      state.console);
  // The record stays in place after a failure; ending the bridge is left to other commands.
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<void, std::string> stop_tethered_camera(CameraBridgeState& state) {
  // Waits for a running command to finish, so the bridge is not stopped in the middle of a
  // capture.
  std::lock_guard command(state.command_lock);
  stop_camera_bridge(state);
  return {};
}

}  // namespace pictova::camera_bridge
