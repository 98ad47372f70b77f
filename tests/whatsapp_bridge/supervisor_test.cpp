/*
 * Runs the bridge supervisor against a fake bridge program and checks folder choice, profile
 * folders, start, reuse, replacement and shutdown. A typical test calls install() to put the fake
 * under the data directory, may script its behaviour with write_start or write_scenario, then
 * calls ensure() and compares the result with what the fake logged: starts, browsers and request
 * paths. State, host and security come from the fixture, so a test that needs other timings or
 * another keeper replaces state before its first ensure(). Process checks go through the logged
 * pids, since the record itself holds the keeper's pid and not the bridge's.
 */
#include "whatsapp_bridge/supervisor.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "core/ids.hpp"
#include "support/files.hpp"
#include "whatsapp_bridge/whatsapp_test_support.hpp"

namespace pictova::whatsapp_bridge::test {
namespace {

using WhatsappBridgeSupervisor = WhatsappBridgeTest;

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// but keeps the setuid, setgid and sticky bits, so a comparison with 0700 also fails if one of
// those is set. A path that cannot be read gives -1, which equals no mode.
int mode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

void place_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  support::write_text(path, "file");
}

// Lays out a bridge folder with the named parts present; "-dir" makes a folder of that
// name instead of a file, "-link" a link to a file, "-dangling" a link to nothing.
void lay_out(const fs::path& folder, const std::vector<std::string>& parts) {
  // The names serve as prefixes, and none is a prefix of another, so a part matches at most one
  // row.
  const std::pair<const char*, fs::path> files[] = {
      {"node", folder / "node"}, {"script", folder / "app" / "server.cjs"}, {"chrome", folder / "chrome" / "chrome"}};
  for (const auto& part : parts) {
    for (const auto& [name, path] : files) {
      if (!part.starts_with(name)) continue;
      fs::create_directories(path.parent_path());
      // What follows the name picks the kind: "chrome-dir" matches "chrome" and leaves "-dir". An
      // unknown suffix would create only the parent folder.
      const std::string kind = part.substr(std::string(name).size());
      if (kind.empty()) {
        support::write_text(path, "file");
      } else if (kind == "-dir") {
        fs::create_directories(path);
      } else if (kind == "-link") {
        // The real file sits in "targets", away from the three paths of the layout, so the part is
        // present only through its link.
        place_file(folder / "targets" / name);
        fs::create_symlink(folder / "targets" / name, path);
      } else if (kind == "-dangling") {
        // Creating a symlink does not check its target, and nothing here ever creates "missing".
        fs::create_symlink(folder / "targets" / "missing", path);
      }
    }
  }
}

// Each row lays out both candidate folders and names the one that must win. A folder counts only
// when all three parts are there, so parts are not combined across the two: "neither complete" has
// every part somewhere and still yields an error.
TEST_F(WhatsappBridgeSupervisor, BridgeFolderIsTheFirstCompleteCandidate) {
  struct Case {
    const char* name;
    std::vector<std::string> data;
    std::vector<std::string> res;
    const char* expected;  // "data", "res" or "" for none
  } cases[] = {
      {"both complete: the data directory's first", {"node", "script", "chrome"}, {"node", "script", "chrome"}, "data"},
      {"data lacks the browser", {"node", "script"}, {"node", "script", "chrome"}, "res"},
      {"data lacks the script host", {"script", "chrome"}, {"node", "script", "chrome"}, "res"},
      {"a folder named like the browser", {"node", "script", "chrome-dir"}, {"node", "script", "chrome"}, "res"},
      {"links are followed", {"node-link", "script-link", "chrome-link"}, {}, "data"},
      {"a dangling link does not count", {"node-dangling", "script", "chrome"}, {}, ""},
      {"neither complete", {"node", "script"}, {"script", "chrome"}, ""},
      {"nothing at all", {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are wiped for each row because create_symlink throws on an existing path:
    // "node-link" from one row would break "node-dangling" in the next.
    fs::remove_all(data_bridge_dir());
    fs::remove_all(res_bridge_dir());
    lay_out(data_bridge_dir(), c.data);
    lay_out(res_bridge_dir(), c.res);
    auto found = whatsapp_bridge_dir(host);
    const std::string expected = c.expected;
    if (expected.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), "whatsapp_bridge_unavailable");
    } else {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found, expected == "data" ? data_bridge_dir() : res_bridge_dir());
    }
  }

