// The real program with a messaging bridge running: closing the window asks the bridge to
// shut down and ends it with everything it started.
#include <gtest/gtest.h>

#include <optional>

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

TEST(MessagingBridgeWindow, ClosingTheWindowShutsTheBridgeDown) {
  // The account backend, for the sign-in that the messaging commands need.
  support::FakeHttpPeer backend;
  backend.on("POST", "/auth/v1/token",
             support::FakeReply(200, json({{"access_token", "access-1"},
                                           {"token_type", "bearer"},
                                           {"expires_in", 3600},
                                           {"refresh_token", "refresh-1"},
                                           {"user", {{"id", "user-1"}, {"email", "staff@example.com"}}}})
                                         .dump()));
  std::optional<support::FakeBridgeInstall> bridge;
  KioskSession session({.program = PICTOVA_PROGRAM, .prepare_data_dir = [&](const fs::path& data_dir) {
                          support::write_text(data_dir / "kiosk.toml", "[account]\nbase_url = \"" +
                                                                           backend.base_url() +
                                                                           "\"\npublishable_key = \"test-key\"\n");
                          bridge.emplace(support::install_fake_messaging_bridge(
                              PICTOVA_FAKE_BRIDGE, data_dir / "whatsapp-bridge" / "dist" / "linux-x64"));
                          // It answers "/shutdown" and lives on, with a browser in a session of its own.
                          bridge->write_start({{"browsers", {"group", "session"}},
                                               {"routes", {{"/shutdown", {{"json", json::object()}}}}}});
                        }});

  const json login = session.invoke("revelhaus_login", "{email: 'staff@example.com', password: 'pw'}");
  ASSERT_TRUE(login.contains("ok")) << login << session.logs();
  const json paired = session.invoke("whatsapp_sharing_pair");
  ASSERT_TRUE(paired.contains("ok")) << paired << session.logs();
  ASSERT_EQ(bridge->starts().size(), 1u);
  std::vector<long> pids{bridge->starts()[0]["pid"].get<long>()};
  for (const auto& browser : bridge->browsers()) pids.push_back(browser["pid"].get<long>());
  ASSERT_EQ(pids.size(), 3u);
  for (long pid : pids) ASSERT_TRUE(support::process_alive(pid)) << pid;

  session.close();
  EXPECT_TRUE(session.wait_for_program_exit(15s)) << session.logs();
  const auto paths = bridge->request_paths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/shutdown"), paths.end()) << json(paths);
  for (long pid : pids) EXPECT_FALSE(support::process_alive(pid)) << pid;
}

}  // namespace
}  // namespace pictova::e2e
