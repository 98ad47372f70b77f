/*
 * Turns asset files on disk into base64 data URLs. A settings reference is first reduced to a
 * checked file name, then joined to the asset folder of the data directory and given a media type
 * from its path. The built-in strip takes no reference: it comes from the first candidate path
 * that exists. Nothing is cached, so each load reads the disk again.
 */
#include "booth/settings_assets.hpp"

#include <system_error>

#include "booth/settings_media_types.hpp"
#include "booth/settings_store.hpp"
#include "core/base64.hpp"
#include "core/files.hpp"
#include "platform/paths.hpp"

namespace pictova::booth {

namespace fs = std::filesystem;

namespace {

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, "\xC2\x80" to "\xC2\x9F" in UTF-8).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where plain char is signed, bytes from 0x80 up would be negative and pass for C0 controls,
    // refusing non-ASCII names.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // The second byte decides: "\xC2\x85" is refused, "\xC2\xA9" passes.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The file name inside the asset folder. It may never leave that folder, and a control
// character (a NUL above all) would change which file the system opens.
std::expected<std::string, std::string> asset_file_name(std::string_view asset_ref) {
  const std::string_view prefix = kAssetReferencePrefix;
  if (!asset_ref.starts_with(prefix)) return std::unexpected(std::string("Invalid settings asset reference"));
  const std::string_view name = asset_ref.substr(prefix.size());
  // Two dots are refused anywhere, so "a..b.png" fails as well as "..".
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos || has_control_character(name))
    return std::unexpected(std::string("Invalid settings asset path"));
  return std::string(name);
}

std::expected<std::string, std::string> read_asset(const fs::path& data_dir, const std::string& name) {
  const fs::path file = data_dir / kSettingsAssetsFolderName / name;
  // The type is settled before the read, so an unsupported file is never loaded.
  const auto mime = media_mime_for_path(file);
  if (!mime) return std::unexpected(std::string("Unsupported settings asset type"));
  auto bytes = core::read_file(file);
  if (!bytes) return std::unexpected(bytes.error());
  return "data:" + *mime + ";base64," + core::base64_encode(*bytes);
}

}  // namespace

std::expected<std::string, std::string> load_setting_asset(std::string_view asset_ref) {
  // Checked before the directory is resolved, so a malformed reference reports its own error even
  // when there is no data directory.
  auto name = asset_file_name(asset_ref);
  if (!name) return std::unexpected(name.error());
  auto data_dir = platform::resolve_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  return read_asset(*data_dir, *name);
}

std::expected<std::string, std::string> load_setting_asset_in(std::string_view asset_ref, const fs::path& data_dir) {
  auto name = asset_file_name(asset_ref);
  if (!name) return std::unexpected(name.error());
  return read_asset(data_dir, *name);
}

std::vector<fs::path> default_strip_candidates(const std::optional<fs::path>& resource_dir) {
  std::vector<fs::path> candidates;
  // An empty path would leave a bare file name, looked up in the working directory.
  if (resource_dir && !resource_dir->empty()) candidates.push_back(*resource_dir / kDefaultStripFileName);
#ifdef PICTOVA_DEV_RESOURCE_DIR
  candidates.push_back(fs::path(PICTOVA_DEV_RESOURCE_DIR) / kDefaultStripFileName);
#endif
  return candidates;
}

std::expected<std::string, std::string> load_builtin_default_strip(const std::optional<fs::path>& resource_dir) {
  return load_builtin_default_strip_from(default_strip_candidates(resource_dir));
}

std::expected<std::string, std::string> load_builtin_default_strip_from(const std::vector<fs::path>& candidates) {
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // With `ec` a failed check counts as absent and moves on to the next candidate, whereas a file
    // that exists but cannot be read ends the search with an error.
    if (!fs::exists(candidate, ec)) continue;
    auto bytes = core::read_file(candidate);
    if (!bytes) return std::unexpected("Failed to read built-in photo strip: " + bytes.error());
    return "data:image/png;base64," + core::base64_encode(*bytes);
  }
  return std::unexpected(std::string("Built-in default photo strip is missing from this installation."));
}

}  // namespace pictova::booth
