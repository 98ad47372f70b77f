/*
 * Keeps the settings document as compact JSON, with its base64 media in separate files and a small
 * event registry derived from it. A write moves the media out first, then replaces the settings
 * file, then the registry, so assets are on disk before the text that refers to them. A read
 * returns the stored text, but sends a document that still has embedded media through the same
 * write path. The files are replaced one by one, so a failure part way leaves the earlier ones in
 * place.
 */
#include "booth/settings_store.hpp"

#include <exception>
#include <system_error>

#include "booth/settings_media_types.hpp"
#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/json_value.hpp"
#include "core/text.hpp"
#include "platform/paths.hpp"

namespace pictova::booth {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool is_embedded_media(std::string_view text) {
  // Both prefixes are 11 characters long, so the length test merely settles short strings early.
  // The comparison heeds letter case: "DATA:image/png" is ordinary text here.
  return text.size() > 10 && (text.starts_with("data:image/") || text.starts_with("data:video/"));
}

// Compact text, members in byte order. Only a value built in code can hold invalid
// UTF-8; that is reported rather than thrown.
std::expected<std::string, std::string> compact_text(const json& value) {
  try {
    return value.dump();
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::expected<void, std::string> create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The error code is tested and not the return value, because create_directories returns false
  // for a folder that already exists.
  if (ec) return std::unexpected(ec.message());
  return {};
}

// A path whose existence cannot be established (no access, say) counts as absent.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

// Expects a string that is_embedded_media accepted. The value is replaced in the last step, so a
// failed decode or write leaves it as it was. Since text refers into value, it must not be used
// after that assignment.
std::expected<void, std::string> extract_one(json& value, const fs::path& assets_dir) {
  const auto& text = value.get_ref<const std::string&>();
  const auto comma = text.find(',');
  if (comma == std::string::npos) return std::unexpected(std::string("Invalid embedded asset data"));
  const std::string_view header(text.data(), comma);
  // Only base64 media can be moved out; anything else stays embedded.
  if (!header.ends_with(";base64")) return {};
  // Cuts "data:" (5) from the front and ";base64" (7) from the end: "data:image/png;base64" has 21
  // characters, and the 9 from position 5 are "image/png". The accepted prefix and the suffix
  // cannot overlap, so the length does not underflow. A further parameter stays in the type, which
  // then matches no table row and gives the extension "bin".
  const std::string mime(header.substr(5, header.size() - 5 - 7));

  auto bytes = core::base64_decode(std::string_view(text).substr(comma + 1));
  if (!bytes) return std::unexpected("Failed to decode embedded asset: " + bytes.error());
  if (auto made = create_folder(assets_dir); !made) return made;

  // Named by content: equal media share one file, and an existing file is never rewritten.
  const std::string name = core::sha256_hex(*bytes) + "." + media_extension_for_mime(mime);
  const fs::path file = assets_dir / name;
  if (!path_exists(file)) {
    if (auto written = core::write_file_atomically(file, *bytes); !written) return written;
  }
  value = std::string(kAssetReferencePrefix) + name;
  return {};
}

}  // namespace

std::expected<fs::path, std::string> booth_settings_path() {
  auto dir = platform::resolve_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kSettingsFileName;
}

std::expected<fs::path, std::string> event_registry_path() {
  auto dir = platform::resolve_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kEventRegistryFileName;
}

// Also true for data URLs that are not base64, which extraction leaves in place, so a true answer
// does not promise that extraction will change anything.
bool contains_embedded_media(const json& value) {
  if (value.is_string()) return is_embedded_media(value.get_ref<const std::string&>());
  if (value.is_object() || value.is_array()) {
    for (const auto& child : value)
      if (contains_embedded_media(child)) return true;
  }
  return false;
}

// Works depth first and in place, looking at values and not at member names. The first failure
// ends the walk with earlier strings already replaced and their files written, so a document must
// not be stored after an error. Files left behind are found again by their content name on the
// next try.
std::expected<void, std::string> extract_embedded_assets(json& value, const fs::path& assets_dir) {
  if (value.is_object() || value.is_array()) {
    for (auto& child : value) {
      if (auto done = extract_embedded_assets(child, assets_dir); !done) return done;
    }
    return {};
  }
  if (value.is_string() && is_embedded_media(value.get_ref<const std::string&>())) return extract_one(value, assets_dir);
  return {};
}

json event_registry_entry(const std::string& member_name, const json& event) {
  json entry = json::object();
  const auto id = event.find("id");  // end() for anything but an object
  // The member name stands in when the id is missing or not a string: member "e1" with id 7 is
  // listed as "e1". Wrapping it in json gives both branches of the conditional the same type.
  entry["id"] = id != event.end() && id->is_string() ? *id : json(member_name);
  const auto name = event.find("name");
  entry["name"] = name != event.end() && name->is_string() ? *name : json("Untitled Event");
  return entry;
}

// Starts from the defaults and replaces what the document supplies with the right type. The active
// id is copied without looking for an event of that id. Events come out in byte order of their
// member names, the order in which json keeps an object.
json build_event_registry(const json& document) {
  json registry = json::object();
  registry["activeEventId"] = "default";
  registry["events"] = json::array();
  registry["schemaVersion"] = 1;
  if (!document.is_object()) return registry;

  if (const auto active = document.find("activeEventId"); active != document.end() && active->is_string())
    registry["activeEventId"] = *active;
  if (const auto events = document.find("events"); events != document.end() && events->is_object()) {
    for (const auto& member : events->items())
      registry["events"].push_back(event_registry_entry(member.key(), member.value()));
  }
  return registry;
}

std::expected<std::string, std::string> write_booth_settings(json& document, const fs::path& data_dir) {
  if (auto made = create_folder(data_dir); !made)
    return std::unexpected("Failed to create Pictova data directory: " + made.error());

  // Has to run before the text is made: it changes the document in place, and the size limit below
  // is meant for the text with references.
  if (auto extracted = extract_embedded_assets(document, data_dir / kSettingsAssetsFolderName); !extracted)
    return std::unexpected(extracted.error());

  auto settings_text = compact_text(document);
  if (!settings_text) return settings_text;
  // Exactly kMaxStoredSettingsBytes still passes. A refusal here leaves both JSON files untouched,
  // though asset files may already have been added.
  if (settings_text->size() > kMaxStoredSettingsBytes) return std::unexpected(std::string("settings_too_large"));
  // Built before the first JSON file is written, so a registry that cannot be serialised does not
  // leave new settings beside an old registry.
  auto registry_text = compact_text(build_event_registry(document));
  if (!registry_text) return registry_text;

  if (auto written = core::write_file_atomically(data_dir / kSettingsFileName, *settings_text); !written)
    return std::unexpected(written.error());
  // An error here is returned although the new settings are already stored.
  if (auto written = core::write_file_atomically(data_dir / kEventRegistryFileName, *registry_text); !written)
    return std::unexpected(written.error());
  return settings_text;
}

std::expected<std::string, std::string> read_booth_settings(const fs::path& data_dir) {
  const fs::path settings_file = data_dir / kSettingsFileName;
  // No registry is created in this case; load_event_registry relies on that and supplies its
  // default.
  if (!path_exists(settings_file)) return std::string("{}");

  auto text = core::read_file(settings_file);
  if (!text) return text;
  // Must come before the parse, because text that fails to parse is handed back as a success.
  if (!core::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));

