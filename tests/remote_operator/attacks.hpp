// Guests' attacks on the operator page, from raw sockets with a chosen source address, and
// what a staff member on another address sees meanwhile. Shared by the attack test (in a
// private network namespace: tests/support/with-private-network.sh) and the benchmark.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pictova::remote_operator::test {

using AttackClock = std::chrono::steady_clock;

inline double ms_between(AttackClock::time_point from, AttackClock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// A TCP connection from `source` (bound before connecting) to `target`:port, with
// blocking calls bounded by `timeout` and, when given, a small receive buffer. -1 when it
// could not be made.
inline int connect_from(const std::string& source, const std::string& target, int port,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(3000), int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Before connecting, so that the window offered is small from the start.
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
      ::inet_pton(AF_INET, target.c_str(), &to.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct Reply {
  int status = -1;  // -1: no answer
  std::string head;
  std::string body;
  bool closed = false;  // the server closed the connection after it
};

// One reply, read until its Content-Length is complete, the connection closes or `timeout`.
inline Reply read_reply(int fd, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  Reply reply;
  std::string data;
  const auto deadline = AttackClock::now() + timeout;
  std::optional<std::size_t> body_at, length;
  for (;;) {
    if (body_at && data.size() >= *body_at + length.value_or(0)) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - AttackClock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[16384];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      reply.closed = true;
      break;
    }
    data.append(buffer, static_cast<std::size_t>(n));
    if (!body_at) {
      const auto end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body_at = end + 4;
      reply.head = data.substr(0, end);
      if (reply.head.size() > 12) reply.status = std::atoi(reply.head.c_str() + 9);
      std::string lower = reply.head;
      std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    }
  }
  if (body_at) reply.body = data.substr(*body_at, length ? std::min(*length, data.size() - *body_at) : std::string::npos);
  return reply;
}

// Whether the server closes the connection within `timeout` (what it sends first is dropped).
inline bool closed_within(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = AttackClock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - AttackClock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
}

// Whether the server has closed the connection already (what it sent is not read past a byte).
inline bool closed_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  return ::poll(&p, 1, 0) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// What a request needs besides its path: the address the page is opened at.
struct Target {
  std::string address;  // the server's IP, also the Host header
  int port = 0;
  std::string host() const { return address + ":" + std::to_string(port); }
  std::string origin() const { return "http://" + host(); }
};

inline std::string get_request(const Target& target, const std::string& path, const std::string& cookie = {}) {
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + target.host() + "\r\n";
  if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
  return request + "\r\n";
}

inline std::string post_request(const Target& target, const std::string& path, const std::string& body,
                                const std::string& cookie = {}) {
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + target.host() + "\r\nOrigin: " + target.origin() +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n";
  if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
  return request + "\r\n" + body;
}

// One request on a connection of its own.
inline Reply exchange(const std::string& source, const Target& target, const std::string& request,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  const int fd = connect_from(source, target.address, target.port, timeout);
  if (fd < 0) return {};
  Reply reply;
  if (send_all(fd, request)) reply = read_reply(fd, timeout);
  ::close(fd);
  return reply;
}

// The session cookie ("pictova_operator=...") of a login from `source`; empty when refused.
inline std::string log_in_from(const std::string& source, const Target& target, const std::string& password) {
  const Reply reply = exchange(source, target,
                               post_request(target, "/operator/api/session", R"({"password": ")" + password + "\"}"));
  const auto at = reply.head.find("set-cookie: ");
  if (reply.status != 204 || at == std::string::npos) return {};
  const auto value = reply.head.substr(at + 12);
  return value.substr(0, value.find(';'));
}

// Open descriptors of this process.
inline std::size_t open_descriptors() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++count;
    ::closedir(dir);
  }
  return count > 2 ? count - 3 : 0;  // ".", ".." and the directory itself
}

