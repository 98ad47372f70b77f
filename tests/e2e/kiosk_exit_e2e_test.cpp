// The real program's ends. With a messaging bridge running, whose browser stand-ins sit in
// every placement (the bridge's group, a session of their own, double-forked): however the
// program ends, nothing of the bridge is left. Closing the window, the ending signals and
// the loss of the display ask the bridge to shut down first. The camera bridge is left
// running. And with the guest's saves at work, with or without a bridge: the program ends
// with status 0, and every photo under a real name is whole.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/image.hpp"
#include "e2e/account_fake.hpp"
#include "support/jpeg_fixture.hpp"
#include "e2e/webdriver.hpp"
#include "support/eventually.hpp"
#include "support/fake_bridge.hpp"
#include "support/fake_http_peer.hpp"
#include "support/files.hpp"

namespace pictova::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The operator page's fixed port; it serves while the window runs.
constexpr int kOperatorPort = 43822;

class MessagingBridgeExit : public ::testing::Test {
 protected:
  // Starts the program with an event to save to and signs in. With `shutdown`, also pairs,
  // so that a bridge runs whose "/shutdown" replies as it says. Then notes the program and
  // the bridge's processes.
  void start(const std::optional<json>& shutdown) {
    session_.reset();
    bridge_.reset();
    camera_.reset();
    pids_.clear();
    // The account backend, for the sign-in that the messaging and save commands need.
    answer_sign_in(backend_, "user-1");
    session_.emplace(SessionOptions{
        .program = PICTOVA_PROGRAM,
        .prepare_data_dir =
            [&](const fs::path& data_dir) {
              support::write_text(data_dir / "kiosk.toml", "[account]\nbase_url = \"" + backend_.base_url() +
                                                               "\"\npublishable_key = \"test-key\"\n");
              media_ = data_dir / "media";
              const json folder = {{"folderPath", media_.string()}};
              support::write_text(data_dir / "booth_settings.json",
                                  json({{"_cloudOwnerUserId", "user-1"},
                                        {"events", {{"party", {{"name", "Party"}, {"settings", {{"eventFolderSettings", folder}}}}}}}})
                                      .dump());
              if (shutdown) {
                bridge_.emplace(support::install_fake_messaging_bridge(
                    PICTOVA_FAKE_BRIDGE, data_dir / "whatsapp-bridge" / "dist" / "linux-x64"));
                bridge_->write_start(
                    {{"browsers", {"group", "session", "orphan"}}, {"routes", {{"/shutdown", *shutdown}}}});
              }
              camera_.emplace(PICTOVA_FAKE_BRIDGE, data_dir / "camera-bridge" / "Pictova.CameraBridge");
            },
        .record_exit_status = true});

    const json login = session_->invoke("revelhaus_login", "{email: 'staff@example.com', password: 'pw'}");
    ASSERT_TRUE(login.contains("ok")) << login << session_->logs();
    program_ = session_->program_pid().value_or(-1);
    ASSERT_GT(program_, 0);
    if (!shutdown) return;
    const json paired = session_->invoke("whatsapp_sharing_pair");
    ASSERT_TRUE(paired.contains("ok")) << paired << session_->logs();
    ASSERT_EQ(bridge_->starts().size(), 1u);
    pids_ = {bridge_->starts()[0]["pid"].get<long>()};
    for (const auto& browser : bridge_->browsers()) pids_.push_back(browser["pid"].get<long>());
    ASSERT_EQ(pids_.size(), 4u);
    for (long pid : pids_) ASSERT_TRUE(support::process_alive(pid)) << pid;
  }

  bool shutdown_asked() const {
    const auto paths = bridge_->request_paths();
    return std::find(paths.begin(), paths.end(), "/shutdown") != paths.end();
  }

  // Every process of the bridge ends (the keeper ends what the bridge started with it).
  void expect_bridge_gone() const {
    EXPECT_TRUE(support::eventually(
        [&] { return std::none_of(pids_.begin(), pids_.end(), [](long pid) { return support::process_alive(pid); }); },
        10s));
    for (long pid : pids_) EXPECT_FALSE(support::process_alive(pid)) << pid;
  }

  support::FakeHttpPeer backend_;
  std::optional<support::FakeBridgeInstall> bridge_;
  std::optional<support::FakeBridgeInstall> camera_;
  std::optional<KioskSession> session_;
  std::vector<long> pids_;
  int program_ = -1;
  fs::path media_;
};

