// Settings assets and the built-in photo strip, handed to the web UI as data URLs.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pictova::booth {

inline constexpr const char* kDefaultStripFileName = "default_strip.png";

// The asset that an "asset://" reference names in the data directory's asset folder,
// as "data:<type>;base64,<bytes>".
std::expected<std::string, std::string> load_setting_asset(std::string_view asset_ref);
// The same for a data directory given by the caller.
std::expected<std::string, std::string> load_setting_asset_in(std::string_view asset_ref,
                                                              const std::filesystem::path& data_dir);

// Where the built-in strip may be: the resource folder beside the program (when the shell
// names one), then the source tree of a development build.
std::vector<std::filesystem::path> default_strip_candidates(const std::optional<std::filesystem::path>& resource_dir);

// The first candidate that exists, as "data:image/png;base64,<bytes>".
std::expected<std::string, std::string> load_builtin_default_strip(
    const std::optional<std::filesystem::path>& resource_dir);
std::expected<std::string, std::string> load_builtin_default_strip_from(
    const std::vector<std::filesystem::path>& candidates);

}  // namespace pictova::booth
