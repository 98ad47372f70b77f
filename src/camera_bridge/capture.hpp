// Tethered capture: the bridge writes the full-size original into the event's folder and
// a working JPEG into a private temporary folder; the kiosk checks both and returns the
// working image.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "camera_bridge/supervisor.hpp"

namespace pictova::core {
class Clock;
}
namespace pictova::security {
struct SecurityState;
}

namespace pictova::camera_bridge {

inline constexpr std::uint32_t kMaxWorkingJpegEdge = 2400;

struct TetheredCaptureResult {
  std::string data_url;
  bool original_saved = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t working_width = 0;
  std::uint32_t working_height = 0;
};
// {dataUrl, originalSaved, width, height, workingWidth, workingHeight}.
void to_json(nlohmann::ordered_json& json, const TetheredCaptureResult& result);

struct CapturedJpegs {
  std::string working_bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t working_width = 0;
  std::uint32_t working_height = 0;
};

// True when both name the same file: their canonical paths when both resolve, else the
// paths themselves, component by component (letter case counts).
bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Measures both JPEGs from their headers and reads the working one whole. Blocking file work.
std::expected<CapturedJpegs, std::string> inspect_captured_jpegs(const std::filesystem::path& original,
                                                                 const std::filesystem::path& working);

// `temp_folder` is the system's temporary folder, where the private working folder lives.
std::expected<TetheredCaptureResult, std::string> capture_tethered_photo(
    const CameraBridgeHost& host, CameraBridgeState& state, security::SecurityState& security,
    std::string_view session_id, std::string_view event_id, const core::Clock& clock,
    const std::filesystem::path& temp_folder);

}  // namespace pictova::camera_bridge
