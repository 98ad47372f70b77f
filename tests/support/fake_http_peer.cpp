/*
 * Runs scripted TCP and HTTP peers inside the test process, on threads of their own. A request to
 * the HTTP server goes through one path, which copies it into a log, may hold it, picks a queued
 * reply or the route's handler, and then sends the body in the chosen mode. Test threads and
 * server threads share the scripts, log and flags under one mutex, and one condition variable
 * signals arrivals, releases and teardown. Two smaller peers work on raw sockets: one keeps a port
 * bound without listening, the other accepts connections and hangs up, answering only scripted
 * request starts.
 */
#include "support/fake_http_peer.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <cctype>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace pictova::support {
namespace {

constexpr std::size_t kPiece = 64 * 1024;

// The characters are taken as unsigned char because std::tolower is undefined for negative values.
// Names of different length never match.
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

// An absent header and one sent with an empty value both give an empty string; has_header tells
// them apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
  return std::ranges::any_of(headers, [&](const auto& h) { return same_name(h.first, name); });
}

// State shared by the test's thread and the server's workers. The mutex guards the routes, queues,
// log and flags below it.
struct FakeHttpPeer::Impl {
  std::unique_ptr<httplib::Server> server_holder;
  // Bound to *server_holder, so it must stay declared after it: members are initialised in
  // declaration order.
  httplib::Server& server;
  std::thread listener;
  int port = 0;
  std::string base_url;

  explicit Impl(const FakeHttpPeerOptions& options)
      : server_holder(make_server(options)), server(*server_holder) {}

  static std::unique_ptr<httplib::Server> make_server(const FakeHttpPeerOptions& options) {
    // Without a separate key file the certificate file is read for the key too, so one PEM holding
    // both is enough.
    if (!options.tls_cert_file) return std::make_unique<httplib::Server>();
    auto tls = std::make_unique<httplib::SSLServer>(options.tls_cert_file->c_str(),
                                                    options.tls_key_file.value_or(*options.tls_cert_file).c_str());
    if (!tls->is_valid()) throw std::runtime_error("fake HTTP peer: certificate or key cannot be loaded");
    return tls;
  }

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, FakeHandler> routes;
  // Keyed by method and decoded path, like the routes. A queue that has run empty stays in the
  // map, so a lookup must also check for emptiness.
  std::map<std::pair<std::string, std::string>, std::deque<FakeReply>> queued;
  std::vector<RecordedRequest> requests;
  bool holding = false;
  // Counts releases. A held request waits for this number to change, not for `holding` to turn
  // false.
  std::uint64_t release_generation = 0;
  bool stopping = false;

