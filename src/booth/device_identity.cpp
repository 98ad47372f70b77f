#include "booth/device_identity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "platform/paths.hpp"

namespace pictova::booth {

namespace fs = std::filesystem;

namespace {

std::expected<std::string, std::string> read_identity(const fs::path& file) {
  auto content = core::read_file(file);
  if (!content) return std::unexpected("Failed to read device identity: " + content.error());
  if (!core::is_valid_utf8(*content))
    return std::unexpected(std::string("Failed to read device identity: stream did not contain valid UTF-8"));
  std::string id(core::trim_unicode_whitespace(*content));
  if (id.empty()) return std::unexpected(std::string("Local device identity is invalid"));
  return id;
}

}  // namespace

std::expected<std::string, std::string> get_device_id_in(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("Failed to create device identity folder: " + ec.message());
  const fs::path file = folder / kDeviceIdFileName;

  if (fs::exists(fs::symlink_status(file, ec)) || fs::exists(file, ec)) return read_identity(file);

  // The identity is written to a private file and then linked into place: link()
  // never replaces an existing file, so when two callers race the loser reads the
  // winner's identity, and nobody ever sees a half-written file.
  const std::string id = core::new_uuid_v4();
  const fs::path staging = folder / (std::string(kDeviceIdFileName) + "." + core::new_uuid_v4() + ".tmp");
  int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected("Failed to persist device identity: " + core::errno_text(errno));
  int err = core::write_all(fd, id);
  // On the disk before it has its name: after a power cut the name must never lead to an
  // empty file, which would leave the kiosk without a usable identity for good.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::link(staging.c_str(), file.c_str()) != 0) err = errno;
  ::unlink(staging.c_str());
  if (err == EEXIST) return read_identity(file);
  if (err != 0) return std::unexpected("Failed to persist device identity: " + core::errno_text(err));
  // And the name itself.
  if (auto flushed = core::fsync_folder(folder); !flushed)
    return std::unexpected("Failed to persist device identity: " + flushed.error());
  return id;
}

std::expected<std::string, std::string> get_device_id() {
  auto dir = platform::resolve_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return get_device_id_in(*dir);
}

}  // namespace pictova::booth
