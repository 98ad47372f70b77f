/*
 * Follows the bridge process through its life: finding the program, spawning it, waiting for
 * health, reusing it, replacing it after an exit, and stopping it. Most tests install a fake
 * program that logs its starts and requests, then compare that log with the lines printed by the
 * supervisor. The state holds the current process record, guarded by a mutex, and a generation
 * counter that goes up with each successful spawn. Both outlast a single call, so expected
 * generations depend on the earlier starts in the same test. Tests that need other time limits
 * build their own state on the same console.
 */
#include "camera_bridge/supervisor.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "camera_bridge/camera_test_support.hpp"
#include "core/http_client.hpp"
#include "core/ids.hpp"
#include "support/fake_http_peer.hpp"
#include "support/files.hpp"

namespace pictova::camera_bridge::test {
namespace {

// The content is not a runnable program. That is enough for the lookup, which only needs a file at
// the path.
void place_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  support::write_text(path, "program");
}

using CameraBridgeSupervisor = BridgeTest;

// Files are added from the lowest priority to the highest, so each new one has to win over those
// already there: data direct, data nested, then resource direct. The nested resource path is only
// created as a folder, which shows that it is skipped.
TEST_F(CameraBridgeSupervisor, ProgramIsLookedForInOrder) {
  const fs::path res = temp.root() / "res";
  const fs::path data = temp.data_dir();
  const fs::path res_nested = res / "camera-bridge" / "dist" / "linux-x64" / "Pictova.CameraBridge";
  const fs::path res_direct = res / "camera-bridge" / "Pictova.CameraBridge";
  const fs::path data_nested = data / "camera-bridge" / "dist" / "linux-x64" / "Pictova.CameraBridge";
  const fs::path data_direct = data / "camera-bridge" / "Pictova.CameraBridge";

  EXPECT_EQ(camera_bridge_exe_path(bridge.host).error(),
            "Canon camera bridge is not bundled. Build it with camera-bridge/build-camera-bridge.ps1 before "
            "packaging the app.");

  place_file(data_direct);
  EXPECT_EQ(camera_bridge_exe_path(bridge.host), data_direct);
  place_file(data_nested);
  EXPECT_EQ(camera_bridge_exe_path(bridge.host), data_nested);
  place_file(res_direct);
  EXPECT_EQ(camera_bridge_exe_path(bridge.host), res_direct);
  // A folder of the program's name does not count.
  fs::create_directories(res_nested);
  EXPECT_EQ(camera_bridge_exe_path(bridge.host), res_direct);

  // Without a resource folder only the data directory is searched.
  CameraBridgeHost no_resources{std::nullopt, bridge.host.resolve_data_dir};
  EXPECT_EQ(camera_bridge_exe_path(no_resources), data_nested);

  // The data directory's failure wins even when the resource folder has the program.
  CameraBridgeHost no_data{res, []() -> std::expected<fs::path, std::string> {
                             return std::unexpected("Failed to create Pictova data directory: Permission denied");
                           }};
  EXPECT_EQ(camera_bridge_exe_path(no_data).error(), "Failed to create Pictova data directory: Permission denied");
}

// The first call spawns the program and checks health once. The second finds the process still
// running and hands back the same port, token and client, with no new request or start.
TEST_F(CameraBridgeSupervisor, FirstStartThenReuseWithoutAnotherHealthCheck) {
  auto& fake = bridge.install();
  auto connection = ensure_camera_bridge(bridge.host, *bridge.state);
  ASSERT_TRUE(connection) << connection.error();

  ASSERT_EQ(fake.starts().size(), 1u);
  const auto start = fake.starts()[0];
  EXPECT_TRUE(core::is_uuid_v4_text(connection->token)) << connection->token;
  // Pins the command line: the program, then the port and token flags with the very values in the
  // returned connection, so caller and process agree on both.
  EXPECT_EQ(start["argv"], json({bridge.installed_program().string(), "--port", std::to_string(connection->port),
                                 "--token", connection->token}));
  EXPECT_EQ(bridge.lines(),
            std::vector<std::string>{"[canon-bridge] spawned generation=1 pid=" + std::to_string(bridge.started_pid(0))});
  EXPECT_EQ(fake.request_paths(), std::vector<std::string>{"/health"});
  // The fake bridge compared the token on the request with the one it was started with.
  EXPECT_TRUE(fake.requests()[0]["tokenOk"].get<bool>());

  auto again = ensure_camera_bridge(bridge.host, *bridge.state);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port, connection->port);
  EXPECT_EQ(again->token, connection->token);
  EXPECT_EQ(again->client, connection->client);
  EXPECT_EQ(fake.request_paths(), std::vector<std::string>{"/health"});
  EXPECT_EQ(fake.starts().size(), 1u);
}

