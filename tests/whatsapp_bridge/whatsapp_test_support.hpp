// A messaging bridge state over the fake bridge program in its messaging mode, installed
// in a test's data directory, with a security state for the profile folders.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "security/security_state.hpp"
#include "support/eventually.hpp"
#include "support/fake_bridge.hpp"
#include "support/signed_in_state.hpp"
#include "support/temp_data_dir.hpp"
#include "whatsapp_bridge/supervisor.hpp"

namespace pictova::whatsapp_bridge::test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using support::process_alive;

// Request time-outs cut down; the health pause kept real so that a start on a loaded
// machine still gets time to listen. The exit's own timings stay as shipped.
inline WhatsappBridgeTimings fast_whatsapp_timings() {
  WhatsappBridgeTimings t;
  t.health_timeout = 1000ms;
  t.initialize_timeout = 1000ms;
  t.pairing_timeout = 1000ms;
  t.send_timeout = 2000ms;
  t.stop_timeout = 1000ms;
  t.logout_timeout = 1000ms;
  return t;
}

class WhatsappBridgeTest : public ::testing::Test {
 protected:
  ~WhatsappBridgeTest() override {
    // Whatever a test left running ends with its state.
    if (state) discard_whatsapp_bridge(*state);
  }

  fs::path data_bridge_dir() const { return temp.data_dir() / "whatsapp-bridge" / "dist" / "linux-x64"; }
  fs::path res_bridge_dir() const { return temp.root() / "res" / "whatsapp-bridge" / "dist" / "linux-x64"; }

  support::FakeBridgeInstall& install() {
    if (!fake) fake = std::make_unique<support::FakeBridgeInstall>(
                   support::install_fake_messaging_bridge(PICTOVA_FAKE_BRIDGE, data_bridge_dir()));
    return *fake;
  }

  std::expected<WhatsappBridgeStatus, std::string> ensure(const std::string& user_id) {
    return ensure_whatsapp_bridge(host, *state, *security, user_id);
  }

  // The keeper that the i-th start ran under.
  long keeper_pid(std::size_t index) const { return fake->starts().at(index)["ppid"].get<long>(); }

  // The pids of the i-th start: the script host, then its browsers.
  std::vector<long> start_pids(std::size_t index) const {
    std::vector<long> pids{fake->starts().at(index)["pid"].get<long>()};
    for (const auto& browser : fake->browsers())
      if (browser["start"] == index) pids.push_back(browser["pid"].get<long>());
    return pids;
  }

  static bool all_gone(const std::vector<long>& pids) {
    for (long pid : pids)
      if (process_alive(pid)) return false;
    return true;
  }

  support::TempDataDir temp;
  std::shared_ptr<security::SecurityState> security = support::test_security_state(temp.data_dir());
  std::shared_ptr<WhatsappBridgeState> state =
      std::make_shared<WhatsappBridgeState>(fast_whatsapp_timings(), PICTOVA_KEEPER);
  platform::BridgeHost host{temp.root() / "res",
                            [dir = temp.data_dir()]() -> std::expected<fs::path, std::string> { return dir; }};
  std::unique_ptr<support::FakeBridgeInstall> fake;
};

}  // namespace pictova::whatsapp_bridge::test
