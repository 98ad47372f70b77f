// The real program while guests attack its operator page: the booth's own commands go on
// through a flood of connections, and the exit keeps its bound while a route of the page
// waits on a spooler that never answers. Run again in a network of its own
// (tests/support/with-private-network.sh): the page's port is fixed.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "e2e/account_fake.hpp"
#include "e2e/webdriver.hpp"
#include "remote_operator/attacks.hpp"
#include "remote_operator/operator_booth.hpp"
#include "support/fake_http_peer.hpp"
#include "support/files.hpp"
#include "support/jpeg_fixture.hpp"

namespace pictova::e2e {
namespace {

namespace fs = std::filesystem;
namespace attack = remote_operator::test;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kInsideVariable = "PICTOVA_E2E_PRIVATE_NETWORK";
const attack::Target kPage{"127.0.0.1", 43822};

bool page_up_within(std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  while (Clock::now() < deadline) {
    if (attack::exchange("127.0.0.1", kPage, attack::get_request(kPage, "/operator")).status == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class OperatorPageUnderAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kInsideVariable) == nullptr) GTEST_SKIP() << "run inside a private network only";
  }

  // Starts the program signed in to the account, with an operator password, its spooler
  // at CUPS_SERVER as the caller set it, and the usual descriptor limit of a desktop
  // session (1024): the program must make room for itself.
  void start() {
    answer_sign_in(backend_, "user-1");
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlimit lowered = limit;
    lowered.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // The test's own limit comes back however the start ends.
    struct LimitBack {
      const rlimit& limit;
      bool armed = true;
      ~LimitBack() {
        if (armed) ::setrlimit(RLIMIT_NOFILE, &limit);
      }
    } limit_back{limit};
    session_.emplace(SessionOptions{.program = PICTOVA_PROGRAM,
                                    .script_timeout = 60s,
                                    .prepare_data_dir = [&](const fs::path& data_dir) {
                                      support::write_text(
                                          data_dir / "kiosk.toml",
                                          "[account]\nbase_url = \"" + backend_.base_url() +
                                              "\"\npublishable_key = \"test-key\"\n\n[operator]\npassword_hash = \"" +
                                              remote_operator::test::argon2id_hash(remote_operator::test::kOperatorPassword) + "\"\n");
                                      // The event the photos are saved to.
                                      const json folder = {{"folderPath", (data_dir / "media").string()}};
                                      support::write_text(
                                          data_dir / "booth_settings.json",
                                          json({{"_cloudOwnerUserId", "user-1"},
                                                {"events",
                                                 {{"flood",
                                                   {{"name", "Flood"}, {"settings", {{"eventFolderSettings", folder}}}}}}}})
                                              .dump());
                                    }});
    limit_back.armed = false;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    const json login = session_->invoke("revelhaus_login", "{email: 'staff@example.com', password: 'pw'}");
    ASSERT_TRUE(login.contains("ok")) << login << session_->logs();
    ASSERT_TRUE(page_up_within(15s)) << session_->logs();
    program_ = session_->program_pid().value_or(-1);
    ASSERT_GT(program_, 0);
  }