  auto parsed = core::parse_json_strict(*text);
  // Not JSON: the caller decides what to make of it.
  if (!parsed) return text;
  json& document = parsed->value;

  if (contains_embedded_media(document)) {
    // Keep the document as the older version left it, once, before it is rewritten.
    const fs::path backup = data_dir / kLegacySettingsBackupFileName;
    if (!path_exists(backup)) {
      std::error_code ec;
      // skip_existing keeps a backup that appeared since the test above. If the copy fails, the
      // document is not rewritten, so the older form is not lost.
      fs::copy_file(settings_file, backup, fs::copy_options::skip_existing, ec);
      if (ec) return std::unexpected(ec.message());
    }
    // Returns the newly stored text, not the one read. The write also replaces the registry, so
    // the step below is not needed.
    return write_booth_settings(document, data_dir);
  }

  const fs::path registry_file = data_dir / kEventRegistryFileName;
  // An existing registry is taken as it is and not compared with the settings.
  if (!path_exists(registry_file)) {
    auto registry_text = compact_text(build_event_registry(document));
    if (!registry_text) return registry_text;
    if (auto written = core::write_file_atomically(registry_file, *registry_text); !written)
      return std::unexpected(written.error());
  }
  // The text as read, not serialised again, so its spacing and member order survive.
  return text;
}

}  // namespace pictova::booth
