// The bodies of the settings commands. Each takes the signed-in user id (from the
// session requirement, checked by the caller) and the data directory.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pictova::booth {

inline constexpr std::size_t kMaxSettingsJsonBytes = 67108864;

// The size check of `save_settings`, which runs before the session check:
// "settings_too_large" for a text longer than kMaxSettingsJsonBytes.
std::expected<void, std::string> check_settings_json_size(std::string_view settings_json);

// Succeeds when the canonical folder is one the operator chose in the native folder
// picker; otherwise fails with its own code.
using NativeMediaRootCheck = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

// Checks and stores a complete settings document for `user_id`; returns the stored text.
// Newly configured event media folders must pass `require_native_media_root`.
std::expected<std::string, std::string> save_settings(std::string_view settings_json, const std::string& user_id,
                                                      const std::filesystem::path& data_dir,
                                                      const NativeMediaRootCheck& require_native_media_root);

// The stored settings text ("{}" when none, the text unchanged when it is not JSON);
// "account_scope_mismatch" when the stored document names another account.
std::expected<std::string, std::string> load_settings(const std::string& user_id, const std::filesystem::path& data_dir);

// The event registry as stored (created from the settings when missing), or the default
// registry when there are no settings; refused like load_settings for another account's document.
std::expected<nlohmann::json, std::string> load_event_registry(const std::string& user_id,
                                                               const std::filesystem::path& data_dir);

// Event id -> `settings.eventFolderSettings.folderPath` for every event whose folder path
// is a string that is not blank. The text is kept untrimmed.
std::map<std::string, std::string> event_media_roots(const nlohmann::json& document);

}  // namespace pictova::booth
