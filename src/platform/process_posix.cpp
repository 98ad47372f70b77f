// Child processes on Linux: fork and exec from one long-lived launcher thread.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
// that everything above it can be closed in one call.
constexpr int kErrorFd = 3;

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
  if (plan.error_fd != kErrorFd) {
    if (::dup3(plan.error_fd, kErrorFd, O_CLOEXEC) < 0) ::_exit(127);
  }
  // A group of its own, so no console signal of the kiosk's group reaches it.
  if (::setpgid(0, 0) != 0) report_and_exit(SpawnError::Step::Group, errno);
  if (plan.end_with_kiosk) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(SpawnError::Step::Group, errno);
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
  // No descriptor of the kiosk's but the standard streams goes through exec.
  if (::syscall(SYS_close_range, kErrorFd + 1, ~0U, 0) != 0) {
    for (int fd = kErrorFd + 1; fd < plan.max_fd; ++fd) ::close(fd);
  }
  ::execv(plan.path, plan.argv);
  report_and_exit(SpawnError::Step::Exec, errno);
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
    : pid_(other.pid_), status_(other.status_), lost_(other.lost_) {
  other.pid_ = -1;
  other.status_.reset();
  other.lost_ = false;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    pid_ = other.pid_;
    status_ = other.status_;
    lost_ = other.lost_;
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
  static ChildProcess adopt(pid_t pid) { return ChildProcess(pid); }
};

std::expected<ChildProcess, std::string> spawn(const SpawnOptions& options) {
  auto child = spawn_process(options);
  if (!child) return std::unexpected(std::move(child.error().text));
  return std::move(*child);
}

std::expected<ChildProcess, SpawnError> spawn_process(const SpawnOptions& options) {
  // Everything the child needs is built here: it may not allocate after fork.
  const std::string path = options.program.string();
  std::vector<std::string> arg_texts;
  arg_texts.reserve(options.args.size() + 1);
  arg_texts.push_back(path);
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
    const ChildPlan plan{path.c_str(), argv.data(), options.end_with_kiosk, ::getpid(), write_end.get(),
                         highest_fd_limit()};
    const pid_t pid = ::fork();
    if (pid < 0) return start_failed(core::errno_text(errno));
    if (pid == 0) run_child(plan);
    write_end.reset();

    ChildReport report{};
    std::size_t got = 0;
    while (got < sizeof report) {
      const ssize_t n = ::read(read_end.get(), reinterpret_cast<char*>(&report) + got, sizeof report - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == 0) return Spawner::adopt(pid);  // the descriptor closed at exec: it runs

    // The child ended before or at exec: reap it and report why.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (got < sizeof report) return start_failed("the child process ended before it started");
    const auto step = report.step == static_cast<int>(SpawnError::Step::Group) ? SpawnError::Step::Group
                                                                               : SpawnError::Step::Exec;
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
