// Child processes of the kiosk (the bridge programs) and the loopback port they listen on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"

namespace pictova::platform {

struct SpawnOptions {
  std::filesystem::path program;   // run exactly as given: no search of PATH
  std::vector<std::string> args;   // after argv[0], which is the program's path
  // The child is killed when the kiosk ends, however it ends.
  bool end_with_kiosk = false;
  // When set, the keeper program at this path is started instead and runs the program as
  // its own child. The keeper stands in for a job: when the kiosk ends, however it ends, or
  // the ChildProcess is dropped, it kills every process below it (one that left the group
  // or the session, or was orphaned, included) and exits. The ChildProcess is the keeper,
  // which ends once the program has ended and the rest with it.
  std::optional<std::filesystem::path> keeper = std::nullopt;
};

inline constexpr const char* kKeeperProgram = "pictova-keeper";
// The keeper beside the running executable.
std::filesystem::path keeper_program_path();

// How a child ended, from its wait status.
struct ExitStatus {
  int wait_status = 0;

  bool exited() const;
  int code() const;      // when exited()
  bool signaled() const;
  int signal() const;    // when signaled()
  // "exit code: N", or "signal: N (SIGNAME)".
  std::string text() const;
};

// A started child: its own process group, the kiosk's environment, folder and standard
// streams, no other inherited descriptor. Movable, used by one owner at a time. Dropping
// it neither ends nor reaps the process; a keeper's ends what is below it (see keeper).
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() = default;

  pid_t pid() const { return pid_; }

  // Without waiting and without reaping: whether it has ended. An ended process stays a
  // zombie until try_wait() or wait() reaps it, so its pid and group id stay reserved and
  // kill_group() is still safe. Fails when it can no longer be checked.
  std::expected<bool, std::string> has_ended();
  // Blocks until it has ended, without reaping it (see has_ended()).
  void wait_ended();
  // Without waiting: none while it runs, its status once it has ended (it is reaped then).
  // Fails when the process can no longer be checked (reaped elsewhere); after that the
  // pid may belong to another process, so kill() and kill_group() signal nothing.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // SIGKILL to this process only. An ended or lost process counts as killed.
  std::expected<void, std::string> kill();
  // SIGKILL to its whole process group, children it started included.
  std::expected<void, std::string> kill_group();
  // Blocks until the process has ended; none when it was lost to another waiter.
  std::optional<ExitStatus> wait();

 private:
  friend struct Spawner;
  ChildProcess(pid_t pid, core::UniqueFd job) : pid_(pid), job_(std::move(job)) {}

  std::expected<void, std::string> signal_process(pid_t target);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;  // set once reaped
  bool lost_ = false;                 // reaped by someone else: never signal it again
  // A keeper's end of the pipe whose closing ends its tree; only the kiosk holds it.
  core::UniqueFd job_;
};

// Starts the program. Every fork happens on one launcher thread that lives as long as
// the kiosk, because the kernel's end-with-parent signal follows the forking thread. The
// error is the system's text for the failure (that of exec included: "Permission denied").
std::expected<ChildProcess, std::string> spawn(const SpawnOptions& options);

// A failed start, with the step that failed: the kiosk could not make the child, the
// child could not take its own group or arm its end with the kiosk (it has been reaped),
// the program could not be run, or the keeper could not be run or set up.
struct SpawnError {
  enum class Step { Start, Group, Exec, Keeper };
  Step step = Step::Start;
  std::string text;
};
std::expected<ChildProcess, SpawnError> spawn_process(const SpawnOptions& options);

// Stops `root` (SIGSTOP), then every live process below it found through the parent links
// in /proc, round after round until no new one appears, so that none can start another;
// a descendant that left the group or the session is found too. Returns the stopped
// descendants, `root` not included; the caller kills them. Nothing is found below a
// process that has ended: its children then belong to another parent.
std::vector<pid_t> stop_process_tree(pid_t root);

// The keeper program's body: `argv` is the program to run and its arguments; descriptor
// 3 carries a failed start back and closes once the program runs, descriptor 4 is the
// kiosk's pipe. Ends as the program ended (its signal raised again), else returns its
// exit code.
int run_keeper(int argc, char** argv);

// A TCP port on 127.0.0.1 that the system had free a moment ago; nothing reserves it.
// The error is the system's text.
std::expected<std::uint16_t, std::string> free_loopback_port();

// Raises the soft limit of open descriptors to the hard limit, as servers do: the kiosk
// serves a page on a shared network, and its own files must never run out. Returns the
// soft limit now in force.
std::uint64_t raise_open_file_limit();

}  // namespace pictova::platform
