#include "media/gallery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "media/event_folders.hpp"
#include "media/media_files.hpp"
#include "media/registry.hpp"

namespace pictova::media {

namespace fs = std::filesystem;

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::optional<fs::path> real_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// True when `path` is `folder` or lies below it, compared by components.
bool lies_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const GalleryItem& item) {
  json = nlohmann::ordered_json::object();
  json["mediaId"] = item.media_id;
  json["filename"] = item.filename;
  json["modified"] = item.modified;
  json["mime"] = item.mime;
}

std::string gallery_items_json(std::span<const GalleryItem> items) {
  std::string out;
  out.reserve(2 + items.size() * 128);
  out.push_back('[');
  for (const GalleryItem& item : items) {
    if (out.size() > 1) out.push_back(',');
    out.append("{\"mediaId\":");
    core::append_json_string(out, item.media_id);
    out.append(",\"filename\":");
    core::append_json_string(out, item.filename);
    out.append(",\"modified\":").append(std::to_string(item.modified)).append(",\"mime\":");
    core::append_json_string(out, item.mime);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

std::expected<std::vector<GalleryItem>, std::string> list_event_gallery(
    std::string_view event_id, std::optional<std::uint64_t> limit, security::SecurityState& state,
    PrintPathRegistry& registry, const std::function<bool(std::string_view mime)>& accept) {
  auto scope = resolve_event_media_folder(state, event_id);
  if (!scope) return std::unexpected(scope.error());
  const fs::path& folder = scope->folder;

  // The folder as opened, by its canonical path: while it is still there, a plain file
  // in it is that path and its name, found without walking the path twice per file
  // (the walks made a listing of thousands of photos take seconds). Whether it is still
  // there is asked before and after the pass; a folder moved or swapped meanwhile makes
  // a second pass that resolves every file in full.
  std::optional<fs::path> opened_at;
  struct stat opened {};
  auto still_opened_at = [&] {
    struct stat now {};
    return ::stat(opened_at->c_str(), &now) == 0 && now.st_dev == opened.st_dev && now.st_ino == opened.st_ino;
  };

  std::vector<GalleryItem> items;
  auto list = [&](bool trust_folder) -> std::expected<void, std::string> {
    items.clear();
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) return std::unexpected("Failed to read gallery folder: " + core::errno_text(errno));
    const int dir_fd = ::dirfd(dir.get());
    if (::fstat(dir_fd, &opened) != 0)
      return std::unexpected("Failed to read gallery folder: " + core::errno_text(errno));
    if (!opened_at) opened_at = real_path(folder);
    if (!opened_at) return std::unexpected(std::string(kGalleryScopeInvalid));
    trust_folder = trust_folder && still_opened_at();
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) return std::unexpected(core::errno_text(errno));
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == ".." || entry->d_type == DT_DIR) continue;
      // The name decides the type, so nothing else is looked at for other files.
      auto mime = media_mime_for_path(fs::path(name));
      if (!mime || (accept && !accept(*mime))) continue;
      struct stat info {};
      if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::optional<fs::path> canonical;
      if (S_ISREG(info.st_mode) && trust_folder) {
        canonical = *opened_at / name;
      } else {
        // A link (followed; one that leads nowhere is no file), or a folder that was moved
        // or swapped meanwhile: both paths are resolved in full.
        if (!S_ISLNK(info.st_mode) && !S_ISREG(info.st_mode)) continue;
        if (::fstatat(dir_fd, entry->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode)) continue;
        canonical = real_path(folder / name);
        if (!canonical) return std::unexpected(std::string(kGalleryPathInvalid));
        auto canonical_folder = real_path(folder);
        if (!canonical_folder) return std::unexpected(std::string(kGalleryScopeInvalid));
        // A link to a file elsewhere does not make that file part of the event.
        if (!lies_within(*canonical, *canonical_folder)) continue;
      }

      auto id = register_media(registry, *canonical, scope->user_id, event_id);
      if (!id) return std::unexpected(id.error());
      items.push_back(GalleryItem{std::move(*id), core::is_valid_utf8(name) ? std::string(name) : std::string("media"),
                                  info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(info.st_mtim.tv_sec),
                                  std::move(*mime)});
    }
    if (trust_folder && !still_opened_at()) return std::unexpected(std::string());
    return {};
  };
  if (auto listed = list(true); !listed) {
    if (!listed.error().empty()) return std::unexpected(listed.error());
    if (auto again = list(false); !again) return std::unexpected(again.error());
  }

  std::stable_sort(items.begin(), items.end(),
                   [](const GalleryItem& a, const GalleryItem& b) { return a.modified > b.modified; });
  const std::uint64_t keep = !limit ? kDefaultGalleryLimit : *limit == 0 ? items.size() : *limit;
  if (keep < items.size()) items.resize(static_cast<std::size_t>(keep));
  return items;
}

std::expected<std::string, std::string> load_local_gallery_image(security::SecurityState& state,
                                                                 const PrintPathRegistry& registry,
                                                                 std::string_view media_id) {
  auto media = resolve_registered_media(media_id, state, registry);
  if (!media) return std::unexpected(media.error());
  auto mime = media_mime_for_path(media->path);
  if (!mime) return std::unexpected(std::string("Unsupported gallery media type"));
  auto bytes = media->file.read_all();
  if (!bytes) return std::unexpected("Failed to read gallery media: " + bytes.error());
  return "data:" + *mime + ";base64," + core::base64_encode(*bytes);
}

}  // namespace pictova::media