// Open sockets of a process: this one, or another by its pid. A kiosk's other descriptors
// come and go on their own (the web view reads the system's memory figures now and then).
inline std::size_t open_sockets(const std::string& process = "self") {
  std::size_t count = 0;
  const std::string folder = "/proc/" + process + "/fd/";
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      char target[64] = {};
      if (::readlink((folder + entry->d_name).c_str(), target, sizeof target - 1) > 0 &&
          std::string_view(target).starts_with("socket:"))
        ++count;
    }
    ::closedir(dir);
  }
  return count;
}

// The processor time a process has used so far (user and system), in ms; "self" for this one.
inline double cpu_ms(const std::string& pid = "self") {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto after_name = text.rfind(')');
  if (after_name == std::string::npos) return -1;
  // Fields 14 and 15 (utime, stime), counted from the state at field 3.
  const char* at = text.c_str() + after_name + 2;
  unsigned long long user = 0, system = 0;
  if (std::sscanf(at, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2) return -1;
  return static_cast<double>(user + system) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Peak resident memory (VmHWM) in KiB, and its reset to the present size.
inline long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return -1;
}
inline long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Whether `count` files can be opened at once right now, as the kiosk's own commands must.
inline bool files_can_be_opened(int count = 16) {
  std::vector<int> fds;
  bool all = true;
  for (int i = 0; i < count; ++i) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      all = false;
      break;
    }
    fds.push_back(fd);
  }
  for (int fd : fds) ::close(fd);
  return all;
}

// ---- the attacks: each runs until `stop` or its own bound, and says what it saw ----

using Stop = std::atomic<bool>;

struct AttackOutcome {
  std::string attacker_sees;  // "unfinished" when the attack did not end within its bound
  std::vector<double> staff_ms;  // staff requests answered meanwhile, sorted
  int staff_failed = 0;
  long rss_rise_kib = 0;           // peak resident memory above what it was before
  std::size_t descriptor_rise = 0;  // peak open descriptors above what they were before
  bool files_ok = true;             // files could be opened all along

  double staff_median_ms() const { return staff_ms.empty() ? -1 : staff_ms[staff_ms.size() / 2]; }
};

// Runs `attack` for at most `lasts` (then tells it to stop); meanwhile, when `staff` is
// given, `staff_requests` staff requests (each gives its time in ms, or none when it was
// not answered), and all along a watch on memory, descriptors and files.
inline AttackOutcome run_attack(const std::function<std::string(const Stop&)>& attack,
                                const std::function<std::optional<double>()>& staff, int staff_requests,
                                std::chrono::milliseconds lasts) {
  AttackOutcome outcome;
  const std::size_t fds_before = open_descriptors();
  reset_peak_rss();
  const long rss_before = rss_kib();
  Stop stop = false;
  const auto start = AttackClock::now();
  std::string seen = "unfinished";
  std::atomic<bool> done = false;
  std::thread attacker([&] {
    seen = attack(stop);
    done = true;
  });
  std::size_t fds_peak = fds_before;
  const auto sample = [&] {
    fds_peak = std::max(fds_peak, open_descriptors());
    outcome.files_ok = outcome.files_ok && files_can_be_opened();
  };
  if (staff) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the attacker's connections are made
    for (int i = 0; i < staff_requests; ++i) {
      sample();
      if (auto ms = staff())
        outcome.staff_ms.push_back(*ms);
      else
        ++outcome.staff_failed;
    }
  }
  while (!done && AttackClock::now() - start < lasts) {
    sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  attacker.join();  // every attack ends soon after its stop
  outcome.attacker_sees = seen;
  std::ranges::sort(outcome.staff_ms);
  outcome.rss_rise_kib = peak_rss_kib() - rss_before;
  outcome.descriptor_rise = fds_peak - fds_before;
  return outcome;
}

