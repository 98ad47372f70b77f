#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pictova::core {

// Owns a file descriptor and closes it on every way out of a scope unless released.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  // Hands the descriptor over; nothing is closed.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the one held, if any, and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now and returns close()'s result (errno set on -1): close can be the first to
  // report a failed write.
  int close() noexcept;

 private:
  int fd_;
};

// Writes all the bytes, going on after EINTR and short writes. 0, or the errno (EIO for a
// write that takes nothing, which would otherwise loop for ever).
int write_all(int fd, std::string_view bytes);

// Flushes the folder so that names just created or renamed in it survive a power cut.
// EINVAL from the flush (a file system that cannot flush folders) counts as done. The
// error names the step and the system error's text.
std::expected<void, std::string> fsync_folder(const std::filesystem::path& folder);

// Writes the bytes to a temporary file beside the target, flushes it to disk, renames
// it over the target and flushes the folder. On any failure the temporary file is
// removed and the target is left as it was. The error names the step and the
// system error's text.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view bytes);

// Appends what is left of an open file to `out`, stopping as soon as more than `max_bytes`
// are in `out`: false then, true at the end of the file; the errno when reading failed.
std::expected<bool, int> read_rest(int fd, std::string& out, std::uint64_t max_bytes);

// Reads a whole file. The error carries the system error's text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Reads a whole regular file (links followed) of at most `max_bytes`. Anything else is
// refused without waiting on it (a FIFO would block, a device never end), as is a larger
// file: "it is not a regular file", "it is larger than N bytes", or the system error's text.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Makes `folder` (mode 0700) when it is missing, then checks what is there: a folder, not
// a symbolic link, owned by this user. Our own folder that others may enter is closed to
// them (0700). Parents are not created. The error is a short reason that names the path.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder);

// The text of an errno value ("No such file or directory").
std::string errno_text(int error_number);

}  // namespace pictova::core