  // A folder that cannot be resolved is left out; the other is still searched.
  lay_out(res_bridge_dir(), {"node", "script", "chrome"});
  // The resolver's own error text must not surface here, because the resource folder is complete.
  platform::BridgeHost no_data{temp.root() / "res", []() -> std::expected<fs::path, std::string> {
                                 return std::unexpected("Failed to create Pictova data directory: Permission denied");
                               }};
  EXPECT_EQ(whatsapp_bridge_dir(no_data), res_bridge_dir());
  // The data directory resolves this time, but the last table row left no bridge in it, so no
  // candidate remains.
  platform::BridgeHost no_resources{std::nullopt, host.resolve_data_dir};
  EXPECT_EQ(whatsapp_bridge_dir(no_resources).error(), "whatsapp_bridge_unavailable");

  // Without a bridge, a start creates no profile folder and starts nothing.
  fs::remove_all(res_bridge_dir());
  auto started = ensure("user-1");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "whatsapp_bridge_unavailable");
  EXPECT_FALSE(fs::exists(security->security_dir / "whatsapp-web"));
  EXPECT_TRUE(live_whatsapp_bridge_groups().empty());
}

TEST_F(WhatsappBridgeSupervisor, ProfileFolderIsPrivateAndExistsBeforeTheBridgeStarts) {
  auto& bridge = install();
  // The slash and the space each become an underscore, giving "user_a_b", so this id stays a
  // single folder below "whatsapp-web".
  auto status = ensure("user/a b");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (WhatsappBridgeStatus{"ready", true}));

  const fs::path profile = security->security_dir / "whatsapp-web" / "user_a_b";
  EXPECT_EQ(whatsapp_profile_dir(security->security_dir, "user/a b"), profile);
  EXPECT_EQ(mode_of(profile.parent_path()), 0700);
  EXPECT_EQ(mode_of(profile), 0700);
  // The fake logs the mode it saw for its profile folder. This shows the folder was already
  // private when the process ran, which the checks made after ensure() cannot show.
  ASSERT_EQ(bridge.events("profile").size(), 1u);
  EXPECT_EQ(bridge.events("profile")[0]["mode"], 0700);

  // The command line, in its order; the token is a fresh version-4 UUID.
  ASSERT_EQ(bridge.starts().size(), 1u);
  const json argv = bridge.starts()[0]["argv"];
  // Ten entries: the script host, the script, and four pairs of flag and value (2 + 4 * 2).
  ASSERT_EQ(argv.size(), 10u) << argv;
  const std::uint16_t port = state->record->port;
  const std::string token = state->record->token;
  EXPECT_TRUE(core::is_uuid_v4_text(token)) << token;
  EXPECT_EQ(argv, json({(data_bridge_dir() / "node").string(), (data_bridge_dir() / "app" / "server.cjs").string(),
                        "--port", std::to_string(port), "--token", token, "--data-dir", profile.string(), "--chrome",
                        (data_bridge_dir() / "chrome" / "chrome").string()}));
  // Its own group, under the keeper whose group the exit would end.
  const long pid = bridge.starts()[0]["pid"].get<long>();
  // A pid equal to the process group id marks the bridge as leader of its own group.
  EXPECT_EQ(bridge.starts()[0]["pgid"], pid);
  // The record's child is the keeper, which the fake sees as its parent process.
  EXPECT_EQ(state->record->child.pid(), keeper_pid(0));
  EXPECT_EQ(live_whatsapp_bridge_groups(), std::vector<pid_t>{static_cast<pid_t>(keeper_pid(0))});
  for (const auto& request : bridge.requests()) EXPECT_TRUE(request["tokenOk"].get<bool>()) << request;

  // Empty or blank user ids share the folder "Default".
  EXPECT_EQ(whatsapp_profile_dir("/base", ""), fs::path("/base/whatsapp-web/Default"));
  EXPECT_EQ(whatsapp_profile_dir("/base", "   "), fs::path("/base/whatsapp-web/Default"));
}

TEST_F(WhatsappBridgeSupervisor, ProfileFoldersThatAreNotPrivateAreTightenedOrRefused) {
  const fs::path root = security->security_dir / "whatsapp-web";
  // The loose modes are set by chmod because the mode of a newly made folder depends on the umask.
  fs::create_directories(root / "open");
  ::chmod(root.c_str(), 0755);
  ::chmod((root / "open").c_str(), 0775);
  // Called directly, so this part needs no installed bridge.
  auto made = create_whatsapp_profile_dir(security->security_dir, "open");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(mode_of(root), 0700);
  EXPECT_EQ(mode_of(root / "open"), 0700);

  // A link planted where the profile goes would hand the session elsewhere.
  fs::create_directories(temp.root() / "elsewhere");
  fs::create_directory_symlink(temp.root() / "elsewhere", root / "linked");
  // Installed so that the refusal comes from the profile folder and not from a missing bridge.
  install();
  auto refused = ensure("linked");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "whatsapp_profile_directory_failed");
  EXPECT_TRUE(fake->starts().empty());
  std::lock_guard lock(state->record_mutex);
  EXPECT_FALSE(state->record);
}

