/*
 * Writes media files so that a name appears only once its content is whole, and turns incoming
 * images, keys and media types into what those files need. Both write paths fill and flush an
 * aside file through write_aside; they differ in what happens on a name clash, where one keeps a
 * complete target and the other tries the next suffix. save_event_photo ties the parts together: a
 * media key picks the first path and a clock time the second, then the result is checked, resolved
 * to its canonical path and registered. Failures travel back as text, with MediaWriteFailure
 * keeping the failed step apart until it is worded.
 */
#include "media/media_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/image.hpp"
#include "core/text.hpp"
#include "media/registry.hpp"
#include "security/security_state.hpp"

namespace pictova::media {

namespace fs = std::filesystem;

namespace {

// The error number comes in by value, so errno is read at the call, before building the string
// here can change it.
std::unexpected<std::string> failure(std::string_view prefix, int error_number) {
  return std::unexpected(std::string(prefix) + core::errno_text(error_number));
}

// A folder that already exists is no error, so callers can run this before every write.
std::expected<void, std::string> make_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("Failed to create media folder: " + ec.message());
  return {};
}

// The file for `final_name`, written aside in `folder` and flushed, not yet published.
std::expected<core::AsideFile, MediaWriteFailure> write_aside(const fs::path& folder, std::string_view final_name,
                                                              const MediaWriter& write) {
  // Created in the target's own folder, so that publishing only has to give the file another name
  // there.
  auto file = core::AsideFile::create(folder, final_name);
  if (!file) return std::unexpected(MediaWriteFailure{MediaWriteStep::kCreate, core::errno_text(file.error())});
  if (auto written = write(file->fd()); !written)
    return std::unexpected(MediaWriteFailure{MediaWriteStep::kWrite, std::move(written.error())});
  // Flushed before the caller can publish: otherwise a crash could leave the final name on a file
  // whose bytes never reached the disk.
  if (const int error_number = file->sync(); error_number != 0)
    return std::unexpected(MediaWriteFailure{MediaWriteStep::kFlush, core::errno_text(error_number)});
  return std::move(*file);
}

// What stands at a target name. Empty is kept apart from complete because an empty file is a stub
// to be replaced, while a complete one wins over new bytes.
enum class TargetState { kAbsent, kComplete, kEmpty, kOther, kUnreadable };

// Uses lstat, so a link counts as kOther even when it leads to a complete photo. `info` is filled
// whenever the name could be examined, which is what lets the kOther case describe it afterwards.
TargetState inspect_target(const fs::path& target, struct stat& info) {
  if (::lstat(target.c_str(), &info) != 0) return errno == ENOENT ? TargetState::kAbsent : TargetState::kUnreadable;
  if (!S_ISREG(info.st_mode)) return TargetState::kOther;
  return info.st_size > 0 ? TargetState::kComplete : TargetState::kEmpty;
}

std::string not_a_file_text(const struct stat& info) {
  return S_ISDIR(info.st_mode) ? core::errno_text(EISDIR) : std::string("the target is not a regular file");
}

std::string decimal(std::uint64_t value) { return std::to_string(value); }

}  // namespace

void to_json(nlohmann::ordered_json& json, const SavedMedia& saved) {
  json = nlohmann::ordered_json::object();
  // ordered_json keeps the order of insertion, so these assignments fix the order of the reply's
  // keys.
  json["path"] = saved.path;
  json["mediaId"] = saved.media_id;
  json["message"] = saved.message;
}

std::string path_to_text(const fs::path& path) {
  const std::string& raw = path.native();
  if (core::is_valid_utf8(raw)) return raw;
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    // The longest prefix from i that is valid UTF-8 of one character.
    std::size_t length = 0;
    // Tries 1 to 4 bytes, the range of a UTF-8 character, and stops at the first length that is
    // valid. For the bytes 61 C3 A9 FF, 61 passes alone, C3 fails alone but passes with A9, and FF
    // never passes.
    for (std::size_t n = 1; n <= 4 && i + n <= raw.size(); ++n) {
      if (core::is_valid_utf8(std::string_view(raw).substr(i, n))) {
        length = n;
        break;
      }
    }
    if (length == 0) {
      // U+FFFD in UTF-8. Only one byte is skipped, so a valid character right after a bad byte is
      // still found.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(raw, i, length);
      i += length;
    }
  }
  return out;
}

std::expected<std::uint64_t, std::string> unix_millis_now(const core::Clock& clock) {
  const std::int64_t now = clock.now_unix_ms();
  // Checked before the cast, which would turn a negative time into a huge unsigned one.
  if (now < 0) return std::unexpected(std::string(kClockBeforeEpoch));
  return static_cast<std::uint64_t>(now);
}

