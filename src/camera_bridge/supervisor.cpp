/*
 * Keeps at most one bridge process on record and hands out connections to it. Asking for a bridge
 * reuses a running one, or else clears the old record, finds the program, spawns it and polls its
 * health before returning. The record mutex guards the shared record but is released before
 * requests and pauses, which work on copied connections or on a process already taken out of the
 * state. A start that never becomes healthy is stopped again, so the next call begins afresh.
 */
#include "camera_bridge/supervisor.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include "camera_bridge/requests.hpp"
#include "core/http_client.hpp"
#include "core/ids.hpp"
#include "platform/bridge_programs.hpp"

namespace pictova::camera_bridge {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string generation_and_pid(const CameraBridgeProcess& process) {
  return "generation=" + std::to_string(process.generation) + " pid=" + std::to_string(process.child.pid());
}

// Order is preference: the dist build wins over a program lying directly in the base folder.
std::vector<fs::path> candidates_under(const fs::path& folder) {
  const fs::path base = folder / platform::kCameraBridgeFolder;
  return {base / "dist" / platform::kBridgeDistFolder / platform::kCameraBridgeProgram,
          base / platform::kCameraBridgeProgram};
}

bool is_file(const fs::path& path) {
  // With the error_code overload a path that cannot be examined yields false instead of throwing,
  // and the search moves on.
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // follows links; a folder of that name does not count
}

// Kills the process (an ended one counts as ended) and waits for it; the record goes with it.
void end_process(CameraBridgeProcess& process) {
  (void)process.child.kill();
  (void)process.child.wait();
}

// Moving the process out under the lock gives it to a single caller, who can then do the slow
// ending unlocked.
std::optional<CameraBridgeProcess> take_record(CameraBridgeState& state) {
  std::lock_guard lock(state.record_mutex);
  std::optional<CameraBridgeProcess> taken = std::move(state.record);
  // A moved-from optional still counts as engaged, so without this reset the emptied record would
  // look like a bridge.
  state.record.reset();
  return taken;
}

// Rounds toward zero, so 0.9 ms left gives 0 and the callers treat the deadline as passed.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

}  // namespace

std::expected<fs::path, std::string> camera_bridge_exe_path(const CameraBridgeHost& host) {
  std::vector<fs::path> candidates;
  if (host.resource_dir) candidates = candidates_under(*host.resource_dir);
  // The data directory's failure ends the search even when the resource folder has the program.
  auto data_dir = host.resolve_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  for (auto& path : candidates_under(*data_dir)) candidates.push_back(std::move(path));
  for (const auto& path : candidates)
    if (is_file(path)) return path;
  return std::unexpected(kCameraBridgeNotBundled);
}

std::expected<CameraBridgeConnection, std::string> ensure_camera_bridge(const CameraBridgeHost& host,
                                                                       CameraBridgeState& state) {
  {
    std::unique_lock lock(state.record_mutex);
    if (state.record) {
      // Three outcomes: an error when the check failed, an empty value while the process runs, and
      // an exit status once it has ended.
      auto checked = state.record->child.try_wait();
      // A running process is enough for reuse; no health request is sent here.
      if (checked && !*checked) return state.record->connection();
      CameraBridgeProcess old = std::move(*state.record);
      state.record.reset();
      if (!checked) {
        state.console.err_line("[canon-bridge] " + generation_and_pid(old) + " process check failed; terminating");
        // The failed check leaves nothing to signal; the record is given up under the lock.
        end_process(old);
      } else {
        // try_wait has already reported the end, so there is nothing to kill or wait for.
        state.console.err_line("[canon-bridge] " + generation_and_pid(old) + " exited: " + (*checked)->text());
      }
    }
  }

  auto program = camera_bridge_exe_path(host);
  if (!program) return std::unexpected(program.error());

  CameraBridgeConnection connection;
  {
    // Held from the second look at the record until the new one is stored, so two callers cannot
    // both spawn.
    std::lock_guard lock(state.record_mutex);
    // Another caller may have started one meanwhile.
    if (state.record) return state.record->connection();

    auto port = platform::free_loopback_port();
    if (!port) return std::unexpected(port.error());
    std::string token = core::new_uuid_v4();
    auto client = core::HttpClient::create();
    if (!client) return std::unexpected(client.error());

    // The token goes on the command line, where the bridge reads it; it is never printed.
    auto child = platform::spawn({*program, {"--port", std::to_string(*port), "--token", token}, false});
    if (!child) return std::unexpected("Could not start Canon bridge at " + program->string() + ": " + child.error());

    // fetch_add returns the earlier value, so 0 becomes generation 1. Taken after the spawn
    // succeeded, so a failed start uses up no number.
    const std::uint64_t generation = state.generation.fetch_add(1) + 1;
    state.console.err_line("[canon-bridge] spawned generation=" + std::to_string(generation) +
                           " pid=" + std::to_string(child->pid()));
    // Stored before the health wait, because stop_camera_bridge below finds the process through
    // the record.
    state.record = CameraBridgeProcess{std::move(*child), std::move(token), std::move(*client), *port, generation};
    connection = state.record->connection();
  }

  if (wait_camera_bridge_health(connection, state, Clock::now() + state.timings.start_bound)) return connection;
  state.console.err_line("[canon-bridge] helper health timeout after spawn");
  stop_camera_bridge(state);
  return std::unexpected(kCameraBridgeDidNotStart);
}

bool wait_camera_bridge_health(const CameraBridgeConnection& connection, CameraBridgeState& state,
                               Clock::time_point deadline) {
  // With the default timings, 25 instantly refused tries and their pauses take about 3 s. Tries
  // that hang meet the bound instead: 3000 ms, a 120 ms pause, then a second try cut to the last
  // 2880 ms.
  for (int tries = 0; tries < state.timings.health_tries; ++tries) {
    const auto left = left_until(deadline);
    if (left.count() <= 0) return false;
    auto reply = camera_bridge_request(
        {std::min(state.timings.health_timeout, left), std::nullopt, BridgeMethod::Get, connection, "/health"},
        state.console);
    // Any status record counts, whatever it says of the camera.
    if (reply && read_status_reply(*reply)) return true;
    const auto pause_left = left_until(deadline);
    if (pause_left.count() <= 0) return false;
    std::this_thread::sleep_for(std::min(state.timings.health_pause, pause_left));
  }
  return false;
}

void stop_camera_bridge(CameraBridgeState& state) {
  // Taken before the request goes out, so a second stop meanwhile finds no record and returns at
  // once.
  auto process = take_record(state);
  if (!process) return;
  state.console.err_line("[canon-bridge] stopping " + generation_and_pid(*process));
  // Its outcome does not matter: the process is killed either way.
  (void)camera_bridge_request({state.timings.shutdown_timeout, std::string("{}"), BridgeMethod::Post,
                               process->connection(), "/shutdown", false},
                              state.console);
  end_process(*process);
}

void terminate_camera_bridge(CameraBridgeState& state) {
  // Skips the shutdown request, and with it a wait of up to `shutdown_timeout` on a bridge that
  // does not answer.
  auto process = take_record(state);
  if (!process) return;
  state.console.err_line("[canon-bridge] terminating " + generation_and_pid(*process));
  end_process(*process);
}

}  // namespace pictova::camera_bridge
