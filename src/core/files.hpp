#pragma once

#include <cerrno>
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

// A new file written aside, under a hidden temporary name in the folder where it is to
// appear, so that its real name only ever shows a whole, flushed file:
//   auto file = AsideFile::create(folder, name);  write to file->fd();  file->sync();
//   file->publish(target) or file->publish_first_free(...).
// Every call but create returns 0 or the errno of the step that failed. The temporary
// file is removed when the object goes unless it was published.
class AsideFile {
 public:
  // Creates "." + final name + "." + a new UUID + ".part" in `folder` (which must exist).
  // The folder's leftovers of an earlier crash are swept first (see sweep_stale_aside_files).
  static std::expected<AsideFile, int> create(const std::filesystem::path& folder, std::string_view final_name);

  AsideFile(AsideFile&& other) noexcept;
  AsideFile& operator=(AsideFile&&) = delete;
  AsideFile(const AsideFile&) = delete;
  AsideFile& operator=(const AsideFile&) = delete;
  ~AsideFile();

  int fd() const noexcept { return fd_.get(); }
  const std::filesystem::path& temp_path() const noexcept { return temp_; }

  int write(std::string_view bytes) { return write_all(fd_.get(), bytes); }
  // Flushes the bytes to the disk and closes the file; nothing may be written after.
  int sync();
  // Gives the file the name `target` in the same folder unless that name is taken (EEXIST),
  // then flushes the folder. Nothing that stands at `target` is ever replaced.
  int publish(const std::filesystem::path& target);
  // The same under the first free of `name_for(0)`, `name_for(1)`, ... `name_for(max_suffix)`
  // (names within the folder): the name taken, or the errno (EEXIST when all were taken).
  template <typename NameFor>
  std::expected<std::filesystem::path, int> publish_first_free(NameFor&& name_for, int max_suffix) {
    for (int suffix = 0; suffix <= max_suffix; ++suffix) {
      std::filesystem::path target = folder_ / name_for(suffix);
      const int error_number = publish(target);
      if (error_number == 0) return target;
      if (error_number != EEXIST) return std::unexpected(error_number);
    }
    return std::unexpected(EEXIST);
  }
  // Renames over `target`, whatever file stands there, then flushes the folder.
  int replace(const std::filesystem::path& target);

 private:
  AsideFile(UniqueFd fd, std::filesystem::path folder, std::filesystem::path temp)
      : fd_(std::move(fd)), folder_(std::move(folder)), temp_(std::move(temp)) {}
  int published(const std::filesystem::path& target);

  UniqueFd fd_;
  std::filesystem::path folder_;
  std::filesystem::path temp_;
  bool done_ = false;  // published, or handed on: nothing to remove
};

// How old an aside file must be before a sweep takes it for a crash's leftover: a live
// writer touches its file far more often than this.
inline constexpr std::int64_t kStaleAsideFileSeconds = 10 * 60;

// True for exactly the names AsideFile gives: "." + a name + "." + a version-4 UUID + ".part".
bool is_aside_file_name(std::string_view name);

// Removes from `folder` the regular files with an aside name last written more than
// kStaleAsideFileSeconds before `now_unix_seconds`; nothing else is touched. One read of
// the folder. Returns how many were removed.
std::size_t sweep_stale_aside_files(const std::filesystem::path& folder, std::int64_t now_unix_seconds);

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
