// An application handle with no real window: only its resource folder matters.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace pictova::support {

// Every method answers with a fixed value except resource_dir, which returns the folder given at
// construction.
class ResourceWindow : public shell::AppHandle {
 public:
  explicit ResourceWindow(std::filesystem::path resources) : resources_(std::move(resources)) {}
  // True for any label, so a caller that asks first is not turned away.
  bool has_window(std::string_view) const override { return true; }
  std::expected<bool, std::string> is_fullscreen(std::string_view) const override { return false; }
  // Succeeds without recording anything, so is_fullscreen still answers false afterwards.
  std::expected<void, std::string> set_fullscreen(std::string_view, bool) override { return {}; }
  std::filesystem::path resource_dir() const override { return resources_; }
  std::optional<std::filesystem::path> pick_folder(const std::string&) override { return std::nullopt; }

 private:
  std::filesystem::path resources_;
};

}  // namespace pictova::support
