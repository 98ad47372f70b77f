/*
 * Turns an event's settings into a folder that exists on disk. The entry point checks the session
 * first, uses the user id it yields to load the event, and reads an optional root and name from
 * the event's JSON. It then hands both to the folder builder, which picks fallbacks, sanitizes the
 * name into one path component and creates what is missing. No state is kept between calls, and
 * failures come back as text in the `std::expected`.
 */
#include "media/event_folders.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "booth/settings_store.hpp"
#include "platform/paths.hpp"
#include "security/command_guard.hpp"
#include "security/security_state.hpp"

namespace pictova::media {

namespace fs = std::filesystem;

namespace {

// Blank is wider than empty: a name made only of Unicode white space must count as not given, or
// the sanitizer would turn its non-ASCII spaces into underscores instead of letting a fallback
// apply.
bool is_blank(std::string_view text) { return core::trim_unicode_whitespace(text).empty(); }

// The length of the UTF-8 sequence at `i`, or 1 for a byte that starts no valid sequence
// (it then stands for one character of its own).
std::size_t sequence_length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 1;
  // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 would pass U+10FFFF, so
  // both fall through to length 1.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else {
    return 1;
  }
  // A sequence cut off by the end of the text counts byte by byte; this check also keeps the loop
  // below in bounds.
  if (i + length > text.size()) return 1;
  for (std::size_t k = 1; k < length; ++k)
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  return length;
}

// Neither "." nor "/" is kept, so ".." becomes "__". The space is kept only so that the sanitizer
// can trim the ends before replacing the rest.
bool keeps(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' || c == '-';
}

// create_directories with the final path required to be a folder: it reports nothing
// when a file already stands there.
std::expected<void, std::string> make_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  if (!fs::is_directory(folder, ec)) return std::unexpected(std::make_error_code(std::errc::not_a_directory).message());
  return {};
}

// The pointer refers into `object` and is valid only as long as that value lives unchanged. A JSON
// null is still found, so callers check the type.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The string at settings.<group>.<key>, when it is one.
std::optional<std::string> settings_string(const nlohmann::json& event, const char* group, const char* key) {
  const nlohmann::json* settings = member(event, "settings");
  const nlohmann::json* section = settings ? member(*settings, group) : nullptr;
  const nlohmann::json* value = section ? member(*section, key) : nullptr;
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

std::string sanitize_path_component(std::string_view text) {
  std::string mapped;
  mapped.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = sequence_length(text, i);
    // One underscore per character, not per byte: "é" (two bytes) gives one "_", and " Zoë & Max "
    // ends up as "Zo____Max".
    mapped.push_back(length == 1 && keeps(text[i]) ? text[i] : '_');
    i += length;
  }
  // Only spaces can be left as white space now.
  const std::size_t first = mapped.find_first_not_of(' ');
  if (first == std::string::npos) return "Default";
  mapped = mapped.substr(first, mapped.find_last_not_of(' ') - first + 1);
  for (char& c : mapped)
    if (c == ' ') c = '_';
  return mapped;
}

fs::path default_media_root_for(const fs::path& app_dir) {
#ifdef PICTOVA_DEV_LAYOUT
  // A development build runs from its build folder, which is thrown away now and then.
  (void)app_dir;
  return fs::path(PICTOVA_DEV_PROJECT_DIR) / kDefaultMediaRootName;
#else
  return app_dir / kDefaultMediaRootName;
#endif
}

std::expected<fs::path, std::string> ensure_event_media_folder(const std::optional<std::string>& configured_root,
                                                               const std::optional<std::string>& event_id,
                                                               const std::optional<std::string>& folder_name) {
  fs::path root;
  if (configured_root && !is_blank(*configured_root)) {
    root = *configured_root;
  } else {
    auto app_dir = platform::resolve_app_dir();
    if (!app_dir) return std::unexpected(app_dir.error());
    root = default_media_root_for(*app_dir);
    // Whatever already stands there is left alone; the event folder below then fails on it.
    struct stat info {};
    // Only a failed stat leads to creation.
    if (::stat(root.c_str(), &info) != 0) {
      if (auto made = make_folders(root); !made)
        return std::unexpected("Failed to create Event_Photos: " + made.error());
    }
  }

  std::string name = "Default";
  if (folder_name && !is_blank(*folder_name)) {
    name = *folder_name;
  } else if (event_id) {
    name = *event_id;
  }
  // The sanitized name has no separator, so the join adds exactly one level and cannot replace the
  // root, as an absolute right-hand path would.
  fs::path folder = root / sanitize_path_component(name);
  if (auto made = make_folders(folder); !made)
    return std::unexpected("Failed to create event media folder: " + made.error());
  return folder;
}

std::expected<EventMediaFolder, std::string> resolve_event_media_folder(security::SecurityState& state,
                                                                        std::string_view event_id) {
  auto user_id = security::require_session(*state.auth);
  if (!user_id) return std::unexpected(user_id.error());
  auto event = security::load_event_scope(state.data_dir / booth::kSettingsFileName, *user_id, event_id);
  if (!event) return std::unexpected(event.error());

  std::optional<std::string> root = settings_string(*event, "eventFolderSettings", "folderPath");
  if (root && is_blank(*root)) root.reset();
  std::optional<std::string> name = settings_string(*event, "sharingSettings", "eventFolder");
  // A blank folder setting is dropped here so that the event's own name gets its turn before the
  // id.
  if (name && is_blank(*name)) name.reset();
  if (!name) {
    // This name may itself be blank; `ensure_event_media_folder` then falls back to the event id
    // passed beside it.
    if (const nlohmann::json* n = member(*event, "name"); n && n->is_string()) name = n->get<std::string>();
  }
  if (!name) name = std::string(event_id);

  auto folder = ensure_event_media_folder(root, std::string(event_id), name);
  if (!folder) return std::unexpected(folder.error());
  return EventMediaFolder{std::move(*user_id), std::move(*folder)};
}

}  // namespace pictova::media
