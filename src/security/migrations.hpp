// One-time clean-ups of what older versions left behind: secrets in the settings files,
// old log files and lock-PIN records (at start-up), and the web view's own stored session
// (driven by the web user interface).
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pictova::security {

struct SecurityState;

// The settings files cleaned at start-up, in this order, in the data directory.
inline constexpr std::array<std::string_view, 3> kMigratedSettingsFiles = {
    "booth_settings.json", "booth_settings.legacy-backup.json", "booth_settings.backup.json"};
// The rewritten file goes through "<file>.security-migration.tmp" beside it.
inline constexpr std::string_view kMigrationTempSuffix = ".security-migration.tmp";
// Regular files in "logs" whose names begin with one of these and end in ".ndjson" or
// ".log" are deleted.
inline constexpr std::array<std::string_view, 4> kLegacyLogPrefixes = {"kiomatic-errors", "kiomatic-performance",
                                                                       "kiomatic-security", "kiomatic-diagnostic"};
// A legacy token longer than this is not sent for revocation.
inline constexpr std::size_t kMaxLegacyAccessTokenBytes = 16384;

inline constexpr std::string_view kLegacySettingsReadFailed = "legacy_settings_read_failed";
inline constexpr std::string_view kLegacySettingsInvalid = "legacy_settings_invalid";
inline constexpr std::string_view kLegacySettingsSerializeFailed = "legacy_settings_serialize_failed";
inline constexpr std::string_view kLegacySettingsWriteFailed = "legacy_settings_write_failed";
inline constexpr std::string_view kLegacySettingsCommitFailed = "legacy_settings_commit_failed";
inline constexpr std::string_view kLegacyLogDirectoryFailed = "legacy_log_directory_failed";
inline constexpr std::string_view kLegacyLogEntryFailed = "legacy_log_entry_failed";
inline constexpr std::string_view kLegacyLogDeleteFailed = "legacy_log_delete_failed";
inline constexpr std::string_view kSecurityMigrationAlreadyComplete = "security_migration_already_complete";

struct SecurityMigrationStatus {
  bool webview_cleanup_required = true;
};

// {"webviewCleanupRequired"}
void to_json(nlohmann::ordered_json& json, const SecurityMigrationStatus& status);

// Strips secrets from the settings files, deletes the legacy logs and both lock-PIN
// records, then records itself as done; does nothing once recorded. Stops at the first
// error (one of the codes above, or the metadata's) without recording, so the next start
// runs it again; every step is safe to repeat.
std::expected<void, std::string> run_native_security_migration(SecurityState& state);

// True for a name in "logs" that the native migration deletes (if it is a regular file).
bool is_legacy_log_name(std::string_view file_name);

// The web-view migration's commands; none needs a session.
SecurityMigrationStatus security_migration_status(SecurityState& state);
// Revokes a legacy access token at the account backend (the outcome is ignored); absent,
// blank or oversized tokens are skipped. Refused once the web-view migration is complete.
std::expected<void, std::string> security_migrate_legacy_session(SecurityState& state,
                                                                 const std::optional<std::string>& access_token);
std::expected<void, std::string> security_complete_webview_migration(SecurityState& state);

}  // namespace pictova::security
