/*
 * Runs a cupsd of its own from a temporary folder and keeps what its printers receive as plain
 * files. The constructor writes the configuration and a shell-script backend, starts the scheduler
 * and waits for its socket; on failure it records a reason in problem_. Queues and jobs are made
 * by the ordinary command-line tools, run as child processes with CUPS_SERVER set to that socket.
 * A queue's device URI carries the path out/<queue>, the backend appends the job id, and
 * job_output rebuilds the same name so a test can wait for the file and read it. The destructor
 * stops the scheduler before it deletes the folder.
 */
#include "printing/service/private_cups.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <fstream>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace pictova::printing::test {

namespace fs = std::filesystem;

namespace {

// A photo printer: 4 × 6 in borderless by default, A4 with margins, RGB raster at 100 dpi
// (changed by ppd_text), copies made by the filters.
constexpr std::string_view kTestPpd = R"PPD(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "PVTEST.PPD"
*Manufacturer: "Pictova Test"
*Product: "(Pictova Test Photo)"
*ModelName: "Pictova Test Photo"
*ShortNickName: "Pictova Test Photo"
*NickName: "Pictova Test Photo"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: True
*DefaultColorSpace: RGB
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*cupsVersion: 2.4
*cupsManualCopies: True
*cupsFilter2: "application/vnd.cups-raster application/vnd.cups-raster 0 -"
*OpenUI *PageSize/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: w288h432
*PageSize w288h432/4 x 6 in: "<</PageSize[288 432]/ImagingBBox null>>setpagedevice"
*PageSize A4/A4: "<</PageSize[595 842]/ImagingBBox null>>setpagedevice"
*CloseUI: *PageSize
*OpenUI *PageRegion: PickOne
*OrderDependency: 10 AnySetup *PageRegion
*DefaultPageRegion: w288h432
*PageRegion w288h432/4 x 6 in: "<</PageSize[288 432]/ImagingBBox null>>setpagedevice"
*PageRegion A4/A4: "<</PageSize[595 842]/ImagingBBox null>>setpagedevice"
*CloseUI: *PageRegion
*DefaultImageableArea: w288h432
*ImageableArea w288h432/4 x 6 in: "0 0 288 432"
*ImageableArea A4/A4: "18 36 577 806"
*DefaultPaperDimension: w288h432
*PaperDimension w288h432/4 x 6 in: "288 432"
*PaperDimension A4/A4: "595 842"
*OpenUI *Resolution/Resolution: PickOne
*OrderDependency: 10 AnySetup *Resolution
*DefaultResolution: 100dpi
*Resolution 100dpi/100 DPI: "<</HWResolution[100 100]/cupsBitsPerColor 8/cupsColorOrder 0/cupsColorSpace 1>>setpagedevice"
*CloseUI: *Resolution
*OpenUI *ColorModel/Color Mode: PickOne
*OrderDependency: 10 AnySetup *ColorModel
*DefaultColorModel: RGB
*ColorModel RGB/Color: "<</cupsColorOrder 0/cupsColorSpace 1/cupsBitsPerColor 8>>setpagedevice"
*CloseUI: *ColorModel
*DefaultFont: Courier
)PPD";

// Keeps each job's data as <out>.<job id> (renamed into place when complete) and passes
// <out>.state to the scheduler as status lines.
constexpr const char* kBackend = R"SH(#!/bin/sh
if [ $# -eq 0 ]; then echo 'direct pvfake "Unknown" "Pictova test backend"'; exit 0; fi
out="${DEVICE_URI#pvfake:}"
if [ -f "$out.state" ]; then cat "$out.state" >&2; fi
if [ -n "$6" ]; then cat "$6" > "$out.$1.part"; else cat > "$out.$1.part"; fi
mv "$out.$1.part" "$out.$1"
exit 0
)SH";