// A chunked body of up to `offered` bytes in 1 MiB chunks, then the answer.
inline std::string chunked_upload(const std::string& source, const Target& target, std::size_t offered,
                                  const Stop& stop) {
  const int fd = connect_from(source, target.address, target.port);
  if (fd < 0) return "no connection";
  send_all(fd, "POST /operator/api/session HTTP/1.1\r\nHost: " + target.host() + "\r\nOrigin: " + target.origin() +
                   "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string chunk = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
  std::size_t sent = 0;
  const auto until = AttackClock::now() + std::chrono::seconds(20);
  while (sent < offered && !stop && AttackClock::now() < until && send_all(fd, chunk)) sent += 1 << 20;
  if (sent >= offered) send_all(fd, "0\r\n\r\n");
  const Reply reply = read_reply(fd);
  ::close(fd);
  return std::to_string(reply.status) + (sent < offered ? " cut" : " after all");
}

// A request head of `lines` extra header lines of `line_bytes` each, sent in one stream.
inline std::string big_head(const std::string& source, const Target& target, std::size_t lines,
                            std::size_t line_bytes, const Stop&) {
  const int fd = connect_from(source, target.address, target.port);
  if (fd < 0) return "no connection";
  std::string head = "GET /operator HTTP/1.1\r\nHost: " + target.host() + "\r\n";
  const std::string line = "X-Pad: " + std::string(line_bytes > 9 ? line_bytes - 9 : 1, 'a') + "\r\n";
  bool sent = send_all(fd, head);
  std::string batch;
  for (std::size_t i = 0; sent && i < lines; ++i) {
    batch += line;
    if (batch.size() >= (1 << 16) || i + 1 == lines) {
      sent = send_all(fd, batch);
      batch.clear();
    }
  }
  if (sent) send_all(fd, "\r\n");
  const Reply reply = read_reply(fd);
  const bool closed = reply.closed || closed_within(fd, std::chrono::milliseconds(1000));
  ::close(fd);
  return std::to_string(reply.status) + (closed ? " closed" : " open");
}

// `count` connections from `source` that send nothing: how many the server keeps.
inline std::string hold_connections(const std::string& source, const Target& target, int count, const Stop& stop) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i)
    if (const int fd = connect_from(source, target.address, target.port); fd >= 0) fds.push_back(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int held = 0;
  for (int fd : fds) held += closed_now(fd) ? 0 : 1;
  while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int fd : fds) ::close(fd);
  return std::to_string(held) + " held";
}

