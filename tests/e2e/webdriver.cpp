/*
 * Starts and drives the program in a real window for end-to-end tests, and ends the processes it
 * started afterwards. A session starts a private display, then a driver on a free loopback port,
 * then a WebDriver session through which scripts and screenshots travel as JSON over HTTP. Child
 * processes are tracked in two ways: by process group, and by a marker in their environment that
 * is searched for in /proc, which also finds daemons that left the group. One random id per run is
 * shared by the run's marker and the marker of each child. Errors surface as std::runtime_error,
 * often with the driver's log attached. Teardown goes in the order session, driver, display,
 * temporary folder.
 */
#include "e2e/webdriver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>
#include <png.h>

#include "support/leak_check.hpp"

extern char** environ;

namespace pictova::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

}  // namespace

std::filesystem::path make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/pictova-e2e-XXXXXX";
  // mkdtemp replaces the X's in place and creates the folder, so the pattern needs a writable
  // buffer and is itself the path to return. An empty TMPDIR counts as unset.
  if (!mkdtemp(pattern.data())) fail("mkdtemp failed: " + std::string(std::strerror(errno)));
  return pattern;
}

int free_tcp_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose an unused port, which getsockname then reads back. The socket is
  // closed before the return so that the caller's server can bind that port itself.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    fail("cannot find a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool port_open(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool open = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

// Reads to the end of the stream instead of asking for a size, which suits /proc files, whose size
// is reported as 0. A file that cannot be opened gives an empty string, not an error;
// program_exit_status and catches_signal rely on that.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// The entries in environ are separated by NUL bytes and each is compared whole, so a marker ending
// in "-1" does not match a process that carries "-12". A process that has gone, or whose
// environment may not be read, counts as not carrying it.
bool carries(long pid, const std::string& marker) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string entry; std::getline(in, entry, '\0');)
    if (entry == marker) return true;
  return false;
}

std::vector<long> processes_carrying(const std::string& marker) {
  std::vector<long> pids;
  const long self = ::getpid();
  std::error_code error;
  // A process that has ended but is not yet reaped shows an empty environment.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    // Process folders are the ones with purely numeric names; "self" or "meminfo" is skipped here,
    // before atol could turn it into 0.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::atol(name.c_str());
    // This process is left out because callers send signals to what the list holds.
    if (pid != self && carries(pid, marker)) pids.push_back(pid);
  }
  return pids;
}

namespace {

// What still carries `marker` once it is gone or `grace` has passed.
std::vector<long> carrying_after(const std::string& marker, std::chrono::milliseconds grace) {
  std::vector<long> left = processes_carrying(marker);
  // The whole of /proc is scanned again in each round, so processes started during the wait are
  // seen too. With a grace of 0 the first scan is the result.
  for (const auto deadline = Clock::now() + grace; !left.empty() && Clock::now() < deadline;
       left = processes_carrying(marker))
    std::this_thread::sleep_for(20ms);
  return left;
}

// SIGKILL to each of `pids` that still carries `marker` (not to a pid reused since).
void kill_carrying(const std::vector<long>& pids, const std::string& marker) {
  for (const long pid : pids)
    if (carries(pid, marker)) kill(static_cast<pid_t>(pid), SIGKILL);
}

// Ends every process that carries `marker`: SIGTERM, then SIGKILL for any still there after
// `grace`.
void end_processes_carrying(const std::string& marker, std::chrono::milliseconds grace) {
  const std::vector<long> running = processes_carrying(marker);
  // With nothing running there is no signal to send and no grace period to sit through, which
  // keeps the usual stop() quick.
  if (running.empty()) return;
  for (const long pid : running) kill(static_cast<pid_t>(pid), SIGTERM);
  kill_carrying(carrying_after(marker, grace), marker);
}

const std::string& run_id() {
  // The id is drawn once, on first use, and then stays fixed: the markers given to children and
  // the later searches for them must agree on it.
  static const std::string id = [] {
    std::random_device random;
    std::ostringstream out;
    out << std::hex << random() << random();
    return out.str();
  }();
  return id;
}

}  // namespace

const std::string& run_marker() {
  static const std::string marker = "PICTOVA_E2E_RUN=" + run_id();
  return marker;
}