// Health is about the bridge answering, not about a camera: a record with both flags false still
// counts as healthy.
TEST_F(CameraBridgeSupervisor, HealthyMeansAnyStatusRecord) {
  auto& fake = bridge.install();
  fake.write_start({{"routes", {{"/health", {{"json", status_json(false, false)}}}}}});
  EXPECT_TRUE(ensure_camera_bridge(bridge.host, *bridge.state));
}

// The first start exits by itself after 800 ms and the second runs with default behaviour. The
// exit is noticed and printed by the next ensure call, which then spawns generation 2.
TEST_F(CameraBridgeSupervisor, BridgeThatExitsIsReplacedByTheNextGeneration) {
  auto& fake = bridge.install();
  fake.write_scenario({{"starts", {{{"exitAfterMs", 800}}, json::object()}}});
  auto first = ensure_camera_bridge(bridge.host, *bridge.state);
  ASSERT_TRUE(first) << first.error();
  const long first_pid = bridge.started_pid(0);
  // Polled through the record itself: the end it sees is the one the next start finds.
  ASSERT_TRUE(support::eventually([&] {
    // The lock is held for one poll only and is released before the ensure call below, which works
    // on the same record.
    std::lock_guard lock(bridge.state->record_mutex);
    auto checked = bridge.state->record->child.try_wait();
    // The outer result says whether the check itself worked, and the inner one is filled only once
    // the process has ended. Both are needed to count as exited.
    return checked && checked->has_value();
  }));

  auto second = ensure_camera_bridge(bridge.host, *bridge.state);
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(fake.starts().size(), 2u) << testing::PrintToString(bridge.lines());
  EXPECT_EQ(bridge.lines(), (std::vector<std::string>{
                                "[canon-bridge] spawned generation=1 pid=" + std::to_string(first_pid),
                                "[canon-bridge] generation=1 pid=" + std::to_string(first_pid) + " exited: exit code: 0",
                                "[canon-bridge] spawned generation=2 pid=" + std::to_string(bridge.started_pid(1)),
                            }));
  // A new process gets its own token and port, so the connection from the first generation does
  // not fit the second.
  EXPECT_NE(second->token, first->token);
  EXPECT_NE(second->port, first->port);
}

// Uses a plain HTTP peer instead of a process, so the number of requests equals the number of
// tries. With a 10 ms pause after each of 25 tries, the last included, the wait takes at least 250
// ms. The 10 s deadline is far enough away that the count ends the wait.
TEST_F(CameraBridgeSupervisor, HealthWaitGivesUpAfterTwentyFiveTriesWithAPauseAfterEach) {
  support::FakeHttpPeer peer;
  peer.on("GET", "/health", support::FakeReply(503, R"({"error":"starting"})"));
  CameraBridgeTimings timings = fast_timings();
  timings.health_pause = 10ms;
  CameraBridgeState state(console, timings);
  const CameraBridgeConnection connection{"token", *core::HttpClient::create(), static_cast<std::uint16_t>(peer.port())};
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_camera_bridge_health(connection, state, began + 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 25 * 10ms);
  EXPECT_EQ(peer.request_count(), 25u);
  // The wait itself is silent; the timeout line comes from the ensure call that uses it.
  EXPECT_TRUE(console.err_lines().empty());

  peer.on("GET", "/health", support::FakeReply(200, R"({"available":false,"connected":false})"));
  EXPECT_TRUE(wait_camera_bridge_health(connection, state, std::chrono::steady_clock::now() + 10s));
  // One more than the 25 failed tries, so the first good answer ends the wait at once.
  EXPECT_EQ(peer.request_count(), 26u);
}

