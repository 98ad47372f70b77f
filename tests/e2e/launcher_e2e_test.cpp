// The launcher's path without a display (scripts/lib/start-kiosk, which scripts/run ends in):
// the kiosk under an Xvfb of its own. A stop sent to the launcher's process id, or Ctrl-C to
// its group, at any moment of the run ends it within the kiosk's exit bound; once the window
// is up, the kiosk takes its own exit and the status is the kiosk's. Nothing of the run is
// left: no process, no lock or socket file, no key, no folder of the launcher's.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>

#include "e2e/webdriver.hpp"
#include "support/eventually.hpp"
#include "support/leak_check.hpp"

namespace pictova::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The kiosk's exit bound (about 6 s, with a messaging bridge) and then its display's end, with
// room for the sanitizers and 2 busy cores. Without a bridge the kiosk ends well under 1 s.
constexpr auto kEndBound = 9s;
// dbus-launch, which the kiosk's session bus came from, ends the bus 3 s after the display has
// gone, then itself.
constexpr auto kBusEndBound = 6s;

// How a process ended: an exit status, or a death by a signal.
struct End {
  bool by_signal = false;
  int number = 0;
  bool operator==(const End&) const = default;
};
End exited(int status) { return {false, status}; }
End killed_by(int signal) { return {true, signal}; }
std::ostream& operator<<(std::ostream& out, const End& end) {
  return end.by_signal ? out << "death by " << sigabbrev_np(end.number) : out << "exit status " << end.number;
}

std::string comm_of(long pid) {
  std::string name = read_text("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Polls more gently than every 2 ms: each look reads every process's environment, on the
// cores the run needs.
bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(25ms);
  }
  return true;
}

// True when a server listens on the Unix socket at `path`.
bool takes_connections(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool listening = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return listening;
}