  // Runs on a server worker, so several calls may be active at once. POST passes in parts it has
  // already read; the other methods leave them empty.
  void handle(const httplib::Request& req, httplib::Response& res, std::vector<RecordedPart> parts = {}) {
    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.path = req.path;
    recorded.target = req.target;
    if (auto mark = req.target.find('?'); mark != std::string::npos) recorded.query = req.target.substr(mark + 1);
    for (const auto& [key, value] : req.headers) {
      // httplib adds these itself; they were not sent by the peer.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
      recorded.headers.emplace_back(key, value);
    }
    recorded.body = req.body;
    recorded.parts = std::move(parts);
    recorded.arrived = std::chrono::steady_clock::now();

    FakeHandler handler;
    std::optional<FakeReply> queued_reply;
    {
      std::unique_lock lock(mutex);
      // Logged before any hold or delay, so wait_for_requests() can see a request that is still
      // unanswered. A copy is stored because the handler needs the record later.
      requests.push_back(recorded);
      changed.notify_all();
      if (holding) {
        // Remembering the generation lets one release free just the requests already waiting. If
        // two requests wait at generation 3, release_held() makes it 4 and both go on; a third
        // arriving afterwards remembers 4 and waits, as `holding` is still set.
        const auto generation = release_generation;
        changed.wait(lock, [&] { return stopping || release_generation != generation; });
      }
      // The reply is picked after the hold, so a script set while a request is held still applies
      // to it. Taking the reply out under the lock keeps two workers from using the same one.
      if (auto waiting = queued.find({req.method, req.path}); waiting != queued.end() && !waiting->second.empty()) {
        queued_reply = std::move(waiting->second.front());
        waiting->second.pop_front();
      } else if (auto found = routes.find({req.method, req.path}); found != routes.end()) {
        handler = found->second;
      }
    }

    FakeReply reply;
    if (queued_reply) {
      reply = std::move(*queued_reply);
    } else if (handler) {
      // Called with the mutex free, so a handler may itself call on(), queue() or requests()
      // without deadlock. The handler is a copy, so replacing the route meanwhile does no harm to
      // this call.
      reply = handler(recorded);
    } else {
      reply.status = 404;
      reply.content_type = "text/plain";
      reply.body = "no scripted reply for " + req.method + " " + req.path;
    }
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mutex);
      // The predicate looks at `stopping` alone, so the notifications for new arrivals and
      // releases don't shorten the delay.
      changed.wait_for(lock, reply.delay, [&] { return stopping; });
    }
    res.status = reply.status;
    for (const auto& [key, value] : reply.headers) res.set_header(key, value);
    if (reply.mode == FakeBodyMode::Whole) {
      res.set_content(reply.body, reply.content_type);
      return;
    }
    // The providers below run after this function has returned, so they share ownership of the
    // body instead of pointing into the local reply.
    auto body = std::make_shared<const std::string>(std::move(reply.body));
    switch (reply.mode) {
      case FakeBodyMode::Whole:
        break;
      case FakeBodyMode::Chunked:
        // Called repeatedly with the offset reached so far. A body of 150000 bytes goes out as
        // 65536, 65536 and 18928, and the next call ends the stream with done().
        res.set_chunked_content_provider(reply.content_type, [body](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= body->size()) {
            sink.done();
            return true;
          }
          return sink.write(body->data() + offset, std::min(kPiece, body->size() - offset));
        });
        break;
      case FakeBodyMode::CutShort:
        res.set_content_provider(body->size(), reply.content_type,
                                 [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   // Integer division rounds down: a 5-byte body sends 2 bytes.
                                   // With 200000 bytes, half is 100000, sent as 65536 and then
                                   // 34464 before the provider fails.
                                   const std::size_t half = body->size() / 2;
                                   if (offset < half) return sink.write(body->data() + offset, std::min(kPiece, half - offset));
                                   return false;  // closes the connection short of the declared length
                                 });
        break;
      case FakeBodyMode::StallAfterHead:
        res.set_content_provider(body->size(), reply.content_type,
                                 [this, body](std::size_t, std::size_t, httplib::DataSink&) {
                                   std::unique_lock lock(mutex);
                                   // Ends after 60 seconds even without teardown, so a client that
                                   // never gives up can't block a worker forever. Returning false
                                   // then drops the connection.
                                   changed.wait_for(lock, std::chrono::seconds(60), [&] { return stopping; });
                                   return false;
                                 });
        break;
    }
  }
};

FakeHttpPeer::FakeHttpPeer() : FakeHttpPeer(FakeHttpPeerOptions{}) {}

