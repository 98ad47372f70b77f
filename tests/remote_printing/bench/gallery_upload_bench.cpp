// Times sync_print_server_gallery uploading a whole gallery that the server reports as
// missing, side by side with curl sending the same files with the same two parts in one
// --next chain, both to the same loopback print server that reads and discards bodies.
//   pictova_gallery_upload_bench <photos> <bytes per photo> <runs>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "booth/device_identity.hpp"
#include "media/event_folders.hpp"
#include "media/registry.hpp"
#include "remote_printing/gallery_upload.hpp"
#include "support/files.hpp"
#include "support/signed_in_state.hpp"
#include "support/temp_data_dir.hpp"
#include "support/bench.hpp"

namespace fs = std::filesystem;
using namespace pictova;

namespace {

// A print server reduced to what the bench needs, on plain sockets: it reads each request's
// head and its Content-Length body (kept only for the manifest) and answers at once.
class DiscardingPrintServer {
 public:
  // The port is left at 0 so that the system picks a free one, which getsockname then reads back.
  // The acceptor thread starts last, once listener_ and port_ have their final values.
  DiscardingPrintServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0)
      throw std::runtime_error("cannot listen on loopback");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~DiscardingPrintServer() {
    // The flag is set before the shutdown that wakes the blocked accept4, so the acceptor leaves
    // its loop. It is joined before connections_ is walked, as it is the thread that appends to
    // that vector. Each connection thread ends only when its client closes or an error occurs, so
    // the destructor waits for the clients to hang up.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    for (auto& t : connections_) t.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint64_t uploads() const { return uploads_; }
  std::uint64_t body_bytes() const { return body_bytes_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Handles one connection from start to end, answering any number of requests in turn. Bytes read
  // past the end of one request are carried over to the next through buffer and held.
  void serve(int fd) {
    // Without TCP_NODELAY a small reply could be held back while earlier data is unacknowledged,
    // and that delay would end up in the measured times.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> buffer(1 << 20);
    std::string head;
    std::size_t held = 0;  // bytes in `buffer` not yet used
    for (;;) {
      // The head, up to the blank line.
      std::size_t end = std::string::npos;
      head.clear();
      while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        // Bytes left over from the previous request are used up before the socket is read again.
        // Reading first would overwrite them, or wait for data that has already arrived.
        if (held == 0) {
          const ssize_t n = ::read(fd, buffer.data(), buffer.size());
          if (n <= 0) return finish(fd);
          held = static_cast<std::size_t>(n);
        }
        head.append(buffer.data(), held);
        held = 0;
      }
      // A read can return the head, the body and part of the next request together. With a
      // 200-byte head, a Content-Length of 300 and 1000 bytes read, rest holds 800 bytes, got
      // becomes 300 and next keeps the last 500.
      std::string rest = head.substr(end + 4);
      head.resize(end + 4);
      std::uint64_t length = 0;
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      // The offset 15 is the length of "content-length:", and strtoull skips the space after it. A
      // request without the header keeps length 0 and is treated as having no body.
      if (auto at = lower.find("content-length:"); at != std::string::npos)
        length = std::strtoull(lower.c_str() + at + 15, nullptr, 10);
      const bool manifest = head.starts_with("POST /v1/gallery/manifest ");
      std::string body;
      std::uint64_t got = std::min<std::uint64_t>(rest.size(), length);
      if (manifest) body = rest.substr(0, got);
      // What came beyond this request's body belongs to the next one.
      std::string next = rest.substr(got);
      while (got < length) {
        // Asking for no more than the body still lacks keeps the following request in the socket.
        // So next can only be non-empty when this loop did not run, and its bytes can go back to
        // the front of the buffer below.
        const ssize_t n = ::read(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), length - got));
        if (n <= 0) return finish(fd);
        if (manifest) body.append(buffer.data(), static_cast<std::size_t>(n));
        got += static_cast<std::uint64_t>(n);
      }
      body_bytes_ += length;
      std::copy(next.begin(), next.end(), buffer.begin());
      held = next.size();

      std::string status = "200 OK", reply;
      if (head.starts_with("GET /v1/info ")) {
        reply = R"({"id":"srv-bench","displayName":"Bench","apiVersion":1,"appVersion":"1"})";
      } else if (manifest) {
        nlohmann::json ids = nlohmann::json::array();
        const auto manifest_json = nlohmann::json::parse(body);
        // Every asset in the manifest is reported as missing, and nothing is remembered between
        // requests. That makes each run upload the whole gallery again instead of finding it
        // already there.
        for (const auto& item : manifest_json.at("items")) ids.push_back(item.at("assetId"));
        reply = nlohmann::json{{"missingAssetIds", ids}}.dump();
      } else {
        // Any request other than info and manifest counts as one upload, after its body has been
        // read completely. A connection lost halfway through a body is therefore not counted.
        ++uploads_;
        status = "201 Created";
        reply = "{}";
      }
      const std::string answer = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(reply.size()) + "\r\n\r\n" + reply;
      if (::write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return finish(fd);
    }
  }
  static void finish(int fd) { ::close(fd); }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  // Connection threads raise the counters while main reads them, hence the atomics.
  std::atomic<std::uint64_t> uploads_{0};
  std::atomic<std::uint64_t> body_bytes_{0};
  std::thread acceptor_;
  // Only the acceptor thread adds to it, and the destructor reads it after joining that thread, so
  // it needs no lock.
  std::vector<std::thread> connections_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Exits with 0 when the sync is at least as fast as curl, 3 when it is slower, 2 for a wrong
// argument count and 1 when the setup or a run fails.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <photos> <bytes per photo> <runs>\n", argv[0]);
    return 2;
  }
  const int photos = std::atoi(argv[1]);
  const std::size_t bytes = std::strtoull(argv[2], nullptr, 10);
  const int runs = std::atoi(argv[3]);

  support::TempDataDir temp;
  const fs::path media_root = temp.root() / "media";
  support::write_text(temp.data_dir() / "booth_settings.json",
                      nlohmann::json{{"_cloudOwnerUserId", "user-1"},
                                     {"events",
                                      {{"party",
                                        {{"name", "Party"},
                                         {"settings", {{"eventFolderSettings", {{"folderPath", media_root}}}}}}}}}}
                          .dump());
  // The user id is the same as _cloudOwnerUserId in the settings just written, and the event
  // "party" resolved below is the one defined there.
  auto security = support::signed_in_security_state(temp.data_dir(), "user-1");
  media::PrintPathRegistry registry;
  auto folder = media::resolve_event_media_folder(*security, "party");
  if (!folder) {
    std::fprintf(stderr, "event folder: %s\n", folder.error().c_str());
    return 1;
  }
  // Incompressible bytes behind a JPEG start: what a camera's JPEG looks like to a socket.
  std::mt19937_64 random(7);
  std::vector<fs::path> files;
  for (int i = 0; i < photos; ++i) {
    std::string data(bytes, '\0');
    // Fills whole 8-byte words only, so up to seven bytes at the end stay zero: with 20 bytes,
    // offsets 0 and 8 are written and the last four are not.
    for (std::size_t k = 0; k + 8 <= data.size(); k += 8) {
      const std::uint64_t r = random();
      std::memcpy(data.data() + k, &r, 8);
    }
    data[0] = '\xFF', data[1] = '\xD8';
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%04d.jpg", i);
    files.push_back(folder->folder / name);
    support::write_text(files.back(), data);
  }
  auto device_id = booth::get_device_id();
  if (!device_id) return 1;

  // Declared before discovery and so destroyed after it: the server's destructor waits for its
  // connections to close, which must not depend on an object that is still alive.
  DiscardingPrintServer server;
  auto discovery = remote_printing::new_remote_printer_discovery();
  if (!remote_printing::add_manual_print_server(
          *discovery, {"srv-bench", "Bench", server.base_url(), 1, "1", 0, "manual"})) {
    std::fprintf(stderr, "cannot add the server\n");
    return 1;
  }

  // curl's share of the work: the same two parts per file, in one process and one chain.
  const fs::path config = temp.root() / "curl.cfg";
  {
    std::string text;
    for (std::size_t i = 0; i < files.size(); ++i) {
      // The separator goes between transfers only, so the first entry has none. Each entry after
      // it starts with fresh options, which is why output, silent and the header are repeated for
      // every file.
      if (i > 0) text += "next\n";
      const std::string metadata = nlohmann::json{{"requestId", "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
                                                  {"clientDeviceId", *device_id},
                                                  {"assetId", std::to_string(i)},
                                                  {"originalFilename", files[i].filename().string()}}
                                       .dump();
      text += "url = \"" + server.base_url() + "/v1/gallery/items\"\n";
      // The metadata is JSON inside a quoted config value, so dumping it a second time escapes its
      // quotes and backslashes. substr(1) and pop_back then remove the outer quotes, leaving
      // metadata={\"assetId\":\"0\",...} between the quotes written here.
      text += "form-string = \"metadata=" + nlohmann::json(metadata).dump().substr(1);
      text.pop_back();
      text += "\"\n";
      text += "form = \"media=@" + files[i].string() + ";filename=" + files[i].filename().string() +
              ";type=image/jpeg\"\n";
      // No wait for "100 Continue" before each body, as the kiosk's client does not wait either.
      text += "output = \"/dev/null\"\nsilent\nheader = \"Expect:\"\n";
    }
    support::write_text(config, text);
  }
  const std::string curl = "curl --config '" + config.string() + "'";

  std::vector<double> ours, theirs;
  // The two sides take turns within each run, so a slow spell of the machine is less likely to
  // fall on one of them alone.
  for (int run = 0; run < runs; ++run) {
    auto start = std::chrono::steady_clock::now();
    auto summary = remote_printing::sync_print_server_gallery(*discovery, *security, registry, "srv-bench",
                                                              "6f9619ff-8b86-d011-b42d-00c04fc964ff", "party");
    ours.push_back(seconds_since(start));
    // A time counts only if every photo was sent, since a partial upload would look faster than it
    // is.
    if (!summary || summary->uploaded_count != static_cast<std::uint64_t>(photos)) {
      if (summary)
        std::fprintf(stderr, "sync uploaded %llu of %llu (%llu failed, %llu missing)\n",
                     static_cast<unsigned long long>(summary->uploaded_count),
                     static_cast<unsigned long long>(summary->local_count),
                     static_cast<unsigned long long>(summary->failed_count),
                     static_cast<unsigned long long>(summary->missing_count));
      else
        std::fprintf(stderr, "sync failed: %s\n", summary.error().c_str());
      return 1;
    }
    // Taken after the sync so that its uploads are left out. With 100 photos in the first run the
    // counter stands at 100 here and must reach 200 after curl. The exit status alone would not
    // prove this, because curl also returns 0 for an HTTP error status unless told otherwise.
    const auto before = server.uploads();
    // curl's time includes starting the shell and the process, while the sync's time includes the
    // scan and the manifest.
    start = std::chrono::steady_clock::now();
    if (std::system(curl.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    theirs.push_back(seconds_since(start));
    if (server.uploads() - before != static_cast<std::uint64_t>(photos)) {
      std::fprintf(stderr, "curl did not upload every photo\n");
      return 1;
    }
  }
  // The median keeps a single unusually slow run from deciding the result. Times of 0.9 s and 1.2
  // s would print a ratio of 0.75x and exit with 0.
  const double a = pictova::support::median(ours), b = pictova::support::median(theirs);
  std::printf("%d photos of %zu bytes, median of %d runs\n", photos, bytes, runs);
  std::printf("  sync_print_server_gallery (scan, manifest, uploads): %.3f s\n", a);
  std::printf("  curl, one --next chain of the uploads:               %.3f s\n", b);
  std::printf("  ratio: %.2fx curl (target <= 1.00x)\n", a / b);
  return a <= b ? 0 : 3;
}
