// The real program with a messaging bridge running, whose browser stand-ins sit in every
// placement (the bridge's group, a session of their own, double-forked): however the
// program ends, nothing of the bridge is left. Closing the window, the ending signals and
// the loss of the display ask the bridge to shut down first. The camera bridge is left running.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "e2e/account_fake.hpp"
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
  // Starts the program, signs in and pairs, so that a bridge runs whose "/shutdown" replies
  // as `shutdown` says; then notes the program and the bridge's processes.
  void start(const json& shutdown) {
    // The account backend, for the sign-in that the messaging commands need.
    answer_sign_in(backend_, "user-1");
    session_.emplace(SessionOptions{.program = PICTOVA_PROGRAM, .prepare_data_dir = [&](const fs::path& data_dir) {
                                      support::write_text(data_dir / "kiosk.toml",
                                                          "[account]\nbase_url = \"" + backend_.base_url() +
                                                              "\"\npublishable_key = \"test-key\"\n");
                                      bridge_.emplace(support::install_fake_messaging_bridge(
                                          PICTOVA_FAKE_BRIDGE, data_dir / "whatsapp-bridge" / "dist" / "linux-x64"));
                                      bridge_->write_start({{"browsers", {"group", "session", "orphan"}},
                                                            {"routes", {{"/shutdown", shutdown}}}});
                                      camera_.emplace(PICTOVA_FAKE_BRIDGE,
                                                      data_dir / "camera-bridge" / "Pictova.CameraBridge");
                                    },
                                    .record_exit_status = true});

    const json login = session_->invoke("revelhaus_login", "{email: 'staff@example.com', password: 'pw'}");
    ASSERT_TRUE(login.contains("ok")) << login << session_->logs();
    const json paired = session_->invoke("whatsapp_sharing_pair");
    ASSERT_TRUE(paired.contains("ok")) << paired << session_->logs();
    ASSERT_EQ(bridge_->starts().size(), 1u);
    pids_ = {bridge_->starts()[0]["pid"].get<long>()};
    for (const auto& browser : bridge_->browsers()) pids_.push_back(browser["pid"].get<long>());
    ASSERT_EQ(pids_.size(), 4u);
    for (long pid : pids_) ASSERT_TRUE(support::process_alive(pid)) << pid;
    program_ = session_->program_pid().value_or(-1);
    ASSERT_GT(program_, 0);
  }

  bool shutdown_asked() const {
    const auto paths = bridge_->request_paths();
    return std::find(paths.begin(), paths.end(), "/shutdown") != paths.end();
  }

  // Every process of the bridge is gone within `bound` of now.
  void expect_bridge_gone_within(std::chrono::milliseconds bound) const {
    const auto began = Clock::now();
    EXPECT_TRUE(support::eventually(
        [&] { return std::none_of(pids_.begin(), pids_.end(), [](long pid) { return support::process_alive(pid); }); },
        bound));
    for (long pid : pids_) EXPECT_FALSE(support::process_alive(pid)) << pid;
    EXPECT_LE(Clock::now() - began, bound);
  }

  support::FakeHttpPeer backend_;
  std::optional<support::FakeBridgeInstall> bridge_;
  std::optional<support::FakeBridgeInstall> camera_;
  std::optional<KioskSession> session_;
  std::vector<long> pids_;
  int program_ = -1;
};

TEST_F(MessagingBridgeExit, ClosingTheWindowShutsTheBridgeDown) {
  // It answers "/shutdown" and lives on.
  start({{"json", json::object()}});
  if (HasFatalFailure()) return;
  session_->close();
  EXPECT_TRUE(session_->wait_for_program_exit(15s)) << session_->logs();
  EXPECT_TRUE(shutdown_asked()) << json(bridge_->request_paths());
  EXPECT_EQ(session_->program_exit_status(2s), 0) << session_->logs();
  expect_bridge_gone_within(2s);
}

// Ways the kiosk ends without its window being closed: each takes the window's exit path.
struct Ending {
  const char* name;
  // Sends the ending to the program, or to what it stands on.
  void (*end)(KioskSession& session, int program);
};

const Ending kEndings[] = {
    {"Terminated", [](KioskSession&, int program) { ASSERT_EQ(::kill(program, SIGTERM), 0); }},
    {"HungUp", [](KioskSession&, int program) { ASSERT_EQ(::kill(program, SIGHUP), 0); }},
    // The X server gone under the open window, as at a logout.
    {"DisplayLost", [](KioskSession& session, int) { ASSERT_EQ(::kill(session.display_pid(), SIGKILL), 0); }},
};

class MessagingBridgeEnding : public MessagingBridgeExit, public ::testing::WithParamInterface<Ending> {};

TEST_P(MessagingBridgeEnding, TakesTheWindowsExitPathWithinItsBound) {
  // It answers "/shutdown" and ends a moment later, as a bridge that shuts down does.
  start({{"json", json::object()}, {"after", "exit"}, {"afterDelayMs", 300}});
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
  expect_bridge_gone_within(2s);
}

// Once the exit has begun, SIGINT ends the program at once.
TEST_P(MessagingBridgeEnding, SecondSignalEndsTheProgramAtOnce) {
  // "/shutdown" is never answered: the exit would wait out its bound.
  start({{"hang", true}});
  if (HasFatalFailure()) return;
  GetParam().end(*session_, program_);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(bridge_->wait_for([](const auto& b) {
    const auto paths = b.request_paths();
    return std::find(paths.begin(), paths.end(), "/shutdown") != paths.end();
  })) << session_->logs();
  const auto second = Clock::now();
  ASSERT_EQ(::kill(program_, SIGINT), 0);
  EXPECT_TRUE(session_->wait_for_program_exit(1s)) << session_->logs();
  EXPECT_LT(Clock::now() - second, 1s);
  EXPECT_EQ(session_->program_exit_status(2s), 128 + SIGINT);
  expect_bridge_gone_within(2s);
}

INSTANTIATE_TEST_SUITE_P(Endings, MessagingBridgeEnding, ::testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessagingBridgeExit, KilledProgramLeavesNothingOfTheBridgeAndTheCameraBridgeRunsOn) {
  start({{"json", json::object()}});
  if (HasFatalFailure()) return;
  // Started after the messaging bridge: it must not hold the keeper's pipe open.
  const json camera = session_->invoke("tethered_camera_status");
  ASSERT_TRUE(camera.contains("ok")) << camera << session_->logs();
  ASSERT_EQ(camera_->starts().size(), 1u);
  const long camera_pid = camera_->starts()[0]["pid"].get<long>();
  EXPECT_EQ(camera_->starts()[0]["fds"], json::array());

  ASSERT_EQ(::kill(program_, SIGKILL), 0);
  EXPECT_TRUE(session_->wait_for_program_exit(2s)) << session_->logs();
  expect_bridge_gone_within(2s);
  EXPECT_FALSE(shutdown_asked());
  // The camera bridge is left running, as at every exit.
  EXPECT_TRUE(support::process_alive(camera_pid));
  ::kill(camera_pid, SIGKILL);
}

}  // namespace
}  // namespace pictova::e2e
