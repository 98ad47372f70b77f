// Checks that every event-scoped command runs first, and the schema of the booth
// settings document. Plain functions without state; failures are CommandError codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pictova::security {

inline constexpr std::size_t kMaxEventIdBytes = 80;
inline constexpr std::size_t kMaxEventCount = 200;
inline constexpr std::size_t kMaxEventNameBytes = 160;
inline constexpr std::int64_t kMaxSchemaVersion = 7;
inline constexpr std::size_t kMaxCloudSyncBytes = 131072;

// 1 to 80 ASCII letters, digits, "_" or "-"; otherwise "invalid_event_id".
std::expected<void, std::string> validate_event_id(std::string_view event_id);

// The event check: the value stored for `event_id` in the document's `events`, after
// proving that the file at `settings_path` belongs to `user_id`. Fails with
// "invalid_event_id", "settings_unavailable", "settings_invalid",
// "account_scope_mismatch" or "event_scope_invalid", checked in that order.
std::expected<nlohmann::json, std::string> load_event_scope(const std::filesystem::path& settings_path,
                                                            std::string_view user_id, std::string_view event_id);

// A JSON string in hyphenated 8-4-4-4-12 hexadecimal form, any version, any case.
bool is_uuid_text(const nlohmann::json& value);

// A date and time "YYYY-MM-DDTHH:MM:SS", optional fraction of 1 to 9 digits and an
// optional zone ("Z" or "+HH:MM"/"-HH:MM"); "t" or a space may stand for "T".
bool is_rfc3339_timestamp(std::string_view text);

// JSON null, or a string holding a non-negative decimal that fits a signed 64-bit integer.
bool is_i64_text_or_null(const nlohmann::json& value);

// The schema check of a whole settings document; the first failing rule decides the code.
std::expected<void, std::string> validate_settings_document(const nlohmann::json& document);

// The cloud bookkeeping of the document (`_cloudSync`), when present; "cloud_sync_metadata_invalid".
std::expected<void, std::string> validate_cloud_sync(const nlohmann::json& document);
std::expected<void, std::string> validate_cloud_sync_event(const nlohmann::json& state);

// True when `object` has exactly the listed members and no other.
bool has_exactly_keys(const nlohmann::json& object, std::initializer_list<std::string_view> names);

// Secrets a stored document must never carry: "lockSettings" anywhere, and "emailPass" or
// "emailApiKey" in any "sharingSettings" object.
bool find_sensitive_setting(const nlohmann::json& value);
// Removes them; true when anything was removed.
bool strip_sensitive_settings(nlohmann::json& value);

}  // namespace pictova::security
