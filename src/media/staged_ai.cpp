/*
 * Keeps AI result images in a per-account, per-event recovery folder until they are committed as
 * event photos or discarded. Each image is one file named after its recovery id, and there is no
 * index beside it: listing reads the folder, and the creation time is the file's modification
 * time. Public calls that touch a staged image first establish the signed-in user and the event,
 * then build the path from that user id, so a caller cannot choose the account. Staging writes the
 * file, loading returns it as a data URL, and committing copies it into the event's media folder
 * before removing the staged copy.
 */
#include "media/staged_ai.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <nlohmann/json.hpp>

#include "booth/settings_store.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "media/event_folders.hpp"
#include "platform/paths.hpp"
#include "security/command_guard.hpp"
#include "security/security_state.hpp"

namespace pictova::media {

namespace fs = std::filesystem;

namespace {

// Recovery ids ending in this sort ahead of others staged at the same millisecond.
constexpr std::string_view kFinalSuffix = "-final";

// Lets unique_ptr close the directory stream on each of the early returns in the listing.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The signed-in user id, once the event is known to belong to that account.
std::expected<std::string, std::string> require_account_event(security::SecurityState& state,
                                                              std::string_view event_id) {
  // The session comes first because the event is looked up under its user id.
  auto user_id = security::require_session(*state.auth);
  if (!user_id) return user_id;
  auto event = security::load_event_scope(state.data_dir / booth::kSettingsFileName, *user_id, event_id);
  if (!event) return std::unexpected(event.error());
  return user_id;
}

// Unix milliseconds of a file time; 0 before 1970.
std::uint64_t unix_millis(const struct timespec& t) {
  // Returning early keeps a negative second count from turning into a huge unsigned value.
  // Otherwise 1700000000 s and 123456789 ns become 1700000000123, the rest of the nanoseconds
  // being cut off.
  if (t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000;
}

std::expected<std::string, std::string> read_staged(const fs::path& file) {
  auto bytes = core::read_file(file);
  if (!bytes) return std::unexpected("Failed to load staged AI result: " + bytes.error());
  return bytes;
}

}  // namespace

// Found by nlohmann::json through argument-dependent lookup, so it must stay in the namespace of
// StagedAiResult. The ordered type keeps recoveryId ahead of createdAt in the output.
void to_json(nlohmann::ordered_json& json, const StagedAiResult& result) {
  json = nlohmann::ordered_json::object();
  json["recoveryId"] = result.recovery_id;
  json["createdAt"] = result.created_at;
}

std::expected<fs::path, std::string> ai_recovery_event_dir(std::string_view account_id, std::string_view event_id) {
  // Resolved first in every case: its failure is this call's failure.
  auto data_dir = platform::resolve_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  // The data directory serves as root only when the platform reports no local application data
  // folder.
  const fs::path root = platform::local_app_data().value_or(*data_dir);
  // Both ids are sanitized, so each adds a folder name and not a path of its own. Nothing is
  // created here; the listing relies on the folder possibly being absent.
  return root / "Pictova" / kAiRecoveryFolderName / sanitize_path_component(account_id) /
         sanitize_path_component(event_id);
}

std::expected<fs::path, std::string> staged_ai_result_file(std::string_view account_id, std::string_view event_id,
                                                           std::string_view recovery_id) {
  auto folder = ai_recovery_event_dir(account_id, event_id);
  if (!folder) return folder;
  // The checked id holds no separator or point, so the file stays in the folder.
  auto key = validate_media_key(recovery_id);
  if (!key) return std::unexpected(key.error());
  return *folder / (*key + ".jpg");
}

// Newest first, so 2000 precedes 1000 whatever the ids are. At equal times "x-final" precedes "x".
// Two ids that both carry the suffix, or both lack it, compare as equal, which keeps this a valid
// strict ordering for the sort.
bool order_staged_ai_results(const StagedAiResult& a, const StagedAiResult& b) {
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  return a.recovery_id.ends_with(kFinalSuffix) && !b.recovery_id.ends_with(kFinalSuffix);
}

std::expected<StagedAiResult, std::string> stage_ai_result(security::SecurityState& state, std::string_view base64_data,
                                                           std::string_view event_id, std::string_view recovery_id,
                                                           const core::Clock& clock) {
  auto user_id = require_account_event(state, event_id);
  if (!user_id) return std::unexpected(user_id.error());
  // The id is checked before the (costly) image decoding.
  auto file = staged_ai_result_file(*user_id, event_id, recovery_id);
  if (!file) return std::unexpected(file.error());
  auto jpeg = decode_ai_result_image(base64_data);
  if (!jpeg) return std::unexpected(jpeg.error());
  // A complete result staged earlier under this id is kept; its time is then reported.
  if (auto written = write_media_file_atomically(*file, *jpeg); !written) return std::unexpected(written.error());

  std::uint64_t created_at = 0;
  struct stat info {};
  // Taking the time from the file makes this agree with what a later listing reports. The clock
  // steps in when stat fails or the time lies before 1970, and is itself held at 0 or above so the
  // cast cannot wrap.
  if (::stat(file->c_str(), &info) == 0 && info.st_mtim.tv_sec >= 0) {
    created_at = unix_millis(info.st_mtim);
  } else {
    created_at = static_cast<std::uint64_t>(std::max<std::int64_t>(clock.now_unix_ms(), 0));
  }
  return StagedAiResult{std::string(recovery_id), created_at};
}

std::expected<std::string, std::string> load_staged_ai_result(security::SecurityState& state, std::string_view event_id,
                                                              std::string_view recovery_id) {
  auto user_id = require_account_event(state, event_id);
  if (!user_id) return std::unexpected(user_id.error());
  auto file = staged_ai_result_file(*user_id, event_id, recovery_id);
  if (!file) return std::unexpected(file.error());
  auto bytes = read_staged(*file);
  if (!bytes) return std::unexpected(bytes.error());
  // The type is fixed because staging stores what decode_ai_result_image returned, under a ".jpg"
  // name.
  return "data:image/jpeg;base64," + core::base64_encode(*bytes);
}

std::expected<std::vector<StagedAiResult>, std::string> list_staged_ai_results(security::SecurityState& state,
                                                                               std::string_view event_id) {
  auto user_id = require_account_event(state, event_id);
  if (!user_id) return std::unexpected(user_id.error());
  auto folder = ai_recovery_event_dir(*user_id, event_id);
  if (!folder) return std::unexpected(folder.error());

  std::vector<StagedAiResult> results;
  struct stat folder_info {};
  if (::stat(folder->c_str(), &folder_info) != 0) return results;  // nothing was ever staged
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder->c_str()));
  if (!dir) return std::unexpected("Failed to list AI recovery files: " + core::errno_text(errno));
  // This descriptor belongs to the stream and is closed with it, so it must not be closed
  // separately.
  const int dir_fd = ::dirfd(dir.get());

  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Without this reset an errno left by an earlier call, such as the ENOENT skipped below, would
    // look like a read error.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(core::errno_text(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    const std::size_t dot = name.rfind('.');
    // A name whose only point leads it (".jpg") has no extension.
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "jpg") continue;
    // Views the entry's own buffer, which the next readdir may overwrite, hence the std::string
    // copy when the result is stored.
    const std::string_view stem = name.substr(0, dot);
    // The stem ends up as a JSON string, and nlohmann::json throws by default when it serializes
    // invalid UTF-8.
    if (!core::is_valid_utf8(stem)) continue;
    struct stat info {};
    // Looks the name up relative to the open directory, and for a symbolic link takes the time of
    // the link itself.
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      // Committed or discarded since the folder was read: no longer staged.
      if (errno == ENOENT) continue;
      // Any other failure ends the listing with an error instead of returning a partial list.
      return std::unexpected(core::errno_text(errno));
    }
    results.push_back(StagedAiResult{std::string(stem), unix_millis(info.st_mtim)});
  }
  // Stable, so entries the comparison treats as equal keep the order in which the folder gave
  // them.
  std::stable_sort(results.begin(), results.end(), order_staged_ai_results);
  return results;
}

