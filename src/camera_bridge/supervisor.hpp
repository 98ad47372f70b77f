// The camera bridge process: finding the program, starting it on a fresh port with a
// fresh token, waiting until it answers, reusing it, noticing its exit and ending it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/console.hpp"
#include "core/runtime.hpp"
#include "platform/bridge_programs.hpp"
#include "platform/process.hpp"

namespace pictova::core {
class HttpClient;
}

namespace pictova::camera_bridge {

// Every wait of the camera bridge, so that tests can run them in milliseconds.
struct CameraBridgeTimings {
  std::chrono::milliseconds health_timeout{3000};
  std::chrono::milliseconds connect_timeout{8000};
  std::chrono::milliseconds preview_timeout{4000};
  std::chrono::milliseconds stop_preview_timeout{5000};
  std::chrono::milliseconds capture_timeout{25000};
  std::chrono::milliseconds shutdown_timeout{5000};
  // The health wait after a start: tries, the pause after each failed one, and the bound
  // of the whole wait.
  int health_tries = 25;
  std::chrono::milliseconds health_pause{120};
  std::chrono::milliseconds start_bound{6000};
};

// What a request to the running bridge needs; the client is shared, not copied.
struct CameraBridgeConnection {
  std::string token;
  std::shared_ptr<core::HttpClient> client;
  std::uint16_t port = 0;
};

struct CameraBridgeProcess {
  platform::ChildProcess child;
  std::string token;
  std::shared_ptr<core::HttpClient> client;
  std::uint16_t port = 0;
  std::uint64_t generation = 0;

  CameraBridgeConnection connection() const { return {token, client, port}; }
};

// The process-wide state. The bridge is left running when the state goes away (the
// kiosk's exit): nothing here ends it.
struct CameraBridgeState {
  explicit CameraBridgeState(core::Console& console = core::process_console(), CameraBridgeTimings timings = {})
      : console(console), timings(timings) {}
  CameraBridgeState(const CameraBridgeState&) = delete;
  CameraBridgeState& operator=(const CameraBridgeState&) = delete;

  // Never held across a request or a pause.
  std::mutex record_mutex;
  std::optional<CameraBridgeProcess> record;
  // Each start takes the next value: the first bridge of a run is generation 1.
  std::atomic<std::uint64_t> generation{0};
  // Held by each camera command for its bridge work; served in the order asked.
  core::FairMutex command_lock;

  core::Console& console;
  const CameraBridgeTimings timings;
};

using CameraBridgeHost = platform::BridgeHost;

inline constexpr const char* kCameraBridgeNotBundled =
    "Canon camera bridge is not bundled. Build it with camera-bridge/build-camera-bridge.ps1 before packaging the app.";
inline constexpr const char* kCameraBridgeDidNotStart =
    "Canon bridge did not start. Confirm the bridge and .NET Framework 4.8 are installed.";

std::expected<std::filesystem::path, std::string> camera_bridge_exe_path(const CameraBridgeHost& host);

// A connection to a bridge that runs, started (and waited for) when none does. The
// caller holds the command lock.
std::expected<CameraBridgeConnection, std::string> ensure_camera_bridge(const CameraBridgeHost& host,
                                                                       CameraBridgeState& state);

// Tries "/health" until the bridge answers with a status record, the tries run out or
// `deadline` passes; every try and pause is cut to what is left before the deadline.
bool wait_camera_bridge_health(const CameraBridgeConnection& connection, CameraBridgeState& state,
                               std::chrono::steady_clock::time_point deadline);

// Asks a recorded bridge to shut down, then kills it and waits for its end.
void stop_camera_bridge(CameraBridgeState& state);
// Kills a recorded bridge at once and waits for its end; sends nothing.
void terminate_camera_bridge(CameraBridgeState& state);

}  // namespace pictova::camera_bridge
