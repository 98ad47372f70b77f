// The kiosk's side of the camera bridge's HTTP protocol: one request function, the two
// reply records and the connect operation.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "camera_bridge/supervisor.hpp"

namespace pictova::camera_bridge {

enum class BridgeMethod { Get, Post };

struct CameraBridgeRequest {
  std::chrono::milliseconds timeout;        // the whole exchange, body included
  std::optional<std::string> json_body;     // sent as application/json when present
  BridgeMethod method = BridgeMethod::Get;
  const CameraBridgeConnection& connection;
  std::string_view path;
  // False for routes whose 2xx body is never used: it is not read at all.
  bool read_body = true;
};

// A 2xx reply. `body` holds the client's text when the body broke after the status came.
struct CameraBridgeReply {
  int status = 0;
  std::expected<std::string, std::string> body;
};

// Sends one request with the bridge's token. Transport failures give "Canon bridge is
// unavailable: ...", statuses outside 2xx "Canon bridge error: ..." with the body; both
// print a line except for "/health".
std::expected<CameraBridgeReply, std::string> camera_bridge_request(const CameraBridgeRequest& request,
                                                                    core::Console& console);

struct TetheredCameraStatus {
  bool available = false;
  bool connected = false;
  std::optional<std::string> device_name;
  std::optional<std::string> message;
  bool operator==(const TetheredCameraStatus&) const = default;
};
// {available, connected, deviceName, message}, the last two null when absent.
void to_json(nlohmann::ordered_json& json, const TetheredCameraStatus& status);

struct BridgeCaptureResponse {
  std::string path;
  std::string working_path;
};

// The error text of a body the reader refused, whatever the reason.
inline constexpr const char* kBridgeBodyDecodeError = "error decoding response body";

// One JSON object (or the array of the fields in order); named keys exact and once,
// other keys ignored.
std::expected<TetheredCameraStatus, std::string> parse_tethered_camera_status(std::string_view bytes);
std::expected<BridgeCaptureResponse, std::string> parse_bridge_capture_response(std::string_view bytes);

// A 2xx reply's body read as a status record; the error is the client's or reader's text.
std::expected<TetheredCameraStatus, std::string> read_status_reply(const CameraBridgeReply& reply);

// POST "/connect"; the status is returned whatever it says.
std::expected<TetheredCameraStatus, std::string> connect_camera_bridge(const CameraBridgeConnection& connection,
                                                                       CameraBridgeState& state);

}  // namespace pictova::camera_bridge