// What a driver adds that takes any paper from 0.5 × 0.5 in to 8.5 × 14 in as a custom size.
constexpr std::string_view kCustomSizeLines = R"PPD(*VariablePaperSize: True
*MaxMediaWidth: "612"
*MaxMediaHeight: "1008"
*HWMargins: 0 0 0 0
*CustomPageSize True: "pop pop pop <</PageSize[5 -2 roll]/ImagingBBox null>>setpagedevice"
*ParamCustomPageSize Width: 1 points 36 612
*ParamCustomPageSize Height: 2 points 36 1008
*ParamCustomPageSize WidthOffset: 3 points 0 0
*ParamCustomPageSize HeightOffset: 4 points 0 0
*ParamCustomPageSize Orientation: 5 int 0 0
)PPD";

// Builds the PPD for a resolution by rewriting the places that mention 100 dpi. For 300 these
// become "300dpi", "[300 300]" and "300 DPI".
std::string ppd_text(int dpi, bool custom_sizes) {
  std::string ppd(kTestPpd);
  if (custom_sizes) ppd += kCustomSizeLines;
  for (const std::string from : {"100dpi", "[100 100]", "100 DPI"}) {
    std::string to = from;
    to.replace(to.find("100"), 3, std::to_string(dpi));
    // The replacement above changes just the first number, and the bracketed pair needs both.
    if (from == "[100 100]") to = "[" + std::to_string(dpi) + " " + std::to_string(dpi) + "]";
    // The search goes on behind the inserted text. At 100 dpi the new text equals the old, and
    // searching from the same place would never end.
    for (auto at = ppd.find(from); at != std::string::npos; at = ppd.find(from, at + to.size()))
      ppd.replace(at, from.size(), to);
  }
  return ppd;
}

// Replaces the file's content and then sets its mode with chmod, which, unlike a mode given at
// creation, is not narrowed by the umask. The inner block closes the stream first.
bool write_text(const fs::path& path, const std::string& text, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  return ::chmod(path.c_str(), mode) == 0;
}

