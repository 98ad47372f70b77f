// The four save commands: what a guest session produced goes into its event's media
// folder and is registered. Each runs within the calling command's task.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "media/media_files.hpp"

namespace pictova::core {
class Clock;
class Console;
}  // namespace pictova::core

namespace pictova::security {
struct SecurityState;
}

namespace pictova::media {

class PrintPathRegistry;

inline constexpr const char* kRawCapturesFolderName = "raw-captures";

// The final photo or strip, or an AI photo under a media key.
std::expected<SavedMedia, std::string> save_photo(security::SecurityState& state, PrintPathRegistry& registry,
                                                  std::string_view base64_data, std::string_view event_id,
                                                  const std::optional<std::string>& media_key,
                                                  const core::Clock& clock);

// One original capture of a session, stored as sent.
std::expected<SavedMedia, std::string> save_original(security::SecurityState& state, PrintPathRegistry& registry,
                                                     std::string_view base64_data, std::string_view session_id,
                                                     std::uint32_t slot_index, std::string_view event_id,
                                                     const core::Clock& clock);

// An animated GIF of the frames; its figures go to the console and the performance log.
std::expected<SavedMedia, std::string> save_gif(security::SecurityState& state, PrintPathRegistry& registry,
                                                std::span<const std::string> base64_frames, std::uint32_t duration_ms,
                                                std::string_view event_id, const core::Clock& clock,
                                                core::Console& console);

// A video recorded in the web UI, stored as sent.
std::expected<SavedMedia, std::string> save_video(security::SecurityState& state, PrintPathRegistry& registry,
                                                  std::string_view base64_data, std::string_view event_id,
                                                  const core::Clock& clock);

}  // namespace pictova::media
