// The launcher's path without a display (scripts/lib/start-kiosk, which scripts/run ends in):
// the kiosk under an Xvfb of its own. A stop sent to the launcher's process id, or Ctrl-C to
// its group, ends the kiosk through its own exit and then the display, with the kiosk's
// status; nothing of the run is left: no process, no lock or socket file, no key.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/webdriver.hpp"
#include "support/eventually.hpp"
#include "support/leak_check.hpp"

namespace pictova::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Stop {
  const char* name;
  int signal;
  bool to_group;  // Ctrl-C in a terminal signals the whole foreground group
};

class LauncherStop : public ::testing::TestWithParam<Stop> {
 protected:
  void SetUp() override { temp_ = make_temp_dir(); }
  void TearDown() override {
    // After a failure: Xvfb, given the chance, removes its lock and socket files itself.
    for (long pid : processes_carrying(marker_)) ::kill(static_cast<pid_t>(pid), SIGTERM);
    support::eventually([&] { return processes_carrying(marker_).empty(); }, 2s);
    for (long pid : processes_carrying(marker_)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    std::error_code ignored;
    fs::remove_all(temp_, ignored);
  }

  fs::path temp_;
  std::string marker_;
};

TEST_P(LauncherStop, EndsTheKioskThenItsDisplayAndLeavesNothing) {
  const Stop& stop = GetParam();
  // The launcher keeps the display's key beside the program it starts.
  const fs::path program = temp_ / "pictova";
  fs::create_symlink(PICTOVA_PROGRAM, program);
  for (const char* sub : {"localappdata", "data", "config", "cache"}) fs::create_directories(temp_ / sub);
  marker_ = "PICTOVA_LAUNCH_RUN=" + temp_.filename().string();
  const auto log = temp_ / "launcher.log";
  ChildProcess launcher = ChildProcess::start(
      {PICTOVA_LAUNCHER, program.string()},
      {{"DISPLAY", ""},
       {"WAYLAND_DISPLAY", ""},
       {"DBUS_SESSION_BUS_ADDRESS", ""},
       {"LOCALAPPDATA", (temp_ / "localappdata").string()},
       {"XDG_DATA_HOME", (temp_ / "data").string()},
       {"XDG_CONFIG_HOME", (temp_ / "config").string()},
       {"XDG_CACHE_HOME", (temp_ / "cache").string()},
       {"LSAN_OPTIONS", support::leak_check_options()},
       {"PICTOVA_LAUNCH_RUN", temp_.filename().string()}},
      log);

  // The kiosk is up once it watches the end signals.
  long kiosk = -1;
  ASSERT_TRUE(support::eventually(
      [&] {
        for (long pid : processes_carrying(marker_))
          if (read_text("/proc/" + std::to_string(pid) + "/comm").starts_with("pictova") && catches_signal(pid, SIGTERM))
            kiosk = pid;
        return kiosk > 0;
      },
      60s))
      << read_text(log);
  std::smatch match;
  const std::string started = read_text(log);
  ASSERT_TRUE(std::regex_search(started, match, std::regex("running under Xvfb on :([0-9]+)"))) << started;
  const std::string display = match[1];

  ASSERT_EQ(::kill(stop.to_group ? -launcher.pid() : launcher.pid(), stop.signal), 0);
  const auto status = launcher.wait(15s);
  ASSERT_TRUE(status.has_value()) << "the launcher is still running\n" << read_text(log);
  EXPECT_EQ(*status, 0) << read_text(log);
  EXPECT_FALSE(support::process_alive(kiosk));
  // What dbus-launch started through the display ends a moment after it.
  EXPECT_TRUE(support::eventually([&] { return processes_carrying(marker_).empty(); }, 3s));
  for (long pid : processes_carrying(marker_))
    ADD_FAILURE() << "left running: " << pid << " " << read_text("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_FALSE(fs::exists("/tmp/.X" + display + "-lock"));
  EXPECT_FALSE(fs::exists("/tmp/.X11-unix/X" + display));
  EXPECT_FALSE(fs::exists(temp_ / ".xvfb-auth"));
}

INSTANTIATE_TEST_SUITE_P(Stops, LauncherStop,
                         ::testing::Values(Stop{"TerminatedById", SIGTERM, false}, Stop{"InterruptedById", SIGINT, false},
                                           Stop{"HungUpById", SIGHUP, false},
                                           Stop{"CtrlCToItsGroup", SIGINT, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pictova::e2e