std::expected<std::uint64_t, std::string> unix_seconds_now(const core::Clock& clock) {
  auto ms = unix_millis_now(clock);
  if (!ms) return ms;
  // Whole seconds, rounded down: 1999 ms gives 1.
  return *ms / 1000;
}

std::string media_write_failure_text(const MediaWriteFailure& failure) {
  switch (failure.step) {
    case MediaWriteStep::kCreate:
      return "Failed to create temporary media file: " + failure.text;
    case MediaWriteStep::kWrite:
      return "Failed to write temporary media file: " + failure.text;
    case MediaWriteStep::kFlush:
      return "Failed to flush temporary media file: " + failure.text;
    case MediaWriteStep::kCommit:
      // Leaves the switch for the return below it, which also gives the function a result on every
      // path.
      break;
  }
  return "Failed to commit media file: " + failure.text;
}

// The writer holds a view, not a copy: the bytes must outlive every call of it. The callers here
// use it up before they return.
MediaWriter bytes_writer(std::string_view bytes) {
  return [bytes](int fd) -> std::expected<void, std::string> {
    if (const int error_number = core::write_all(fd, bytes); error_number != 0)
      return std::unexpected(core::errno_text(error_number));
    return {};
  };
}

std::expected<void, std::string> write_media_file_atomically(const fs::path& target, std::string_view bytes) {
  if (!target.has_parent_path()) return std::unexpected(std::string("missing_media_parent"));
  const fs::path folder = target.parent_path();
  if (auto made = make_folders(folder); !made) return made;

  // Written before the target is looked at, so a failed write is reported even when a complete
  // file already stands there.
  auto file = write_aside(folder, target.filename().native(), bytes_writer(bytes));
  if (!file) return std::unexpected(media_write_failure_text(file.error()));

  struct stat info {};
  switch (inspect_target(target, info)) {
    case TargetState::kComplete:
      return {};  // the first complete file wins
    case TargetState::kOther:
      // A folder has a size too: only a regular file counts as complete media.
      return std::unexpected("Failed to replace incomplete media: " + not_a_file_text(info));
    case TargetState::kEmpty:
    case TargetState::kUnreadable:
      // ENOENT is fine: the name vanished since the look at it, which is the state wanted here.
      if (::unlink(target.c_str()) != 0 && errno != ENOENT)
        return failure("Failed to replace incomplete media: ", errno);
      break;
    case TargetState::kAbsent:
      break;
  }

  // The name may have been taken since the look above, so EEXIST is handled apart from other
  // errors.
  int error_number = file->publish(target);
  if (error_number == EEXIST) {
    // Another writer got there first: keep its file when complete, else replace the stub.
    if (inspect_target(target, info) == TargetState::kComplete) return {};
    // Reached only when the second look found no complete file under the name.
    error_number = file->replace(target);
  }
  if (error_number != 0) return failure("Failed to commit media file: ", error_number);
  return {};
}

std::expected<fs::path, MediaWriteFailure> write_new_media_file(const fs::path& folder, std::string_view stem,
                                                                std::string_view extension,
                                                                const MediaWriter& write) {
  const std::string first_name = std::string(stem) + std::string(extension);
  auto file = write_aside(folder, first_name, write);
  if (!file) return std::unexpected(std::move(file.error()));
  // Suffix 0 is the plain name. With stem "pictova_1700" and ".jpg", the names tried are
  // pictova_1700.jpg, pictova_1700_1.jpg, pictova_1700_2.jpg and so on; the bytes are written
  // once, whatever name is taken.
  auto published = file->publish_first_free(
      [&](int suffix) {
        return suffix == 0 ? first_name : std::string(stem) + "_" + std::to_string(suffix) + std::string(extension);
      },
      kMaxNameSuffix);
  if (!published)
    return std::unexpected(MediaWriteFailure{MediaWriteStep::kCommit, core::errno_text(published.error())});
  return std::move(*published);
}

std::expected<fs::path, std::string> write_new_media_file_atomically(const fs::path& folder, std::string_view stem,
                                                                     std::string_view extension,
                                                                     std::string_view bytes) {
  if (auto made = make_folders(folder); !made) return std::unexpected(made.error());
  auto written = write_new_media_file(folder, stem, extension, bytes_writer(bytes));
  if (!written) return std::unexpected(media_write_failure_text(written.error()));
  return std::move(*written);
}

// Works on the text of the path alone and does not touch the disk, so the content is not checked
// against the extension.
std::optional<std::string> media_mime_for_path(const fs::path& path) {
  std::string_view text = path.native();
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const std::size_t slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".png" has no type, while "a.b.PNG" is
  // taken as "png".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  if (!core::is_valid_utf8(ext)) return std::nullopt;
  // Only ASCII letters are folded, so the result does not depend on the locale.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "mp4") return "video/mp4";
  if (ext == "webm") return "video/webm";
  return std::nullopt;
}

