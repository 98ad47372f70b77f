// The local gallery: the media files of an event's folder, each under a media id, and
// the full file of one media id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pictova::security {
struct SecurityState;
}

namespace pictova::media {

class PrintPathRegistry;

// Listed when the caller gives no limit.
inline constexpr std::size_t kDefaultGalleryLimit = 24;

inline constexpr std::string_view kGalleryPathInvalid = "gallery_path_invalid";
inline constexpr std::string_view kGalleryScopeInvalid = "gallery_scope_invalid";

// One media file of an event folder.
struct GalleryItem {
  std::string media_id;
  std::string filename;    // "media" when the name is not UTF-8
  std::uint64_t modified;  // last write, whole Unix seconds; 0 before 1970
  std::string mime;        // from the extension
  bool operator==(const GalleryItem&) const = default;
};

// {"mediaId", "filename", "modified", "mime"} in this order.
void to_json(nlohmann::ordered_json& json, const GalleryItem& item);
// The JSON array of the items as to_json writes each, made in one pass: a listing of
// thousands of photos builds no document first.
std::string gallery_items_json(std::span<const GalleryItem> items);

// The media files directly in the event's folder (links followed, but only to files
// inside it), newest first, at most `limit` of them (24 when not given, all for 0).
// Every listed file is registered, also those beyond the limit. No file is opened.
// `accept`, when given, keeps only the files whose media type it accepts.
std::expected<std::vector<GalleryItem>, std::string> list_event_gallery(
    std::string_view event_id, std::optional<std::uint64_t> limit, security::SecurityState& state,
    PrintPathRegistry& registry, const std::function<bool(std::string_view mime)>& accept = {});

// "data:<mime>;base64,..." of the media id's whole file.
std::expected<std::string, std::string> load_local_gallery_image(security::SecurityState& state,
                                                                 const PrintPathRegistry& registry,
                                                                 std::string_view media_id);

}  // namespace pictova::media
