// Live-view frames through the command table against curl fetching the same frames over
// one kept-alive connection. Not a test: run it through scripts/bench-camera-bridge on a
// Release build.
//
//   pictova_camera_bridge_bench [frames] [frame bytes] [pairs]   (defaults 4400, 153600, 11)
//
// Both sides fetch the same frame from the same fake bridge. The frames are split into
// pairs of runs, each pair one run of the kiosk's tethered_camera_preview through
// dispatch_command (the whole command: lock, bridge check, request, reply bytes) and one run
// of `curl -K` with one URL a frame (its start-up included), the order alternating from pair
// to pair so that a busy moment of the machine lands on both sides. The median of the pairs'
// ratios may be at most 1.1; the exit status says whether it was.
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
#include <optional>
#include <vector>
#include <string>

#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "camera_bridge/supervisor.hpp"
#include "core/ids.hpp"
#include "support/bench.hpp"
#include "support/fake_bridge.hpp"
#include "support/resource_window.hpp"
#include "support/temp_data_dir.hpp"

namespace fs = std::filesystem;
using namespace pictova;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kAllowedRatio = 1.1;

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
  const int pairs = std::max(1, argc > 3 ? std::atoi(argv[3]) : 11);
  const int frames = std::max(1, (argc > 1 ? std::atoi(argv[1]) : 4400) / pairs);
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

  auto kiosk_run = [&]() -> std::optional<double> {
    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i) {
      auto reply = call(states, "tethered_camera_preview");
      if (reply.kind != shell::Reply::Kind::Bytes || reply.body.size() != frame.size()) {
        std::cerr << "frame " << i << " failed: " << reply.body.substr(0, 200) << "\n";
        return std::nullopt;
      }
    }
    return seconds_since(start);
  };
  auto curl_run = [&]() -> std::optional<double> {
    const auto start = Clock::now();
    if (const int rc = run_curl(config); rc != 0) {
      std::cerr << "curl failed with status " << rc << "\n";
      return std::nullopt;
    }
    return seconds_since(start);
  };
  std::vector<double> ratios, kiosk_runs, curl_runs;
  for (int pair = 0; pair < pairs; ++pair) {
    std::optional<double> kiosk_seconds, curl_seconds;
    if (pair % 2 == 0) {
      kiosk_seconds = kiosk_run();
      curl_seconds = curl_run();
    } else {
      curl_seconds = curl_run();
      kiosk_seconds = kiosk_run();
    }
    if (!kiosk_seconds || !curl_seconds) return 2;
    std::printf("pair %2d: kiosk %.1f us/frame, curl %.1f us/frame, ratio %.2f\n", pair + 1,
                *kiosk_seconds * 1e6 / frames, *curl_seconds * 1e6 / frames, *kiosk_seconds / *curl_seconds);
    ratios.push_back(*kiosk_seconds / *curl_seconds);
    kiosk_runs.push_back(*kiosk_seconds);
    curl_runs.push_back(*curl_seconds);
  }

  camera_bridge::terminate_camera_bridge(*states.camera_bridge);

  const double ratio = support::median(ratios);
  std::printf("frames: %d pairs of %d frames of %zu bytes\n", pairs, frames, frame.size());
  std::printf("median tethered_camera_preview via dispatch_command: %.1f us/frame\n",
              support::median(kiosk_runs) * 1e6 / frames);
  std::printf("median curl -K, one kept-alive connection:          %.1f us/frame\n",
              support::median(curl_runs) * 1e6 / frames);
  std::printf("median ratio of the pairs: %.2f (target <= %.2f)  %s\n", ratio, kAllowedRatio,
              ratio <= kAllowedRatio ? "met" : "MISSED");
  return ratio <= kAllowedRatio ? 0 : 1;
}
