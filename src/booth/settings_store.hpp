// The booth settings document on disk, the event registry derived from it and the
// asset files that embedded media are moved into. No state, no lock: every call
// reads and writes the files afresh, and each file is replaced in one rename.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pictova::booth {

inline constexpr const char* kSettingsFileName = "booth_settings.json";
inline constexpr const char* kEventRegistryFileName = "booth_event_registry.json";
inline constexpr const char* kLegacySettingsBackupFileName = "booth_settings.legacy-backup.json";
inline constexpr const char* kSettingsAssetsFolderName = "booth_settings_assets";
inline constexpr const char* kAssetReferencePrefix = "asset://";
inline constexpr std::size_t kMaxStoredSettingsBytes = 5242880;

// The files in the program's data directory (resolved afresh, created when missing).
std::expected<std::filesystem::path, std::string> booth_settings_path();
std::expected<std::filesystem::path, std::string> event_registry_path();

// Moves embedded media into asset files, then stores the document and its registry in
// `data_dir`; returns the stored compact text. Changes `document` (asset references).
std::expected<std::string, std::string> write_booth_settings(nlohmann::json& document,
                                                             const std::filesystem::path& data_dir);

// The stored settings text: "{}" when there is none, the text unchanged when it is not
// JSON. A document that still holds embedded media is backed up once and stored again
// with asset references; a missing registry is created.
std::expected<std::string, std::string> read_booth_settings(const std::filesystem::path& data_dir);

// True when any string in the value is an image or video data URL.
bool contains_embedded_media(const nlohmann::json& value);

// Replaces every base64 image or video data URL in the value by an "asset://" reference
// to a file in `assets_dir` named by the content's SHA-256. Data URLs that are not
// base64 stay where they are.
std::expected<void, std::string> extract_embedded_assets(nlohmann::json& value,
                                                         const std::filesystem::path& assets_dir);

// The event list derived from a settings document: {activeEventId, events[{id, name}], schemaVersion}.
nlohmann::json build_event_registry(const nlohmann::json& document);
nlohmann::json event_registry_entry(const std::string& member_name, const nlohmann::json& event);

}  // namespace pictova::booth
