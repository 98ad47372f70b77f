#include "platform/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "support/eventually.hpp"
#include "support/fake_bridge.hpp"
#include "support/files.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pid that a helper process wrote to `file`, once it is there; 0 after 5 s.
pid_t pid_written_to(const fs::path& file) {
  pid_t pid = 0;
  support::eventually([&] {
    pid = std::atoi(support::read_text(file).c_str());
    return pid > 0;
  });
  return pid;
}

std::expected<ChildProcess, std::string> run_shell(const std::string& script) {
  return spawn({"/bin/sh", {"-c", script}, false});
}

class ProcessTest : public ::testing::Test {
 protected:
  support::TempDataDir temp_;
};

TEST_F(ProcessTest, ExecFailuresGiveTheSystemText) {
  const fs::path not_executable = temp_.root() / "not-executable";
  support::write_text(not_executable, "#!/bin/sh\n");
  ::chmod(not_executable.c_str(), 0644);
  struct Case {
    fs::path program;
    std::string error;
  } cases[] = {
      {not_executable, "Permission denied"},
      {temp_.root() / "missing", "No such file or directory"},
      {temp_.root(), "Permission denied"},
  };
  for (const auto& c : cases) {
    auto child = spawn({c.program, {}, false});
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error(), c.error) << c.program;
    // Through the keeper the program's own failure comes back alike; the keeper is reaped.
    auto kept = spawn_process({c.program, {}, true, PICTOVA_KEEPER});
    ASSERT_FALSE(kept) << c.program;
    EXPECT_EQ(kept.error().step, SpawnError::Step::Exec) << c.program;
    EXPECT_EQ(kept.error().text, c.error) << c.program;
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);

  // A keeper that cannot be run is a failure of its own.
  auto no_keeper = spawn_process({"/bin/true", {}, true, temp_.root() / "missing-keeper"});
  ASSERT_FALSE(no_keeper);
  EXPECT_EQ(no_keeper.error().step, SpawnError::Step::Keeper);
  EXPECT_EQ(no_keeper.error().text, "No such file or directory");
}

TEST_F(ProcessTest, ChildStartsCleanInItsOwnGroup) {
  support::FakeBridgeInstall fake(PICTOVA_FAKE_BRIDGE, temp_.root() / "bridge" / "Fake.Bridge");
  fake.write_start({{"neverListen", true}, {"maxLifeMs", 10000}});

  // What the kiosk has that a child must not get: an inheritable descriptor, SIGPIPE ignored.
  core::UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_GE(leaked.get(), 0);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);

  auto child = spawn({fake.program(), {"--port", "1", "--token", "t"}, false});
  ::signal(SIGPIPE, old_pipe);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(fake.wait_for([](const auto& f) { return !f.starts().empty(); }));
  const auto start = fake.starts().front();

  EXPECT_EQ(start["pid"], child->pid());
  EXPECT_EQ(start["ppid"], ::getpid());
  EXPECT_EQ(start["pgid"], child->pid());
  EXPECT_EQ(start["argv"], nlohmann::json({fake.program().string(), "--port", "1", "--token", "t"}));
  EXPECT_EQ(start["fds"], nlohmann::json::array());
  EXPECT_EQ(start["ignored"], nlohmann::json::array());
  EXPECT_EQ(start["blocked"], nlohmann::json::array());

  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  ASSERT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "signal: 9 (SIGKILL)");
  // Ended and reaped: killing again signals nothing and succeeds.
  EXPECT_TRUE(child->kill());
  EXPECT_TRUE(child->kill_group());
}

