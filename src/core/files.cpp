#include "core/files.hpp"

#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/ids.hpp"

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

}  // namespace pictova::core
