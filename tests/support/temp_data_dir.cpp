/*
 * Builds a private folder tree for a test and points the process's environment into it, then
 * undoes both. The constructor makes the root first, since the other paths derive from it, and
 * saves each variable's old value before overwriting it. The destructor puts the saved values back
 * and then deletes the tree. The environment belongs to the whole process, so objects that overlap
 * must be destroyed in reverse order for the original values to return.
 */
#include "support/temp_data_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace pictova::support {
namespace {

void set_env(const std::string& name, const std::optional<std::string>& value) {
  // No value means unset, which is not the same as set to an empty string.
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

TempDataDir::TempDataDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pictova-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X's, so it needs the string's own writable buffer.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  root_ = pattern;
  std::filesystem::create_directories(data_dir());
  std::filesystem::create_directories(xdg_data_home());
  std::filesystem::create_directories(xdg_config_home());

  const std::pair<const char*, std::filesystem::path> vars[] = {
      {"LOCALAPPDATA", local_app_data()},
      {"XDG_DATA_HOME", xdg_data_home()},
      {"XDG_CONFIG_HOME", xdg_config_home()},
  };
  for (const auto& [name, path] : vars) {
    const char* old = std::getenv(name);
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    set_env(name, path.string());
  }
  // Keep tests away from the developer's own keyring and display: a dead session bus
  // makes the Secret Service unavailable at once, and no display means no prompt.
  const std::pair<const char*, std::optional<std::string>> isolation[] = {
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string()},
      {"DISPLAY", std::nullopt},
  };
  for (const auto& [name, value] : isolation) {
    const char* old = std::getenv(name);
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    set_env(name, value);
  }
}

TempDataDir::~TempDataDir() {
  for (const auto& [name, value] : saved_env_) set_env(name, value);
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(root_, ignored);
}

}  // namespace pictova::support
