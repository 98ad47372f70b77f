/*
 * Checks, stores and hands back the settings document and event registry for one account. A save
 * passes the size check, strict parse, validation, sensitive-key search, owner check and
 * media-folder checks before write_booth_settings is reached, so a refusal at any of these steps
 * leaves the stored settings as they were. A load checks the stored owner first and then reads
 * through the settings store, which may itself rewrite files. Nothing is kept in memory between
 * calls: each one looks at the data directory again.
 */
#include "booth/settings_commands.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include "booth/settings_store.hpp"
#include "core/files.hpp"
#include "core/json_value.hpp"
#include "core/text.hpp"
#include "security/command_guard.hpp"

namespace pictova::booth {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool is_blank(std::string_view text) { return core::trim_unicode_whitespace(text).empty(); }

// Another account's document: the owner is a string naming someone else. A missing owner,
// or one of another JSON type, belongs to nobody and passes.
bool owned_by_another_account(const json& document, const std::string& user_id) {
  if (!document.is_object()) return false;
  const auto owner = document.find("_cloudOwnerUserId");
  // The type test has to come before get_ref, which throws when the value is not a string.
  return owner != document.end() && owner->is_string() && owner->get_ref<const std::string&>() != user_id;
}

// The stored settings file, when it can be read and parsed; anything else is "nothing stored".
std::optional<json> read_stored_document(const fs::path& data_dir) {
  // Read and parse failures are folded together on purpose of the result: a save then treats all
  // its folders as new, and a load goes on to read_booth_settings, which reports the read error or
  // returns the text itself.
  auto text = core::read_file(data_dir / kSettingsFileName);
  if (!text) return std::nullopt;
  auto parsed = core::parse_json_strict(*text);
  if (!parsed) return std::nullopt;
  return std::move(parsed->value);
}

std::expected<void, std::string> refuse_another_accounts_document(const fs::path& data_dir,
                                                                  const std::string& user_id) {
  const auto stored = read_stored_document(data_dir);
  if (stored && owned_by_another_account(*stored, user_id))
    return std::unexpected(std::string("account_scope_mismatch"));
  return {};
}

// A folder named in the document must be an existing folder; a NUL would cut the path short.
std::expected<fs::path, std::string> canonical_media_root(const std::string& folder) {
  if (folder.find('\0') != std::string::npos) return std::unexpected(std::string("media_root_invalid"));
  std::error_code ec;
  // canonical() fails for a path that does not exist and resolves symbolic links, so the picker
  // check in save_settings sees the real folder and not a link to it.
  fs::path canonical = fs::canonical(fs::path(folder), ec);
  if (ec || !fs::is_directory(canonical, ec)) return std::unexpected(std::string("media_root_invalid"));
  return canonical;
}

// Has the same three members as build_event_registry gives for a document without events; keep the
// two in step, or callers will see a different shape before the first save.
json default_event_registry() {
  json registry = json::object();
  registry["activeEventId"] = "default";
  registry["events"] = json::array();
  registry["schemaVersion"] = 1;
  return registry;
}

}  // namespace

std::expected<void, std::string> check_settings_json_size(std::string_view settings_json) {
  // The limit itself is allowed: 67108864 bytes pass, 67108865 do not. This counts the text with
  // its embedded media; write_booth_settings applies the smaller kMaxStoredSettingsBytes once
  // base64 media have been moved out.
  if (settings_json.size() > kMaxSettingsJsonBytes) return std::unexpected(std::string("settings_too_large"));
  return {};
}

// Walks events, settings, eventFolderSettings and folderPath, and skips an event as soon as a step
// is missing. The inner steps need no type tests because find() returns end() on anything but an
// object. With e1 holding the folder "/a" and e2 holding no settings, the result is just e1 ->
// "/a".
std::map<std::string, std::string> event_media_roots(const json& document) {
  std::map<std::string, std::string> roots;
  if (!document.is_object()) return roots;
  const auto events = document.find("events");
  if (events == document.end() || !events->is_object()) return roots;
  for (const auto& member : events->items()) {
    const json& event = member.value();
    const auto settings = event.find("settings");
    if (settings == event.end()) continue;
    const auto folder_settings = settings->find("eventFolderSettings");
    if (folder_settings == settings->end()) continue;
    const auto folder = folder_settings->find("folderPath");
    if (folder == folder_settings->end() || !folder->is_string()) continue;
    const auto& text = folder->get_ref<const std::string&>();
    // Trimming decides only whether the text is blank. The map keeps the exact text, so " /a" and
    // "/a" count as different folders when a save compares them.
    if (!is_blank(text)) roots.emplace(member.key(), text);
  }
  return roots;
}