std::string media_extension_for_mime(std::string_view mime) {
  if (mime == "image/png") return "png";
  // Both "jpg" and "jpeg" map to this type; new files get the short form.
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/gif") return "gif";
  if (mime == "image/webp") return "webp";
  if (mime == "video/mp4") return "mp4";
  if (mime == "video/webm") return "webm";
  return "bin";
}

std::expected<std::string, std::string> validate_media_key(std::string_view key) {
  const std::string_view trimmed = core::trim_unicode_whitespace(key);
  // The length is taken after trimming, so 160 letters with spaces around them still pass.
  if (trimmed.empty() || trimmed.size() > kMaxMediaKeyBytes) return std::unexpected(std::string(kInvalidMediaKey));
  for (char c : trimmed) {
    // Neither "/" nor "." is allowed, so a key put into a file name stays a single name within the
    // folder.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return std::unexpected(std::string(kInvalidMediaKey));
  }
  return std::string(trimmed);
}

std::expected<std::string, std::string> decode_ai_result_image(std::string_view text) {
  auto bytes = core::base64_decode(text, core::DataUrlPrefix::Drop);
  if (!bytes) return std::unexpected("Failed to decode AI result: " + bytes.error());
  // The limit applies to the decoded bytes, not to the longer base64 text; exactly 32 MiB is still
  // accepted.
  if (bytes->empty() || bytes->size() > kMaxAiResultBytes)
    return std::unexpected(std::string("invalid_ai_result_size"));
  // The image layer refuses a forged huge size before taking any pixel memory.
  auto jpeg = core::reencode_as_jpeg(*bytes, kPhotoJpegQuality);
  if (!jpeg) {
    // The failed step picks the wording: unreadable input, or an image that was read but could not
    // be written as JPEG.
    const bool decoding = jpeg.error().step == core::ReencodeFailure::Step::Decode;
    return std::unexpected((decoding ? "Failed to decode AI result image: " : "Failed to normalize AI result: ") +
                           jpeg.error().text);
  }
  return std::move(*jpeg);
}

std::expected<std::string, std::string> recorded_video_extension(std::string_view text) {
  if (text.size() < 5 || !text.starts_with("data:")) return std::string("mp4");
  std::string_view rest = text.substr(5);
  // Cut at the first ";", which drops parameters: "data:video/webm;codecs=vp9;base64,..." gives
  // "video/webm".
  std::string type(rest.substr(0, rest.find(';')));
  for (char& c : type)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (type == "video/mp4" || type == "video/x-m4v") return std::string("mp4");
  if (type == "video/webm") return std::string("webm");
  return std::unexpected("Unsupported recorded video type: " + type);
}

std::expected<SavedMedia, std::string> save_event_photo(std::string_view jpeg, std::string_view event_id,
                                                        const std::optional<std::string>& media_key,
                                                        std::string_view account_id, const fs::path& folder,
                                                        PrintPathRegistry& registry, const core::Clock& clock) {
  fs::path path;
  if (media_key) {
    auto key = validate_media_key(*media_key);
    if (!key) return std::unexpected(key.error());
    // Saving again under the same key keeps the photo already there.
    path = folder / ("pictova_ai_" + *key + ".jpg");
    if (auto written = write_media_file_atomically(path, jpeg); !written) return std::unexpected(written.error());
  } else {
    auto now = unix_millis_now(clock);
    if (!now) return std::unexpected(now.error());
    // Two photos saved in the same millisecond get different names through the suffix.
    auto written = write_new_media_file_atomically(folder, "pictova_" + decimal(*now), ".jpg", jpeg);
    if (!written) return std::unexpected(written.error());
    path = std::move(*written);
  }

  struct stat info {};
  // Checked on disk because a keyed save may have kept an earlier file instead of writing these
  // bytes.
  if (::stat(path.c_str(), &info) != 0) return failure("Failed to verify saved photo: ", errno);
  if (info.st_size == 0) return std::unexpected(std::string("saved_photo_empty"));
  // The canonical path is what gets registered: resolve_registered_media later compares the real
  // path with the stored one and refuses a difference, so a path through a linked folder would not
  // resolve.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return failure("Failed to resolve saved photo: ", errno);
  const fs::path canonical(resolved);
  std::free(resolved);

  // A path already registered for the same account and event gives back its first id, so repeated
  // saves under one key share a media id.
  auto id = register_media(registry, canonical, account_id, event_id);
  if (!id) return std::unexpected(id.error());
  const std::string text = path_to_text(canonical);
  return SavedMedia{text, std::move(*id), "Saved photo to: " + text};
}

}  // namespace pictova::media
