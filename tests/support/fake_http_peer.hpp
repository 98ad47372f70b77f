// A scripted HTTP server on loopback that stands in for an outside peer.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pictova::support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body.
struct RecordedPart {
  std::string name;
  std::string filename;      // empty when the part gave none
  std::string content_type;  // empty when the part gave none
  std::string bytes;
  bool operator==(const RecordedPart&) const = default;
};

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query, percent-decoded
  std::string target;  // the request target as sent: path and query, still percent-encoded
  std::string query;  // the raw text after "?", empty when there is none
  HeaderList headers;  // ordered by name, not as sent
  std::string body;                // empty for a multipart POST: see `parts`
  std::vector<RecordedPart> parts;  // a multipart POST's parts, in the order sent
  std::chrono::steady_clock::time_point arrived;  // when the peer had read the whole request

  // The first value of a header, name compared without regard to case; empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// How the body goes out. Every mode but Whole sends the head first, then misbehaves.
enum class FakeBodyMode {
  Whole,           // with Content-Length
  Chunked,         // chunked, no length
  CutShort,        // declares the full length, sends half, closes the connection
  StallAfterHead,  // sends the head (full length declared), then nothing until teardown
};

struct FakeReply {
  FakeReply() = default;
  FakeReply(int status, std::string body, std::string content_type = "application/json")
      : status(status), body(std::move(body)), content_type(std::move(content_type)) {}
  FakeReply& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  FakeReply& after(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
  }
  FakeReply& sent_as(FakeBodyMode how) {
    mode = how;
    return *this;
  }
  // Announces the whole body, sends its first half and drops the connection.
  FakeReply& cut() { return sent_as(FakeBodyMode::CutShort); }

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  HeaderList headers;
  std::chrono::milliseconds delay{0};  // waits this long before answering (cut short at teardown)
  FakeBodyMode mode = FakeBodyMode::Whole;
};

struct FakeHttpPeerOptions {
  std::string bind_address = "127.0.0.1";  // an IPv6 address without brackets works too
  // Serve HTTPS with this certificate chain and key (PEM files).
  std::optional<std::filesystem::path> tls_cert_file;
  std::optional<std::filesystem::path> tls_key_file;
  // 0: a port the system chooses; else this one (the standard port of a real service, in a
  // private network).
  int port = 0;
};

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;

// Listens on 127.0.0.1 (or the address given) on a port the system chose (or the one given). A request that
// matches no script is answered 404. Every request is recorded before it is answered, from
// any thread.
class FakeHttpPeer {
 public:
  FakeHttpPeer();
  explicit FakeHttpPeer(FakeHttpPeerOptions options);
  // Releases held and delayed requests, then stops the server and joins its threads.
  ~FakeHttpPeer();
  FakeHttpPeer(const FakeHttpPeer&) = delete;
  FakeHttpPeer& operator=(const FakeHttpPeer&) = delete;

  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT", https with TLS, IPv6 in brackets

  // Scripts the reply for a method ("GET", "POST", ...) and an exact path. A later script
  // for the same route replaces the earlier one.
  void on(std::string method, std::string path, FakeReply reply);
  void on(std::string method, std::string path, FakeHandler handler);
  // Queues a reply for the route: queued replies answer first, one request each, in the
  // order queued; once they are used up the route's script (or 404) answers again.
  void queue(std::string method, std::string path, FakeReply reply);

  // While on, requests are recorded and then held unanswered (for time-out tests) until
  // release_held() or teardown; released requests get their scripted reply.
  void hold_requests(bool on = true);
  void release_held();

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `count` requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port on which nothing listens: connecting is refused at once. The port stays
// reserved (bound, not listening) for the object's life, so no other server can take it.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:PORT"

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A peer on 127.0.0.1 that accepts each connection, reads what arrives for a moment and
// closes it without a byte of answer.
class HangUpPeer {
 public:
  HangUpPeer();
  // Except requests whose first line starts with `request_start` ("GET /v1/info "): those
  // get a 200 reply with `json_body`, then the connection closes.
  void answer(std::string request_start, std::string json_body);
  ~HangUpPeer();
  HangUpPeer(const HangUpPeer&) = delete;
  HangUpPeer& operator=(const HangUpPeer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;
  std::size_t connection_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace pictova::support