// Runs a program (looked up on PATH) with this process's environment plus CUPS_SERVER;
// its exit status and standard output.
std::pair<int, std::string> run_program(const std::vector<std::string>& argv, const std::string& server) {
  // A status of -1 stands for no pipe, a program that could not be started, or one ended by a
  // signal.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {-1, ""};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);

  std::vector<std::string> env_text;
  // An inherited CUPS_SERVER is dropped so that the variable appears once. The test suite sets it
  // to its main scheduler, and a second PrivateCups must still reach its own.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "CUPS_SERVER=", 12) != 0) env_text.emplace_back(*e);
  env_text.push_back("CUPS_SERVER=" + server);
  std::vector<char*> env;
  // The pointers are taken after the last string is added, since growing the vector could move the
  // strings and leave the pointers dangling.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> args_text(argv);
  std::vector<char*> args;
  for (auto& a : args_text) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string out;
  // Reading ends at end of file, which comes only because the parent has closed its own write end.
  // Emptying the pipe before waitpid also keeps a child with much output from blocking on a full
  // pipe.
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (rc != 0) return {-1, ""};
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace

PrivateCups::PrivateCups() {
  if (::geteuid() != 0) {
    problem_ = "a private cupsd needs root: its backend must be owned by root";
    return;
  }
  // mkdtemp writes the final name into this array, so it cannot be a string constant.
  char templ[] = "/tmp/pvcups-XXXXXX";
  if (::mkdtemp(templ) == nullptr) {
    problem_ = "no temp folder";
    return;
  }
  // Set only once the folder exists; the destructor takes an empty root_ to mean there is nothing
  // to delete.
  root_ = templ;
  if (!write_files()) {
    problem_ = "could not write the scheduler's files in " + root_.string();
    return;
  }
  const std::string conf = (root_ / "etc" / "cupsd.conf").string();
  const std::string files = (root_ / "etc" / "cups-files.conf").string();
  // -f keeps cupsd in the foreground. Otherwise it would detach, and pid_ would not be the process
  // that restart and the destructor signal.
  std::vector<std::string> args_text = {"cupsd", "-f", "-c", conf, "-s", files};
  std::vector<char*> args;
  for (auto& a : args_text) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = (root_ / "log" / "cupsd.out").string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Comes after the open above, so that errors go to the same log as standard output.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // cupsd lives in /usr/sbin, which a plain user's PATH may lack.
  const int rc = posix_spawn(&pid_, "/usr/sbin/cupsd", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself. pid_ is reset because its value is not defined
  // after a failure, and later code signals it when it is positive.
  if (rc != 0) {
    pid_ = -1;
    problem_ = "cupsd could not be started: " + std::string(std::strerror(rc));
    return;
  }
  if (!wait_until_ready()) problem_ = "cupsd did not open its socket; see " + log;
}

// Asks cupsd to end, waits up to 250 × 20 ms = 5 s, then kills it. A pid_ of -1 means it never
// started or was already reaped, so no signal goes to a process that is not ours.
PrivateCups::~PrivateCups() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 250 && !ended; ++i) {
      ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  // The folder goes last, when the scheduler no longer writes to it. The error code keeps a failed
  // removal from throwing out of the destructor.
  if (!root_.empty()) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

// Lays out the folder tree, then the backend and the two configuration files. mkdtemp gives the
// root mode 0700, so the modes are widened explicitly for the lp user.
bool PrivateCups::write_files() {
  std::error_code ec;
  for (const char* dir : {"etc/ppd", "spool/tmp", "cache", "run", "log", "out", "bin/backend"})
    fs::create_directories(root_ / dir, ec);
  if (ec) return false;
  // The scheduler runs backends as lp: it must reach them and write the output folder.
  for (const char* dir : {"", "etc", "bin", "bin/backend", "log", "run"})
    if (::chmod((root_ / dir).c_str(), 0755) != 0) return false;
  if (::chmod((root_ / "out").c_str(), 0777) != 0) return false;
  // Filters, drivers and helpers are the installed ones; the backend folder is ours.
  for (const char* link : {"filter", "daemon", "notifier", "driver"}) {
    // ServerBin points at our bin folder, so the scheduler looks for its filters and helpers there
    // and finds them through these links.
    fs::create_directory_symlink(fs::path("/usr/lib/cups") / link, root_ / "bin" / link, ec);
    if (ec) return false;
  }
  const std::string t = root_.string();
  // The backend must be executable for others: cupsd runs a backend without those permissions as
  // root, not as lp. ErrorLog must stay at log/error_log, where restart() looks for the reload
  // message.
  return write_text(root_ / "bin" / "backend" / "pvfake", kBackend, 0755) &&
         write_text(root_ / "etc" / "cupsd.conf",
                    "Listen " + t + "/run/cups.sock\n"
                    "Browsing Off\nWebInterface No\nDefaultAuthType None\nLogLevel info\n"
                    "<Location />\n  Order allow,deny\n  Allow localhost\n</Location>\n"
                    "<Policy default>\n  JobPrivateAccess all\n  JobPrivateValues none\n"
                    "  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n",
                    0644) &&
         write_text(root_ / "etc" / "cups-files.conf",
                    "ServerRoot " + t + "/etc\nRequestRoot " + t + "/spool\nTempDir " + t + "/spool/tmp\n" +
                        "CacheDir " + t + "/cache\nStateDir " + t + "/run\nErrorLog " + t + "/log/error_log\n" +
                        "AccessLog " + t + "/log/access_log\nPageLog " + t + "/log/page_log\n" + "ServerBin " + t +
                        "/bin\nDataDir /usr/share/cups\nFileDevice Yes\nUser lp\nGroup lp\nSystemGroup root\n" +
                        "Sandboxing Relaxed\n",
                    0644);
}

// SIGHUP makes cupsd reload within the same process, so pid_ stays valid. False means there was no
// process to signal, no reload was logged in time, or the socket did not answer afterwards.
bool PrivateCups::restart() {
  // The scheduler's log says when a restart is over.
  const auto reloads = [&] {
    std::ifstream log(root_ / "log" / "error_log");
    int count = 0;
    for (std::string line; std::getline(log, line);)
      if (line.find("Full reload complete.") != std::string::npos) ++count;
    return count;
  };
  // Counted before the signal because the log can already hold such lines; only a higher number,
  // say 2 after 1, proves this reload.
  const int before = reloads();
  // The check on pid_ comes first because kill with 0 or -1 would signal a whole group of
  // processes.
  if (pid_ <= 0 || ::kill(pid_, SIGHUP) != 0) return false;
  for (int i = 0; i < 500 && reloads() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return reloads() > before && wait_until_ready();
}

// Tries to connect every 20 ms, up to 500 times, about 10 s. A connection proves that something is
// listening, which a socket file by itself does not.
bool PrivateCups::wait_until_ready() {
  const std::string path = socket_path();
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    // cupsd has already ended, so waiting on is pointless. It is reaped by this call, and pid_ is
    // cleared so that nobody signals the old number.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and one byte is held back, so the path stays terminated. The configured
    // socket path has 32 characters, well within the field.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Gives the tool's standard output, or nothing for any exit status but 0. lpadmin prints nothing
// on success, so callers test for a value, not for text.
std::optional<std::string> PrivateCups::run_tool(const std::vector<std::string>& argv) {
  auto [status, out] = run_program(argv, socket_path());
  if (status != 0) return std::nullopt;
  return out;
}

// The PPD is written once for each resolution and kind, as test-100.ppd or test-100-custom.ppd,
// and shared by the queues that ask for it. -E after -p enables the queue and lets it accept jobs.
bool PrivateCups::add_photo_queue(const std::string& name, int dpi, bool custom_sizes) {
  const fs::path ppd = root_ / ("test-" + std::to_string(dpi) + (custom_sizes ? "-custom" : "") + ".ppd");
  if (!fs::exists(ppd) && !write_text(ppd, ppd_text(dpi, custom_sizes), 0644)) return false;
  return run_tool({"lpadmin", "-p", name, "-E", "-v", "pvfake:" + (root_ / "out" / name).string(), "-P", ppd.string()})
      .has_value();
}

// Without -P the queue has no driver, so job data reaches the backend unfiltered.
bool PrivateCups::add_raw_queue(const std::string& name) {
  return run_tool({"lpadmin", "-p", name, "-E", "-v", "pvfake:" + (root_ / "out" / name).string()}).has_value();
}

// Must match the name the backend builds from the device URI and the job id: job 12 on Fake is
// out/Fake.12.
fs::path PrivateCups::job_output(const std::string& queue, std::uint32_t job_id) const {
  return root_ / "out" / (queue + "." + std::to_string(job_id));
}

// The backend reads this file at the start of each job, so the lines take effect with the next job
// and are sent again with later ones until they are replaced.
void PrivateCups::set_backend_status(const std::string& queue, const std::string& lines) {
  write_text(root_ / "out" / (queue + ".state"), lines, 0644);
}

bool PrivateCups::wait_for_job_output(const std::string& queue, std::uint32_t job_id,
                                      std::chrono::milliseconds limit) const {
  const auto path = job_output(queue, job_id);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Existence is enough: the backend writes to a .part file and renames it when complete, so a
    // half-written output is never seen under this name.
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<std::uint32_t> PrivateCups::submit_with_lp(const std::string& queue,
                                                         const std::vector<std::string>& options,
                                                         const fs::path& file) {
  std::vector<std::string> argv = {"lp", "-d", queue};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(file.string());
  auto out = run_tool(argv);
  // "request id is Queue-12 (1 file(s))"
  if (!out) return std::nullopt;
  // dash is where the queue's name starts, not the dash itself. In "request id is Fake-12 (1
  // file(s))" it is 14, and 14 + 4 + 1 = 19 is where the number begins; strtoul stops at the
  // space. Searching for the whole name keeps queue names with dashes working.
  const auto dash = out->find(queue + "-");
  if (dash == std::string::npos) return std::nullopt;
  return static_cast<std::uint32_t>(std::strtoul(out->c_str() + dash + queue.size() + 1, nullptr, 10));
}

// Sends a small file past the filters so that the backend runs and reports the lines of
// set_backend_status. The queue must be enabled, or no output appears and the wait ends in false.
bool PrivateCups::run_raw_job(const std::string& queue) {
  const auto file = root_ / "raw-job.txt";
  write_text(file, "status\n", 0644);
  auto id = submit_with_lp(queue, {"-o", "raw"}, file);
  return id && wait_for_job_output(queue, *id);
}

}  // namespace pictova::printing::test
