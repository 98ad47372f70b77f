// A stand-in for the bridge programs that the kiosk starts: an HTTP server on 127.0.0.1
// that answers from a scenario and logs what it was started with and what it was asked.
//
// It is started as "<program> --port N --token T". Beside argv[0] it reads
// "fake_bridge_scenario.json" (missing: every start uses the defaults) and appends JSON
// lines to "fake_bridge_log.jsonl":
//   {"event":"start","start":i,"pid","ppid","pgid","argv":[...],"fds":[...],"ignored":[...],"blocked":[...]}
//   {"event":"request","start":i,"pid","method","path","tokenOk":bool,"body":"..."}
//
// Scenario: {"starts": [start, ...]}; the i-th start of the program (counted in the log)
// uses starts[i], the last one repeating. A start:
//   {"listenDelayMs": 0, "neverListen": false, "exitAfterMs": 0, "exitCode": 0,
//    "maxLifeMs": 60000, "routes": {"/path": reply or [reply, ...]}}
// A route's n-th request uses the n-th reply of its list, the last one repeating. A reply:
//   {"status": 200, "json": value | "body": "raw text" | "bodyFile": "path",
//    "delayMs": 0, "hang": false, "cutBody": false, "after": "exit" | "crash", "exitCode": 0,
//    "capture": {"original": "fixture path" | null, "working": "fixture path" | null,
//                "answerPath": "...", "answerWorkingPath": "...",
//                "answerPathReplace": ["from", "to"], "answerWorkingPathReplace": [...]}}
// "cutBody" announces the whole length, sends half and drops the connection. "after"
// ends the process once the reply is written. "capture" copies the fixtures to the
// request's "outputPath" and "workingOutputPath" (null skips one) and answers {"path",
// "workingPath"}: the paths sent unless "answerPath"/"answerWorkingPath" say otherwise,
// or the paths sent with the first "from" replaced by "to".
// A request whose X-Pictova-Token is wrong is logged and answered 401.
//
// Messaging mode: started as the script host, "<program> <script> --port N --token T
// --data-dir D --chrome C", exactly nine arguments in that order (anything else is logged
// and ends the program with status 2). Every request must carry "Authorization: Bearer T"
// (else 401). The default replies speak the messaging routes ("/health", "/initialize",
// "/pairing", "/send", "/stop", "/logout", "/shutdown"); scripted replies work as above. At
// start it runs the "--chrome" program with the argument "60" once per entry of the start's
// "browsers" (default ["group"]): "group" keeps it in the bridge's process group, "session"
// puts it in a session of its own, "orphan" double-forks it into a session of its own (its
// parent ends at once); each is logged as {"event":"browser","pid","session","placement"}.
// The mode of the "--data-dir" folder at start is logged as {"event":"profile","mode"}
// (-1 when it is missing).
// A reply's "afterDelayMs" holds its "after" back that long once the reply has gone out; an
// "exit" ends the browsers first, a "crash" or "exitAfterMs" leaves them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kScenarioName = "fake_bridge_scenario.json";
constexpr const char* kLogName = "fake_bridge_log.jsonl";

std::mutex g_log_mutex;
fs::path g_log_path;
// The browsers started, written before the server starts and only read after.
std::vector<pid_t> g_browsers;

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Appends one line under an exclusive lock, so that concurrent starts never interleave.
// Returns how many start lines were there before it when `count_starts` is set.
int append_log(const json& line, bool count_starts) {
  std::lock_guard guard(g_log_mutex);
  FILE* file = std::fopen(g_log_path.c_str(), "a+e");
  if (file == nullptr) return 0;
  ::flock(fileno(file), LOCK_EX);
  int starts = 0;
  if (count_starts) {
    std::rewind(file);
    char buffer[65536];
    while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
      if (std::string_view(buffer).find("\"event\":\"start\"") != std::string_view::npos) ++starts;
    }
  }
  json copy = line;
  if (count_starts) copy["start"] = starts;
  const std::string text = copy.dump() + "\n";
  std::fseek(file, 0, SEEK_END);
  std::fwrite(text.data(), 1, text.size(), file);
  std::fflush(file);
  ::flock(fileno(file), LOCK_UN);
  std::fclose(file);
  return starts;
}