TEST_F(WhatsappBridgeSupervisor, WithoutItsKeeperNoBridgeStarts) {
  // Points the state at a keeper path that does not exist. The bridge itself is installed, so the
  // folder search succeeds and the failure is the job's.
  state = std::make_shared<WhatsappBridgeState>(fast_whatsapp_timings(), temp.root() / "missing" / "pictova-keeper");
  install();
  auto started = ensure("user-1");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "whatsapp_job_create_failed");
  EXPECT_TRUE(fake->starts().empty());
  EXPECT_TRUE(live_whatsapp_bridge_groups().empty());
  std::lock_guard lock(state->record_mutex);
  EXPECT_FALSE(state->record);
}

TEST_F(WhatsappBridgeSupervisor, SameAccountReusesTheBridgeWithOneInitializeEach) {
  auto& bridge = install();
  // Overrides the answer to /initialize; "qr_required" is a successful status whose ready flag is
  // false.
  bridge.write_start({{"routes", {{"/initialize", {{"json", {{"state", "qr_required"}}}}}}}});
  ASSERT_EQ(ensure("user-1"), (WhatsappBridgeStatus{"qr_required", false}));
  auto paths = bridge.request_paths();
  ASSERT_FALSE(paths.empty());
  // Checked from the back, since the number of health tries before it can vary with how soon the
  // bridge listens.
  EXPECT_EQ(paths.back(), "/initialize");
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/initialize"), 1);
  const auto before = paths.size();

  const auto running = running_whatsapp_bridge(*state, "user-1");
  // Two layers are tested: the call succeeded, and it found a bridge. A success with nothing
  // inside means none is running.
  ASSERT_TRUE(running && *running);
  ASSERT_EQ(ensure("user-1"), (WhatsappBridgeStatus{"qr_required", false}));
  paths = bridge.request_paths();
  // Only requests made after the first ensure() are compared. The single /initialize shows that
  // reuse repeats no health check and that looking up the running bridge sends no request.
  EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<long>(before), paths.end()),
            std::vector<std::string>{"/initialize"});
  EXPECT_EQ(bridge.starts().size(), 1u);
  auto again = running_whatsapp_bridge(*state, "user-1");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->token, (*running)->token);
  EXPECT_EQ((*again)->client, (*running)->client);
}

TEST_F(WhatsappBridgeSupervisor, AnotherAccountEndsTheFirstBridgeAndEverythingItStartedBeforeStarting) {
  auto& bridge = install();
  bridge.write_start({{"browsers", {"group", "session", "orphan"}}});
  ASSERT_TRUE(ensure("user-a"));
  const auto first = start_pids(0);
  // The script host and its three browsers.
  ASSERT_EQ(first.size(), 4u);
  // Copies the connection, as the result it came from is a temporary and the values are needed
  // after the second start.
  const auto first_connection = **running_whatsapp_bridge(*state, "user-a");

  ASSERT_TRUE(ensure("user-b"));
  ASSERT_EQ(bridge.starts().size(), 2u);
  // Gone before the second start: the old processes were ended and reaped first.
  EXPECT_TRUE(all_gone(first));
  const auto second = start_pids(1);
  const json argv = bridge.starts()[1]["argv"];
  // Positions in the command line: 3 is the port, 5 the token and 7 the profile folder.
  EXPECT_EQ(argv[7], (security->security_dir / "whatsapp-web" / "user-b").string());
  EXPECT_NE(argv[3], std::to_string(first_connection.port));
  EXPECT_NE(argv[5], first_connection.token);
  EXPECT_EQ(live_whatsapp_bridge_groups(), std::vector<pid_t>{static_cast<pid_t>(keeper_pid(1))});

  // A running bridge of another account is ended by a check alone.
  auto none = running_whatsapp_bridge(*state, "user-a");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Polled, so the test accepts processes that are still ending when the check returns.
  EXPECT_TRUE(support::eventually([&] { return all_gone(second); }));
  EXPECT_TRUE(live_whatsapp_bridge_groups().empty());
}