std::vector<std::string> end_what_the_run_left(std::chrono::milliseconds grace) {
  const std::vector<long> left = carrying_after(run_marker(), grace);
  std::vector<std::string> named;
  for (const long pid : left) {
    // The command line has to be read before the kill below, because an ended process shows an
    // empty one. Its arguments are separated by NUL bytes, so "Xvfb\0-screen\0" becomes "Xvfb
    // -screen ".
    std::string command_line = read_text("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(command_line.begin(), command_line.end(), '\0', ' ');
    named.push_back("pid " + std::to_string(pid) + ": " + command_line);
  }
  kill_carrying(left, run_marker());
  return named;
}

bool catches_signal(long pid, int sig) {
  const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("SigCgt:");
  // SigCgt is a hexadecimal mask in which signal n has bit n - 1: SIGTERM (15) is bit 14, so a
  // mask of 4000 gives 1 after the shift. The 7 skips "SigCgt:", and stoull skips the tab after it
  // and stops at the line's end. A process that has gone has no such line and gives false.
  return at != std::string::npos && (std::stoull(status.substr(at + 7), nullptr, 16) >> (sig - 1) & 1) != 0;
}

namespace {

struct HttpResult {
  long status = 0;
  std::string body;
};

// libcurl may deliver one body in several pieces, so each is appended. Returning a number other
// than the bytes offered would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One HTTP exchange with the driver; a transport failure (refused, time-out) is an error.
std::optional<HttpResult> http(const std::string& method, const std::string& url, const std::string& body,
                               std::chrono::milliseconds timeout, std::string* error = nullptr) {
  CURL* curl = curl_easy_init();
  if (!curl) fail("curl_easy_init failed");
  HttpResult result;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // The driver listens on loopback, so a proxy named in the environment must not be used. NOSIGNAL
  // below keeps libcurl's time-outs from using signals, which would be a hazard with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  if (method == "POST") {
    // libcurl keeps only the pointer to the body, which therefore has to outlive
    // curl_easy_perform; the explicit size lets it hold NUL bytes. For methods other than POST the
    // body is ignored.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Only a failed transfer ends here. An HTTP error such as 404 is a completed exchange and is
  // returned with its status for the caller to judge.
  if (code != CURLE_OK) {
    if (error) *error = curl_easy_strerror(code);
    return std::nullopt;
  }
  return result;
}

// Collects 6 bits per character and emits a byte as soon as 8 are there. For "TWFu", T (19) and W
// (22) make 12 bits, 1238; shifting out the lower 4 gives 77, "M", and those 4 bits start the next
// byte. Padding and line breaks are skipped, and bits left over at the end are dropped.
std::string base64_decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) continue;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

// --- ChildProcess ---

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), marker_(std::exchange(other.marker_, std::string())) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended before its pid and marker are overwritten, since nothing
    // else would end it. This can block for the grace period.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    marker_ = std::exchange(other.marker_, std::string());
  }
  return *this;
}

ChildProcess::~ChildProcess() { stop(); }

ChildProcess ChildProcess::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                                 const std::filesystem::path& log, int keep_fd) {
  // Everything the child needs is prepared before fork: after it only exec-safe calls.
  static std::atomic<int> started{0};
  // The counter makes the marker unique among the children of this run, so stopping one does not
  // reach the daemons of another. It is atomic so that children started from several threads still
  // get different numbers.
  const std::string marker = "PICTOVA_E2E_PROCESS=" + run_id() + "-" + std::to_string(++started);
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // The split is at the first "=", so a value may contain more of them: "A=b=c" gives A with the
    // value "b=c".
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty())
      merged.erase(k);
    else
      merged[k] = v;
  }
  // The markers go in last, so neither the inherited environment nor `env` can replace them and
  // hide a child from the later searches.
  for (const std::string& entry : {run_marker(), marker})
    merged[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken only once env_strings is complete, because a growing vector moves its
  // strings and would leave earlier pointers dangling. execvpe needs the null pointer at the end.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  // Append mode lets the child's two output streams, and whatever inherits them, write to one file
  // without overwriting each other. Close-on-exec keeps these descriptors out of the child, while
  // the copies dup2 makes on 0, 1 and 2 stay open.
  const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) fail("cannot open " + log.string());
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);

  const pid_t pid = fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    // Both sides set the group, here and in the parent, because either may run first: the group
    // must exist before the child executes its program and before the parent can signal -pid.
    setpgid(0, 0);
    dup2(null_fd, 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    // The flag is cleared in the child alone, so the parent's descriptor stays close-on-exec and
    // does not leak into other programs it starts.
    if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
    execvpe(argp[0], argp.data(), envp.data());
    // Reached only if the exec failed. _exit leaves out the exit handlers and buffered output
    // copied from the parent. The caller learns of the failure as exit status 127, not as an
    // exception from start().
    _exit(127);
  }
  setpgid(pid, pid);
  ::close(log_fd);
  ::close(null_fd);
  ChildProcess child;
  child.pid_ = pid;
  child.marker_ = marker;
  return child;
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // The leader is gone; its group may still hold children, which stop() ends.
    kill(-pid_, SIGTERM);
    // waitpid has reaped the leader, so the number may be reused and must not be signalled again.
    // marker_ stays, so a later stop() can still find what was left behind.
    pid_ = -1;
    return false;
  }
  return true;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  // The leader has been reaped by now; what remains of its group is killed without a grace period.
  kill(-pid_, SIGKILL);
  pid_ = -1;
  // The shell's convention: exit(3) gives 3, and an end by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Can be called repeatedly, and after running() or wait() has already cleared pid_: the group part
