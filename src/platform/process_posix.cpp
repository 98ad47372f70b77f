// Child processes on Linux: fork and exec from one long-lived launcher thread.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <thread>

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

[[noreturn]] void report_and_exit(int error_number) {
  // Best effort: a parent that cannot read this sees an exit before exec instead.
  [[maybe_unused]] const ssize_t n = ::write(kErrorFd, &error_number, sizeof error_number);
  ::_exit(127);
}

// After fork, before exec: async-signal-safe calls only (the other threads' locks are
// copied in whatever state they were).
[[noreturn]] void run_child(const ChildPlan& plan) {
  if (plan.error_fd != kErrorFd) {
    if (::dup3(plan.error_fd, kErrorFd, O_CLOEXEC) < 0) ::_exit(127);
  }
  // A group of its own, so no console signal of the kiosk's group reaches it.
  if (::setpgid(0, 0) != 0) report_and_exit(errno);
  if (plan.end_with_kiosk) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(errno);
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
  report_and_exit(errno);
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

std::expected<ChildProcess, std::string> spawn(const SpawnOptions& options) {
  // Everything the child needs is built here: it may not allocate after fork.
  const std::string path = options.program.string();
  std::vector<std::string> arg_texts;
  arg_texts.reserve(options.args.size() + 1);
  arg_texts.push_back(path);
  for (const auto& arg : options.args) arg_texts.push_back(arg);
  std::vector<char*> argv;
  for (auto& arg : arg_texts) argv.push_back(arg.data());
  argv.push_back(nullptr);

  return launcher().run([&]() -> std::expected<ChildProcess, std::string> {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(core::errno_text(errno));
    core::UniqueFd read_end(fds[0]);
    core::UniqueFd write_end(fds[1]);
    const ChildPlan plan{path.c_str(), argv.data(), options.end_with_kiosk, ::getpid(), write_end.get(),
                         highest_fd_limit()};
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(core::errno_text(errno));
    if (pid == 0) run_child(plan);
    write_end.reset();

    int child_errno = 0;
    std::size_t got = 0;
    while (got < sizeof child_errno) {
      const ssize_t n = ::read(read_end.get(), reinterpret_cast<char*>(&child_errno) + got, sizeof child_errno - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == 0) return ChildProcess(pid);  // the descriptor closed at exec: it runs

    // The child ended before or at exec: reap it and report why.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (got < sizeof child_errno) return std::unexpected(std::string("the child process ended before it started"));
    return std::unexpected(core::errno_text(child_errno));
  });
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