// `count` connections that each send `prefix` and then one byte of `trickle` every
// `period` until stop: how many the server cut, and the longest any of them lasted.
inline std::string trickle(const std::string& source, const Target& target, int count, const std::string& prefix,
                           std::chrono::milliseconds period, const Stop& stop) {
  struct Held {
    int fd;
    AttackClock::time_point since;
    std::optional<double> cut_after_ms;
  };
  std::vector<Held> held;
  for (int i = 0; i < count; ++i) {
    const int fd = connect_from(source, target.address, target.port);
    if (fd < 0) continue;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    held.push_back({fd, AttackClock::now(), std::nullopt});
    if (!prefix.empty()) (void)::send(fd, prefix.data(), prefix.size(), MSG_NOSIGNAL);
  }
  auto next = AttackClock::now() + period;
  while (!stop) {
    for (auto& h : held) {
      if (h.cut_after_ms) continue;
      char buffer[512];
      const ssize_t n = ::recv(h.fd, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
        h.cut_after_ms = ms_between(h.since, AttackClock::now());
    }
    if (AttackClock::now() >= next) {
      for (auto& h : held)
        if (!h.cut_after_ms) (void)::send(h.fd, "X", 1, MSG_NOSIGNAL);
      next += period;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int cut = 0;
  double longest = 0;
  for (auto& h : held) {
    if (h.cut_after_ms) {
      ++cut;
      longest = std::max(longest, *h.cut_after_ms);
    }
    ::close(h.fd);
  }
  return std::to_string(cut) + "/" + std::to_string(held.size()) + " cut";
}

// An attacker's child takes all the descriptors the system lets it have: the fixture's
// 1024 is the kiosk's, not the attacker's. System calls only (a child of a threaded process).
inline void raise_descriptor_limit() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

// Connection attempts from `attempts` addresses of 127.1.0.0/16 (one each), made in a
// child process so that the attacker's descriptors are not ours; the server's answer to
// each is watched. Ends by itself after the attempts or `limit`.
class Flood {
 public:
  Flood(const Target& target, int attempts, std::chrono::milliseconds limit) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only the report pipe: the server's sockets must not live on in the attacker.
      for (int fd = 3; fd < 4096; ++fd)
        if (fd != fds[1]) ::close(fd);
      run(target.address.c_str(), target.port, attempts, limit, fds[1]);
    }
    ::close(fds[1]);
    report_ = fds[0];
  }
  ~Flood() { finish(); }

  int most_kept = -1;
  int made = -1;

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    collect();
    return false;
  }

  // "<kept> kept at most of <made> connections"
  std::string finish() {
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    collect();
    return std::to_string(most_kept) + " kept at most of " + std::to_string(made) + " connections";
  }

 private:
  void collect() {
    if (report_ < 0) return;
    int counts[2] = {-1, -1};  // most kept, made
    if (::read(report_, counts, sizeof counts) != sizeof counts) counts[0] = counts[1] = -1;
    ::close(report_);
    report_ = -1;
    most_kept = counts[0];
    made = counts[1];
  }

  // System calls only: this runs in a child of a threaded process.
  [[noreturn]] static void run(const char* address, int port, int attempts, std::chrono::milliseconds limit, int out) {
    raise_descriptor_limit();
    static int open_fds[8192];
    int open = 0, made = 0, most = 0;
    const auto deadline = AttackClock::now() + limit;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &to.sin_addr);
    for (int i = 0; i < attempts && AttackClock::now() < deadline; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) break;
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | static_cast<std::uint32_t>(i + 1));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
          ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        continue;
      }
      ++made;
      open_fds[open++] = fd;
      if (open % 64 == 0 || i + 1 == attempts) {
        // Drop what the server has closed; keep the rest open.
        ::usleep(20'000);
        int kept = 0;
        for (int k = 0; k < open; ++k) {
          if (closed_now(open_fds[k]))
            ::close(open_fds[k]);
          else
            open_fds[kept++] = open_fds[k];
        }
        open = kept;
        most = std::max(most, open);
      }
      if (open >= 8000) break;
    }
    const int counts[2] = {most, made};
    (void)::write(out, counts, sizeof counts);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int report_ = -1;
};

// How a siege's crowd holds its places on the page.
enum class CrowdKind {
  Idle,            // connections that send nothing
  TricklingHeads,  // a request head that grows by a byte every 1 to 2 s and never ends
  FreshAddresses,  // idle, and every connection, the first or a reopened one, from an address not used yet
};

// A crowd that keeps the page full: `addresses` x `each` connections, each opened again as
// soon as the server closes it; staff may also hold a kept-alive connection meanwhile.
struct SiegeKind {
  const char* name;
  CrowdKind crowd;
  int addresses;
  int each;
  bool staff_keep_alive;
  int new_devices;  // logins from devices the page has not seen yet, one after another
};

// The sieges staff must get through; the attack test and the benchmark run each.
inline constexpr SiegeKind kSieges[] = {
    {"48 addresses x 16 idle", CrowdKind::Idle, 48, 16, false, 60},
    {"17 addresses x 16 trickling heads", CrowdKind::TricklingHeads, 17, 16, false, 2},
    {"48 addresses x 16 trickling heads", CrowdKind::TricklingHeads, 48, 16, false, 2},
    {"150 addresses x 2 idle, staff kept alive", CrowdKind::Idle, 150, 2, true, 2},
    {"300 addresses x 1 idle, staff kept alive", CrowdKind::Idle, 300, 1, true, 2},
    {"300 fresh addresses at a time, staff kept alive", CrowdKind::FreshAddresses, 300, 1, true, 2},
};

