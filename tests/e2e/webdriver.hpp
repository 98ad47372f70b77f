// Drives a real kiosk window for end-to-end tests: a private Xvfb display, a WebKitWebDriver
// on a free port, and one WebDriver session that starts the program with --automation.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pictova::e2e {

// A child process in its own process group. When the object goes, the group is ended, and
// then whatever the child started that left the group: a daemon, such as the session bus that
// a program autolaunches through its display, and the services that bus starts in turn. They
// all carry the child's marker, which it passes on to everything it starts.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts `argv` with the environment of this process changed by `env` (an empty value
  // removes the variable); its output goes to `log`. `keep_fd` (if not -1) stays open in the child.
  static ChildProcess start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                            const std::filesystem::path& log, int keep_fd = -1);

  bool running();
  // Waits for the process to end: its exit status, 128 + signal, or none at the deadline.
  // Its group goes with it; what left the group goes with the object.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // SIGTERM to the group, then SIGKILL if it has not gone within `grace`; then the same for
  // every other process that carries the child's marker.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  // "PICTOVA_E2E_PROCESS=<run id>-<n>", in the environment of the child and of all it starts.
  std::string marker_;
};

// "PICTOVA_E2E_RUN=<id>", the same for every child this process starts (and for all that
// they start), and another in each run of a test binary.
const std::string& run_marker();
// Whatever still carries the run's marker once `grace` has passed (for processes on their
// way out), each as "pid N: its command line"; each is killed once named. Empty when
// nothing was left. Every gui test binary ends with this check (end_check.cpp).
std::vector<std::string> end_what_the_run_left(std::chrono::milliseconds grace);

// A private X display (Xvfb picks a free number) and its name (":N").
struct VirtualDisplay {
  ChildProcess process;
  std::string name;
};
VirtualDisplay start_virtual_display(const std::filesystem::path& log);

int free_tcp_port();
// A plain HTTP GET; none when the exchange itself failed (refused, time-out).
struct HttpReply {
  long status = 0;
  std::string body;
};
std::optional<HttpReply> http_get(const std::string& url, std::chrono::milliseconds timeout);
// True when something accepts connections on 127.0.0.1:port.
bool port_open(int port);

std::filesystem::path make_temp_dir();
std::string read_text(const std::filesystem::path& path);

// True when the process was started with `marker` ("NAME=value") in its environment.
bool carries(long pid, const std::string& marker);
// Every live process other than this one that carries `marker`: whatever a run started, and
// what those started in turn, inherits it.
std::vector<long> processes_carrying(const std::string& marker);
// True once the process has a handler of its own for `sig` (the kiosk takes the end signals
// from the first moment of its process).
bool catches_signal(long pid, int sig);

struct SessionOptions {
  std::filesystem::path program;
  std::vector<std::string> args = {"--automation"};
  std::chrono::seconds start_timeout{60};
  std::chrono::seconds script_timeout{120};
  // Called with the program's data folder before the program starts (files it reads at
  // start-up go there).
  std::function<void(const std::filesystem::path& data_dir)> prepare_data_dir = nullptr;
  // Starts the program through a shell script that notes its exit status, since the program
  // is the driver's child, not ours (see KioskSession::program_exit_status).
  bool record_exit_status = false;
};

// Everything one test suite needs to talk to the program in its window.
class KioskSession {
 public:
  // Starts Xvfb, the driver and the session, then waits until the page has loaded.
  explicit KioskSession(const SessionOptions& options);
  ~KioskSession();
  KioskSession(const KioskSession&) = delete;
  KioskSession& operator=(const KioskSession&) = delete;

  // Runs `body` as the body of an asynchronous WebDriver script; it must call
  // done(value) once. Returns the value.
  nlohmann::json run_async(const std::string& body);
  // Runs a synchronous script (`return ...;`).
  nlohmann::json run(const std::string& body);

  // invoke(name, args) in the page; {"ok": value} or {"err": value}. `args_js` is JavaScript.
  nlohmann::json invoke(const std::string& name, const std::string& args_js = "{}");

  // The viewport as PNG bytes.
  std::string screenshot_png();

  // Plain WebDriver command on this session ("" path = the session itself).
  nlohmann::json command(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);

  // Polls a synchronous script until it returns true.
  void wait_until(const std::string& condition, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  const std::filesystem::path& temp_dir() const { return temp_dir_; }
  // The driver's (and the program's) output so far; shown when a test fails.
  std::string logs() const;

  // Ends the session: the program closes its window and exits.
  void close();

  // The program the driver started, while it is alive.
  std::optional<int> program_pid() const;
  // True while the program the driver started is still alive.
  bool program_running() const { return program_pid().has_value(); }
  // Waits for the program to end after close(); false if it is still running at the deadline.
  bool wait_for_program_exit(std::chrono::milliseconds timeout);
  // With `record_exit_status`: the program's exit status (128 + signal when a signal ended
  // it) once it has ended; none before, or when it did not reach us within `timeout`.
  std::optional<int> program_exit_status(std::chrono::milliseconds timeout) const;

  // The Xvfb process that holds the program's display.
  int display_pid() const { return display_.process.pid(); }
  // The program's display (":N").
  const std::string& display_name() const { return display_.name; }

 private:
  std::filesystem::path temp_dir_;
  std::filesystem::path program_;
  std::filesystem::path exit_status_file_;
  VirtualDisplay display_;
  ChildProcess driver_;
  std::string base_url_;
  std::string session_id_;
};

// Decoded RGB pixels of a PNG, or an empty result with `error` set.
struct DecodedImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
  std::string error;
};
DecodedImage decode_png(const std::string& bytes);

}  // namespace pictova::e2e
