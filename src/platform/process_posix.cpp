// Child processes on Linux: fork and exec from one long-lived launcher thread.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/files.hpp"
#include "platform/process.hpp"

namespace pictova::platform {
namespace {

// The descriptor that carries a failed exec's errno back sits here in the child, so
// that everything above it can be closed in one call. A keeper keeps it open through its
// exec, for its own child's start, and gets the kiosk's pipe just above it.
constexpr int kErrorFd = 3;
constexpr int kJobFd = 4;

// Runs jobs on one thread that is never ended: the end-with-kiosk signal fires when
// the thread that forked a child ends, not when the process does.
class Launcher {
 public:
  Launcher() {
    std::thread([this] { loop(); }).detach();
  }

  template <class F>
  auto run(F&& f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto result = task->get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([task] { (*task)(); });
    }
    changed_.notify_one();
    return result.get();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
};

Launcher& launcher() {
  // Never destroyed: its thread waits on it until the process ends.
  static auto* instance = new Launcher;
  return *instance;
}

struct ChildPlan {
  const char* path;
  char* const* argv;
  bool end_with_kiosk;
  pid_t parent;
  int error_fd;
  int max_fd;
  // The keeper's end of the kiosk's pipe; -1 when the child is not a keeper.
  int job_fd = -1;
};

// What the child sends back through the pipe when it cannot go on.
struct ChildReport {
  int step;  // SpawnError::Step
  int error_number;
};

[[noreturn]] void report_and_exit(SpawnError::Step step, int error_number) {
  // Best effort: a parent that cannot read this sees an exit before exec instead.
  const ChildReport report{static_cast<int>(step), error_number};
  [[maybe_unused]] const ssize_t n = ::write(kErrorFd, &report, sizeof report);
  ::_exit(127);
}

// After fork, before exec: async-signal-safe calls only (the other threads' locks are
// copied in whatever state they were).
[[noreturn]] void run_child(const ChildPlan& plan) {
  const bool keeper = plan.job_fd >= 0;
  int first_closed = kErrorFd + 1;
  if (keeper) {
    // Either descriptor may sit where the other goes: both move above first.
    const int error_fd = ::fcntl(plan.error_fd, F_DUPFD_CLOEXEC, kJobFd + 1);
    const int job_fd = ::fcntl(plan.job_fd, F_DUPFD_CLOEXEC, kJobFd + 1);
    if (error_fd < 0 || job_fd < 0 || ::dup2(error_fd, kErrorFd) < 0) ::_exit(127);
    if (::dup2(job_fd, kJobFd) < 0) report_and_exit(SpawnError::Step::Keeper, errno);
    first_closed = kJobFd + 1;
  } else if (plan.error_fd != kErrorFd) {
    if (::dup3(plan.error_fd, kErrorFd, O_CLOEXEC) < 0) ::_exit(127);
  }
  // Whatever fails in a keeper's start is the keeper's failure.
  const auto failed = [keeper](SpawnError::Step step) {
    report_and_exit(keeper ? SpawnError::Step::Keeper : step, errno);
  };
  // A group of its own, so no console signal of the kiosk's group reaches it.
  if (::setpgid(0, 0) != 0) failed(SpawnError::Step::Group);
  if (plan.end_with_kiosk) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failed(SpawnError::Step::Group);
    // The kiosk may have ended before the signal was armed.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  // The kiosk ignores SIGPIPE and may block signals on this thread; the child starts clean.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
  // No descriptor of the kiosk's but the standard streams (and a keeper's two) goes through exec.
  if (::syscall(SYS_close_range, first_closed, ~0U, 0) != 0) {
    for (int fd = first_closed; fd < plan.max_fd; ++fd) ::close(fd);
  }
  ::execv(plan.path, plan.argv);
  failed(SpawnError::Step::Exec);
  ::_exit(127);
}

int highest_fd_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1u << 20))
    return 1 << 20;
  return static_cast<int>(limit.rlim_cur);
}

}  // namespace

bool ExitStatus::exited() const { return WIFEXITED(wait_status); }
int ExitStatus::code() const { return WEXITSTATUS(wait_status); }
bool ExitStatus::signaled() const { return WIFSIGNALED(wait_status); }
int ExitStatus::signal() const { return WTERMSIG(wait_status); }

