#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/ids.hpp"

namespace pictova::core {
namespace {

// Closes the descriptor unless released; keeps every early return from leaking it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result: close can be the first to report a failed write.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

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

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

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
  Fd file(fd);

  auto fail = [&](std::string_view step, int error_number) -> std::expected<void, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected(step_error(step, temp, error_number));
  };

  if (!write_all(file.get(), bytes)) return fail("Cannot write temporary file", errno);
  if (::fsync(file.get()) != 0) return fail("Cannot flush temporary file", errno);
  if (file.close() != 0) return fail("Cannot close temporary file", errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(temp.c_str());
    return std::unexpected(step_error("Cannot replace", target, error_number));
  }

  // Makes the rename itself durable. The target already holds the new bytes, so a failure
  // here is reported but nothing is undone. EINVAL: the file system cannot flush folders.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(step_error("Cannot open folder", folder, errno));
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return std::unexpected(step_error("Cannot flush folder", folder, errno));
  return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(errno_text(errno));
  std::string out;
  struct stat info {};
  if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    out.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace pictova::core