// The crowd of a siege, from addresses of 127.3.0.0/16 (fresh ones from 127.5.0.0/16), run in
// a child process with its own descriptors until finish() or `limit`.
class Siege {
 public:
  Siege(const Target& target, const SiegeKind& kind, std::chrono::milliseconds limit) {
    // Made before the fork: the child may only make system calls.
    const std::string head = "GET /operator HTTP/1.1\r\nHost: " + target.host() + "\r\n";
    int report[2], stop[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    if (::pipe2(stop, O_CLOEXEC) != 0) {
      ::close(report[0]);
      ::close(report[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      for (int fd = 3; fd < 4096; ++fd)
        if (fd != report[1] && fd != stop[0]) ::close(fd);
      run(target.address.c_str(), target.port, kind, head.c_str(), head.size(), limit, stop[0], report[1]);
    }
    ::close(report[1]);
    ::close(stop[0]);
    report_ = report[0];
    stop_ = stop[1];
    // Until the page is full.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~Siege() { finish(); }
  Siege(const Siege&) = delete;
  Siege& operator=(const Siege&) = delete;

  int made = -1;      // connections made in all
  int reopened = -1;  // of them, made again after the server closed one

  // "<made> connections made, <reopened> after a close"
  std::string finish() {
    if (stop_ >= 0) {
      ::close(stop_);
      stop_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (report_ >= 0) {
      int counts[2] = {-1, -1};
      if (::read(report_, counts, sizeof counts) != sizeof counts) counts[0] = counts[1] = -1;
      ::close(report_);
      report_ = -1;
      made = counts[0];
      reopened = counts[1];
    }
    return std::to_string(made) + " connections made, " + std::to_string(reopened) + " after a close";
  }

 private:
  // System calls only: this runs in a child of a threaded process.
  [[noreturn]] static void run(const char* address, int port, const SiegeKind& kind, const char* head,
                               std::size_t head_size, std::chrono::milliseconds limit, int stop, int out) {
    raise_descriptor_limit();
    constexpr int kMost = 4096;
    static pollfd polled[kMost + 1];
    static std::uint32_t source[kMost];
    static AttackClock::time_point next_byte[kMost];
    const int count = std::min(kind.addresses * kind.each, kMost);
    const bool trickles = kind.crowd == CrowdKind::TricklingHeads;
    std::uint32_t fresh = 0;
    int made = 0, reopened = 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &to.sin_addr);
    // A byte every 1 to 2 s, each connection at its own pace.
    const auto period = [](int i) { return std::chrono::milliseconds(1000 + (i * 389) % 1001); };
    const auto open = [&](int i) {
      if (kind.crowd == CrowdKind::FreshAddresses) source[i] = (127u << 24) | (5u << 16) | (fresh++ % 65'000 + 1);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) return -1;
      // A connect that finds the backlog full gives up soon: the stop is looked at in between.
      const timeval bound{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(source[i]);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
          ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
      }
      ++made;
      if (trickles) {
        (void)::send(fd, head, head_size, MSG_NOSIGNAL | MSG_DONTWAIT);
        next_byte[i] = AttackClock::now() + period(i);
      }
      return fd;
    };
    for (int i = 0; i < count; ++i) {
      source[i] = (127u << 24) | (3u << 16) | static_cast<std::uint32_t>(i / kind.each + 1);
      polled[i] = {open(i), POLLIN, 0};
    }
    polled[count] = {stop, POLLIN, 0};
    const auto deadline = AttackClock::now() + limit;
    while (AttackClock::now() < deadline) {
      if (::poll(polled, static_cast<nfds_t>(count + 1), 50) < 0) break;
      if (polled[count].revents != 0) break;  // the parent closed its end: stop
      const auto now = AttackClock::now();
      for (int i = 0; i < count; ++i) {
        if (polled[i].fd >= 0 && polled[i].revents == 0) {
          if (trickles && now >= next_byte[i]) {
            (void)::send(polled[i].fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            next_byte[i] = now + period(i);
          }
          continue;
        }
        char buffer[512];
        if (polled[i].fd >= 0 && ::recv(polled[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) continue;
        if (polled[i].fd >= 0) ::close(polled[i].fd);
        polled[i].fd = open(i);
        reopened += polled[i].fd >= 0;
      }
    }
    const int counts[2] = {made, reopened};
    (void)::write(out, counts, sizeof counts);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int report_ = -1;
  int stop_ = -1;
};

// What staff do during a siege, all from 127.0.0.1 with their session: a fresh connection
// every 250 ms for GET /operator/api/session; a request every 2 s on a connection kept alive
// from before the siege (when the siege says so); a photo downloaded slowly; a print request
// sent in pieces over 4 s; and the siege's logins from devices the page has not seen yet,
// spread over it.
struct StaffWork {
  std::string cookie;
  std::string photo_path;  // "/operator/api/photos/<id>"; empty: no download
  std::string print_body;  // the body of POST /operator/api/jobs; empty: no print
  std::string password;
  // Whose sockets are watched: this process's (a server in it, staff's own included) or the
  // kiosk's, by its pid.
  std::string server_process = "self";
};

struct SiegeOutcome {
  std::string seen;   // what the siege made
  int reopened = -1;  // connections it made again after the server closed one
  std::vector<double> staff_ms;  // staff's fresh requests answered, sorted
  int staff_failed = 0;
  int kept_asked = 0;  // requests on the kept-alive connection
  int kept_answered = 0;
  std::optional<bool> download_complete;  // none when not tried
  Reply print_reply;                      // status -1 when not tried or not answered
  int logins = 0;                         // from new devices, of `new_devices`
  int new_devices = 0;
  std::size_t socket_rise = 0;            // the server process's; the siege's own are its child's

  double staff_median_ms() const { return staff_ms.empty() ? -1 : staff_ms[staff_ms.size() / 2]; }
  double staff_answered() const {
    const auto asked = staff_ms.size() + static_cast<std::size_t>(staff_failed);
    return asked == 0 ? 0 : static_cast<double>(staff_ms.size()) / static_cast<double>(asked);
  }
  // "staff 40/40 (median 2.1 ms), kept alive 5/5, download complete, print 503, logins 2/2"
  std::string summary() const {
    char text[256];
    std::snprintf(text, sizeof text,
                  "staff %zu/%zu (median %.1f ms), kept alive %d/%d, download %s, print %d, logins %d/%d",
                  staff_ms.size(), staff_ms.size() + static_cast<std::size_t>(staff_failed), staff_median_ms(),
                  kept_answered, kept_asked, !download_complete ? "-" : *download_complete ? "complete" : "CUT",
                  print_reply.status, logins, new_devices);
    return text;
  }
};

// A reply read a little at a time through a small receive window, as a phone on a weak
// signal reads it: whether it came whole (status 200, the announced length).
inline bool download_slowly(const std::string& source, const Target& target, const std::string& request) {
  const int fd = connect_from(source, target.address, target.port, std::chrono::milliseconds(3000), 2048);
  if (fd < 0 || !send_all(fd, request)) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  std::string data;
  std::optional<std::size_t> total;
  for (const auto until = AttackClock::now() + std::chrono::seconds(20); AttackClock::now() < until;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) break;
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    if (!total) {
      const auto end = data.find("\r\n\r\n");
      const auto length = data.find("Content-Length: ");
      if (end != std::string::npos && length != std::string::npos && length < end)
        total = end + 4 + std::strtoull(data.c_str() + length + 16, nullptr, 10);
    }
    if (total && data.size() >= *total) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(fd);
  return total && data.size() >= *total && data.starts_with("HTTP/1.1 200");
}

// A request sent in five pieces one second apart; the reply.
inline Reply send_in_pieces(const std::string& source, const Target& target, const std::string& request) {
  const int fd = connect_from(source, target.address, target.port);
  if (fd < 0) return {};
  const std::size_t piece = (request.size() + 4) / 5;
  bool sent = true;
  for (std::size_t at = 0; sent && at < request.size(); at += piece) {
    if (at > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    sent = send_all(fd, std::string_view(request).substr(at, piece));
  }
  const Reply reply = sent ? read_reply(fd, std::chrono::milliseconds(5000)) : Reply{};
  ::close(fd);
  return reply;
}

// Staff's work while `kind` keeps the page full for about `lasts`.
inline SiegeOutcome staff_during_siege(const Target& target, const SiegeKind& kind, std::chrono::milliseconds lasts,
                                       const StaffWork& work) {
  using namespace std::chrono_literals;
  constexpr const char* kStaff = "127.0.0.1";
  // Each siege's logins come from devices the page has not seen yet.
  static std::atomic<int> devices = 0;
  const int device = ++devices;
  SiegeOutcome outcome;
  // What the last siege left is closed first.
  std::size_t sockets_before = open_sockets(work.server_process);
  for (int settled = 0, i = 0; settled < 2 && i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = open_sockets(work.server_process);
    settled = now < sockets_before ? 0 : settled + 1;
    sockets_before = std::min(sockets_before, now);
  }
  std::size_t sockets_peak = sockets_before;
  const std::string session = get_request(target, "/operator/api/session", work.cookie);
  int kept = -1;
  if (kind.staff_keep_alive) {
    kept = connect_from(kStaff, target.address, target.port);
    if (kept >= 0 && (!send_all(kept, session) || read_reply(kept).status != 204)) {
      ::close(kept);
      kept = -1;
    }
  }
  Siege siege(target, kind, lasts + 10s);
  const auto start = AttackClock::now();
  const auto end = start + lasts;
  std::thread download, print, logins;
  if (!work.photo_path.empty())
    download = std::thread([&] {
      outcome.download_complete = download_slowly(kStaff, target, get_request(target, work.photo_path, work.cookie));
    });
  if (!work.print_body.empty())
    print = std::thread([&] {
      outcome.print_reply = send_in_pieces(kStaff, target, post_request(target, "/operator/api/jobs", work.print_body, work.cookie));
    });
  outcome.new_devices = kind.new_devices;
  logins = std::thread([&] {
    for (int i = 1; i <= kind.new_devices; ++i) {
      std::this_thread::sleep_until(start + lasts * i / (kind.new_devices + 1));
      const std::string source = "127.4." + std::to_string(device) + "." + std::to_string(i);
      outcome.logins += !log_in_from(source, target, work.password).empty();
    }
  });
  auto next_kept = start + 2s;
  for (auto next = start; next < end; next += 250ms) {
    std::this_thread::sleep_until(next);
    sockets_peak = std::max(sockets_peak, open_sockets(work.server_process));
    const auto sent = AttackClock::now();
    if (exchange(kStaff, target, session).status == 204)
      outcome.staff_ms.push_back(ms_between(sent, AttackClock::now()));
    else
      ++outcome.staff_failed;
    if (kind.staff_keep_alive && AttackClock::now() >= next_kept) {
      // The kept-alive connection, as a browser reuses it: a request that finds it closed fails,
      // and the next one opens it again.
      next_kept += 2s;
      ++outcome.kept_asked;
      if (kept >= 0 && send_all(kept, session) && read_reply(kept).status == 204) {
        ++outcome.kept_answered;
      } else {
        if (kept >= 0) ::close(kept);
        kept = connect_from(kStaff, target.address, target.port);
      }
    }
  }
  for (std::thread* t : {&download, &print, &logins})
    if (t->joinable()) t->join();
  outcome.seen = siege.finish();
  outcome.reopened = siege.reopened;
  if (kept >= 0) ::close(kept);
  std::ranges::sort(outcome.staff_ms);
  outcome.socket_rise = sockets_peak - sockets_before;
  return outcome;
}

}  // namespace pictova::remote_operator::test