// A run of the launcher in a folder of its own: the display's key goes beside the program it
// starts, its working folder into TMPDIR, and every process of the run carries a marker.
class LauncherRun : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = make_temp_dir();
    for (const char* sub : {"localappdata", "data", "config", "cache", "tmp"}) fs::create_directories(temp_ / sub);
    marker_ = "PICTOVA_LAUNCH_RUN=" + temp_.filename().string();
  }
  void TearDown() override {
    // After a failure, all of the run ends (SIGTERM first: Xvfb then removes its lock and
    // socket files itself) before its folder goes.
    launcher_.stop(2s);
    std::error_code ignored;
    fs::remove_all(temp_, ignored);
  }

  fs::path log() const { return temp_ / "launcher.log"; }

  void start(const fs::path& program, const std::string& path) {
    launcher_ = ChildProcess::start({PICTOVA_LAUNCHER, program.string()},
                                    {{"DISPLAY", ""},
                                     {"WAYLAND_DISPLAY", ""},
                                     {"DBUS_SESSION_BUS_ADDRESS", ""},
                                     {"PATH", path},
                                     {"TMPDIR", (temp_ / "tmp").string()},
                                     {"LOCALAPPDATA", (temp_ / "localappdata").string()},
                                     {"XDG_DATA_HOME", (temp_ / "data").string()},
                                     {"XDG_CONFIG_HOME", (temp_ / "config").string()},
                                     {"XDG_CACHE_HOME", (temp_ / "cache").string()},
                                     {"LSAN_OPTIONS", support::leak_check_options()},
                                     {"PICTOVA_LAUNCH_RUN", temp_.filename().string()}},
                                    log());
  }

  // What of the run is there now.
  struct Seen {
    long xvfb = -1;
    long kiosk = -1;
    bool web_process = false;  // the window's page runs
  };
  Seen look() {
    Seen seen;
    for (long pid : processes_carrying(marker_)) {
      const std::string name = comm_of(pid);
      if (name == "Xvfb") {
        seen.xvfb = pid;
        // Its first argument is the display, ":N".
        const std::string cmdline = read_text("/proc/" + std::to_string(pid) + "/cmdline");
        const auto start = cmdline.find('\0');
        if (start != std::string::npos && cmdline.size() > start + 2 && cmdline[start + 1] == ':') {
          display_ = cmdline.substr(start + 2, cmdline.find('\0', start + 1) - start - 2);
        }
      }
      if (name == "pictova") seen.kiosk = pid;
      if (name.starts_with("WebKitWebProces")) seen.web_process = true;
    }
    return seen;
  }

  // How the launcher ended, once it has. It is left unreaped (ChildProcess reaps it at the end,
  // and folds a death by signal n into 128 + n), and so is whatever it left in its group.
  std::optional<End> wait_for_end(std::chrono::milliseconds limit) {
    std::optional<End> end;
    poll_until(
        [&] {
          siginfo_t info{};
          if (::waitid(P_PID, static_cast<id_t>(launcher_.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
              info.si_pid != launcher_.pid())
            return false;
          end = info.si_code == CLD_EXITED ? exited(info.si_status) : killed_by(info.si_status);
          return true;
        },
        limit);
    return end;
  }

  // The display the launcher took, from its own line about it (or the Xvfb seen).
  std::string display() {
    std::smatch match;
    const std::string text = read_text(log());
    if (std::regex_search(text, match, std::regex("running under Xvfb on :([0-9]+)"))) return match[1];
    return display_;
  }

  void expect_nothing_left() {
    // What dbus-launch started through the display ends a moment after it.
    EXPECT_TRUE(poll_until([&] { return processes_carrying(marker_).empty(); }, kBusEndBound));
    for (long pid : processes_carrying(marker_))
      ADD_FAILURE() << "left running: " << pid << " " << read_text("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string number = display();
    if (!number.empty()) {
      // Another server may have taken the number since: its lock names a live process, its
      // socket takes connections. Those of a server that died do neither.
      const fs::path lock = "/tmp/.X" + number + "-lock";
      const long holder = std::atol(read_text(lock).c_str());
      EXPECT_TRUE(!fs::exists(lock) || (holder > 0 && support::process_alive(holder))) << lock;
      const fs::path socket = "/tmp/.X11-unix/X" + number;
      EXPECT_TRUE(!fs::exists(socket) || takes_connections(socket)) << socket;
    }
    EXPECT_FALSE(fs::exists(temp_ / ".xvfb-auth"));
    EXPECT_TRUE(fs::is_empty(temp_ / "tmp")) << "the launcher's working folder is left";
  }

  fs::path temp_;
  std::string marker_;
  ChildProcess launcher_;
  std::string display_;  // from the Xvfb seen, before the launcher says it
};

fs::path real_program_in(const fs::path& folder) {
  const fs::path program = folder / "pictova";
  fs::create_symlink(PICTOVA_PROGRAM, program);
  return program;
}

std::string inherited_path() {
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/bin:/bin";
}

void write_script(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// --- stops at each moment of the run ---

enum class Moment {
  LauncherStarts,  // at once after it started
  XvfbStarts,      // its Xvfb exists but takes no clients yet
  KioskStarts,     // the kiosk's process exists, its window is not up
  WindowUp,        // the window's page runs and the kiosk watches the end signals
};

struct Stop {
  const char* name;
  Moment moment;
  int signal;
  bool to_group;        // Ctrl-C in a terminal signals the whole foreground group
  bool twice = false;   // a second stop a moment later, while the kiosk exits
};

class LauncherStop : public LauncherRun, public ::testing::WithParamInterface<Stop> {
 protected:
  void send(const Stop& stop) {
    ASSERT_EQ(::kill(stop.to_group ? -launcher_.pid() : launcher_.pid(), stop.signal), 0);
  }
};

TEST_P(LauncherStop, EndsTheRunInTimeAndLeavesNothing) {
  const Stop& stop = GetParam();
  start(real_program_in(temp_), inherited_path());

  Seen seen;
  const auto reached = [&] {
    seen = look();
    switch (stop.moment) {
      case Moment::LauncherStarts:
        return true;
      case Moment::XvfbStarts:
        return seen.xvfb > 0;
      case Moment::KioskStarts:
        return seen.kiosk > 0 && !seen.web_process;
      case Moment::WindowUp:
        return seen.kiosk > 0 && seen.web_process && catches_signal(seen.kiosk, SIGTERM);
    }
    return false;
  };
  ASSERT_TRUE(poll_until(reached, 60s)) << read_text(log());
  send(stop);
  if (stop.twice) {
    // By then the kiosk has most likely taken the first one and runs its exit.
    std::this_thread::sleep_for(100ms);
    send(stop);
  }

  const auto end = wait_for_end(kEndBound);
  ASSERT_TRUE(end.has_value()) << "the launcher is still running\n" << read_text(log());
  const std::string said = read_text(log());
  const bool kiosk_started = said.find("running under Xvfb on :") != std::string::npos;
  switch (stop.moment) {
    case Moment::LauncherStarts:
    case Moment::XvfbStarts:
      // Had the display come up by then, the stop came just before the kiosk or as it started.
      EXPECT_TRUE(*end == killed_by(stop.signal) || (kiosk_started && *end == exited(0))) << *end << "\n" << said;
      break;
    case Moment::KioskStarts:
      // The launcher holds the stop until the kiosk takes the stops itself, which holds it for
      // its exit until the window is up; a Ctrl-C to the group may still reach the kiosk's
      // process in the instants before it is in a group of its own.
      EXPECT_TRUE(*end == exited(0) || *end == killed_by(stop.signal)) << *end << "\n" << said;
      break;
    case Moment::WindowUp:
      if (stop.twice) {  // the second stop may still find the first one unread
        EXPECT_TRUE(*end == exited(0) || *end == killed_by(stop.signal)) << *end << "\n" << said;
      } else {
        EXPECT_EQ(*end, exited(0)) << said;
      }
      break;
  }
  if (seen.kiosk > 0) {
    EXPECT_FALSE(support::process_alive(seen.kiosk));
  }
  expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    Stops, LauncherStop,
    ::testing::Values(Stop{"TerminatedAsItStarts", Moment::LauncherStarts, SIGTERM, false},
                      Stop{"TerminatedWhileXvfbStarts", Moment::XvfbStarts, SIGTERM, false},
                      Stop{"InterruptedWhileXvfbStarts", Moment::XvfbStarts, SIGINT, false},
                      Stop{"HungUpWhileXvfbStarts", Moment::XvfbStarts, SIGHUP, false},
                      Stop{"CtrlCWhileXvfbStarts", Moment::XvfbStarts, SIGINT, true},
                      Stop{"TerminatedWhileKioskStarts", Moment::KioskStarts, SIGTERM, false},
                      Stop{"CtrlCWhileKioskStarts", Moment::KioskStarts, SIGINT, true},
                      Stop{"TerminatedWhileItRuns", Moment::WindowUp, SIGTERM, false},
                      Stop{"InterruptedWhileItRuns", Moment::WindowUp, SIGINT, false},
                      Stop{"HungUpWhileItRuns", Moment::WindowUp, SIGHUP, false},
                      Stop{"CtrlCWhileItRuns", Moment::WindowUp, SIGINT, true},
                      Stop{"TerminatedTwice", Moment::WindowUp, SIGTERM, false, true},
                      Stop{"CtrlCTwice", Moment::WindowUp, SIGINT, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the ends that are not stops ---

// An Xvfb that fails for a reason of its own (no display number another server took) is
// reported at once, with what it said; no other number is tried.
TEST_F(LauncherRun, XvfbThatFailsByItselfIsReportedAtOnceAndLeavesNothing) {
  const fs::path bin = temp_ / "bin";
  fs::create_directories(bin);
  write_script(bin / "Xvfb",
               "#!/bin/sh\n"
               "echo \"$1\" >>\"$0.tries\"\n"
               "echo 'Xvfb stand-in: cannot allocate the screen' >&2\n"
               "exit 1\n");
  start(real_program_in(temp_), bin.string() + ":" + inherited_path());

  const auto end = wait_for_end(kEndBound);
  ASSERT_TRUE(end.has_value()) << read_text(log());
  const std::string said = read_text(log());
  EXPECT_EQ(*end, exited(1)) << said;
  EXPECT_NE(said.find("Xvfb stand-in: cannot allocate the screen"), std::string::npos) << said;
  EXPECT_EQ(said.find("No free display"), std::string::npos) << said;
  EXPECT_EQ(said.find("running under Xvfb"), std::string::npos) << said;
  const std::string tries = read_text(bin / "Xvfb.tries");
  EXPECT_EQ(std::count(tries.begin(), tries.end(), '\n'), 1) << tries;
  expect_nothing_left();
}

// A kiosk that dies by a signal (a crash) ends the launcher by that same signal, so that a
// supervisor sees it; a kiosk that exits keeps its status. Either way after the clean-up.
struct KioskEnd {
  const char* name;
  const char* script;
  End expected;
};

class LauncherKioskEnd : public LauncherRun, public ::testing::WithParamInterface<KioskEnd> {};

TEST_P(LauncherKioskEnd, IsTheLaunchersEndAfterItLeavesNothing) {
  const KioskEnd& kiosk = GetParam();
  const fs::path program = temp_ / "pictova";
  write_script(program, kiosk.script);
  start(program, inherited_path());

  const auto end = wait_for_end(kEndBound);
  ASSERT_TRUE(end.has_value()) << read_text(log());
  EXPECT_EQ(*end, kiosk.expected) << read_text(log());
  EXPECT_FALSE(display().empty()) << read_text(log());
  expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    KioskEnds, LauncherKioskEnd,
    ::testing::Values(KioskEnd{"Crashes", "#!/bin/sh\nulimit -c 0\nkill -s SEGV $$\n", killed_by(SIGSEGV)},
                      KioskEnd{"Aborts", "#!/bin/sh\nulimit -c 0\nkill -s ABRT $$\n", killed_by(SIGABRT)},
                      KioskEnd{"ExitsWithAStatus", "#!/bin/sh\nexit 3\n", exited(3)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pictova::e2e
