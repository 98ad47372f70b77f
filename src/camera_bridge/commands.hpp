// The tethered camera commands: status, connect, recovery, live view and stopping.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "camera_bridge/requests.hpp"
#include "camera_bridge/supervisor.hpp"

namespace pictova::camera_bridge {

// A preview's value and its error are both std::string, so a text like this must be wrapped in
// std::unexpected or it would pass as a frame.
inline constexpr const char* kLiveViewEmpty = "Canon live view returned an empty JPEG.";

// Two layers of outcome: the error text means no status could be given, while the record's own
// flags say whether a camera is there, so callers check both.
std::expected<TetheredCameraStatus, std::string> tethered_camera_status(const CameraBridgeHost& host,
                                                                        CameraBridgeState& state);
std::expected<TetheredCameraStatus, std::string> start_tethered_camera(const CameraBridgeHost& host,
                                                                       CameraBridgeState& state);
// `reason` is a view, so the caller's text must stay alive for the call.
std::expected<TetheredCameraStatus, std::string> recover_tethered_camera(const CameraBridgeHost& host,
                                                                         CameraBridgeState& state,
                                                                         std::string_view reason);
// One live-view frame: the bytes as the bridge sent them.
std::expected<std::string, std::string> tethered_camera_preview(const CameraBridgeHost& host,
                                                                CameraBridgeState& state);
// Takes no host, which ensure_camera_bridge needs to find and start the program.
std::expected<void, std::string> stop_tethered_camera_preview(CameraBridgeState& state);
std::expected<void, std::string> stop_tethered_camera(CameraBridgeState& state);

}  // namespace pictova::camera_bridge