TEST_F(MessagingBridgeExit, ClosingTheWindowShutsTheBridgeDown) {
  // It answers "/shutdown" and lives on.
  start(json{{"json", json::object()}});
  if (HasFatalFailure()) return;
  session_->close();
  EXPECT_TRUE(session_->wait_for_program_exit(15s)) << session_->logs();
  EXPECT_TRUE(shutdown_asked()) << json(bridge_->request_paths());
  EXPECT_EQ(session_->program_exit_status(2s), 0) << session_->logs();
  expect_bridge_gone();
}

// Ways the kiosk ends without its window being closed: each takes the window's exit path.
struct Ending {
  const char* name;
  // Sends the ending to the program, or to what it stands on.
  void (*end)(KioskSession& session, int program);
};

const Ending kTerminated{"Terminated", [](KioskSession&, int program) { ASSERT_EQ(::kill(program, SIGTERM), 0); }};
// The X server gone under the open window, as at a logout.
const Ending kDisplayLost{"DisplayLost",
                          [](KioskSession& session, int) { ASSERT_EQ(::kill(session.display_pid(), SIGKILL), 0); }};

// The session bus that the program's first use of it started through its display (no bus
// address is set): dbus-launch notes its process for the display in the user's home.
int session_bus_pid(const KioskSession& session) {
  std::string machine = read_text("/etc/machine-id");
  if (machine.empty()) machine = read_text("/var/lib/dbus/machine-id");
  machine = machine.substr(0, machine.find('\n'));
  const char* home = std::getenv("HOME");
  if (!home || machine.empty()) return -1;
  const std::string noted = read_text(fs::path(home) / ".dbus" / "session-bus" /
                                      (machine + "-" + session.display_name().substr(1)));
  constexpr std::string_view kPid = "DBUS_SESSION_BUS_PID=";
  const auto at = noted.find(kPid);
  if (at == std::string::npos) return -1;
  const int pid = std::atoi(noted.c_str() + at + kPid.size());
  // A note left by an earlier display of the same number names a bus that is gone.
  const std::string name = read_text("/proc/" + std::to_string(pid) + "/comm");
  return name.starts_with("dbus-daemon") ? pid : -1;
}

// A logout: the X server goes, and the session bus started through it with it. GLib's bus
// connection then raises SIGTERM in the program, which must not end it.
const Ending kDisplayAndBusLost{"DisplayAndBusLost", [](KioskSession& session, int) {
                                  const int bus = session_bus_pid(session);
                                  ASSERT_GT(bus, 0) << "no session bus was started through the display";
                                  ASSERT_EQ(::kill(session.display_pid(), SIGKILL), 0);
                                  ASSERT_EQ(::kill(bus, SIGKILL), 0);
                                }};
const Ending kEndings[] = {
    kTerminated,
    {"HungUp", [](KioskSession&, int program) { ASSERT_EQ(::kill(program, SIGHUP), 0); }},
    kDisplayLost,
    kDisplayAndBusLost,
};

class MessagingBridgeEnding : public MessagingBridgeExit, public ::testing::WithParamInterface<Ending> {};

TEST_P(MessagingBridgeEnding, TakesTheWindowsExitPathWithinItsBound) {
  // It answers "/shutdown" and ends a moment later, as a bridge that shuts down does.
  start(json{{"json", json::object()}, {"after", "exit"}, {"afterDelayMs", 300}});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(port_open(kOperatorPort)) << session_->logs();
  const auto sent = Clock::now();
  GetParam().end(*session_, program_);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(session_->wait_for_program_exit(5s)) << session_->logs();
  EXPECT_LT(Clock::now() - sent, 5s);
  EXPECT_TRUE(shutdown_asked()) << json(bridge_->request_paths());
  EXPECT_EQ(session_->program_exit_status(2s), 0) << session_->logs();
  EXPECT_FALSE(port_open(kOperatorPort));
  expect_bridge_gone();
}

// Once the exit has begun, SIGINT ends the program at once.
TEST_P(MessagingBridgeEnding, SecondSignalEndsTheProgramAtOnce) {
  // "/shutdown" is never answered: the exit would wait out its bound.
  start(json{{"hang", true}});
  if (HasFatalFailure()) return;
  GetParam().end(*session_, program_);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(bridge_->wait_for([](const auto& b) {
    const auto paths = b.request_paths();
    return std::find(paths.begin(), paths.end(), "/shutdown") != paths.end();
  })) << session_->logs();
  ASSERT_EQ(::kill(program_, SIGINT), 0);
  // At once: not after the bridge's bound of 5 s.
  EXPECT_TRUE(session_->wait_for_program_exit(3s)) << session_->logs();
  EXPECT_EQ(session_->program_exit_status(2s), 128 + SIGINT);
  expect_bridge_gone();
}

