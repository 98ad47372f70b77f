/*
 * Drives the toggle_fullscreen command through dispatch_command against an in-memory window, so no
 * display is needed. The helper builds a new AppStates around the caller's window for each toggle,
 * which leaves the window as the only thing that carries over to the next one. The tests compare
 * the JSON reply with the flag kept in the window.
 */
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "app/commands.hpp"

namespace pictova::app {
namespace {

// A window that remembers what it was asked, like the shell under a display
// server that never reports full screen back.
class FakeWindow : public shell::AppHandle {
 public:
  bool window = true;
  bool fullscreen = false;
  std::string set_error;

  bool has_window(std::string_view label) const override { return window && label == "main"; }
  std::expected<bool, std::string> is_fullscreen(std::string_view) const override { return fullscreen; }
  std::expected<void, std::string> set_fullscreen(std::string_view, bool on) override {
    // A refused change returns before the flag is written, so the failure test can see that full
    // screen stayed off.
    if (!set_error.empty()) return std::unexpected(set_error);
    fullscreen = on;
    return {};
  }
  std::filesystem::path resource_dir() const override { return "/nonexistent"; }
  std::optional<std::filesystem::path> pick_folder(const std::string&) override { return std::nullopt; }
};

shell::Reply toggle(FakeWindow& window) {
  AppStates states;
  states.app = &window;
  shell::Reply reply;
  // The callback writes to a local by reference and nothing waits for it, so this helper fits only
  // a command that answers before dispatch_command returns.
  EXPECT_TRUE(dispatch_command(states, {"toggle_fullscreen", "{}", false}, [&](shell::Reply r) { reply = r; }));
  return reply;
}

TEST(ToggleFullscreen, SwitchesBackAndForth) {
  FakeWindow window;
  EXPECT_EQ(toggle(window).body, "true");
  EXPECT_TRUE(window.fullscreen);
  EXPECT_EQ(toggle(window).body, "false");
  EXPECT_FALSE(window.fullscreen);
}

TEST(ToggleFullscreen, ReportsAMissingWindowAndAFailedChange) {
  FakeWindow none;
  none.window = false;
  auto reply = toggle(none);
  EXPECT_EQ(reply.kind, shell::Reply::Kind::Error);
  EXPECT_EQ(reply.body, "\"Main window not found\"");

  FakeWindow broken;
  broken.set_error = "window is gone";
  reply = toggle(broken);
  EXPECT_EQ(reply.body, "\"window is gone\"");
  EXPECT_FALSE(broken.fullscreen);
}

}  // namespace
}  // namespace pictova::app