TEST_F(ProcessTest, ExitStatusTexts) {
  struct Case {
    std::string script;
    std::string text;
  } cases[] = {
      {"exit 0", "exit code: 0"},
      {"exit 3", "exit code: 3"},
      {"kill -KILL $$", "signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    auto child = run_shell(c.script);
    ASSERT_TRUE(child) << child.error();
    std::optional<ExitStatus> status;
    ASSERT_TRUE(support::eventually(
        [&] {
          auto checked = child->try_wait();
          if (checked && *checked) status = *checked;
          return status.has_value();
        },
        5s));
    EXPECT_EQ(status->text(), c.text);
  }
}

TEST_F(ProcessTest, AfterAnOutsideReapTheCheckFailsAndNothingIsSignalled) {
  auto child = run_shell("exit 0");
  ASSERT_TRUE(child) << child.error();
  int raw = 0;
  ASSERT_EQ(::waitpid(child->pid(), &raw, 0), child->pid());

  auto checked = child->try_wait();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "No child processes");
  // The pid may be another process's now: these must not send anything.
  EXPECT_TRUE(child->kill());
  EXPECT_TRUE(child->kill_group());
  EXPECT_FALSE(child->wait());
}

TEST_F(ProcessTest, GroupKillEndsWhatTheChildStarted) {
  const fs::path pid_file = temp_.root() / "grandchild.pid";
  auto child = run_shell("sleep 30 & echo $! > '" + pid_file.string() + "'; wait");
  ASSERT_TRUE(child) << child.error();
  const pid_t grandchild = pid_written_to(pid_file);
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(support::process_alive(grandchild));
  ASSERT_TRUE(child->kill_group());
  child->wait();
  EXPECT_TRUE(support::eventually([&] { return !support::process_alive(grandchild); }, 5s));
}

TEST_F(ProcessTest, AnEndedChildStaysUnreapedUntilItIsWaitedFor) {
  const fs::path pid_file = temp_.root() / "grandchild.pid";
  // The grandchild stays in the group after its parent has ended.
  auto child = run_shell("sleep 30 & echo $! > '" + pid_file.string() + "'; exit 4");
  ASSERT_TRUE(child) << child.error();
  const pid_t grandchild = pid_written_to(pid_file);
  ASSERT_GT(grandchild, 0);
  child->wait_ended();
  auto ended = child->has_ended();
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_TRUE(*ended);
  // Still a zombie: its pid, and so its group id, cannot have gone to another process.
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(child->pid())));
  ASSERT_TRUE(child->kill_group());
  EXPECT_TRUE(support::eventually([&] { return !support::process_alive(grandchild); }, 5s));
  auto status = child->try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->text(), "exit code: 4");
}

TEST_F(ProcessTest, ProcessTreeIsStoppedAcrossGroupsAndSessions) {
  const fs::path pids = temp_.root() / "pids";
  // Two levels below the child, one of them in a session of its own.
  auto child = run_shell("sh -c 'sleep 30 & echo $! >> \"$0\"; wait' '" + pids.string() +
                         "' & setsid sleep 30 & echo $! >> '" + pids.string() + "'; wait");
  ASSERT_TRUE(child) << child.error();
  std::vector<pid_t> expected;
  ASSERT_TRUE(support::eventually([&] {
    std::istringstream in(support::read_text(pids));
    expected.clear();
    for (pid_t pid; in >> pid;) expected.push_back(pid);
    return expected.size() == 2;
  }));
  auto stopped = stop_process_tree(child->pid());
  for (pid_t pid : expected) EXPECT_NE(std::find(stopped.begin(), stopped.end(), pid), stopped.end()) << pid;
  EXPECT_EQ(stopped.size(), 3u);  // the inner shell too
  // SIGSTOP takes effect asynchronously: the state may read "R" or "S" for a moment after the signal.
  const auto state_of = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? std::string() : line.substr(close + 2, 1);
  };
  for (pid_t pid : stopped) {
    EXPECT_TRUE(support::eventually([&] { return state_of(pid) == "T"; }, 5s)) << pid << ": " << state_of(pid);
    ::kill(pid, SIGKILL);
  }
  child->kill();
  child->wait();
  for (pid_t pid : stopped) EXPECT_TRUE(support::eventually([&] { return !support::process_alive(pid); }, 5s));
}

