// A throw-away data folder for one test.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pictova::support {

// Makes a fresh folder under the system's temp folder and points LOCALAPPDATA,
// XDG_DATA_HOME and XDG_CONFIG_HOME at folders inside it for the object's life; the
// old values come back and the folder is removed at destruction. LOCALAPPDATA/Pictova
// is created too, as the program would find it after its first start.
class TempDataDir {
 public:
  TempDataDir();
  ~TempDataDir();
  TempDataDir(const TempDataDir&) = delete;
  TempDataDir& operator=(const TempDataDir&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path local_app_data() const { return root_ / "LocalAppData"; }
  std::filesystem::path data_dir() const { return local_app_data() / "Pictova"; }
  std::filesystem::path xdg_data_home() const { return root_ / "xdg-data"; }
  std::filesystem::path xdg_config_home() const { return root_ / "xdg-config"; }

 private:
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace pictova::support
