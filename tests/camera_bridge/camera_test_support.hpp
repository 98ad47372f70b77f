// A camera bridge state over the fake bridge program, installed in a test's resource
// folder, with every wait scaled down.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "camera_bridge/supervisor.hpp"
#include "support/console_capture.hpp"
#include "support/eventually.hpp"
#include "support/fake_bridge.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::camera_bridge::test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

inline CameraBridgeTimings fast_timings() {
  CameraBridgeTimings t;
  t.health_timeout = 1000ms;
  t.connect_timeout = 1000ms;
  t.preview_timeout = 1000ms;
  t.stop_preview_timeout = 1000ms;
  t.capture_timeout = 2000ms;
  t.shutdown_timeout = 1000ms;
  // The real pause and bound: a start must get time to listen even on a loaded machine.
  t.health_pause = 120ms;
  t.start_bound = 6000ms;
  return t;
}

using support::process_alive;

inline json status_json(bool available, bool connected, json device = "Fake EOS", json message = nullptr) {
  return {{"available", available}, {"connected", connected}, {"deviceName", device}, {"message", message}};
}

// The state, the host over `root`/res and `data_dir`, and the fake program once installed.
class BridgeHarness {
 public:
  BridgeHarness(fs::path root, fs::path data_dir, support::ConsoleCapture& console)
      : root_(std::move(root)),
        console_(console),
        state(std::make_shared<CameraBridgeState>(console, fast_timings())),
        host{root_ / "res", [data_dir]() -> std::expected<fs::path, std::string> { return data_dir; }} {}
  ~BridgeHarness() {
    // The bridge outlives its state by design; tests end theirs.
    if (state) terminate_camera_bridge(*state);
  }

  fs::path installed_program() const { return root_ / "res" / "camera-bridge" / "Pictova.CameraBridge"; }

  support::FakeBridgeInstall& install() {
    if (!fake) fake = std::make_unique<support::FakeBridgeInstall>(PICTOVA_FAKE_BRIDGE, installed_program());
    return *fake;
  }

  std::vector<std::string> lines() const { return console_.err_lines(); }
  long started_pid(std::size_t index) const { return fake->starts().at(index)["pid"].get<long>(); }

 private:
  fs::path root_;
  support::ConsoleCapture& console_;

 public:
  std::shared_ptr<CameraBridgeState> state;
  CameraBridgeHost host;
  std::unique_ptr<support::FakeBridgeInstall> fake;
};

class BridgeTest : public ::testing::Test {
 protected:
  support::TempDataDir temp;
  support::ConsoleCapture console;
  BridgeHarness bridge{temp.root(), temp.data_dir(), console};
};

}  // namespace pictova::camera_bridge::test