// Three kinds of unhealthy bridge give the same error and the same clean-up: a timeout line, a
// stop, a dead process and an empty record. They differ in what the bridge sees, since a bridge
// that does not listen cannot receive the shutdown request either.
TEST_F(CameraBridgeSupervisor, BridgeThatNeverAnswersIsStopped) {
  struct Case {
    const char* name;
    json start;
    // Decides whether requests can reach the fake at all, and so which log and how many lines to
    // expect.
    bool listens;
  } cases[] = {
      {"503 every time", {{"routes", {{"/health", {{"status", 503}, {"json", {{"error", "starting"}}}}}}}}, true},
      {"not JSON", {{"routes", {{"/health", {{"body", "<html>"}}}}}}, true},
      {"never listens", {{"neverListen", true}}, false},
  };
  auto& fake = bridge.install();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake's log would otherwise carry over from the previous case, and index 0 would name the
    // wrong process.
    fs::remove(fake.folder() / "fake_bridge_log.jsonl");
    console.clear();
    fake.write_start(c.start);
    auto connection = ensure_camera_bridge(bridge.host, *bridge.state);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(), "Canon bridge did not start. Confirm the bridge and .NET Framework 4.8 are installed.");

    const long pid = bridge.started_pid(0);
    const auto lines = bridge.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[canon-bridge] spawned generation=" + std::to_string(bridge.state->generation.load()) +
                            " pid=" + std::to_string(pid));
    EXPECT_EQ(lines[1], "[canon-bridge] helper health timeout after spawn");
    // Takes everything after the first equals sign of the spawn line. From "spawned generation=1
    // pid=42" that is "1 pid=42", so the stop line must name the same generation and process.
    EXPECT_EQ(lines[2], "[canon-bridge] stopping generation=" + lines[0].substr(lines[0].find('=') + 1));
    auto paths = fake.request_paths();
    if (c.listens) {
      // The tries before the bridge listened never reached it.
      ASSERT_GE(paths.size(), 2u);
      // At most 25 health tries plus the one shutdown request. Fewer arrive when the first tries
      // come before the bridge listens.
      EXPECT_LE(paths.size(), 26u);
      EXPECT_EQ(std::count(paths.begin(), paths.end(), "/health"), static_cast<long>(paths.size() - 1));
      EXPECT_EQ(paths.back(), "/shutdown");
      EXPECT_EQ(lines.size(), 3u);
    } else {
      EXPECT_TRUE(paths.empty());
      ASSERT_EQ(lines.size(), 4u);
      // The fourth line comes from the shutdown request, which finds no listener and so fails
      // without timing out.
      EXPECT_TRUE(lines[3].starts_with("[canon-bridge] /shutdown transport failure (timeout=false): ")) << lines[3];
    }
    EXPECT_FALSE(process_alive(pid));
    // Taken only after the ensure call has returned, and released at the end of each pass, before
    // the next case starts a bridge.
    std::lock_guard lock(bridge.state->record_mutex);
    EXPECT_FALSE(bridge.state->record);
  }
  // Each failed start used up its generation.
  EXPECT_EQ(bridge.state->generation.load(), 3u);
}

// When each health check hangs, the overall start bound ends the wait rather than the number of
// tries.
TEST_F(CameraBridgeSupervisor, HungHealthChecksEndAtTheStartBound) {
  CameraBridgeTimings timings = fast_timings();
  timings.health_timeout = 300ms;
  timings.start_bound = 700ms;
  // Shutdown hangs too, so this limit is part of the total time allowed below: 700 + 200 + 2000 =
  // 2900 ms.
  timings.shutdown_timeout = 200ms;
  CameraBridgeState state(console, timings);
  auto& fake = bridge.install();
  fake.write_start({{"routes", {{"/health", {{"hang", true}}}, {"/shutdown", {{"hang", true}}}}}});
  const auto began = std::chrono::steady_clock::now();
  auto connection = ensure_camera_bridge(bridge.host, state);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(connection);
  // Without the bound, 25 hung tries would take 7.5 s; the slack is for a loaded machine.
  EXPECT_LT(took, 700ms + 200ms + 2000ms);
  // Tries of 300 ms within 700 ms: at most three reach the bridge (fewer when it listens late).
  auto paths = fake.request_paths();
  EXPECT_LE(std::count(paths.begin(), paths.end(), "/health"), 3);
  EXPECT_EQ(bridge.lines().at(1), "[canon-bridge] helper health timeout after spawn");
  EXPECT_FALSE(process_alive(bridge.started_pid(0)));
}

