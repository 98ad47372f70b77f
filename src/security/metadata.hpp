// The small, non-secret security record kept between runs in "security-state.json".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pictova::security {

inline constexpr std::string_view kSecurityMetadataFileName = "security-state.json";

// Error codes of the updates, passed on by callers as their own errors.
inline constexpr std::string_view kSecurityMetadataLockFailed = "security_metadata_lock_failed";
inline constexpr std::string_view kSecurityMetadataSerializeFailed = "security_metadata_serialize_failed";
inline constexpr std::string_view kSecurityMetadataPathInvalid = "security_metadata_path_invalid";
inline constexpr std::string_view kSecurityMetadataDirectoryFailed = "security_metadata_directory_failed";
inline constexpr std::string_view kSecurityMetadataWriteFailed = "security_metadata_write_failed";
inline constexpr std::string_view kSecurityMetadataCommitFailed = "security_metadata_commit_failed";

// The longest cooldown after wrong PINs (from the tenth wrong PIN in a row on).
inline constexpr std::uint64_t kMaxPinCooldownSecs = 60;

// Field order is the key order of the file.
struct SecurityMetadata {
  std::uint32_t version = 0;
  std::optional<std::string> last_authenticated_user_id;  // "lastAuthenticatedUserId"
  std::uint32_t pin_failures = 0;                         // "pinFailures"
  std::uint64_t pin_cooldown_until = 0;                   // "pinCooldownUntil", Unix seconds
  bool native_migration_complete = false;                 // "nativeMigrationComplete"
  bool webview_migration_complete = false;                // "webviewMigrationComplete"

  bool operator==(const SecurityMetadata&) const = default;
};

// The record in memory behind one plain mutex, written back to `path` on every change.
// The mutex is always the innermost lock: callers may hold other locks while calling in,
// but nothing here waits on anything else while holding it.
//
// Every update changes the record in memory first and then writes the whole file; when
// the write fails the change stays in memory and the file keeps its previous content.
class SecurityMetadataStore {
 public:
  SecurityMetadataStore(std::filesystem::path path, SecurityMetadata record);
  // Moving is for building the owner; never move a store other threads are using.
  SecurityMetadataStore(SecurityMetadataStore&& other) noexcept;
  SecurityMetadataStore& operator=(SecurityMetadataStore&&) = delete;
  SecurityMetadataStore(const SecurityMetadataStore&) = delete;
  SecurityMetadataStore& operator=(const SecurityMetadataStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  std::expected<void, std::string> forget_authenticated_user();
  std::expected<void, std::string> remember_authenticated_user(std::string_view user_id);
  // Counts a wrong PIN and starts the cooldown; returns the cooldown in milliseconds
  // (0, 10000, 30000 or 60000).
  std::expected<std::uint64_t, std::string> record_pin_failure(std::uint64_t now_secs);
  std::expected<void, std::string> reset_pin_failures();
  // When the running PIN cooldown ends (Unix seconds; not later than `now_secs` when none
  // runs). No cooldown ends more than kMaxPinCooldownSecs after `now_secs`: one written
  // while the clock ran fast is brought back to that, in memory and in the file, so that
  // it still runs out once the clock is right. A failed write keeps the shorter cooldown
  // in memory.
  std::uint64_t pin_cooldown_until(std::uint64_t now_secs);
  std::expected<void, std::string> security_complete_webview_migration();
  // Also clears the PIN failure count and cooldown.
  std::expected<void, std::string> mark_native_migration_complete();

  SecurityMetadata security_metadata_snapshot() const;

 private:
  template <class Change>
  std::expected<void, std::string> update(Change&& change);

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  SecurityMetadata record_;
};

// Builds the store from the file at `path`; a missing or unusable file gives the
// defaults. Never fails and never writes.
SecurityMetadataStore load_security_metadata(const std::filesystem::path& path);

// The record as the file holds it: compact JSON, keys in field order.
std::expected<std::string, std::string> serialize_security_metadata(const SecurityMetadata& record);

// Reads a file's content; none when it is not a usable record.
std::optional<SecurityMetadata> parse_security_metadata(std::string_view text);

// The store's file writer: creates the folder, replaces the file through a temporary
// file; returns one of the codes above on failure.
std::expected<void, std::string> write_security_metadata(const std::filesystem::path& path,
                                                         std::string_view bytes);

}  // namespace pictova::security