TEST_F(WhatsappBridgeSupervisor, BridgeThatExitedIsReleasedAndWhatItLeftEndedWithIt) {
  auto& bridge = install();
  // One entry per start: the first bridge exits by itself after 1.5 s, the second has no special
  // behaviour.
  bridge.write_scenario(
      {{"starts", {{{"exitAfterMs", 1500}, {"browsers", {"group", "session", "orphan"}}}, json::object()}}});
  ASSERT_TRUE(ensure("user-1"));
  const auto first = start_pids(0);
  ASSERT_EQ(first.size(), 4u);
  // Polled through the record itself, without reaping: the end it sees is the one the check finds.
  ASSERT_TRUE(support::eventually(
      [&] {
        // Locked afresh for each poll, so the mutex is not held through the whole wait. A failed
        // query counts as not ended yet.
        std::lock_guard lock(state->record_mutex);
        auto ended = state->record->child.has_ended();
        return ended && *ended;
      },
      5s));
  // The job ends with its bridge: nothing the bridge left outlives it, wherever it went.
  EXPECT_TRUE(all_gone(first));

  auto none = running_whatsapp_bridge(*state, "user-1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(live_whatsapp_bridge_groups().empty());

  ASSERT_TRUE(ensure("user-1"));
  // The released bridge is not reused; the call starts a second one.
  EXPECT_EQ(bridge.starts().size(), 2u);
}

TEST_F(WhatsappBridgeSupervisor, HealthWaitGivesUpAfterTwentyFiveTries) {
  WhatsappBridgeTimings timings = fast_whatsapp_timings();
  // Sets the lower bound checked below: 25 pauses of 40 ms make at least 1 s, with the time of the
  // requests on top.
  timings.health_pause = 40ms;
  state = std::make_shared<WhatsappBridgeState>(timings, PICTOVA_KEEPER);
  auto& bridge = install();
  bridge.write_start({{"routes", {{"/health", {{"status", 503}, {"json", {{"state", "starting"}}}}}}}});
  const auto began = std::chrono::steady_clock::now();
  auto failed = ensure("user-1");
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "whatsapp_bridge_unavailable");
  // A pause follows every failed try, the 25th included.
  EXPECT_GE(took, 25 * 40ms);
  auto paths = bridge.request_paths();
  // The tries made before the bridge listened never reached it.
  EXPECT_GE(paths.size(), 1u);
  EXPECT_LE(paths.size(), 25u);
  // Only /health was asked for: /initialize is not sent to a bridge that never became healthy.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/health"), static_cast<long>(paths.size()));
  EXPECT_TRUE(all_gone(start_pids(0)));
  std::lock_guard lock(state->record_mutex);
  EXPECT_FALSE(state->record);
}

TEST_F(WhatsappBridgeSupervisor, FailedInitializeKeepsTheBridgeForTheNextCall) {
  WhatsappBridgeTimings timings = fast_whatsapp_timings();
  // Kept short because one scripted answer hangs and has to run into this limit.
  timings.initialize_timeout = 300ms;
  state = std::make_shared<WhatsappBridgeState>(timings, PICTOVA_KEEPER);
  auto& bridge = install();
  // The list gives one answer for each successive /initialize, in this order.
  bridge.write_start({{"routes",
                       {{"/initialize",
                         {{{"status", 500}, {"json", {{"error", "boom"}}}},
                          {{"body", "<html>not json</html>"}},
                          {{"hang", true}},
                          {{"json", {{"state", "auth_failure"}}}}}}}}});
  // The labels only name the trace; they must stay in the order of the scripted answers.
  for (const char* how : {"500", "not JSON", "time-out"}) {
    SCOPED_TRACE(how);
    auto failed = ensure("user-1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "whatsapp_bridge_unavailable");
  }
  // "auth_failure" is a status the bridge reported, so the call succeeds with ready false instead
  // of returning an error.
  ASSERT_EQ(ensure("user-1"), (WhatsappBridgeStatus{"auth_failure", false}));
  ASSERT_EQ(bridge.starts().size(), 1u);
  auto paths = bridge.request_paths();
  // Three failed calls and the one that succeeded, all on the one start.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/initialize"), 4);
  std::lock_guard lock(state->record_mutex);
  ASSERT_TRUE(state->record);
  EXPECT_EQ(state->record->child.pid(), keeper_pid(0));
}

TEST_F(WhatsappBridgeSupervisor, TakenBridgeIsEndedWithItsBrowsersAndStateDestructionEndsTheRest) {
  auto& bridge = install();
  bridge.write_start({{"browsers", {"group", "session", "orphan"}}});
  ASSERT_TRUE(ensure("user-1"));
  const auto first = start_pids(0);
  // Taking moves the record out of the state, so a second take finds nothing and ending the bridge
  // is up to the caller.
  auto taken = take_whatsapp_bridge(*state);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(take_whatsapp_bridge(*state));
  kill_whatsapp_process(*taken);
  EXPECT_TRUE(all_gone(first));
  EXPECT_TRUE(live_whatsapp_bridge_groups().empty());
  taken.reset();  // releasing an ended record is harmless

  ASSERT_TRUE(ensure("user-1"));
  const auto second = start_pids(1);
  // Drops the fixture's state with a bridge still running. The fixture's destructor then skips its
  // own clean-up, so the end checked here comes from the state's destruction.
  state.reset();
  EXPECT_TRUE(all_gone(second));
  EXPECT_TRUE(live_whatsapp_bridge_groups().empty());
}

}  // namespace
}  // namespace pictova::whatsapp_bridge::test
