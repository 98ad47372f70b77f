/*
 * Keeps the security record in memory and copies its changes to a JSON file, so that the last
 * user, the PIN failures and the migration flags survive a restart. load_security_metadata builds
 * the store from that file, or from a default record when the file cannot be used. Changing
 * methods hand a small function to update, which applies it, then serializes and writes the record
 * under one mutex. A PIN check asks pin_cooldown_until first and reports its outcome through
 * record_pin_failure or reset_pin_failures.
 */
#include "security/metadata.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/json_value.hpp"

namespace pictova::security {
namespace {

// The failure counter stops here; wrapping to 0 would end the cooldown.
constexpr std::uint32_t kMaxPinFailures = std::numeric_limits<std::uint32_t>::max();

std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

// Cooldown in seconds after the given number of wrong PINs in a row.
std::uint64_t pin_cooldown_secs(std::uint32_t failures) {
  // Tested from the highest step down, so the first hit is the right one: 4 failures give 0, 5 to
  // 7 give 10 seconds, 8 and 9 give 30, and 10 or more give the maximum.
  if (failures >= 10) return kMaxPinCooldownSecs;
  if (failures >= 8) return 30;
  if (failures >= 5) return 10;
  return 0;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // max - a cannot wrap, while a + b could: with a = max - 5, a b of 10 exceeds the remaining 5
  // and gives max.
  return b > max - a ? max : a + b;
}

// Plain unsigned integers only: a sign (even "-0"), a fraction or an exponent makes the
// reader produce another kind of number, which is refused.
template <class Unsigned>
bool read_unsigned(const nlohmann::json& value, Unsigned& out) {
  if (!value.is_number_unsigned()) return false;
  const auto number = value.get<std::uint64_t>();
  // Must come before the cast, which would turn 4294967296 into 0 for a 32-bit target.
  if (number > std::numeric_limits<Unsigned>::max()) return false;
  out = static_cast<Unsigned>(number);
  return true;
}

bool read_bool(const nlohmann::json& value, bool& out) {
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}

// Null succeeds and means no user; an empty string is kept as an id and does not become none.
bool read_user_id(const nlohmann::json& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// The six values in field order, from an object's members or an array's elements.
// `user_id` may be null for an object whose key is absent.
std::optional<SecurityMetadata> read_fields(const nlohmann::json* version, const nlohmann::json* user_id,
                                            const nlohmann::json* pin_failures,
                                            const nlohmann::json* pin_cooldown_until,
                                            const nlohmann::json* native_done, const nlohmann::json* webview_done) {
  // One missing or mistyped value rejects the whole record, so no half-filled one gets out. The
  // version may be any number that fits; update sets it to 1 before the next write.
  if (!version || !pin_failures || !pin_cooldown_until || !native_done || !webview_done) return std::nullopt;
  SecurityMetadata record;
  if (!read_unsigned(*version, record.version)) return std::nullopt;
  if (user_id && !read_user_id(*user_id, record.last_authenticated_user_id)) return std::nullopt;
  if (!read_unsigned(*pin_failures, record.pin_failures)) return std::nullopt;
  if (!read_unsigned(*pin_cooldown_until, record.pin_cooldown_until)) return std::nullopt;
  if (!read_bool(*native_done, record.native_migration_complete)) return std::nullopt;
  if (!read_bool(*webview_done, record.webview_migration_complete)) return std::nullopt;
  return record;
}

}  // namespace

SecurityMetadataStore::SecurityMetadataStore(std::filesystem::path path, SecurityMetadata record)
    : path_(std::move(path)), record_(std::move(record)) {}

// A mutex cannot be moved, so the new store has its own and holds the other's while taking the
// members. They are assigned in the body because an initializer list would read them before the
// lock is taken.
SecurityMetadataStore::SecurityMetadataStore(SecurityMetadataStore&& other) noexcept {
  std::lock_guard lock(other.mutex_);
  path_ = std::move(other.path_);
  record_ = std::move(other.record_);
}

template <class Change>
std::expected<void, std::string> SecurityMetadataStore::update(Change&& change) {
  // Held through the file write, so concurrent updates reach the file in the order in which they
  // changed the record. `change` must not call a locking method of this store, since the mutex is
  // already taken.
  std::lock_guard lock(mutex_);
  // The change is kept even if the write below fails: memory stays the newest truth and
  // the next successful update brings the file up to date.
  change(record_);
  record_.version = 1;
  auto bytes = serialize_security_metadata(record_);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return write_security_metadata(path_, *bytes);
}

std::expected<void, std::string> SecurityMetadataStore::forget_authenticated_user() {
  return update([](SecurityMetadata& r) { r.last_authenticated_user_id.reset(); });
}

std::expected<void, std::string> SecurityMetadataStore::remember_authenticated_user(std::string_view user_id) {
  return update([user_id](SecurityMetadata& r) { r.last_authenticated_user_id = std::string(user_id); });
}

std::expected<std::uint64_t, std::string> SecurityMetadataStore::record_pin_failure(std::uint64_t now_secs) {
  std::uint64_t cooldown_secs = 0;
  auto written = update([&](SecurityMetadata& r) {
    // A fifth failure at now_secs 1000 sets the deadline to 1010 and returns 10000 ms. Below five
    // the deadline is now_secs itself, which callers read as no cooldown.
    if (r.pin_failures < kMaxPinFailures) ++r.pin_failures;
    cooldown_secs = pin_cooldown_secs(r.pin_failures);
    r.pin_cooldown_until = saturating_add(now_secs, cooldown_secs);
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return cooldown_secs * 1000;
}

std::expected<void, std::string> SecurityMetadataStore::reset_pin_failures() {
  return update([](SecurityMetadata& r) {
    r.pin_failures = 0;
    r.pin_cooldown_until = 0;
  });
}

std::uint64_t SecurityMetadataStore::pin_cooldown_until(std::uint64_t now_secs) {
  // A deadline further ahead than the longest cooldown can appear when the clock moves back;
  // cutting it to this bound keeps the wait from exceeding kMaxPinCooldownSecs.
  const std::uint64_t latest = saturating_add(now_secs, kMaxPinCooldownSecs);
  {
    // The usual case needs no write. This lock ends with the block because update takes the same
    // mutex; another thread may change the deadline in between, so the change applies std::min to
    // the value it then finds.
    std::lock_guard lock(mutex_);
    if (record_.pin_cooldown_until <= latest) return record_.pin_cooldown_until;
  }
  (void)update([latest](SecurityMetadata& r) { r.pin_cooldown_until = std::min(r.pin_cooldown_until, latest); });
  // A failed write was ignored above because the shortened deadline is already in memory, where
  // this reads it.
  return security_metadata_snapshot().pin_cooldown_until;
}

std::expected<void, std::string> SecurityMetadataStore::security_complete_webview_migration() {
  return update([](SecurityMetadata& r) { r.webview_migration_complete = true; });
}

std::expected<void, std::string> SecurityMetadataStore::mark_native_migration_complete() {
  // The flag and the cleared PIN counters go out in one update, so the file never shows one
  // without the other.
  return update([](SecurityMetadata& r) {
    r.native_migration_complete = true;
    r.pin_failures = 0;
    r.pin_cooldown_until = 0;
  });
}

SecurityMetadata SecurityMetadataStore::security_metadata_snapshot() const {
  std::lock_guard lock(mutex_);
  return record_;
}

SecurityMetadataStore load_security_metadata(const std::filesystem::path& path) {
  // An absent, unreadable or malformed file ends the same way: the default record is used, and the
  // file stays as it is until the next update.
  SecurityMetadata record;
  if (auto text = core::read_file(path)) {
    if (auto parsed = parse_security_metadata(*text)) record = std::move(*parsed);
  }
  return SecurityMetadataStore(path, std::move(record));
}

std::optional<SecurityMetadata> parse_security_metadata(std::string_view text) {
  auto parsed = core::parse_json_strict(text);
  // A repeated key would leave open which value counts, so the text is refused. Unknown keys are
  // ignored, as only the six names are looked up.
  if (!parsed || !parsed->duplicate_keys.empty()) return std::nullopt;
  const nlohmann::json& doc = parsed->value;

  if (doc.is_object()) {
    auto member = [&doc](const char* key) -> const nlohmann::json* {
      auto found = doc.find(key);
      return found == doc.end() ? nullptr : &*found;
    };
    return read_fields(member("version"), member("lastAuthenticatedUserId"), member("pinFailures"),
                       member("pinCooldownUntil"), member("nativeMigrationComplete"),
                       member("webviewMigrationComplete"));
  }
  if (doc.is_array() && doc.size() == 6) {
    return read_fields(&doc[0], &doc[1], &doc[2], &doc[3], &doc[4], &doc[5]);
  }
  return std::nullopt;
}

std::expected<std::string, std::string> serialize_security_metadata(const SecurityMetadata& record) {
  try {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["version"] = record.version;
    // No user is written as null, so the key is present in every file.
    doc["lastAuthenticatedUserId"] = record.last_authenticated_user_id
                                         ? nlohmann::ordered_json(*record.last_authenticated_user_id)
                                         : nlohmann::ordered_json(nullptr);
    doc["pinFailures"] = record.pin_failures;
    doc["pinCooldownUntil"] = record.pin_cooldown_until;
    doc["nativeMigrationComplete"] = record.native_migration_complete;
    doc["webviewMigrationComplete"] = record.webview_migration_complete;
    // Strict: a user id that is not UTF-8 fails here instead of writing a file that could
    // not be read back.
    return doc.dump();
  } catch (const std::exception&) {
    return fail(kSecurityMetadataSerializeFailed);
  }
}

std::expected<void, std::string> write_security_metadata(const std::filesystem::path& path,
                                                         std::string_view bytes) {
  // An empty path or a bare root such as "/" names no file to replace.
  if (path.empty() || path == path.root_path()) return fail(kSecurityMetadataPathInvalid);
  const std::filesystem::path folder = path.parent_path();
  // A bare file name has an empty parent and needs no folder made; create_directories would be
  // given an empty path.
  if (!folder.empty()) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fail(kSecurityMetadataDirectoryFailed);
  }
  auto written = core::write_file_atomically(path, bytes);
  if (!written) {
    // Failures from the rename on (including making it durable) are the commit; all
    // before it are the temporary write.
    const std::string& why = written.error();
    // The prefixes must match the messages of core::write_file_atomically; rewording them there
    // would turn a commit failure into kSecurityMetadataWriteFailed.
    const bool commit = why.starts_with("Cannot replace") || why.starts_with("Cannot open folder") ||
                        why.starts_with("Cannot flush folder");
    return fail(commit ? kSecurityMetadataCommitFailed : kSecurityMetadataWriteFailed);
  }
  return {};
}

}  // namespace pictova::security