  support::FakeHttpPeer backend_;
  std::optional<KioskSession> session_;
  int program_ = -1;
};

TEST_F(OperatorPageUnderAttack, BoothCommandsNeverFailDuringAFloodOfConnections) {
  start();
  if (HasFatalFailure()) return;
  const std::string photo =
      "data:image/jpeg;base64," + core::base64_encode(support::jpeg_of(support::gradient_image(64, 48)));
  session_->run_async("window.floodPhoto = " + json(photo).dump() + "; done(true);");
  // One round of the commands a guest's session needs; the failures it met.
  const auto round = [&] {
    return session_->run_async(R"JS(
      (async () => {
        const failed = [];
        const call = async (name, args) => {
          // A reply that never comes is a failure too.
          const late = new Promise((_, fail) => setTimeout(() => fail('no reply within 10 s'), 10000));
          try { await Promise.race([invoke(name, args), late]); }
          catch (e) { failed.push(name + ': ' + (typeof e === 'string' ? e : JSON.stringify(e)).slice(0, 200)); }
        };
        await call('get_device_id', {});
        await call('load_settings', {});
        await call('save_photo', {base64Data: window.floodPhoto, eventId: 'flood'});
        done(failed);
      })().catch(e => done(['script: ' + String(e && e.message || e)]));
    )JS");
  };
  ASSERT_EQ(round(), json::array()) << session_->logs();

  attack::Flood flood(kPage, 5000, 20s);
  int rounds = 0;
  while (flood.running()) {
    EXPECT_EQ(round(), json::array()) << "round " << rounds;
    ++rounds;
  }
  const std::string seen = flood.finish();
  RecordProperty("flood", seen + ", " + std::to_string(rounds) + " rounds of commands meanwhile");
  EXPECT_GE(flood.made, 4000) << seen;
  EXPECT_GE(rounds, 1) << seen;
  EXPECT_EQ(round(), json::array()) << session_->logs();
  // Staff still get the page.
  EXPECT_TRUE(page_up_within(5s)) << seen;
}

TEST_F(OperatorPageUnderAttack, StaffAndTheBoothAreServedThroughEverySiege) {
  start();
  if (HasFatalFailure()) return;
  const std::string cookie = attack::log_in_from("127.0.0.1", kPage, remote_operator::test::kOperatorPassword);
  ASSERT_FALSE(cookie.empty()) << session_->logs();
  // Staff's fresh and kept-alive requests, a print sent in pieces (answered by the route: this
  // kiosk has no active event) and logins from new devices, the kiosk's descriptors watched,
  // while the booth calls a command after another.
  const attack::StaffWork work{cookie, "", R"({"photoId": "p", "printerName": "P", "copies": 1})",
                               remote_operator::test::kOperatorPassword, std::to_string(program_)};
  std::string seen;
  for (const attack::SiegeKind& kind : attack::kSieges) {
    SCOPED_TRACE(kind.name);
    auto staff = std::async(std::launch::async, [&] { return attack::staff_during_siege(kPage, kind, 5s, work); });
    std::this_thread::sleep_for(600ms);  // the siege fills the page first
    // Calls for 4 s, each one a failure unless answered within 10 s, as in the flood above.
    const json booth = session_->run_async(R"JS(
      (async () => {
        const times = [], failed = [];
        for (const end = performance.now() + 4000; performance.now() < end;) {
          const sent = performance.now();
          let timer;
          const late = new Promise((_, fail) => { timer = setTimeout(() => fail('no reply within 10 s'), 10000); });
          try { await Promise.race([invoke('get_device_id', {}), late]); times.push(performance.now() - sent); }
          catch (e) { if (failed.length < 10) failed.push((typeof e === 'string' ? e : JSON.stringify(e)).slice(0, 200)); }
          finally { clearTimeout(timer); }
        }
        times.sort((a, b) => a - b);
        done({calls: times.length, failed, median: times[times.length >> 1], worst: times[times.length - 1]});
      })().catch(e => done({error: String(e && e.message || e)}));
    )JS");
    const attack::SiegeOutcome outcome = staff.get();
    seen += std::string(kind.name) + ": " + outcome.summary() + ", sockets +" + std::to_string(outcome.socket_rise) +
            ", booth " + booth.dump() + "; ";
    EXPECT_GT(outcome.reopened, 0) << "the page was never full: " << outcome.seen;
    EXPECT_GE(outcome.staff_answered(), 0.9) << outcome.summary();
    EXPECT_EQ(outcome.kept_answered, outcome.kept_asked) << outcome.summary();
    EXPECT_EQ(outcome.print_reply.status, 409) << outcome.summary() << " " << outcome.print_reply.body;
    EXPECT_GE(outcome.logins, kind.new_devices - 1) << outcome.summary() << session_->logs();
    EXPECT_LE(outcome.socket_rise, 256u + 8u) << outcome.summary();
    ASSERT_FALSE(booth.contains("error")) << booth;
    EXPECT_EQ(booth.value("failed", json()), json::array()) << booth;
  }
  // At rest again, the page costs the kiosk next to nothing.
  std::this_thread::sleep_for(1s);
  const double cpu_before = attack::cpu_ms(std::to_string(program_));
  std::this_thread::sleep_for(2s);
  const double cpu_at_rest = (attack::cpu_ms(std::to_string(program_)) - cpu_before) / 2;
  RecordProperty("sieges", seen + "at rest " + std::to_string(cpu_at_rest) + " ms of CPU a second");
  EXPECT_LE(cpu_at_rest, 50.0);
}

TEST_F(OperatorPageUnderAttack, ExitKeepsItsBoundWhileARouteWaitsOnAStalledSpooler) {
  // A spooler that takes every connection into its backlog and never answers.
  const core::UniqueFd spooler_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int spooler = spooler_fd.get();
  ASSERT_GE(spooler, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(spooler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(spooler, 64), 0);
  ASSERT_EQ(::getsockname(spooler, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::setenv("CUPS_SERVER", ("127.0.0.1:" + std::to_string(ntohs(address.sin_port))).c_str(), 1);
  start();
  ::unsetenv("CUPS_SERVER");
  if (HasFatalFailure()) return;

  const std::string cookie = attack::log_in_from("127.0.0.1", kPage, remote_operator::test::kOperatorPassword);
  ASSERT_FALSE(cookie.empty()) << session_->logs();
  // The printer list asks the spooler and waits on it.
  const core::UniqueFd listing_fd(attack::connect_from("127.0.0.1", kPage.address, kPage.port));
  const int listing = listing_fd.get();
  ASSERT_GE(listing, 0);
  ASSERT_TRUE(attack::send_all(listing, attack::get_request(kPage, "/operator/api/printers", cookie)));
  // Bounded: the route is at the spooler once its connection is in the backlog.
  pollfd asked{spooler, POLLIN, 0};
  ASSERT_EQ(::poll(&asked, 1, 10'000), 1) << "the spooler was never asked" << session_->logs();

  const auto sent = Clock::now();
  ASSERT_EQ(::kill(program_, SIGTERM), 0);
  EXPECT_TRUE(session_->wait_for_program_exit(5s)) << session_->logs();
  EXPECT_LT(Clock::now() - sent, 5s);
  RecordProperty("exit_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count()));
}

TEST(OperatorPageUnderAttackOfTheProgram, RunsInAPrivateNetwork) {
  if (std::getenv(kInsideVariable) != nullptr) GTEST_SKIP() << "the cases above run here";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string command = std::string(PICTOVA_PRIVATE_NETWORK_SCRIPT) + " -- env " + kInsideVariable + "=1 '" +
                              self + "' --gtest_filter=OperatorPageUnderAttack.*";
  EXPECT_EQ(std::system(command.c_str()), 0) << "the run inside the private network failed; its output is above";
}

}  // namespace
}  // namespace pictova::e2e