TEST_F(ProcessTest, ChildEndingWithTheKioskOutlivesTheSpawningThreadButNotTheKiosk) {
  const fs::path pid_file = temp_.root() / "child.pid";
  auto host = spawn({PICTOVA_SPAWN_HOST, {pid_file.string(), "/bin/sleep", "30"}, false});
  ASSERT_TRUE(host) << host.error();
  const pid_t child = pid_written_to(pid_file);
  ASSERT_GT(child, 0);

  // The thread that asked for the child has ended by now.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(support::process_alive(child));

  ASSERT_TRUE(host->kill());
  host->wait();
  EXPECT_TRUE(support::eventually([&] { return !support::process_alive(child); }, 5s));
}

// The pids a helper wrote to `file`, one a line, once there are `count` of them.
std::vector<pid_t> pids_written_to(const fs::path& file, std::size_t count) {
  std::vector<pid_t> pids;
  support::eventually([&] {
    std::istringstream in(support::read_text(file));
    pids.clear();
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids.size() >= count;
  });
  return pids;
}

// The fake messaging bridge with a browser in every placement: its group, a session of its
// own, and double-forked (an orphan in a session of its own).
class KeeperTest : public ProcessTest {
 protected:
  KeeperTest() { fake_.write_start({{"browsers", {"group", "session", "orphan"}}, {"maxLifeMs", 30000}}); }

  std::vector<std::string> bridge_args() const {
    return {(temp_.root() / "app.cjs").string(), "--port", std::to_string(*free_loopback_port()), "--token", "t",
            "--data-dir", temp_.root().string(), "--chrome", (fake_.folder() / "chrome" / "chrome").string()};
  }

  // The bridge and its three browsers, once all have started.
  std::vector<pid_t> tree() const {
    std::vector<pid_t> pids;
    EXPECT_TRUE(fake_.wait_for([](const auto& f) { return !f.starts().empty() && f.browsers().size() == 3; }));
    if (fake_.starts().empty()) return pids;
    pids.push_back(fake_.starts()[0]["pid"].get<pid_t>());
    for (const auto& browser : fake_.browsers()) pids.push_back(browser["pid"].get<pid_t>());
    for (pid_t pid : pids) EXPECT_TRUE(support::process_alive(pid)) << pid;
    return pids;
  }

  static bool all_gone(const std::vector<pid_t>& pids) {
    return std::ranges::none_of(pids, [](pid_t pid) { return support::process_alive(pid); });
  }

  support::FakeBridgeInstall fake_ =
      support::install_fake_messaging_bridge(PICTOVA_FAKE_BRIDGE, temp_.root() / "bridge");
};

