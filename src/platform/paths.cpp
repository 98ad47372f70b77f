/*
 * Picks the program's folders from the environment and /proc, reporting failures as values instead
 * of exceptions. The data directory builds on the other two lookups and is the only step that
 * writes to disk.
 */
#include "platform/paths.hpp"

#include <cstdlib>
#include <system_error>

namespace pictova::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing counts as unset, so the caller moves on to its next choice.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

}  // namespace

std::expected<fs::path, std::string> resolve_app_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // The parent of "/" is "/" itself, so the last test rejects a bare root.
  if (!ec && exe.has_parent_path() && exe.parent_path() != exe) return exe.parent_path();
  // Success clears ec, so a failed symlink read above does not count here.
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected("Cannot determine app directory: " + ec.message());
  return cwd;
}

std::optional<fs::path> local_app_data() {
  if (auto v = non_empty_env("LOCALAPPDATA")) return v;
  if (auto v = non_empty_env("XDG_DATA_HOME")) return v;
  if (auto home = non_empty_env("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::expected<fs::path, std::string> resolve_data_dir() {
  auto base = local_app_data();
  auto app_dir = resolve_app_dir();
  if (!app_dir) return std::unexpected(app_dir.error());
  fs::path dir = base ? *base / "Pictova" : *app_dir;
  std::error_code ec;
  // An existing directory returns false without an error, so only ec is checked.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("Failed to create Pictova data directory: " + ec.message());
  // create_directories says nothing when a file already stands at the path.
  if (!fs::is_directory(dir, ec))
    return std::unexpected("Failed to create Pictova data directory: " +
                           std::make_error_code(std::errc::not_a_directory).message());
  return dir;
}

}  // namespace pictova::platform