std::string ExitStatus::text() const {
  if (exited()) return "exit code: " + std::to_string(code());
  if (signaled()) {
    const char* name = ::sigabbrev_np(signal());
    std::string text = "signal: " + std::to_string(signal());
    if (name != nullptr) text.append(" (SIG").append(name).append(")");
    return text;
  }
  return "wait status: " + std::to_string(wait_status);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), status_(other.status_), lost_(other.lost_), job_(std::move(other.job_)) {
  other.pid_ = -1;
  other.status_.reset();
  other.lost_ = false;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    pid_ = other.pid_;
    status_ = other.status_;
    lost_ = other.lost_;
    job_ = std::move(other.job_);
    other.pid_ = -1;
    other.status_.reset();
    other.lost_ = false;
  }
  return *this;
}

std::expected<bool, std::string> ChildProcess::has_ended() {
  if (status_) return true;
  if (lost_ || pid_ <= 0) return std::unexpected(core::errno_text(ECHILD));
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid_;
    if (errno == EINTR) continue;
    const int error_number = errno;
    lost_ = true;
    return std::unexpected(core::errno_text(error_number));
  }
}

void ChildProcess::wait_ended() {
  if (status_ || lost_ || pid_ <= 0) return;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) return;
    if (errno == EINTR) continue;
    lost_ = true;
    return;
  }
}