TEST_F(KeeperTest, KilledKioskTakesTheWholeTreeWithIt) {
  const fs::path pid_file = temp_.root() / "host.pids";
  // Another program of the kiosk's, started without closing what it inherits.
  support::FakeBridgeInstall other(PICTOVA_FAKE_BRIDGE, temp_.root() / "other" / "Other.Bridge");
  other.write_start({{"neverListen", true}, {"maxLifeMs", 30000}});
  std::vector<std::string> args{"--keeper", PICTOVA_KEEPER, other.program().string(), pid_file.string(),
                                fake_.program().string()};
  for (auto& arg : bridge_args()) args.push_back(arg);
  auto host = spawn({PICTOVA_SPAWN_HOST, args, false});
  ASSERT_TRUE(host) << host.error();
  const auto host_pids = pids_written_to(pid_file, 2);
  ASSERT_EQ(host_pids.size(), 2u);
  const pid_t keeper = host_pids[0];
  const pid_t inheriting = host_pids[1];
  ASSERT_TRUE(other.wait_for([](const auto& o) { return !o.starts().empty(); }));
  // The keeper's pipe is not among what it inherited: the kiosk's end closes with the kiosk.
  EXPECT_EQ(other.starts()[0]["fds"], nlohmann::json::array());
  const auto pids = tree();
  ASSERT_EQ(pids.size(), 4u);
  EXPECT_EQ(fake_.starts()[0]["ppid"], keeper);
  EXPECT_EQ(fake_.starts()[0]["pgid"], pids[0]);
  EXPECT_EQ(fake_.starts()[0]["fds"], nlohmann::json::array());

  ASSERT_TRUE(host->kill());
  host->wait();
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(support::eventually([&] { return all_gone(pids) && !support::process_alive(keeper); }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 2s);
  // The other child was not the keeper's to end.
  EXPECT_TRUE(support::process_alive(inheriting));
  ::kill(inheriting, SIGKILL);
}

TEST_F(KeeperTest, KeeperEndsTheTreeWhenAskedAndEndsAsItsProgramDid) {
  enum class Ask { DropTheChild, Terminate, Kill };
  for (const Ask ask : {Ask::DropTheChild, Ask::Terminate, Ask::Kill}) {
    SCOPED_TRACE(static_cast<int>(ask));
    fs::remove(fake_.folder() / "fake_bridge_log.jsonl");
    auto keeper = spawn_process({fake_.program(), bridge_args(), true, PICTOVA_KEEPER});
    ASSERT_TRUE(keeper) << keeper.error().text;
    const pid_t keeper_pid = keeper->pid();
    const auto pids = tree();
    ASSERT_EQ(pids.size(), 4u);

    std::optional<ExitStatus> status;
    switch (ask) {
      case Ask::DropTheChild: {
        // Releasing the record closes the pipe, as the kiosk's end does.
        { ChildProcess dropped = std::move(*keeper); }
        int raw = 0;
        ASSERT_EQ(::waitpid(keeper_pid, &raw, 0), keeper_pid);
        status = ExitStatus{raw};
        break;
      }
      case Ask::Terminate:
        ASSERT_EQ(::kill(keeper_pid, SIGTERM), 0);
        status = keeper->wait();
        break;
      case Ask::Kill:
        // The kiosk's own end of a bridge: everything below the keeper, found through the
        // parent links (orphans were handed to the keeper), then the keeper.
        for (pid_t pid : stop_process_tree(keeper_pid)) ::kill(pid, SIGKILL);
        ASSERT_TRUE(keeper->kill());
        status = keeper->wait();
        break;
    }
    EXPECT_TRUE(support::eventually([&] { return all_gone(pids); }, 2s));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "signal: 9 (SIGKILL)");
  }
}

TEST_F(ProcessTest, KeeperEndsWhatItsProgramLeftAndEndsWithItsStatus) {
  const fs::path pids = temp_.root() / "pids";
  // A process in a session of its own and an orphan outlive the program, which then exits.
  auto keeper = spawn_process({"/bin/sh",
                               {"-c", "setsid sleep 30 & echo $! >> '" + pids.string() +
                                          "'; sh -c 'sleep 30 & echo $! >> \"$0\"' '" + pids.string() +
                                          "'; sleep 0.3; exit 3"},
                               true,
                               PICTOVA_KEEPER});
  ASSERT_TRUE(keeper) << keeper.error().text;
  const auto left = pids_written_to(pids, 2);
  ASSERT_EQ(left.size(), 2u);
  const auto status = keeper->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "exit code: 3");
  for (pid_t pid : left) EXPECT_FALSE(support::process_alive(pid)) << pid;
}

TEST_F(ProcessTest, FreeLoopbackPortCanBeBound) {
  auto port = free_loopback_port();
  ASSERT_TRUE(port) << port.error();
  ASSERT_GT(*port, 0);
  core::UniqueFd sock(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(*port);
  EXPECT_EQ(::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
}


TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 2) GTEST_SKIP() << "no room below the hard limit";
  rlimit lowered = before;
  lowered.rlim_cur = before.rlim_max / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(raise_open_file_limit(), before.rlim_max);
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace pictova::platform
