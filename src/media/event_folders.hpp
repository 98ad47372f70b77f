// Which folder holds an event's media, and the sanitizer that turns names and ids into
// single path components.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pictova::security {
struct SecurityState;
}

namespace pictova::media {

inline constexpr const char* kDefaultMediaRootName = "Event_Photos";

// A non-empty component of ASCII letters, digits, "_" and "-" only: every other
// character becomes "_", spaces at the ends go, inner spaces become "_", and an empty
// result is "Default". Never fails.
std::string sanitize_path_component(std::string_view text);

// The default media root for a program in `app_dir`: "Event_Photos" beside it, or, in a
// development build, in the project's source folder.
std::filesystem::path default_media_root_for(const std::filesystem::path& app_dir);

// The event's media folder: the media root (the configured one when not blank, else the
// default, created when missing) joined with the sanitized folder name (the name when
// not blank, else the event id, else "Default"), created with its parents.
std::expected<std::filesystem::path, std::string> ensure_event_media_folder(
    const std::optional<std::string>& configured_root, const std::optional<std::string>& event_id,
    const std::optional<std::string>& folder_name);

struct EventMediaFolder {
  std::string user_id;  // the signed-in account the files are registered under
  std::filesystem::path folder;
};

// The session check, the event check against the settings file in the data directory,
// then the event's folder from its settings.
std::expected<EventMediaFolder, std::string> resolve_event_media_folder(security::SecurityState& state,
                                                                        std::string_view event_id);

}  // namespace pictova::media
