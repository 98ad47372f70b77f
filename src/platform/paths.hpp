// Where the program lives and where it keeps its data.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace pictova::platform {

// The folder that holds the running executable (from /proc/self/exe), else the
// current directory; fails with "Cannot determine app directory: " + the system error.
std::expected<std::filesystem::path, std::string> resolve_app_dir();

// The per-user folder that stands in for LOCALAPPDATA: LOCALAPPDATA when set, else
// $XDG_DATA_HOME, else ~/.local/share. Empty when none of them can be found.
std::optional<std::filesystem::path> local_app_data();

// The data directory: "Pictova" inside local_app_data(), or the application folder
// itself when there is none. Created with its parents on every call; fails with
// "Failed to create Pictova data directory: " + the system error.
std::expected<std::filesystem::path, std::string> resolve_data_dir();

}  // namespace pictova::platform