// The descriptors open above the standard streams, read before anything else is opened.
std::vector<int> inherited_fds() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

json signal_state() {
  json ignored = json::array();
  json blocked = json::array();
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) ignored.push_back(sig);
    if (sigismember(&mask, sig) == 1) blocked.push_back(sig);
  }
  return {{"ignored", ignored}, {"blocked", blocked}};
}

const json& pick(const json& list_or_one, std::size_t index) {
  if (!list_or_one.is_array()) return list_or_one;
  if (list_or_one.empty()) {
    static const json empty = json::object();
    return empty;
  }
  return list_or_one[std::min(index, list_or_one.size() - 1)];
}

json default_messaging_reply(const std::string& path) {
  const json ready = {{"state", "ready"}};
  if (path == "/health" || path == "/initialize") return {{"json", ready}};
  if (path == "/pairing") return {{"json", {{"state", "ready"}, {"qr", nullptr}}}};
  if (path == "/send") return {{"json", {{"sent", true}}}};
  if (path == "/stop" || path == "/logout") return {{"json", json::object()}};
  if (path == "/shutdown") return {{"json", json::object()}, {"after", "exit"}};
  return {{"status", 404}, {"json", {{"error", "no scripted reply for " + path}}}};
}

json default_reply(const std::string& path) {
  const json status = {{"available", true}, {"connected", true}, {"deviceName", "Fake EOS"}, {"message", nullptr}};
  if (path == "/health" || path == "/connect") return {{"json", status}};
  if (path == "/stop-preview") return {{"json", json::object()}};
  if (path == "/shutdown") return {{"json", json::object()}, {"after", "exit"}};
  if (path == "/preview") return {{"body", "\xFF\xD8 fake frame \xFF\xD9"}};
  return {{"status", 404}, {"json", {{"error", "no scripted reply for " + path}}}};
}

bool copy_fixture(const json& fixture, const std::string& target) {
  if (fixture.is_null()) return true;  // skipped on purpose
  std::error_code ec;
  fs::copy_file(fixture.get<std::string>(), target, fs::copy_options::overwrite_existing, ec);
  return !ec;
}

class Bridge {
 public:
  Bridge(json start, std::string token, int start_index, bool messaging)
      : start_(std::move(start)), token_(std::move(token)), start_index_(start_index), messaging_(messaging) {}

