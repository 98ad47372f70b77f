// Small JPEG thumbnails of registered media, made once per version of a file and kept
// in the data directory across runs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pictova::security {
struct SecurityState;
}

namespace pictova::media {

class PrintPathRegistry;

inline constexpr const char* kThumbnailFolderName = "gallery_thumbnails";
inline constexpr std::uint32_t kDefaultThumbnailEdge = 256;
inline constexpr std::uint32_t kMinThumbnailEdge = 64;
inline constexpr std::uint32_t kMaxThumbnailEdge = 512;
inline constexpr int kThumbnailJpegQuality = 80;

// SipHash-1-3 of the bytes under the 128-bit key (k0, k1).
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// The cache key of one version of a media file: SipHash-1-3 (both keys zero) of the
// canonical path's bytes, then the size and the last-write time in Unix seconds, each as
// 8 bytes least significant first. Must stay the same from run to run: the cache does.
std::uint64_t thumbnail_cache_key(const std::filesystem::path& canonical_path, std::uint64_t size,
                                  std::uint64_t modified_secs);

// The cache file's name: the key in lower-case hex without leading zeros, then ".jpg".
std::string thumbnail_cache_file_name(std::uint64_t key);

// The edge a thumbnail is fitted into: 256 when not given, else clamped to 64..512.
std::uint32_t thumbnail_edge(std::optional<std::uint32_t> max_edge);

// "data:image/jpeg;base64,..." of the cached thumbnail of the media id's file, made and
// cached first when this version of the file has none yet.
std::expected<std::string, std::string> load_local_gallery_thumbnail(security::SecurityState& state,
                                                                     const PrintPathRegistry& registry,
                                                                     std::string_view media_id,
                                                                     std::optional<std::uint32_t> max_edge);

}  // namespace pictova::media
