#include "core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/ids.hpp"
#include "core/text.hpp"

namespace pictova::core {
namespace {

std::string step_error(std::string_view step, const std::filesystem::path& path, int error_number) {
  std::string text(step);
  text.append(" ").append(path.string()).append(": ").append(errno_text(error_number));
  return text;
}

std::string hex_token() {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string raw = random_bytes(8);
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

constexpr std::string_view kAsideSuffix = ".part";
constexpr std::size_t kUuidTextSize = 36;
// Keeps an aside name within NAME_MAX whatever the final name.
constexpr std::size_t kMaxAsideBaseBytes = 200;

// The folders this process swept lately. A crash's leftovers need looking for once per
// folder and run, not at every save: a gallery folder holds thousands of files. Bounded:
// forgetting a folder only costs one more sweep.
class SweepMemo {
 public:
  // True when `folder` is due for a sweep, which then counts as done.
  bool take_turn(const std::string& folder) {
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(mutex_);
    if (auto found = last_.find(folder); found != last_.end() && now - found->second < kInterval) return false;
    if (last_.size() >= kMaxFolders) {
      std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= kInterval; });
      if (last_.size() >= kMaxFolders) last_.clear();
    }
    last_[folder] = now;
    return true;
  }

 private:
  static constexpr auto kInterval = std::chrono::seconds(kStaleAsideFileSeconds);
  static constexpr std::size_t kMaxFolders = 256;
  std::mutex mutex_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_;
};

// Never destroyed: a save still at work on a pool thread at exit comes back to it.
SweepMemo& sweep_memo() {
  static auto* memo = new SweepMemo;
  return *memo;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() noexcept {
  const int result = ::close(fd_);
  fd_ = -1;
  return result;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::expected<void, std::string> fsync_folder(const std::filesystem::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(step_error("Cannot open folder", folder, errno));
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return std::unexpected(step_error("Cannot flush folder", folder, errno));
  return {};
}

std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(step_error("Cannot create folder", folder, errno));
  // lstat: a link planted in a shared folder must not lead our files elsewhere.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(step_error("Cannot inspect folder", folder, errno));
  if (S_ISLNK(info.st_mode)) return std::unexpected(folder.string() + " is a symbolic link");
  if (!S_ISDIR(info.st_mode)) return std::unexpected(folder.string() + " is not a folder");
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(folder.string() + " belongs to user " + std::to_string(info.st_uid) +
                           ", not to this user");
  }
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return std::unexpected(step_error("Cannot make folder private", folder, errno));
  return {};
}

std::string errno_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns either the buffer or a static string.
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return text;
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view bytes) {
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // Hidden, unique and short enough for NAME_MAX whatever the target's name.
  std::string base = target.filename().string().substr(0, 200);

  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = folder / ("." + base + "." + hex_token() + ".tmp");
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(step_error("Cannot create temporary file for", target, errno));
  UniqueFd file(fd);

  auto fail = [&](std::string_view step, int error_number) -> std::expected<void, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected(step_error(step, temp, error_number));
  };

  if (const int error_number = write_all(file.get(), bytes); error_number != 0) {
    return fail("Cannot write temporary file", error_number);
  }
  if (::fsync(file.get()) != 0) return fail("Cannot flush temporary file", errno);
  if (file.close() != 0) return fail("Cannot close temporary file", errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(temp.c_str());
    return std::unexpected(step_error("Cannot replace", target, error_number));
  }

  // Makes the rename itself durable. The target already holds the new bytes, so a failure
  // here is reported but nothing is undone. EINVAL: the file system cannot flush folders.
  return fsync_folder(folder);
}

std::expected<bool, int> read_rest(int fd, std::string& out, std::uint64_t max_bytes) {
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) return false;
  }
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(errno_text(errno));
  std::string out;
  struct stat info {};
  if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    out.reserve(static_cast<std::size_t>(info.st_size));
  }
  if (auto read = read_rest(file.get(), out, std::numeric_limits<std::uint64_t>::max()); !read)
    return std::unexpected(errno_text(read.error()));
  return out;
}

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return std::unexpected(errno_text(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("it is not a regular file"));
  const std::string too_large = "it is larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return std::unexpected(too_large);
  std::string out;
  out.reserve(static_cast<std::size_t>(info.st_size));
  auto read = read_rest(file.get(), out, max_bytes);
  if (!read) return std::unexpected(errno_text(read.error()));
  // A file that grows while it is read stops at the cap too.
  if (!*read) return std::unexpected(too_large);
  return out;
}

bool is_aside_file_name(std::string_view name) {
  constexpr std::size_t kTail = 1 + kUuidTextSize + kAsideSuffix.size();  // "." + uuid + ".part"
  if (name.size() < 2 + kTail || name.front() != '.' || !name.ends_with(kAsideSuffix)) return false;
  const std::size_t uuid_at = name.size() - kAsideSuffix.size() - kUuidTextSize;
  return name[uuid_at - 1] == '.' && is_uuid_v4_text(name.substr(uuid_at, kUuidTextSize));
}

std::size_t sweep_stale_aside_files(const std::filesystem::path& folder, std::int64_t now_unix_seconds) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return 0;
  const int dir_fd = ::dirfd(dir.get());
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!is_aside_file_name(entry->d_name)) continue;
    struct stat info {};
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    if (info.st_mtim.tv_sec > now_unix_seconds - kStaleAsideFileSeconds) continue;  // a live writer's, maybe
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++removed;
  }
  return removed;
}

std::expected<AsideFile, int> AsideFile::create(const std::filesystem::path& folder, std::string_view final_name) {
  if (sweep_memo().take_turn(folder.native())) {
    (void)sweep_stale_aside_files(folder, static_cast<std::int64_t>(::time(nullptr)));
  }
  std::string base(final_name.substr(0, kMaxAsideBaseBytes));
  if (base.empty() || !is_valid_utf8(base)) base = "media";
  std::filesystem::path temp = folder / ("." + base + "." + new_uuid_v4() + std::string(kAsideSuffix));
  // Exclusive: nothing that already stands at the (random) name is followed or reused.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(errno);
  return AsideFile(std::move(fd), folder, std::move(temp));
}

AsideFile::AsideFile(AsideFile&& other) noexcept
    : fd_(std::move(other.fd_)), folder_(std::move(other.folder_)), temp_(std::move(other.temp_)), done_(other.done_) {
  other.done_ = true;
}

AsideFile::~AsideFile() {
  fd_.reset();
  if (!done_) ::unlink(temp_.c_str());
}

int AsideFile::sync() {
  if (::fsync(fd_.get()) != 0) return errno;
  // close can be the first to report a failed write; EINTR leaves the file closed.
  if (fd_.close() != 0 && errno != EINTR) return errno;
  return 0;
}

int AsideFile::publish(const std::filesystem::path& target) {
  if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return published(target);
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: link() refuses an existing name just as well.
  if (::link(temp_.c_str(), target.c_str()) != 0) return errno;
  ::unlink(temp_.c_str());
  return published(target);
}

int AsideFile::replace(const std::filesystem::path& target) {
  if (::rename(temp_.c_str(), target.c_str()) != 0) return errno;
  return published(target);
}

int AsideFile::published(const std::filesystem::path& target) {
  done_ = true;
  // Best effort: the file's bytes are on the disk already; this makes its name durable,
  // and the file stands under its name whatever the flush says.
  (void)fsync_folder(target.has_parent_path() ? target.parent_path() : folder_);
  return 0;
}

}  // namespace pictova::core