  void handle(const httplib::Request& req, httplib::Response& res) {
    const bool token_ok =
        messaging_ ? req.get_header_value("Authorization") == "Bearer " + token_
                   : req.has_header("X-Pictova-Token") && req.get_header_value("X-Pictova-Token") == token_;
    append_log({{"event", "request"},
                {"start", start_index_},
                {"pid", ::getpid()},
                {"method", req.method},
                {"path", req.path},
                {"tokenOk", token_ok},
                {"body", req.body}},
               false);
    if (!token_ok) {
      send(res, 401, R"({"error":"invalid token"})", "application/json", false, "", 0, 0);
      return;
    }

    std::size_t index;
    {
      std::lock_guard guard(mutex_);
      index = counts_[req.path]++;
    }
    const json routes = start_.value("routes", json::object());
    const json reply = routes.contains(req.path)
                           ? pick(routes[req.path], index)
                           : (messaging_ ? default_messaging_reply(req.path) : default_reply(req.path));

    if (const int delay = reply.value("delayMs", 0); delay > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (reply.value("hang", false)) {
      // Never answered: the kiosk's time-out or kill ends this.
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    const int status = reply.value("status", 200);
    std::string body;
    std::string type = "application/json";
    if (reply.contains("capture")) {
      body = capture(req, reply["capture"]);
    } else if (reply.contains("json")) {
      body = reply["json"].dump();
    } else if (reply.contains("body")) {
      body = reply["body"].get<std::string>();
      type = "application/octet-stream";
    } else if (reply.contains("bodyFile")) {
      body = file_bytes(reply["bodyFile"].get<std::string>());
      type = "image/jpeg";
    }
    send(res, status, std::move(body), type, reply.value("cutBody", false), reply.value("after", ""),
         reply.value("exitCode", 0), reply.value("afterDelayMs", 0));
  }

 private:
  std::string capture(const httplib::Request& req, const json& script) {
    json sent = json::parse(req.body, nullptr, false);
    if (!sent.is_object()) return R"({"error":"bad capture body"})";
    const std::string output = sent.value("outputPath", "");
    const std::string working = sent.value("workingOutputPath", "");
    copy_fixture(script.value("original", json()), output);
    copy_fixture(script.value("working", json()), working);
    return json{{"path", answer(script, "answerPath", "answerPathReplace", output)},
                {"workingPath", answer(script, "answerWorkingPath", "answerWorkingPathReplace", working)}}
        .dump();
  }

  // The path to answer: a fixed text, or the sent path with one part replaced.
  static std::string answer(const json& script, const char* fixed, const char* replace, std::string sent) {
    if (script.contains(fixed)) return script[fixed].get<std::string>();
    if (script.contains(replace)) {
      const auto from = script[replace][0].get<std::string>();
      if (auto at = sent.find(from); at != std::string::npos) sent.replace(at, from.size(), script[replace][1].get<std::string>());
    }
    return sent;
  }

  // Frames are read once: the live-view route is asked many times.
  std::string file_bytes(const std::string& path) {
    std::lock_guard guard(mutex_);
    auto found = files_.find(path);
    if (found == files_.end()) found = files_.emplace(path, read_whole(path)).first;
    return found->second;
  }

  // Ends the process as "after" says: "exit" with the code after closing its browsers, as a
  // bridge that shuts down does; "crash" by abort, leaving them.
  static void end_process(const std::string& after, int exit_code) {
    if (after == "exit") {
      for (pid_t browser : g_browsers) {
        ::kill(browser, SIGKILL);
        ::waitpid(browser, nullptr, 0);
      }
      ::_exit(exit_code);
    }
    if (after == "crash") std::abort();
  }

  static void send(httplib::Response& res, int status, std::string body, const std::string& type, bool cut,
                   const std::string& after, int exit_code, int after_delay_ms) {
    res.status = status;
    if (body.empty() && !cut) {
      // The library never finishes an empty provided body; the exit then follows a moment later.
      res.set_content("", type);
      if (!after.empty()) {
        std::thread([after, exit_code, after_delay_ms] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200 + after_delay_ms));
          end_process(after, exit_code);
        }).detach();
      }
      return;
    }
    auto shared = std::make_shared<std::string>(std::move(body));
    const std::size_t length = shared->size();
    res.set_content_provider(
        length, type,
        [shared, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          const std::size_t end = cut ? shared->size() / 2 : shared->size();
          if (offset < end) sink.write(shared->data() + offset, end - offset);
          return !cut;  // false drops the connection with the body unfinished
        },
        [after, exit_code, after_delay_ms](bool) {
          // Runs once the reply has gone out.
          if (after.empty()) return;
          if (after_delay_ms <= 0) end_process(after, exit_code);
          std::thread([after, exit_code, after_delay_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(after_delay_ms));
            end_process(after, exit_code);
          }).detach();
        });
  }

  json start_;
  std::string token_;
  int start_index_;
  bool messaging_;
  std::mutex mutex_;
  std::map<std::string, std::size_t> counts_;
  std::map<std::string, std::string> files_;
};

// The messaging bridge's command line: the script, then four options in a fixed order.
bool messaging_arguments_ok(int argc, char** argv) {
  if (argc != 10) return false;
  const char* names[] = {"--port", "--token", "--data-dir", "--chrome"};
  for (int i = 0; i < 4; ++i)
    if (std::string_view(argv[2 + 2 * i]) != names[i]) return false;
  return true;
}

[[noreturn]] void exec_browser(const std::string& program) {
  // Not the test runner's output: a browser left behind must not hold it open.
  const int null_fd = ::open("/dev/null", O_RDWR);
  ::dup2(null_fd, 1);
  ::dup2(null_fd, 2);
  ::execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
  ::_exit(127);
}