std::expected<std::string, std::string> save_settings(std::string_view settings_json, const std::string& user_id,
                                                      const fs::path& data_dir,
                                                      const NativeMediaRootCheck& require_native_media_root) {
  if (auto sized = check_settings_json_size(settings_json); !sized) return std::unexpected(sized.error());

  auto parsed = core::parse_json_strict(settings_json);
  if (!parsed) return std::unexpected(parsed.error());
  json& document = parsed->value;

  if (auto valid = security::validate_settings_document(document); !valid) return std::unexpected(valid.error());
  if (security::find_sensitive_setting(document)) return std::unexpected(std::string("sensitive_settings_rejected"));

  if (owned_by_another_account(document, user_id)) return std::unexpected(std::string("account_scope_mismatch"));
  // Stamped after the owner check, which would otherwise compare the id with itself. The document
  // must be an object by now, since operator[] with a key throws on an array or a string.
  document["_cloudOwnerUserId"] = user_id;

  // Only folders that are new or changed are checked: a folder kept from the stored
  // document was checked when it was first saved, and may be gone by now.
  const auto stored = read_stored_document(data_dir);
  const auto stored_roots = stored ? event_media_roots(*stored) : std::map<std::string, std::string>{};
  // Compared by event id and exact text. If e1 -> "/a" is stored and the new document has e1 ->
  // "/a" and e2 -> "/b", only "/b" is checked; moving "/a" to a new event id has it checked again.
  for (const auto& [event_id, folder] : event_media_roots(document)) {
    const auto old = stored_roots.find(event_id);
    if (old != stored_roots.end() && old->second == folder) continue;
    auto canonical = canonical_media_root(folder);
    if (!canonical) return std::unexpected(canonical.error());
    // Without the check there is no way to prove the folder was picked: refuse.
    if (!require_native_media_root) return std::unexpected(std::string("media_root_not_selected_natively"));
    // The check gets the canonical path, while the document keeps the folder text as it was
    // submitted.
    if (auto chosen = require_native_media_root(*canonical); !chosen) return std::unexpected(chosen.error());
  }

  // The returned text can differ from the submitted one: it carries the owner id and has asset
  // references in place of base64 media.
  return write_booth_settings(document, data_dir);
}

std::expected<std::string, std::string> load_settings(const std::string& user_id, const fs::path& data_dir) {
  // Must come before read_booth_settings, which can back up and rewrite the document or create the
  // registry, and would then do so for another account's files.
  if (auto mine = refuse_another_accounts_document(data_dir, user_id); !mine) return std::unexpected(mine.error());
  return read_booth_settings(data_dir);
}

std::expected<json, std::string> load_event_registry(const std::string& user_id, const fs::path& data_dir) {
  if (auto mine = refuse_another_accounts_document(data_dir, user_id); !mine) return std::unexpected(mine.error());

  const fs::path registry_file = data_dir / kEventRegistryFileName;
  std::error_code ec;
  if (!fs::exists(registry_file, ec)) {
    // Creates the registry when valid settings are stored.
    if (auto settings = read_booth_settings(data_dir); !settings) return std::unexpected(settings.error());
  }
  // Looked at again because the read above succeeds without creating a registry when no settings
  // file exists or when its text is not JSON.
  if (!fs::exists(registry_file, ec)) return default_event_registry();

  auto text = core::read_file(registry_file);
  if (!text) return std::unexpected(text.error());
  // A registry that exists but does not parse is reported as an error; the default is for a
  // missing file.
  auto parsed = core::parse_json_strict(*text);
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(parsed->value);
}

}  // namespace pictova::booth