// is then skipped and only the search by marker runs. An object that is empty or moved from has no
// marker either, so for it this does nothing.
void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    const auto deadline = Clock::now() + grace;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(-pid_, SIGKILL);
        // Nothing can hold off SIGKILL, so this wait has no deadline; it reaps the leader so that
        // no zombie is left.
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    // Whatever else is left in the group (the program the driver started, its web processes,
    // dbus-launch's watcher of the display).
    kill(-pid_, SIGKILL);
    pid_ = -1;
  }
  // What left the group: above all the session bus that dbus-launch autolaunched through the
  // display in a session of its own, and what that bus started (the accessibility bus's
  // launcher and its bus). Only dbus-launch's watcher would end that bus, when the display
  // closes, and the group's end has just killed it.
  if (!marker_.empty()) end_processes_carrying(marker_, grace);
}

VirtualDisplay start_virtual_display(const std::filesystem::path& log) {
  // Xvfb picks a free display number and writes it to the pipe.
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe failed");
  VirtualDisplay display;
  display.process = ChildProcess::start(
      {"Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {}, log,
      pipe_fds[1]);
  ::close(pipe_fds[1]);
  std::string number;
  pollfd pfd{pipe_fds[0], POLLIN, 0};
  const auto deadline = Clock::now() + 15s;
  // A read may return only part of the number, so the newline marks it as complete: "1" could be
  // the start of "12". The parent has closed its writing end, so if Xvfb dies, read returns 0 and
  // the loop ends early instead of using up the 15 seconds.
  while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
    if (poll(&pfd, 1, 200) > 0) {
      char buf[32];
      const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(pipe_fds[0]);
  if (number.find('\n') == std::string::npos) fail("Xvfb did not report a display:\n" + read_text(log));
  display.name = ":" + number.substr(0, number.find('\n'));
  return display;
}

// --- KioskSession ---

KioskSession::KioskSession(const SessionOptions& options) : temp_dir_(make_temp_dir()) {
  if (!std::filesystem::exists(options.program)) fail("program not found: " + options.program.string());
  // program_pid() compares this path with the target of /proc/<pid>/exe, which has its symbolic
  // links resolved, so this one must be resolved too.
  program_ = std::filesystem::canonical(options.program);

  display_ = start_virtual_display(temp_dir_ / "xvfb.log");

  const auto data = temp_dir_ / "data";
  for (const char* sub : {"localappdata", "xdg-data", "xdg-config", "xdg-cache", "xdg-runtime"})
    std::filesystem::create_directories(data / sub);
  std::filesystem::permissions(data / "xdg-runtime", std::filesystem::perms::owner_all);
  if (options.prepare_data_dir) {
    // The program's data folder is "Pictova" in LOCALAPPDATA, which the driver passes on.
    const auto data_dir = data / "localappdata" / "Pictova";
    std::filesystem::create_directories(data_dir);
    options.prepare_data_dir(data_dir);
  }
  // If a step from here on throws, the destructor of this class does not run, but those of driver_
  // and display_ do and end what was started.
  const int port = free_tcp_port();
  base_url_ = "http://127.0.0.1:" + std::to_string(port);
  // Every variable of the driver reaches the program it starts.
  driver_ = ChildProcess::start({"WebKitWebDriver", "--port=" + std::to_string(port), "--host=local"},
                                {{"DISPLAY", display_.name},
                                 {"GDK_BACKEND", "x11"},
                                 {"WAYLAND_DISPLAY", ""},
                                 // Its session bus is one started through its own display, as
                                 // where a login starts both, never the one this test runs beside.
                                 {"DBUS_SESSION_BUS_ADDRESS", ""},
                                 {"LOCALAPPDATA", (data / "localappdata").string()},
                                 {"XDG_DATA_HOME", (data / "xdg-data").string()},
                                 {"XDG_CONFIG_HOME", (data / "xdg-config").string()},
                                 {"XDG_CACHE_HOME", (data / "xdg-cache").string()},
                                 {"XDG_RUNTIME_DIR", (data / "xdg-runtime").string()},
                                 {"LSAN_OPTIONS", support::leak_check_options()}},
                                temp_dir_ / "driver.log");

  const auto driver_deadline = Clock::now() + 15s;
  for (;;) {
    // Until the driver listens, connections are refused and http() returns nothing, so the loop
    // simply tries again. Checking running() reports a driver that died at once, without waiting
    // for the deadline.
    auto status = http("GET", base_url_ + "/status", "", 2s);
    if (status && status->status == 200) break;
    if (!driver_.running() || Clock::now() > driver_deadline) fail("WebKitWebDriver did not start:\n" + logs());
    std::this_thread::sleep_for(50ms);
  }

  std::filesystem::path binary = options.program;
  if (options.record_exit_status) {
    exit_status_file_ = temp_dir_ / "program-exit-status";
    binary = temp_dir_ / "run-program";
    // Written whole, then renamed: a reader never sees half a status.
    std::ofstream(binary) << "#!/bin/sh\n'" << program_.string() << "' \"$@\"\n"
                          << "echo $? > '" << exit_status_file_.string() << ".part'\n"
                          << "mv '" << exit_status_file_.string() << ".part' '" << exit_status_file_.string() << "'\n";
    std::filesystem::permissions(binary, std::filesystem::perms::owner_all);
  }
  nlohmann::json capabilities = {
      {"capabilities",
       {{"alwaysMatch",
         {{"browserName", "pictova"},
          {"webkitgtk:browserOptions", {{"binary", binary.string()}, {"args", options.args}}}}}}}};
  // The driver waits forever for a program that never allows automation: bound it.
  std::string error;
  auto created = http("POST", base_url_ + "/session", capabilities.dump(),
                      std::chrono::duration_cast<std::chrono::milliseconds>(options.start_timeout), &error);
  if (!created) fail("POST /session failed (" + error + "):\n" + logs());
  // Parsing without exceptions turns a reply that is not JSON into a discarded value, which is
  // tested before "value" is looked up, so the raw body can go into the error message.
  auto reply = nlohmann::json::parse(created->body, nullptr, false);
  if (created->status != 200 || reply.is_discarded() || !reply["value"].contains("sessionId"))
    fail("POST /session answered " + std::to_string(created->status) + ": " + created->body + "\n" + logs());
  session_id_ = reply["value"]["sessionId"].get<std::string>();

  command("POST", "/timeouts",
          {{"script", std::chrono::duration_cast<std::chrono::milliseconds>(options.script_timeout).count()}});
  // The session is ready before the first page has finished loading.
  wait_until("return document.readyState === 'complete' && location.protocol === 'pictova:';");
}

KioskSession::~KioskSession() {
  try {
    // Closing the session first gives the program the chance to exit by itself. The display goes
    // after its clients, and the folder last, since the processes write their logs and data there.
    // A failure here must not leave the destructor.
    close();
  } catch (...) {
  }
  driver_.stop();
  display_.process.stop();
  std::error_code ignored;
  // The variable only has to exist, even with an empty value, for the logs and data to be kept.
  if (!std::getenv("PICTOVA_E2E_KEEP")) std::filesystem::remove_all(temp_dir_, ignored);
}

nlohmann::json KioskSession::command(const std::string& method, const std::string& path, const nlohmann::json& body) {
  if (session_id_.empty()) fail("no session");
  std::string error;
  // The 600 seconds are a backstop above the default script time-out of 120 seconds, so a script
  // that hangs is normally answered by the driver with a proper error.
  auto result = http(method, base_url_ + "/session/" + session_id_ + path, body.is_null() ? "{}" : body.dump(), 600s,
                     &error);
  if (!result) fail(method + " " + path + " failed: " + error);
  auto reply = nlohmann::json::parse(result->body, nullptr, false);
  if (reply.is_discarded()) fail(method + " " + path + " answered non-JSON: " + result->body.substr(0, 200));
  if (result->status != 200) fail(method + " " + path + " answered " + std::to_string(result->status) + ": " + reply.dump());
  return reply["value"];
}

nlohmann::json KioskSession::run_async(const std::string& body) {
  return command("POST", "/execute/async",
                 {{"script", "const done = arguments[arguments.length - 1];\n" + body}, {"args", nlohmann::json::array()}});
}

nlohmann::json KioskSession::run(const std::string& body) {
  return command("POST", "/execute/sync", {{"script", body}, {"args", nlohmann::json::array()}});
}

// The name is dumped as JSON to become a quoted JavaScript string, while `args_js` is inserted as
// code. Both outcomes of the promise call done(), since otherwise the script would hang until its
// time-out. Bytes are turned into a plain array, which JSON can carry as a list of numbers.
nlohmann::json KioskSession::invoke(const std::string& name, const std::string& args_js) {
  // A Uint8Array reply comes back as {"bytes": [...]}, a thrown Error (not a command's
  // rejection) as {"thrown": "..."}.
  return run_async("window.invoke(" + nlohmann::json(name).dump() + ", " + args_js +
                   ").then(v => done(v instanceof Uint8Array ? {bytes: Array.from(v)} : {ok: v}),"
                   " e => done(e instanceof Error ? {thrown: e.name + ': ' + e.message} : {err: e}));");
}

std::string KioskSession::screenshot_png() {
  // Two frames, so the shot shows what the last script changed.
  run_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  return base64_decode(command("GET", "/screenshot").get<std::string>());
}

// Only a real JSON true ends the wait; a truthy value such as 1 does not. The condition is tried
// at least once, and the deadline is checked between tries, so a slow script can run past it.
void KioskSession::wait_until(const std::string& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    try {
      if (run(condition) == true) return;
    } catch (const std::exception&) {
      // The page may be between documents.
    }
    if (Clock::now() > deadline) fail("timed out waiting for: " + condition + "\n" + logs());
    std::this_thread::sleep_for(50ms);
  }
}

std::string KioskSession::logs() const {
  return "--- driver and program output ---\n" + read_text(temp_dir_ / "driver.log");
}

void KioskSession::close() {
  if (session_id_.empty()) return;
  // The id is cleared before the request, so a second close(), such as the destructor's, does
  // nothing, and command() refuses further use even if the DELETE fails. Its result is ignored.
  const std::string id = std::exchange(session_id_, std::string());
  http("DELETE", base_url_ + "/session/" + id, "", 30s);
}

std::optional<int> KioskSession::program_pid() const {
  // The program is a child of the driver, so it lives in the driver's process group.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    // The command name stands in parentheses and may itself contain spaces and ")", so the fields
    // are counted from the last one: "812 (a) b) S 800 790" yields state S, parent 800 and group
    // 790.
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 1));
    std::string state;
    int parent = 0;
    int group = 0;
    fields >> state >> parent >> group;
    // A zombie counts as ended, so wait_for_program_exit() does not depend on when its parent
    // reaps it.
    if (group != driver_.pid() || state == "Z") continue;
    std::error_code link_error;
    // The driver itself and the shell of run-program can be in the same group; the executable's
    // path tells the program apart from them. A link that cannot be read gives an empty path and
    // does not match.
    if (std::filesystem::read_symlink(entry.path() / "exe", link_error) == program_) return std::stoi(name);
  }
  return std::nullopt;
}

