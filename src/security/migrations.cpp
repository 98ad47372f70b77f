/*
 * Runs the start-up clean-up in a fixed order and answers the web view's migration commands. The
 * native run takes the settings files, then the log folder, then the PIN records, and sets its
 * completion mark last; an error from the file steps ends the run, while the results of the PIN
 * deletions are dropped. A settings file is parsed, stripped in memory and rewritten through a
 * temporary file if stripping reports a change. The web-view commands share a second mark in the
 * metadata store, and once it is set no more legacy tokens are accepted.
 */
#include "security/migrations.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/json_value.hpp"
#include "security/command_guard.hpp"
#include "security/lock_pins.hpp"
#include "security/security_state.hpp"

namespace pictova::security {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

// Writes the temporary file beside `target` and renames it over `target`.
std::expected<void, std::string> replace_settings_file(const fs::path& target, std::string_view bytes) {
  fs::path temp = target;
  temp += std::string(kMigrationTempSuffix);
  // O_TRUNC empties a temporary file left by an interrupted run, so a repeat does not mix old and
  // new bytes.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(kLegacySettingsWriteFailed);
  // The flush comes before the rename, so the new content has been handed to the disk before the
  // settings name points to it.
  const bool written = core::write_all(fd, bytes) == 0 && ::fsync(fd) == 0;
  // Closed after a failed write too, so the descriptor does not leak; an error reported by close
  // counts as a failed write.
  const bool closed = ::close(fd) == 0;
  std::error_code ec;
  if (!written || !closed) {
    fs::remove(temp, ec);
    return fail(kLegacySettingsWriteFailed);
  }
  // Both names are in the same folder, so the rename swaps the file in one step and a reader finds
  // either the old or the new content.
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    return fail(kLegacySettingsCommitFailed);
  }
  return {};
}

std::expected<void, std::string> strip_settings_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return {};  // missing or not accessible: nothing to clean

  auto text = core::read_file(path);
  if (!text) return fail(kLegacySettingsReadFailed);
  auto parsed = core::parse_json_strict(*text);
  if (!parsed) return fail(kLegacySettingsInvalid);
  nlohmann::json& document = parsed->value;
  if (!strip_sensitive_settings(document)) return {};  // untouched: same bytes, same time stamps

  std::string bytes;
  try {
    // dump() throws on a string that is not valid UTF-8; the settings file is still untouched at
    // this point.
    bytes = document.dump();  // compact, members in byte order of their names
  } catch (const std::exception&) {
    return fail(kLegacySettingsSerializeFailed);
  }
  return replace_settings_file(path, bytes);
}

std::expected<void, std::string> delete_legacy_logs(const fs::path& folder) {
  std::error_code ec;
  (void)fs::status(folder, ec);
  if (ec) return {};  // no "logs" folder: nothing to delete

  fs::directory_iterator it(folder, ec);
  if (ec) return fail(kLegacyLogDirectoryFailed);
  // No ++ in the loop header: increment(ec) below reports a failed read as a code, where ++ would
  // throw.
  for (const fs::directory_iterator end; it != end;) {
    const fs::directory_entry& entry = *it;
    // The entry's own type: a link named like a log is left alone.
    const auto type = entry.symlink_status(ec).type();
    if (ec) return fail(kLegacyLogEntryFailed);
    if (type == fs::file_type::regular && is_legacy_log_name(entry.path().filename().native())) {
      // remove() returns false without an error when the file is already gone, and that also ends
      // the run as a failed deletion.
      if (!fs::remove(entry.path(), ec) || ec) return fail(kLegacyLogDeleteFailed);
    }
    it.increment(ec);
    if (ec) return fail(kLegacyLogEntryFailed);
  }
  return {};
}

// Decodes each sequence to its code point and checks the value. For E2 82 AC the lead byte gives
// length 3 and code 0x2, the next bytes make it 0x82 and then 0x20AC, which passes.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below could read
    // past it.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // No overlong forms, surrogates or values past U+10FFFF.
    static constexpr std::uint32_t kMinCode[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMinCode is indexed by length, so its first two entries are never used. C0 AF decodes to
    // 0x2F, below the 0x80 needed for two bytes, and is refused as overlong; ED A0 80 gives the
    // surrogate 0xD800.
    if (code < kMinCode[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const SecurityMigrationStatus& status) {
  json = nlohmann::ordered_json::object();
  json["webviewCleanupRequired"] = status.webview_cleanup_required;
}

bool is_legacy_log_name(std::string_view name) {
  if (!is_valid_utf8(name)) return false;
  bool prefixed = false;
  for (std::string_view prefix : kLegacyLogPrefixes) prefixed = prefixed || name.starts_with(prefix);
  if (!prefixed) return false;
  // Only the part after the last dot counts, in exact case: with a listed prefix, a name ending in
  // ".1.log" matches, while ".log.1" and ".LOG" do not.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot + 1);
  return extension == "ndjson" || extension == "log";
}

std::expected<void, std::string> run_native_security_migration(SecurityState& state) {
  if (state.metadata.security_metadata_snapshot().native_migration_complete) return {};

  for (std::string_view name : kMigratedSettingsFiles) {
    if (auto stripped = strip_settings_file(state.data_dir / name); !stripped) return stripped;
  }
  if (auto deleted = delete_legacy_logs(state.security_dir / "logs"); !deleted) return deleted;

  // PINs of older versions are not carried over; staff set them anew. A record that
  // cannot be deleted does not hold up the start.
  (void)state.credential_store->delete_secret(kPrimaryPinService, kLockPinAccount);
  (void)state.credential_store->delete_secret(kBackupPinService, kLockPinAccount);

  return state.metadata.mark_native_migration_complete();
}

SecurityMigrationStatus security_migration_status(SecurityState& state) {
  return SecurityMigrationStatus{!state.metadata.security_metadata_snapshot().webview_migration_complete};
}

std::expected<void, std::string> security_migrate_legacy_session(SecurityState& state,
                                                                 const std::optional<std::string>& access_token) {
  if (state.metadata.security_metadata_snapshot().webview_migration_complete)
    return fail(kSecurityMigrationAlreadyComplete);
  // A token of exactly 16384 bytes is still sent. Trimming serves only to detect a blank token,
  // and a skipped token gives the same success as a sent one.
  if (access_token && access_token->size() <= kMaxLegacyAccessTokenBytes &&
      !trim_unicode_whitespace(*access_token).empty()) {
    // Sent exactly as given; whether the backend took it changes nothing here.
    (void)state.auth->backend().logout(*access_token);
  }
  return {};
}

std::expected<void, std::string> security_complete_webview_migration(SecurityState& state) {
  return state.metadata.security_complete_webview_migration();
}

}  // namespace pictova::security