// Saves first and removes afterwards, so a failed save leaves the staged image in place for
// another attempt. The folder lookup supplies the user id as well, which is why
// require_account_event is not called here.
std::expected<SavedMedia, std::string> commit_staged_ai_result(security::SecurityState& state,
                                                               PrintPathRegistry& registry, std::string_view event_id,
                                                               std::string_view recovery_id, std::string_view media_key,
                                                               const core::Clock& clock) {
  auto scope = resolve_event_media_folder(state, event_id);
  if (!scope) return std::unexpected(scope.error());
  auto file = staged_ai_result_file(scope->user_id, event_id, recovery_id);
  if (!file) return std::unexpected(file.error());
  auto jpeg = read_staged(*file);
  if (!jpeg) return std::unexpected(jpeg.error());
  auto saved =
      save_event_photo(*jpeg, event_id, std::string(media_key), scope->user_id, scope->folder, registry, clock);
  if (!saved) return std::unexpected(saved.error());
  // A photo already saved under this key is kept by the save, so the staged image is
  // dropped only once the photo holds exactly its bytes: a key used again for another
  // image must not lose that image. A staged copy that cannot be removed stays listed.
  if (auto photo = core::read_file(fs::path(saved->path)); photo && *photo == *jpeg) ::unlink(file->c_str());
  // The result is the same whether or not the staged copy was removed.
  return saved;
}

std::expected<void, std::string> discard_staged_ai_result(security::SecurityState& state, std::string_view event_id,
                                                          std::string_view recovery_id) {
  auto user_id = require_account_event(state, event_id);
  if (!user_id) return std::unexpected(user_id.error());
  auto file = staged_ai_result_file(*user_id, event_id, recovery_id);
  if (!file) return std::unexpected(file.error());
  struct stat info {};
  // Discarding the same id twice therefore succeeds both times. lstat looks at the entry itself,
  // so a link whose target is gone still counts as present and is unlinked.
  if (::lstat(file->c_str(), &info) != 0) return {};  // nothing staged under this id
  if (::unlink(file->c_str()) != 0)
    return std::unexpected("Failed to discard staged AI result: " + core::errno_text(errno));
  return {};
}

}  // namespace pictova::media