// A file without execute permission is found by the lookup but cannot be run. The counter moves
// only when a spawn succeeds, so the following good start is still generation 1 and the failure
// prints nothing.
TEST_F(CameraBridgeSupervisor, FailedSpawnTakesNoGeneration) {
  const fs::path program = bridge.installed_program();
  place_file(program);
  ::chmod(program.c_str(), 0644);
  auto failed = ensure_camera_bridge(bridge.host, *bridge.state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not start Canon bridge at " + program.string() + ": Permission denied");
  EXPECT_TRUE(bridge.lines().empty());

  // Clears the path of the unusable file before the working fake is installed there.
  fs::remove(program);
  auto& fake = bridge.install();
  ASSERT_TRUE(ensure_camera_bridge(bridge.host, *bridge.state));
  EXPECT_EQ(bridge.lines(),
            std::vector<std::string>{"[canon-bridge] spawned generation=1 pid=" + std::to_string(bridge.started_pid(0))});
  EXPECT_EQ(fake.starts().size(), 1u);
}

// Both calls end the process, but only stop sends "/shutdown" first. The fake's log shows this:
// two health checks and a single shutdown, which belongs to the first bridge.
TEST_F(CameraBridgeSupervisor, StopAsksFirstTerminateDoesNotAndNeitherPrintsWithoutABridge) {
  // With no bridge recorded, both calls do nothing and print nothing.
  stop_camera_bridge(*bridge.state);
  terminate_camera_bridge(*bridge.state);
  EXPECT_TRUE(bridge.lines().empty());

  auto& fake = bridge.install();
  ASSERT_TRUE(ensure_camera_bridge(bridge.host, *bridge.state));
  const long first = bridge.started_pid(0);
  stop_camera_bridge(*bridge.state);
  EXPECT_FALSE(process_alive(first));
  ASSERT_TRUE(ensure_camera_bridge(bridge.host, *bridge.state));
  const long second = bridge.started_pid(1);
  terminate_camera_bridge(*bridge.state);
  EXPECT_FALSE(process_alive(second));

  EXPECT_EQ(fake.request_paths(), (std::vector<std::string>{"/health", "/shutdown", "/health"}));
  EXPECT_EQ(bridge.lines(), (std::vector<std::string>{
                                "[canon-bridge] spawned generation=1 pid=" + std::to_string(first),
                                "[canon-bridge] stopping generation=1 pid=" + std::to_string(first),
                                "[canon-bridge] spawned generation=2 pid=" + std::to_string(second),
                                "[canon-bridge] terminating generation=2 pid=" + std::to_string(second),
                            }));
}

// Destroying the state neither kills the process nor asks it to shut down, so a caller that wants
// it gone has to stop or terminate it first.
TEST_F(CameraBridgeSupervisor, BridgeIsLeftRunningWhenTheStateGoesAway) {
  auto& fake = bridge.install();
  ASSERT_TRUE(ensure_camera_bridge(bridge.host, *bridge.state));
  // The pid is noted while the bridge is still recorded, because the test needs it afterwards to
  // check on the process and end it.
  const long pid = bridge.started_pid(0);
  console.clear();
  bridge.state.reset();

  // The process is still a child of the test program, so the test kills it and then waits for it;
  // otherwise it would outlive the test or remain as a zombie.
  EXPECT_TRUE(process_alive(pid));
  EXPECT_TRUE(console.err_lines().empty());
  EXPECT_EQ(fake.request_paths(), std::vector<std::string>{"/health"});
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
}

}  // namespace
}  // namespace pictova::camera_bridge::test
