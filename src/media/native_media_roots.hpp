// Media folders the operator chose in the native folder picker during this run.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pictova::security {
struct SecurityState;
}

namespace pictova::media {

std::expected<void, std::string> record_native_media_root(security::SecurityState& state,
                                                          const std::filesystem::path& canonical);

// Succeeds when the operator chose this folder in the picker since the program started.
std::expected<void, std::string> require_native_media_root(security::SecurityState& state,
                                                           const std::filesystem::path& canonical);

// Shows the picker and waits; gives a local path or a file URL, or none when cancelled.
using FolderPicker = std::function<std::optional<std::string>()>;

// Lets the operator pick an event media folder and records it. Replies the canonical
// path, or none when the operator cancelled.
std::expected<std::optional<std::string>, std::string> select_event_media_root(security::SecurityState& state,
                                                                               const FolderPicker& pick);

}  // namespace pictova::media