std::expected<std::optional<ExitStatus>, std::string> ChildProcess::try_wait() {
  if (status_) return status_;
  if (lost_ || pid_ <= 0) return std::unexpected(core::errno_text(ECHILD));
  for (;;) {
    int wait_status = 0;
    const pid_t r = ::waitpid(pid_, &wait_status, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>{};
    if (r == pid_) {
      status_ = ExitStatus{wait_status};
      return status_;
    }
    if (errno == EINTR) continue;
    const int error_number = errno;
    lost_ = true;
    return std::unexpected(core::errno_text(error_number));
  }
}

std::expected<void, std::string> ChildProcess::signal_process(pid_t target) {
  // A reaped pid may already be another process's: it is never signalled.
  if (status_ || lost_ || pid_ <= 0) return {};
  if (::kill(target, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(core::errno_text(errno));
  return {};
}

std::expected<void, std::string> ChildProcess::kill() { return signal_process(pid_); }

std::expected<void, std::string> ChildProcess::kill_group() { return signal_process(-pid_); }

std::optional<ExitStatus> ChildProcess::wait() {
  if (status_) return status_;
  if (lost_ || pid_ <= 0) return std::nullopt;
  for (;;) {
    int wait_status = 0;
    const pid_t r = ::waitpid(pid_, &wait_status, 0);
    if (r == pid_) {
      status_ = ExitStatus{wait_status};
      return status_;
    }
    if (r < 0 && errno == EINTR) continue;
    lost_ = true;
    return std::nullopt;
  }
}

struct Spawner {
  static ChildProcess adopt(pid_t pid, core::UniqueFd job) { return ChildProcess(pid, std::move(job)); }
};

std::filesystem::path keeper_program_path() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !exe.has_parent_path()) return {};  // starting it then fails
  return exe.parent_path() / kKeeperProgram;
}

std::expected<ChildProcess, std::string> spawn(const SpawnOptions& options) {
  auto child = spawn_process(options);
  if (!child) return std::unexpected(std::move(child.error().text));
  return std::move(*child);
}

std::expected<ChildProcess, SpawnError> spawn_process(const SpawnOptions& options) {
  // Everything the child needs is built here: it may not allocate after fork.
  const std::string path = options.keeper ? options.keeper->string() : options.program.string();
  std::vector<std::string> arg_texts;
  arg_texts.reserve(options.args.size() + 2);
  arg_texts.push_back(path);
  if (options.keeper) arg_texts.push_back(options.program.string());
  for (const auto& arg : options.args) arg_texts.push_back(arg);
  std::vector<char*> argv;
  for (auto& arg : arg_texts) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const auto start_failed = [](std::string text) {
    return std::unexpected(SpawnError{SpawnError::Step::Start, std::move(text)});
  };
  return launcher().run([&]() -> std::expected<ChildProcess, SpawnError> {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return start_failed(core::errno_text(errno));
    core::UniqueFd read_end(fds[0]);
    core::UniqueFd write_end(fds[1]);
    // The keeper's pipe: its write end stays here alone (close-on-exec, so no other child
    // of the kiosk keeps it open), and the keeper sees it close when the kiosk ends.
    core::UniqueFd job_read;
    core::UniqueFd job_write;
    if (options.keeper) {
      if (::pipe2(fds, O_CLOEXEC) != 0) return start_failed(core::errno_text(errno));
      job_read.reset(fds[0]);
      job_write.reset(fds[1]);
    }
    // A keeper arms its own end with the kiosk, with a signal that lets it end its tree first.
    const ChildPlan plan{path.c_str(),      argv.data(),         options.end_with_kiosk && !options.keeper,
                         ::getpid(),        write_end.get(),     highest_fd_limit(),
                         job_read.get()};
    const pid_t pid = ::fork();
    if (pid < 0) return start_failed(core::errno_text(errno));
    if (pid == 0) run_child(plan);
    write_end.reset();
    job_read.reset();

    ChildReport report{};
    std::size_t got = 0;
    while (got < sizeof report) {
      const ssize_t n = ::read(read_end.get(), reinterpret_cast<char*>(&report) + got, sizeof report - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == 0) return Spawner::adopt(pid, std::move(job_write));  // closed at exec (a keeper's: at its child's)

    // The child ended before or at exec: reap it and report why.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (got < sizeof report) return start_failed("the child process ended before it started");
    SpawnError::Step step = SpawnError::Step::Exec;
    if (report.step == static_cast<int>(SpawnError::Step::Group)) step = SpawnError::Step::Group;
    if (report.step == static_cast<int>(SpawnError::Step::Keeper)) step = SpawnError::Step::Keeper;
    return std::unexpected(SpawnError{step, core::errno_text(report.error_number)});
  });
}

namespace {

// Parent links of every process in /proc: child pid -> parent pid.
std::vector<std::pair<pid_t, pid_t>> parent_links() {
  std::vector<std::pair<pid_t, pid_t>> links;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return links;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || end == entry->d_name || *end != '\0') continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so the
    // fields are read after the last ')'.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    core::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) continue;
    char buffer[512];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
    if (n <= 0) continue;
    buffer[n] = '\0';
    const char* close = std::strrchr(buffer, ')');
    char state = 0;
    long parent = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %ld", &state, &parent) != 2) continue;
    if (state == 'Z' || state == 'X') continue;  // an ended process starts nothing
    links.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(parent));
  }
  ::closedir(proc);
  return links;
}

}  // namespace

std::vector<pid_t> stop_process_tree(pid_t root) {
  std::vector<pid_t> found;
  if (root <= 0 || ::kill(root, SIGSTOP) != 0) return found;
  std::unordered_set<pid_t> seen{root};
  // Each round stops what the last one could not see; a stopped process forks no more, so
  // the rounds end. The bound only guards against a table that never settles.
  for (int round = 0; round < 64; ++round) {
    bool more = false;
    const auto links = parent_links();
    // Parents may be listed after their children: repeat over the list until it settles.
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [pid, parent] : links) {
        if (seen.contains(parent) && !seen.contains(pid)) {
          seen.insert(pid);
          ::kill(pid, SIGSTOP);
          found.push_back(pid);
          grew = more = true;
        }
      }
    }
    if (!more) break;
  }
  return found;
}

namespace {

// Every live process whose parent links lead to `root`, `root` not included.
std::vector<pid_t> live_descendants(pid_t root) {
  const auto links = parent_links();
  std::unordered_set<pid_t> seen{root};
  std::vector<pid_t> found;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : links) {
      if (seen.contains(parent) && !seen.contains(pid)) {
        seen.insert(pid);
        found.push_back(pid);
        grew = true;
      }
    }
  }
  return found;
}