bool KioskSession::wait_for_program_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (program_running()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::optional<int> KioskSession::program_exit_status(std::chrono::milliseconds timeout) const {
  if (exit_status_file_.empty()) fail("the session does not record the program's exit status");
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::string text = read_text(exit_status_file_);
    // The file appears by rename with its content complete, so text that is not empty is the whole
    // status. stoi stops at the newline: "143\n", from a program ended by SIGTERM, gives 143.
    if (!text.empty()) return std::stoi(text);
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// --- PNG ---

DecodedImage decode_png(const std::string& bytes) {
  DecodedImage out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    out.error = image.message;
    return out;
  }
  // The first call has read only the header. Asking for RGB here makes the second convert whatever
  // the file holds to 3 bytes per pixel, and the size below depends on it: 1280 x 800 needs
  // 3,072,000 bytes.
  image.format = PNG_FORMAT_RGB;
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
    out.error = image.message;
    // Rows decoded before the error are thrown away, so a failed image has no pixels and its width
    // and height are still 0.
    out.rgb.clear();
    return out;
  }
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  return out;
}

std::optional<HttpReply> http_get(const std::string& url, std::chrono::milliseconds timeout) {
  auto reply = http("GET", url, "", timeout);
  if (!reply) return std::nullopt;
  return HttpReply{reply->status, std::move(reply->body)};
}

}  // namespace pictova::e2e