// Starts the browser stand-in where `placement` says, as a browser may place itself.
void start_browser(const std::string& program, const std::string& placement, int start_index) {
  const bool own_session = placement != "group";
  pid_t pid = -1;
  if (placement == "orphan") {
    // The middle process hands the grandchild's pid back and ends, leaving it an orphan.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      const pid_t middle = ::fork();
      if (middle == 0) {
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0) exec_browser(program);
        [[maybe_unused]] const ssize_t n = ::write(fds[1], &grandchild, sizeof grandchild);
        ::_exit(0);
      }
      ::close(fds[1]);
      if (middle > 0) {
        if (::read(fds[0], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) pid = -1;
        ::waitpid(middle, nullptr, 0);
      }
      ::close(fds[0]);
    }
  } else {
    pid = ::fork();
    if (pid == 0) {
      if (own_session) ::setsid();
      exec_browser(program);
    }
  }
  if (pid > 0) g_browsers.push_back(pid);
  append_log({{"event", "browser"},
              {"start", start_index},
              {"pid", pid},
              {"session", own_session},
              {"placement", placement}},
             false);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> fds = inherited_fds();
  const json signals = signal_state();
  // A scripted crash leaves no core file behind.
  ::prctl(PR_SET_DUMPABLE, 0);

  const fs::path self(argv[0]);
  const fs::path folder = self.parent_path();
  g_log_path = folder / kLogName;

  // The script host is started with the script first; the camera bridge with options only.
  const bool messaging = argc > 1 && std::string_view(argv[1]).substr(0, 2) != "--";
  int port = 0;
  std::string token;
  std::string chrome;
  json arguments = json::array();
  for (int i = 0; i < argc; ++i) arguments.push_back(argv[i]);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--port") port = std::atoi(argv[i + 1]);
    if (std::string_view(argv[i]) == "--token") token = argv[i + 1];
    if (std::string_view(argv[i]) == "--chrome") chrome = argv[i + 1];
  }

  const int start_index = append_log({{"event", "start"},
                                      {"pid", ::getpid()},
                                      {"ppid", ::getppid()},
                                      {"pgid", ::getpgid(0)},
                                      {"argv", arguments},
                                      {"fds", fds},
                                      {"ignored", signals["ignored"]},
                                      {"blocked", signals["blocked"]}},
                                     true);
  if (messaging) {
    // The mode of the profile folder it was given, as it found it: -1 when missing.
    struct stat info {};
    const int mode = (argc > 7 && ::stat(argv[7], &info) == 0) ? static_cast<int>(info.st_mode & 07777) : -1;
    append_log({{"event", "profile"}, {"start", start_index}, {"mode", mode}}, false);
  }
  if (messaging && !messaging_arguments_ok(argc, argv)) {
    std::fprintf(stderr, "fake bridge: the script host expects <script> --port --token --data-dir --chrome\n");
    return 2;
  }

  json start = json::object();
  if (fs::exists(folder / kScenarioName)) {
    json scenario = json::parse(read_whole(folder / kScenarioName), nullptr, false);
    if (scenario.is_object() && scenario.contains("starts"))
      start = pick(scenario["starts"], static_cast<std::size_t>(start_index));
  }

  // A stray fake never outlives its test run for long.
  const int max_life = start.value("maxLifeMs", 60000);
  const int exit_after = start.value("exitAfterMs", 0);
  const int exit_code = start.value("exitCode", 0);
  std::thread([max_life, exit_after, exit_code] {
    if (exit_after > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(exit_after));
      ::_exit(exit_code);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(max_life));
    ::_exit(0);
  }).detach();

  if (messaging) {
    for (const auto& where : start.value("browsers", json::array({"group"})))
      start_browser(chrome, where.get<std::string>(), start_index);
  }

  if (start.value("neverListen", false)) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (const int delay = start.value("listenDelayMs", 0); delay > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));

  Bridge bridge(start, token, start_index, messaging);
  httplib::Server server;
  // The library's default sets SO_REUSEPORT, which would let a second server share the port.
  server.set_socket_options([](socket_t sock) {
    int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  server.new_task_queue = [] { return new httplib::ThreadPool(8); };
  auto handler = [&bridge](const httplib::Request& req, httplib::Response& res) { bridge.handle(req, res); };
  server.Get(".*", handler);
  server.Post(".*", handler);
  if (!server.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "fake bridge: cannot listen on 127.0.0.1:%d\n", port);
    return 3;
  }
  server.listen_after_bind();
  return 0;
}