// Reaps every ended child without waiting; notes the program's status when it is among them.
// False once no child is left at all.
bool reap_children(pid_t program, std::optional<int>& program_status) {
  for (;;) {
    int wait_status = 0;
    const pid_t pid = ::waitpid(-1, &wait_status, WNOHANG);
    if (pid > 0) {
      if (pid == program) program_status = wait_status;
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    return pid == 0;
  }
}

// Kills everything below the keeper, round after round, and reaps it: as a subreaper it
// inherits every orphan of the tree, so once it has no child left nothing of the tree is.
// A process that will not die (stuck in the kernel) is given up on after the bound.
void end_tree(pid_t program, std::optional<int>& program_status) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Quick rounds first; a process that outlives them is waited for without spinning.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    for (pid_t pid : live_descendants(::getpid())) ::kill(pid, SIGKILL);
    if (!reap_children(program, program_status)) return;
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// The keeper ends as its program did, so that its parent reads the program's status.
int end_like(const std::optional<int>& program_status) {
  if (!program_status) return 0;
  if (WIFEXITED(*program_status)) return WEXITSTATUS(*program_status);
  if (WIFSIGNALED(*program_status)) {
    const int sig = WTERMSIG(*program_status);
    const struct rlimit no_core {};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    return 128 + sig;
  }
  return 0;
}

}  // namespace

int run_keeper(int argc, char** argv) {
  // Nothing of the keeper's own goes to its program.
  ::fcntl(kErrorFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(kJobFd, F_SETFD, FD_CLOEXEC);
  const auto fail = [](int error_number) {
    const ChildReport report{static_cast<int>(SpawnError::Step::Keeper), error_number};
    [[maybe_unused]] const ssize_t n = ::write(kErrorFd, &report, sizeof report);
    return 127;
  };
  if (argc < 2) return fail(EINVAL);

  // Signals are read with the pipe in one wait; the program starts with none blocked.
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, sig);
  if (::sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) return fail(errno);
  core::UniqueFd signals(::signalfd(-1, &handled, SFD_CLOEXEC));
  if (signals.get() < 0) return fail(errno);
  // Orphans of the tree become the keeper's children, so none escapes it. Should the kiosk
  // end without the pipe closing (a copy held elsewhere), its end still reaches the keeper.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return fail(errno);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno);
  core::UniqueFd read_end(fds[0]);
  core::UniqueFd write_end(fds[1]);
  // The program ends with the keeper, whatever becomes of the keeper.
  const ChildPlan plan{argv[1], argv + 1, true, ::getpid(), write_end.get(), highest_fd_limit()};
  const pid_t program = ::fork();
  if (program < 0) return fail(errno);
  if (program == 0) run_child(plan);
  write_end.reset();

  // The program's own start report goes to the kiosk as it came.
  char report[sizeof(ChildReport)];
  std::size_t got = 0;
  while (got < sizeof report) {
    const ssize_t n = ::read(read_end.get(), report + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > 0) {
    [[maybe_unused]] const ssize_t n = ::write(kErrorFd, report, got);
    while (::waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
    }
    return 127;
  }
  ::close(kErrorFd);  // the kiosk's start returns

  std::optional<int> program_status;
  for (;;) {
    pollfd waits[2] = {{kJobFd, POLLIN, 0}, {signals.get(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any byte, or the pipe's end (the kiosk is gone), ends the tree.
    if (waits[0].revents != 0) break;
    if (waits[1].revents != 0) {
      signalfd_siginfo info{};
      if (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info) &&
          info.ssi_signo != static_cast<std::uint32_t>(SIGCHLD))
        break;
      reap_children(program, program_status);
      // The program ended by itself: what it left goes with it.
      if (program_status) break;
    }
  }
  end_tree(program, program_status);
  return end_like(program_status);
}

std::uint64_t raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

std::expected<std::uint16_t, std::string> free_loopback_port() {
  core::UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket_fd.get() < 0) return std::unexpected(core::errno_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(core::errno_text(errno));
  socklen_t length = sizeof address;
  if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return std::unexpected(core::errno_text(errno));
  return ntohs(address.sin_port);
}

}  // namespace pictova::platform