// Order matters: options and handlers are set first, then the port is bound so its number is
// known, and only then does the listener thread start. The constructor returns once the server is
// running, so a client can connect right away.
FakeHttpPeer::FakeHttpPeer(FakeHttpPeerOptions options) : impl_(std::make_unique<Impl>(options)) {
  auto& server = impl_->server;
  // The default options set SO_REUSEPORT, which would let two servers share a port.
  server.set_socket_options([](socket_t) {});
  // An idle keep-alive connection holds up stop() for this long.
  server.set_keep_alive_timeout(1);
  // A held, delayed or stalled request occupies a worker, so up to 16 can be in progress together;
  // further connections wait for a free worker and are not recorded until then. The server takes
  // ownership of the pool.
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  const std::string any = ".*";
  server.Get(any, handler);
  // POST bodies are read here so that multipart parts keep the order they were sent in.
  server.Post(any, [impl = impl_.get()](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& read) {
    // The incoming request is const, so a copy collects the body.
    httplib::Request whole = req;
    std::vector<RecordedPart> parts;
    if (req.is_multipart_form_data()) {
      read(
          [&parts](const httplib::MultipartFormData& header) {
            parts.push_back({header.name, header.filename, header.content_type, {}});
            return true;
          },
          [&parts](const char* data, std::size_t size) {
            // The header callback runs before the data of its part, so back() is the part being
            // read. Data may come in several pieces, hence the append.
            parts.back().bytes.append(data, size);
            return true;
          });
    } else {
      read([&whole](const char* data, std::size_t size) {
        whole.body.append(data, size);
        return true;
      });
    }
    impl->handle(whole, res, std::move(parts));
  });
  server.Put(any, handler);
  server.Patch(any, handler);
  server.Delete(any, handler);
  server.Options(any, handler);

  if (options.port == 0) {
    impl_->port = server.bind_to_any_port(options.bind_address);
  } else {
    // A failed bind becomes -1, so the check below covers both ways of binding.
    impl_->port = server.bind_to_port(options.bind_address, options.port) ? options.port : -1;
  }
  if (impl_->port <= 0) throw std::runtime_error("fake HTTP peer: cannot bind to " + options.bind_address);
  const bool v6 = options.bind_address.find(':') != std::string::npos;
  impl_->base_url = std::string(options.tls_cert_file ? "https" : "http") + "://" +
                    (v6 ? "[" + options.bind_address + "]" : options.bind_address) + ":" + std::to_string(impl_->port);
  impl_->listener = std::thread([&server] { server.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      server.stop();
      // A thread must be joined before its std::thread is destroyed, or the program terminates;
      // the destructor doesn't run when the constructor throws.
      impl_->listener.join();
      throw std::runtime_error("fake HTTP peer: server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeHttpPeer::~FakeHttpPeer() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set and announced before stop(): the listener can't finish while workers sit in a hold,
    // delay or stall. Setting it under the mutex keeps a worker from missing the wake-up between
    // its check and its wait.
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

int FakeHttpPeer::port() const { return impl_->port; }

std::string FakeHttpPeer::base_url() const { return impl_->base_url; }

void FakeHttpPeer::on(std::string method, std::string path, FakeReply reply) {
  // The stored reply is copied for each request, so the same script can answer any number of
  // times.
  on(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeHttpPeer::on(std::string method, std::string path, FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeHttpPeer::queue(std::string method, std::string path, FakeReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->queued[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

void FakeHttpPeer::hold_requests(bool on) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->holding = on;
    // Turning the hold on leaves the generation alone. Turning it off must raise it, because
    // waiting requests don't look at `holding`.
    if (!on) ++impl_->release_generation;
  }
  impl_->changed.notify_all();
}

void FakeHttpPeer::release_held() {
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->release_generation;
  }
  impl_->changed.notify_all();
}

std::vector<RecordedRequest> FakeHttpPeer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t FakeHttpPeer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

bool FakeHttpPeer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Counts what is in the log, including requests from before this call, so it may return at once.
  // After clear_requests() the count starts again from zero.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

void FakeHttpPeer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

namespace {

// A TCP socket bound to 127.0.0.1 on a port the system chose; its port through `port`.
int bind_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("fake peer: no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in the address is zero, which asks the system to choose one; getsockname then reads
  // the choice back into the same struct.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("fake peer: cannot bind to 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return fd;
}

std::string loopback_url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

// listen() is never called on this socket, which is what makes connections to it fail.
RefusedPort::RefusedPort() { fd_ = bind_loopback(port_); }
RefusedPort::~RefusedPort() { ::close(fd_); }
std::string RefusedPort::base_url() const { return loopback_url(port_); }

struct HangUpPeer::Impl {
  int fd = -1;
  // A pipe that ends serve(): poll watches the read end, and the destructor writes to the other.
  int wake[2] = {-1, -1};
  std::atomic<std::size_t> connections{0};
  std::thread thread;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> answers;

  void answer_if_scripted(int client, std::string_view request) {
    std::string reply;
    {
      std::lock_guard lock(mutex);
      // The first matching entry wins, in the order added, so a longer start must be added before
      // a shorter one that also fits.
      for (const auto& [start, body] : answers) {
        if (!request.starts_with(start)) continue;
        reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        break;
      }
    }
    // send() may take only part of the data, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a client that has already left into an error instead of a SIGPIPE that
    // would kill the test. With no match the reply is empty and nothing is sent.
    for (std::size_t sent = 0; sent < reply.size();) {
      const auto n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }

  // Serves one connection at a time; a client that sends nothing holds up the next one for about
  // 200 ms.
  void serve() {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Checked before accepting, so teardown wins over connections still waiting.
      if (fds[1].revents != 0) return;
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections;
      // Let the request arrive so the hang-up comes after it, as a failing server's would.
      pollfd in{client, POLLIN, 0};
      if (::poll(&in, 1, 200) > 0) {
        char buffer[4096];
        // One read of at most 4096 bytes; matching sees just what this read returned.
        const auto n = ::recv(client, buffer, sizeof buffer, 0);
        if (n > 0) answer_if_scripted(client, std::string_view(buffer, static_cast<std::size_t>(n)));
      }
      ::close(client);
    }
  }
};

HangUpPeer::HangUpPeer() : impl_(std::make_unique<Impl>()) {
  impl_->fd = bind_loopback(port_);
  if (::listen(impl_->fd, 16) != 0 || ::pipe2(impl_->wake, O_CLOEXEC) != 0) {
    ::close(impl_->fd);
    throw std::runtime_error("fake peer: cannot listen");
  }
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

HangUpPeer::~HangUpPeer() {
  [[maybe_unused]] auto n = ::write(impl_->wake[1], "x", 1);
  // Joined before the descriptors are closed, so serve() never polls a closed or reused one.
  impl_->thread.join();
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
  ::close(impl_->fd);
}

void HangUpPeer::answer(std::string request_start, std::string json_body) {
  std::lock_guard lock(impl_->mutex);
  impl_->answers.emplace_back(std::move(request_start), std::move(json_body));
}

std::string HangUpPeer::base_url() const { return loopback_url(port_); }
std::size_t HangUpPeer::connection_count() const { return impl_->connections.load(); }

}  // namespace pictova::support
