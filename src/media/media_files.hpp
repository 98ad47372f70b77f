// Media files: the crash-safe writer, media types by extension, media keys, the intake of
// images sent by the web UI, and saving one event photo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pictova::core {
class Clock;
}

namespace pictova::media {

class PrintPathRegistry;

inline constexpr std::size_t kMaxMediaKeyBytes = 160;
inline constexpr std::size_t kMaxAiResultBytes = 33'554'432;
inline constexpr int kPhotoJpegQuality = 95;
// How many "_1", "_2", ... a clock-made name may try before giving up.
inline constexpr int kMaxNameSuffix = 1000;

inline constexpr std::string_view kInvalidMediaKey = "invalid_media_key";
inline constexpr std::string_view kClockBeforeEpoch = "second time provided was later than self";

// The reply of every save command: {"path", "mediaId", "message"} in this order.
struct SavedMedia {
  std::string path;
  std::string media_id;
  std::string message;
  bool operator==(const SavedMedia&) const = default;
};
void to_json(nlohmann::ordered_json& json, const SavedMedia& saved);

// A path as UTF-8 text, each invalid byte replaced by U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

// The clock's time, refused before 1970 with kClockBeforeEpoch.
std::expected<std::uint64_t, std::string> unix_millis_now(const core::Clock& clock);
std::expected<std::uint64_t, std::string> unix_seconds_now(const core::Clock& clock);

// Every media file is written aside under a hidden temporary name, flushed, and only
// then given its name, so that its name never shows a partial file (core::AsideFile).

// Fills a new media file through its open descriptor (which it must not close); its error
// is the writer's own text.
using MediaWriter = std::function<std::expected<void, std::string>(int fd)>;
// A writer of exactly these bytes; its error is the system's text.
MediaWriter bytes_writer(std::string_view bytes);

// Where a media write failed, and the system's or the writer's text.
enum class MediaWriteStep { kCreate, kWrite, kFlush, kCommit };
struct MediaWriteFailure {
  MediaWriteStep step;
  std::string text;
};
// "Failed to create temporary media file: ", "Failed to write ...", "Failed to flush ...",
// "Failed to commit media file: " followed by the text.
std::string media_write_failure_text(const MediaWriteFailure& failure);

// Writes a new file completely or not at all. A non-empty regular file already at the
// target is kept and the new bytes are dropped (success); an empty one is replaced;
// anything else there (a folder, a link, a device) is an error.
std::expected<void, std::string> write_media_file_atomically(const std::filesystem::path& target,
                                                             std::string_view bytes);

// The same for a name made from the clock, where an existing file is another photo and
// must never be lost: the file is published as `stem` + `extension`, or on a clash as the
// first free of stem + "_1" + extension, "_2", ... `folder` must exist. Returns the path used.
std::expected<std::filesystem::path, MediaWriteFailure> write_new_media_file(const std::filesystem::path& folder,
                                                                             std::string_view stem,
                                                                             std::string_view extension,
                                                                             const MediaWriter& write);
// The bytes as such a new file, missing folders created; errors in the words above.
std::expected<std::filesystem::path, std::string> write_new_media_file_atomically(const std::filesystem::path& folder,
                                                                                  std::string_view stem,
                                                                                  std::string_view extension,
                                                                                  std::string_view bytes);

// "image/png", "image/jpeg", "image/gif", "image/webp", "video/mp4", "video/webm" by the
// file name's extension (letter case ignored); none for anything else.
std::optional<std::string> media_mime_for_path(const std::filesystem::path& path);
// The extension for one of those six types (compared exactly); "bin" for any other.
std::string media_extension_for_mime(std::string_view mime);

// The key without white space at its ends: 1 to 160 ASCII letters, digits, "_" or "-";
// otherwise kInvalidMediaKey.
std::expected<std::string, std::string> validate_media_key(std::string_view key);

// A data URL or bare base64 of an image of 1 byte to 32 MiB, re-encoded as an opaque
// JPEG of quality 95.
std::expected<std::string, std::string> decode_ai_result_image(std::string_view text);

// "mp4" or "webm" from a data URL's media type; "mp4" for anything that is no data URL.
std::expected<std::string, std::string> recorded_video_extension(std::string_view text);

// Writes the JPEG into the event's folder as "pictova_ai_<key>.jpg" (an existing complete
// file of that name is kept) or, without a key, as a new "pictova_<ms>.jpg", then
// registers it.
std::expected<SavedMedia, std::string> save_event_photo(std::string_view jpeg, std::string_view event_id,
                                                        const std::optional<std::string>& media_key,
                                                        std::string_view account_id,
                                                        const std::filesystem::path& folder,
                                                        PrintPathRegistry& registry, const core::Clock& clock);

}  // namespace pictova::media
