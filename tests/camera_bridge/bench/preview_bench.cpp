// Live-view frames through the command table against curl fetching the same frames over
// one kept-alive connection. Not a test: run it through scripts/bench-camera-bridge on a
// Release build.
//
//   pictova_camera_bridge_bench [frames] [frame bytes]     (defaults 2000 and 153600)
//
// Both sides fetch the same frame from the same fake bridge, in three alternating runs of
// each: the kiosk's tethered_camera_preview through dispatch_command, then `curl -K` with
// one URL a frame. The kiosk's best time per frame may be at most 1.25 times curl's best;
// the exit status says whether it was.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "camera_bridge/supervisor.hpp"
#include "core/ids.hpp"
#include "support/fake_bridge.hpp"
#include "support/resource_window.hpp"
#include "support/temp_data_dir.hpp"

namespace fs = std::filesystem;
using namespace pictova;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kAllowedRatio = 1.25;
constexpr int kRounds = 3;

class QuietConsole final : public core::Console {
 public:
  void out_line(std::string_view) override {}
  void err_line(std::string_view line) override { std::cerr << line << "\n"; }
};

shell::Reply call(const app::AppStates& states, const std::string& name) {
  std::promise<shell::Reply> promise;
  auto future = promise.get_future();
  app::dispatch_command(states, {name, "{}", false}, [&promise](shell::Reply r) { promise.set_value(std::move(r)); });
  return future.get();
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int run_curl(const fs::path& config) {
  pid_t pid = 0;
  const std::string path = config.string();
  const char* argv[] = {"curl", "--silent", "--show-error", "--fail", "-K", path.c_str(), nullptr};
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::size_t frame_bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 150 * 1024;

  support::TempDataDir temp;
  const fs::path resources = temp.root() / "res";
  support::FakeBridgeInstall fake(PICTOVA_FAKE_BRIDGE, resources / "camera-bridge" / "Pictova.CameraBridge");
  // A frame of the size a camera's live view sends; its content does not matter here.
  std::string frame = "\xFF\xD8" + core::random_bytes(frame_bytes - 4) + "\xFF\xD9";
  const fs::path frame_file = temp.root() / "frame.jpg";
  std::ofstream(frame_file, std::ios::binary) << frame;
  fake.write_start({{"maxLifeMs", 600000}, {"routes", {{"/preview", {{"bodyFile", frame_file.string()}}}}}});

  QuietConsole console;
  support::ResourceWindow window(resources);
  app::AppStates states;
  states.app = &window;
  states.camera_bridge = std::make_shared<camera_bridge::CameraBridgeState>(console);

  // The first call starts the bridge; it is not timed.
  auto first = call(states, "tethered_camera_preview");
  if (first.kind != shell::Reply::Kind::Bytes || first.body != frame) {
    std::cerr << "first frame failed: " << first.body.substr(0, 200) << "\n";
    return 2;
  }

  camera_bridge::CameraBridgeConnection connection;
  {
    std::lock_guard lock(states.camera_bridge->record_mutex);
    connection = states.camera_bridge->record->connection();
  }
  // The token goes in the config file, not on curl's command line.
  const fs::path config = temp.root() / "curl.config";
  {
    std::ofstream out(config);
    out << "header = \"X-Pictova-Token: " << connection.token << "\"\n";
    for (int i = 0; i < frames; ++i) {
      out << "url = \"http://127.0.0.1:" << connection.port << "/preview\"\n";
      out << "output = \"/dev/null\"\n";
    }
  }

  // Alternating runs, so that a busy moment of the machine does not land on one side only;
  // each side is judged by its best run.
  double kiosk_seconds = 1e9;
  double curl_seconds = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const auto kiosk_start = Clock::now();
    for (int i = 0; i < frames; ++i) {
      auto reply = call(states, "tethered_camera_preview");
      if (reply.kind != shell::Reply::Kind::Bytes || reply.body.size() != frame.size()) {
        std::cerr << "frame " << i << " failed: " << reply.body.substr(0, 200) << "\n";
        return 2;
      }
    }
    const double kiosk_round = seconds_since(kiosk_start);

    const auto curl_start = Clock::now();
    if (const int rc = run_curl(config); rc != 0) {
      std::cerr << "curl failed with status " << rc << "\n";
      return 2;
    }
    const double curl_round = seconds_since(curl_start);
    std::printf("run %d: kiosk %.3f s, curl %.3f s\n", round + 1, kiosk_round, curl_round);
    kiosk_seconds = std::min(kiosk_seconds, kiosk_round);
    curl_seconds = std::min(curl_seconds, curl_round);
  }

  camera_bridge::terminate_camera_bridge(*states.camera_bridge);

  const double kiosk_us = kiosk_seconds * 1e6 / frames;
  const double curl_us = curl_seconds * 1e6 / frames;
  const double ratio = kiosk_us / curl_us;
  std::printf("frames: %d of %zu bytes\n", frames, frame.size());
  std::printf("best tethered_camera_preview via dispatch_command: %.3f s, %.1f us/frame\n", kiosk_seconds, kiosk_us);
  std::printf("best curl -K, one kept-alive connection:          %.3f s, %.1f us/frame\n", curl_seconds, curl_us);
  std::printf("ratio: %.2f (allowed %.2f)\n", ratio, kAllowedRatio);
  return ratio <= kAllowedRatio ? 0 : 1;
}
