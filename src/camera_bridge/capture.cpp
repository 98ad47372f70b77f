/*
 * Takes one photo through the camera bridge and returns its working image as a data URL, while the
 * original stays in the event's folder. capture_tethered_photo picks both file names, run_capture
 * has the bridge write them, and the result is built once the reported paths match and both JPEGs
 * have been measured. The command lock covers the bridge exchange alone, so other camera commands
 * can run while the files are inspected. The working file is removed on the way out; nothing here
 * removes an original, even when a later check fails.
 */
#include "camera_bridge/capture.hpp"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

#include "camera_bridge/requests.hpp"
#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/image.hpp"
#include "core/json_value.hpp"
#include "core/runtime.hpp"
#include "media/event_folders.hpp"
#include "media/media_files.hpp"
#include "media/registry.hpp"
#include "media/save_commands.hpp"

namespace pictova::camera_bridge {
namespace {

namespace fs = std::filesystem;

struct FileClose {
  // unique_ptr does not call its deleter for a null pointer, so a failed fopen never reaches
  // fclose.
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Width and height from the JPEG's headers; the file is not read beyond them.
std::expected<core::ImageSize, std::string> measure_jpeg(const fs::path& path) {
  // The "e" closes the descriptor on exec, so a process started meanwhile by another thread does
  // not inherit it.
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rbe"));
  if (!file) return std::unexpected(core::errno_text(errno));
  return core::read_jpeg_file_size(file.get());
}

// Removes the working JPEG on every way out; a failed removal is of no consequence.
struct RemoveOnExit {
  fs::path path;
  // The error_code overload keeps the destructor from throwing, and a file that was never written
  // is no error to it.
  ~RemoveOnExit() {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

bool is_file(const fs::path& path) {
  std::error_code ec;
  // An error, such as a folder that cannot be searched, counts as no file.
  return fs::is_regular_file(path, ec);
}

// The "/capture" exchange under the command lock; a failed one ends the bridge.
std::expected<BridgeCaptureResponse, std::string> run_capture(const CameraBridgeHost& host, CameraBridgeState& state,
                                                              const fs::path& original, const fs::path& working) {
  // Held from finding the bridge to ending it, so no other command can use a bridge that this one
  // is about to terminate.
  std::lock_guard command(state.command_lock);
  auto connection = ensure_camera_bridge(host, state);
  if (!connection) return std::unexpected(connection.error());

  nlohmann::ordered_json body;
  body["outputPath"] = media::path_to_text(original);
  body["workingOutputPath"] = media::path_to_text(working);
  // The lambda gathers each way the exchange can fail (no reply, unreadable body, unexpected
  // content) into one result, so the clean-up below is written once. A bridge that could not be
  // obtained has already returned above and is not terminated.
  auto response = [&]() -> std::expected<BridgeCaptureResponse, std::string> {
    auto reply = camera_bridge_request(
        {state.timings.capture_timeout, body.dump(), BridgeMethod::Post, *connection, "/capture"}, state.console);
    if (!reply) return std::unexpected(reply.error());
    if (!reply->body) return std::unexpected("Invalid Canon capture response: " + reply->body.error());
    auto parsed = parse_bridge_capture_response(*reply->body);
    if (!parsed) return std::unexpected("Invalid Canon capture response: " + parsed.error());
    return parsed;
  }();
  // A failed exchange does not tell whether the camera fired, so sending the request again could
  // take a second photo. The error goes to the caller instead.
  if (!response) {
    state.console.err_line("[canon-bridge] capture failed; invalidating helper without retry");
    terminate_camera_bridge(state);
  }
  return response;
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const TetheredCaptureResult& result) {
  // Drops whatever the target held before; ordered_json then keeps the members in the order they
  // are added.
  json = nlohmann::ordered_json::object();
  json["dataUrl"] = result.data_url;
  json["originalSaved"] = result.original_saved;
  json["width"] = result.width;
  json["height"] = result.height;
  json["workingWidth"] = result.working_width;
  json["workingHeight"] = result.working_height;
}

bool same_file_path(const fs::path& a, const fs::path& b) {
  std::error_code ec_a;
  std::error_code ec_b;
  const fs::path canonical_a = fs::canonical(a, ec_a);
  const fs::path canonical_b = fs::canonical(b, ec_b);
  // Canonical paths are compared only as a pair, because a resolved path set against an unresolved
  // one could differ for the same file. If /tmp links to /private/tmp, then /tmp/x.jpg and
  // /private/tmp/x.jpg match once the file exists and differ before that.
  if (!ec_a && !ec_b) return media::same_path(canonical_a, canonical_b);
  return media::same_path(a, b);
}

// Measures both files before reading the working one whole, so a bad header or an oversized image
// costs little. The original's bytes are not loaded.
std::expected<CapturedJpegs, std::string> inspect_captured_jpegs(const fs::path& original, const fs::path& working) {
  auto original_size = measure_jpeg(original);
  if (!original_size) return std::unexpected("Could not inspect captured Canon original JPEG: " + original_size.error());
  auto working_size = measure_jpeg(working);
  if (!working_size) return std::unexpected("Could not inspect captured Canon working JPEG: " + working_size.error());
  const auto [w, h] = *working_size;
  // The longer edge counts, whichever way the photo is turned: 2400x1600 and 1600x2400 pass,
  // 2401x100 fails. This limit is not applied to the original.
  if (w < 1 || h < 1 || std::max(w, h) > kMaxWorkingJpegEdge) {
    return std::unexpected("Canon working JPEG has invalid dimensions: " + std::to_string(w) + "x" +
                           std::to_string(h) + ".");
  }
  auto bytes = core::read_file(working);
  if (!bytes) return std::unexpected("Could not read captured Canon working JPEG: " + bytes.error());
  // The file was opened anew for this read, so the earlier measurement does not prove that it
  // still has content.
  if (bytes->empty()) return std::unexpected("Canon working JPEG is empty.");
  return CapturedJpegs{std::move(*bytes), original_size->width, original_size->height, w, h};
}

std::expected<TetheredCaptureResult, std::string> capture_tethered_photo(
    const CameraBridgeHost& host, CameraBridgeState& state, security::SecurityState& security,
    std::string_view session_id, std::string_view event_id, const core::Clock& clock, const fs::path& temp_folder) {
  auto target = media::resolve_event_media_folder(security, event_id);
  if (!target) return std::unexpected(target.error());

  // The session id becomes a single folder name, so it is sanitised before being joined to the
  // path.
  const fs::path capture_folder =
      target->folder / media::kRawCapturesFolderName / media::sanitize_path_component(session_id);
  std::error_code ec;
  fs::create_directories(capture_folder, ec);
  if (ec) return std::unexpected("Could not create Canon capture folder: " + ec.message());

  auto now = media::unix_millis_now(clock);
  if (!now) return std::unexpected(now.error());
  // One timestamp serves both names and lets the two files be matched by eye; the separate UUIDs
  // keep captures made in the same millisecond apart.
  const std::string millis = std::to_string(*now);
  const fs::path original = capture_folder / ("Original_" + millis + "_" + core::new_uuid_v4() + ".jpg");

  // The shared temporary folder: our folders there must be ours alone.
  const fs::path working_folder = temp_folder / "Pictova" / "camera-working";
  // The outer folder comes first, so the inner one is made inside a folder already known to be
  // private.
  for (const fs::path& folder : {working_folder.parent_path(), working_folder}) {
    if (auto made = core::ensure_private_folder(folder); !made)
      return std::unexpected("Could not create Canon working-image folder: " + made.error());
  }
  // Must exist before the bridge is asked to write, so a partial file from a failed exchange is
  // removed too. It also has to outlive the inspection, which reads this path.
  const RemoveOnExit working{working_folder / ("Working_" + millis + "_" + core::new_uuid_v4() + ".jpg")};

  auto response = run_capture(host, state, original, working.path);
  if (!response) return std::unexpected(response.error());

  const fs::path reported(response->path);
  // The reply must name the files requested here; otherwise the kiosk would read and return
  // whatever path the bridge reported.
  if (!same_file_path(reported, original)) return std::unexpected("Canon bridge returned an unexpected original JPEG path.");
  if (!same_file_path(fs::path(response->working_path), working.path))
    return std::unexpected("Canon bridge returned an unexpected working JPEG path.");
  if (!is_file(reported))
    return std::unexpected("Canon reported a completed capture but the JPEG was not found on disk.");

  // The error is a placeholder, needed because the result is assigned inside the try block and
  // read after it.
  std::expected<CapturedJpegs, std::string> inspected = std::unexpected(std::string());
  try {
    // An exception thrown during the inspection is turned into an error text below, like the other
    // failures of this function.
    inspected = core::run_blocking([&] { return inspect_captured_jpegs(reported, working.path); });
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Canon working-image reader failed: ") + e.what());
  }
  if (!inspected) return std::unexpected(inspected.error());

  TetheredCaptureResult result;
  // Base64 makes 4 characters of every 3 bytes, so a working image of 3,000,000 bytes adds
  // 4,000,000 characters to the result.
  result.data_url = "data:image/jpeg;base64," + core::base64_encode(inspected->working_bytes);
  // Looked at again after the inspection, so it is false if the original has vanished since it was
  // measured.
  result.original_saved = is_file(reported);
  result.width = inspected->width;
  result.height = inspected->height;
  result.working_width = inspected->working_width;
  result.working_height = inspected->working_height;
  return result;
}

}  // namespace pictova::camera_bridge