INSTANTIATE_TEST_SUITE_P(Endings, MessagingBridgeEnding, ::testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

// Holds the program's main thread where it is while the rest of the process runs on, as a
// main loop that is busy or stuck would be: a tracer stops that one thread. The thread is
// let go again unless the process has ended, whose end is then taken from the tracer's side
// (the program's own parent learns of it only after that).
class HeldMainThread {
 public:
  explicit HeldMainThread(pid_t program) : tid_(program) {
    if (::ptrace(PTRACE_SEIZE, tid_, nullptr, nullptr) != 0) return;
    int status = 0;
    held_ = ::ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) == 0 && ::waitpid(tid_, &status, __WALL) == tid_;
  }
  ~HeldMainThread() {
    if (!ended_) ::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
  }
  HeldMainThread(const HeldMainThread&) = delete;
  HeldMainThread& operator=(const HeldMainThread&) = delete;

  bool held() const { return held_; }

  // The process's status (128 + signal when a signal ended it) once it has ended.
  std::optional<int> wait_for_end(std::chrono::milliseconds timeout) {
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
      int status = 0;
      if (::waitpid(tid_, &status, __WALL | WNOHANG) != tid_) continue;
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // A stop of the tracee on its way out: let it go on stopped as it is.
    }
    return std::nullopt;
  }

 private:
  pid_t tid_;
  bool held_ = false;
  bool ended_ = false;
};

