/*
 * Turns base64 payloads into media files inside an event's folder and gives each file a media id.
 * Every save first resolves the event to a user id and a folder, so a refused event ends the call
 * before anything is decoded or written. The photo save then hands its decoded JPEG to
 * save_event_photo. The other three write through write_new_media_file, take the canonical path of
 * the result with canonical_or and finish in register_saved. That order matters because
 * register_media requires the canonical path of a file that already exists. Errors travel back as
 * text, and the first one ends the save.
 */
#include "media/save_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "booth/gif_encoder.hpp"
#include "booth/logs.hpp"
#include "core/base64.hpp"
#include "core/console.hpp"
#include "core/files.hpp"
#include "media/event_folders.hpp"
#include "media/registry.hpp"

namespace pictova::media {

namespace fs = std::filesystem;

namespace {

// Runs realpath on the path, which fails unless the file exists, so this can only follow the
// write. With a null second argument realpath allocates the result itself, and the buffer has to
// go back through free once it is copied. The prefix tells the caller which save the errno text
// belongs to.
std::expected<fs::path, std::string> canonical_or(const fs::path& path, std::string_view prefix) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(std::string(prefix) + core::errno_text(errno));
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// Common last step of the original, GIF and video saves. The message is put together before the
// path text is moved into the result; building it afterwards would read a moved-from string.
std::expected<SavedMedia, std::string> register_saved(PrintPathRegistry& registry, const fs::path& canonical,
                                                      const std::string& user_id, std::string_view event_id,
                                                      std::string_view message_head,
                                                      std::string_view message_tail = {}) {
  auto id = register_media(registry, canonical, user_id, event_id);
  if (!id) return std::unexpected(id.error());
  std::string text = path_to_text(canonical);
  std::string message = std::string(message_head) + text + std::string(message_tail);
  return SavedMedia{std::move(text), std::move(*id), std::move(message)};
}

// The payload of a data URL: from its first comma up to the next one (or the end).
std::string_view original_payload(std::string_view text) {
  // For "data:image/jpeg;base64,AAAA,BBBB" this gives "AAAA". Text without a comma is taken as
  // bare base64 and returned whole, and with no second comma find yields npos, so substr runs to
  // the end.
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return text;
  std::string_view rest = text.substr(comma + 1);
  return rest.substr(0, rest.find(','));
}

// A browser's recorder types its recording "video/webm;codecs=vp8,opus", comma and all:
// the payload starts after ";base64," when that is there, else after the first comma.
std::string_view recorded_video_payload(std::string_view text) {
  // With "data:video/webm;codecs=vp8,opus;base64,AAAA" the marker search gives "AAAA", where
  // cutting at the first comma would give "opus;base64,AAAA" and feed part of the type to the
  // decoder. Text with neither marker nor comma is passed on unchanged.
  constexpr std::string_view kMarker = ";base64,";
  if (const auto at = text.find(kMarker); at != std::string_view::npos) return text.substr(at + kMarker.size());
  if (const auto comma = text.find(','); comma != std::string_view::npos) return text.substr(comma + 1);
  return text;
}

}  // namespace

std::expected<SavedMedia, std::string> save_photo(security::SecurityState& state, PrintPathRegistry& registry,
                                                  std::string_view base64_data, std::string_view event_id,
                                                  const std::optional<std::string>& media_key,
                                                  const core::Clock& clock) {
  auto target = resolve_event_media_folder(state, event_id);
  if (!target) return std::unexpected(target.error());
  auto jpeg = decode_ai_result_image(base64_data);
  if (!jpeg) return std::unexpected(jpeg.error());
  return save_event_photo(*jpeg, event_id, media_key, target->user_id, target->folder, registry, clock);
}

std::expected<SavedMedia, std::string> save_original(security::SecurityState& state, PrintPathRegistry& registry,
                                                     std::string_view base64_data, std::string_view session_id,
                                                     std::uint32_t slot_index, std::string_view event_id,
                                                     const core::Clock& clock) {
  auto target = resolve_event_media_folder(state, event_id);
  if (!target) return std::unexpected(target.error());
  // The decoded bytes are written as they are, with no image decoding or re-encoding, unlike
  // save_photo, which goes through decode_ai_result_image.
  auto bytes = core::base64_decode(original_payload(base64_data));
  if (!bytes) return std::unexpected("Failed to decode original base64: " + bytes.error());

  const std::string session = sanitize_path_component(session_id);
  // The sanitized session text serves both as folder name and as part of the file name, so the raw
  // session_id never enters a path.
  const fs::path folder = target->folder / kRawCapturesFolderName / session;
  std::error_code ec;
  // Succeeds without error when the folder is already there, so later slots of the same session
  // reuse it.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("Failed to create original capture folder: " + ec.message());

  auto now = unix_millis_now(clock);
  if (!now) return std::unexpected(now.error());
  // The first slot is number 1; 64 bits so that the last u32 slot does not wrap to 0.
  const std::uint64_t slot_number = std::uint64_t{slot_index} + 1;
  // Slot index 2 of session "abc" at 1700000000000 ms gives "Original_abc_3_1700000000000",
  // provided sanitizing leaves "abc" as it is.
  const std::string stem = "Original_" + session + "_" + std::to_string(slot_number) + "_" + std::to_string(*now);
  auto written = write_new_media_file(folder, stem, ".jpg", bytes_writer(*bytes));
  if (!written) return std::unexpected("Failed to write original photo: " + written.error().text);

  // Works from the path write_new_media_file returned, not from one rebuilt out of folder and
  // stem.
  auto canonical = canonical_or(*written, "Failed to resolve saved original: ");
  if (!canonical) return std::unexpected(canonical.error());
  return register_saved(registry, *canonical, target->user_id, event_id, "Saved original to: ");
}

// Encodes straight into the new file through a callback, then reports the figures and registers
// the file. Reporting comes before the path is resolved, so the console line appears even when
// registration fails afterwards.
std::expected<SavedMedia, std::string> save_gif(security::SecurityState& state, PrintPathRegistry& registry,
                                                std::span<const std::string> base64_frames, std::uint32_t duration_ms,
                                                std::string_view event_id, const core::Clock& clock,
                                                core::Console& console) {
  auto target = resolve_event_media_folder(state, event_id);
  if (!target) return std::unexpected(target.error());
  auto now = unix_seconds_now(clock);
  if (!now) return std::unexpected(now.error());

  // A steady clock, so a change of the system time cannot distort the duration. The span covers
  // encoding and the whole of write_new_media_file.
  const auto started = std::chrono::steady_clock::now();
  booth::GifStats stats;
  auto file = write_new_media_file(
      target->folder, "pictova_" + std::to_string(*now), ".gif", [&](int fd) -> std::expected<void, std::string> {
        // The encoder closes what it is given; the file itself is flushed and published after.
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return std::unexpected(core::errno_text(errno));
        // The duplicate refers to the same open file and shares its offset, so what the encoder
        // writes lands in the new file, while closing the duplicate leaves fd open for the writer.
        auto encoded = booth::encode_animated_gif(copy, base64_frames, duration_ms);
        if (!encoded) return std::unexpected(std::move(encoded.error()));
        // Filled only after a successful encode; a failed one makes the write fail, and the
        // function returns before stats is read.
        stats = *encoded;
        return {};
      });
  if (!file) return std::unexpected(std::move(file.error().text));

  const auto elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  // The size is only for reporting, so a failed stat shows as 0 bytes and does not fail the save.
  struct stat info {};
  const std::uint64_t size = ::stat(file->c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  const std::string dimensions = std::to_string(stats.width) + "x" + std::to_string(stats.height);
  const std::string speed = std::to_string(stats.quantization_speed);
  console.out_line("[GIF] Encoded " + std::to_string(stats.frame_count) + " frame(s) at " + dimensions + " in " +
                   std::to_string(elapsed_ms) + "ms (quantization speed " + speed + ", " + std::to_string(size) +
                   " bytes)");

  // The diagnostic line is a nicety: its failure never fails the save.
  auto logged = [&]() -> std::expected<void, std::string> {
    auto folder = booth::resolve_log_folder();
    if (!folder) return std::unexpected(folder.error());
    return booth::append_performance_log_to(*folder / booth::kPerformanceLogName, stats, elapsed_ms, size, clock);
  }();
  if (!logged) console.err_line("[GIF] Failed to write encoding diagnostic: " + logged.error());

  auto canonical = canonical_or(*file, "Failed to resolve saved GIF: ");
  if (!canonical) return std::unexpected(canonical.error());
  // Twelve frames of 480x640 encoded in 850 ms at speed 10 end the message with " (12 frames,
  // 480x640, 850ms, speed 10)".
  return register_saved(registry, *canonical, target->user_id, event_id, "Saved GIF to: ",
                        " (" + std::to_string(stats.frame_count) + " frames, " + dimensions + ", " +
                            std::to_string(elapsed_ms) + "ms, speed " + speed + ")");
}

std::expected<SavedMedia, std::string> save_video(security::SecurityState& state, PrintPathRegistry& registry,
                                                  std::string_view base64_data, std::string_view event_id,
                                                  const core::Clock& clock) {
  auto target = resolve_event_media_folder(state, event_id);
  if (!target) return std::unexpected(target.error());
  // Reads the type from the whole text, because the payload alone no longer carries it. An error
  // here returns before the potentially large decode.
  auto extension = recorded_video_extension(base64_data);
  if (!extension) return std::unexpected(extension.error());
  auto bytes = core::base64_decode(recorded_video_payload(base64_data));
  if (!bytes) return std::unexpected(bytes.error());

  auto now = unix_millis_now(clock);
  if (!now) return std::unexpected(now.error());
  // The extension comes without its point, which is added here.
  auto written =
      write_new_media_file(target->folder, "pictova_" + std::to_string(*now), "." + *extension, bytes_writer(*bytes));
  if (!written) return std::unexpected(std::move(written.error().text));

  auto canonical = canonical_or(*written, "Failed to resolve saved video: ");
  if (!canonical) return std::unexpected(canonical.error());
  return register_saved(registry, *canonical, target->user_id, event_id, "Saved Video to: ");
}

}  // namespace pictova::media