// The first stop asks for the exit, which the held main loop cannot begin; the second ends
// the program at once all the same, and the keeper ends the bridge with it.
TEST_F(MessagingBridgeExit, SecondSignalEndsTheProgramAtOnceWhileItsMainLoopIsHeld) {
  struct Case {
    const char* name;
    int first;
    int second;
  };
  const Case cases[] = {{"terminated then interrupted", SIGTERM, SIGINT}, {"hung up then terminated", SIGHUP, SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "/shutdown" is never answered: an exit that ran would wait out its bound.
    start(json{{"hang", true}});
    if (HasFatalFailure()) return;
    HeldMainThread held(program_);
    ASSERT_TRUE(held.held()) << "cannot hold the program's main thread: " << std::strerror(errno);
    ASSERT_EQ(::kill(program_, c.first), 0);
    // Taken by another thread before the second is sent.
    ASSERT_TRUE(support::eventually([&] { return !support::signal_pending(program_, c.first); }));
    ASSERT_EQ(::kill(program_, c.second), 0);
    EXPECT_EQ(held.wait_for_end(3s), 128 + c.second) << session_->logs();
    EXPECT_FALSE(shutdown_asked());
    expect_bridge_gone();
  }
}

// The guest's saves at work when the kiosk ends: the ending with the bridge (which answers
// "/shutdown" and ends a moment later) and without it (sharing off, the default).
struct EndingDuringSaves {
  const char* name;
  Ending ending;
  bool bridge;
};

void PrintTo(const EndingDuringSaves& ending, std::ostream* out) { *out << ending.name; }

const Ending kWindowClosed{"WindowClosed", [](KioskSession& session, int) { session.close(); }};
// The bus alone goes: the program serves on, and a later SIGTERM ends it as ever.
const Ending kBusLostThenTerminated{"BusLostThenTerminated", [](KioskSession& session, int program) {
                                      const int bus = session_bus_pid(session);
                                      ASSERT_GT(bus, 0) << "no session bus was started through the display";
                                      ASSERT_EQ(::kill(bus, SIGKILL), 0);
                                      std::this_thread::sleep_for(1s);
                                      ASSERT_TRUE(support::process_alive(program)) << session.logs();
                                      ASSERT_EQ(::kill(program, SIGTERM), 0);
                                    }};
const EndingDuringSaves kEndingsDuringSaves[] = {
    {"TerminatedWithoutBridge", kTerminated, false},
    {"TerminatedWithBridge", kTerminated, true},
    {"WindowClosedWithoutBridge", kWindowClosed, false},
    {"WindowClosedWithBridge", kWindowClosed, true},
    {"DisplayLostWithoutBridge", kDisplayLost, false},
    {"DisplayAndBusLostWithBridge", kDisplayAndBusLost, true},
    {"BusLostThenTerminatedWithoutBridge", kBusLostThenTerminated, false},
};

// Each ending is repeated: the exit once crashed in about every other run.
constexpr int kRunsEach = 3;

class KioskEndingDuringSaves : public MessagingBridgeExit, public ::testing::WithParamInterface<EndingDuringSaves> {
 protected:
  // Four loops of save_photo through the window, each starting its next save as soon as one
  // is answered; they run until the program ends.
  void start_save_loops() {
    const std::string photo =
        "data:image/jpeg;base64," + core::base64_encode(support::jpeg_of(support::gradient_image(2400, 1600)));
    session_->run_async("window.exitPhoto = " + json(photo).dump() + R"JS(;
      window.saved = [];
      window.saveErrors = [];
      for (let i = 0; i < 4; ++i) {
        (async () => {
          for (;;) {
            try {
              const reply = await invoke('save_photo', {base64Data: window.exitPhoto, eventId: 'party'});
              window.saved.push(reply.path);
            } catch (e) {
              window.saveErrors.push(JSON.stringify(e).slice(0, 200));
              await new Promise(wake => setTimeout(wake, 100));
            }
          }
        })();
      }
      done(true);
    )JS");
  }

  // Every file of the event under a real name is a whole photo; the aside files of saves
  // cut short are hidden. Returns the real names.
  std::set<fs::path> whole_photos() {
    std::set<fs::path> photos;
    for (const auto& entry : fs::recursive_directory_iterator(media_)) {
      if (!entry.is_regular_file() || entry.path().filename().string().starts_with('.')) continue;
      const auto bytes = core::read_file(entry.path());
      EXPECT_TRUE(bytes) << entry.path();
      if (!bytes) continue;
      const auto image = core::decode_image(*bytes);
      EXPECT_TRUE(image && image->width() == 2400 && image->height() == 1600)
          << entry.path() << ": " << (image ? "another size" : image.error());
      photos.insert(entry.path());
    }
    return photos;
  }
};

TEST_P(KioskEndingDuringSaves, EndsWithStatusZeroWithinItsBoundAndEveryPhotoIsWhole) {
  const EndingDuringSaves& ending = GetParam();
  for (int run = 1; run <= kRunsEach && !HasFailure(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    if (ending.bridge)
      start(json{{"json", json::object()}, {"after", "exit"}, {"afterDelayMs", 200}});
    else
      start(std::nullopt);
    if (HasFatalFailure()) return;
    start_save_loops();
    session_->wait_until("return window.saved.length >= 6;");
    const json before = session_->run("return {saved: window.saved, errors: window.saveErrors};");
    EXPECT_EQ(before["errors"], json::array()) << session_->logs();

    const auto sent = Clock::now();
    ending.ending.end(*session_, program_);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(session_->wait_for_program_exit(5s)) << session_->logs();
    EXPECT_LT(Clock::now() - sent, 5s);
    EXPECT_EQ(session_->program_exit_status(2s), 0) << session_->logs();
    // Under the sanitizers a fault on a worker can lose the race to the exit's status.
    const std::string output = session_->logs();
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
    if (ending.bridge) {
      EXPECT_TRUE(shutdown_asked()) << json(bridge_->request_paths());
      expect_bridge_gone();
    }

    const std::set<fs::path> photos = whole_photos();
    for (const std::string path : before["saved"]) EXPECT_TRUE(photos.contains(path)) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, KioskEndingDuringSaves, ::testing::ValuesIn(kEndingsDuringSaves),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessagingBridgeExit, KilledProgramLeavesNothingOfTheBridgeAndTheCameraBridgeRunsOn) {
  start(json{{"json", json::object()}});
  if (HasFatalFailure()) return;
  // Started after the messaging bridge: it must not hold the keeper's pipe open.
  const json camera = session_->invoke("tethered_camera_status");
  ASSERT_TRUE(camera.contains("ok")) << camera << session_->logs();
  ASSERT_EQ(camera_->starts().size(), 1u);
  const long camera_pid = camera_->starts()[0]["pid"].get<long>();
  EXPECT_EQ(camera_->starts()[0]["fds"], json::array());

  ASSERT_EQ(::kill(program_, SIGKILL), 0);
  EXPECT_TRUE(session_->wait_for_program_exit(2s)) << session_->logs();
  expect_bridge_gone();
  EXPECT_FALSE(shutdown_asked());
  // The camera bridge is left running, as at every exit.
  EXPECT_TRUE(support::process_alive(camera_pid));
  ::kill(camera_pid, SIGKILL);
}

}  // namespace
}  // namespace pictova::e2e
