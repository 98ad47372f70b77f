#include "support/fake_http_peer.hpp"

#include <httplib.h>

#include <algorithm>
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

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
  return std::ranges::any_of(headers, [&](const auto& h) { return same_name(h.first, name); });
}

struct FakeHttpPeer::Impl {
  std::unique_ptr<httplib::Server> server_holder;
  httplib::Server& server;
  std::thread listener;
  int port = 0;
  std::string base_url;

  explicit Impl(const FakeHttpPeerOptions& options)
      : server_holder(make_server(options)), server(*server_holder) {}

  static std::unique_ptr<httplib::Server> make_server(const FakeHttpPeerOptions& options) {
    if (!options.tls_cert_file) return std::make_unique<httplib::Server>();
    auto tls = std::make_unique<httplib::SSLServer>(options.tls_cert_file->c_str(),
                                                    options.tls_key_file.value_or(*options.tls_cert_file).c_str());
    if (!tls->is_valid()) throw std::runtime_error("fake HTTP peer: certificate or key cannot be loaded");
    return tls;
  }

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, FakeHandler> routes;
  std::vector<RecordedRequest> requests;
  bool holding = false;
  std::uint64_t release_generation = 0;
  bool stopping = false;

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.path = req.path;
    if (auto mark = req.target.find('?'); mark != std::string::npos) recorded.query = req.target.substr(mark + 1);
    for (const auto& [key, value] : req.headers) {
      // httplib adds these itself; they were not sent by the peer.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
      recorded.headers.emplace_back(key, value);
    }
    recorded.body = req.body;

    FakeHandler handler;
    {
      std::unique_lock lock(mutex);
      requests.push_back(recorded);
      changed.notify_all();
      if (holding) {
        const auto generation = release_generation;
        changed.wait(lock, [&] { return stopping || release_generation != generation; });
      }
      if (auto found = routes.find({req.method, req.path}); found != routes.end()) handler = found->second;
    }

    FakeReply reply;
    if (handler) {
      reply = handler(recorded);
    } else {
      reply.status = 404;
      reply.content_type = "text/plain";
      reply.body = "no scripted reply for " + req.method + " " + req.path;
    }
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, reply.delay, [&] { return stopping; });
    }
    res.status = reply.status;
    for (const auto& [key, value] : reply.headers) res.set_header(key, value);
    if (reply.mode == FakeBodyMode::Whole) {
      res.set_content(reply.body, reply.content_type);
      return;
    }
    auto body = std::make_shared<const std::string>(std::move(reply.body));
    switch (reply.mode) {
      case FakeBodyMode::Whole:
        break;
      case FakeBodyMode::Chunked:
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
                                   const std::size_t half = body->size() / 2;
                                   if (offset < half) return sink.write(body->data() + offset, std::min(kPiece, half - offset));
                                   return false;  // closes the connection short of the declared length
                                 });
        break;
      case FakeBodyMode::StallAfterHead:
        res.set_content_provider(body->size(), reply.content_type,
                                 [this, body](std::size_t, std::size_t, httplib::DataSink&) {
                                   std::unique_lock lock(mutex);
                                   changed.wait_for(lock, std::chrono::seconds(60), [&] { return stopping; });
                                   return false;
                                 });
        break;
    }
  }
};

FakeHttpPeer::FakeHttpPeer() : FakeHttpPeer(FakeHttpPeerOptions{}) {}

FakeHttpPeer::FakeHttpPeer(FakeHttpPeerOptions options) : impl_(std::make_unique<Impl>(options)) {
  auto& server = impl_->server;
  // The default options set SO_REUSEPORT, which would let two servers share a port.
  server.set_socket_options([](socket_t) {});
  // An idle keep-alive connection holds up stop() for this long.
  server.set_keep_alive_timeout(1);
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  const std::string any = ".*";
  server.Get(any, handler);
  server.Post(any, handler);
  server.Put(any, handler);
  server.Patch(any, handler);
  server.Delete(any, handler);
  server.Options(any, handler);

  impl_->port = server.bind_to_any_port(options.bind_address);
  if (impl_->port <= 0) throw std::runtime_error("fake HTTP peer: cannot bind to " + options.bind_address);
  const bool v6 = options.bind_address.find(':') != std::string::npos;
  impl_->base_url = std::string(options.tls_cert_file ? "https" : "http") + "://" +
                    (v6 ? "[" + options.bind_address + "]" : options.bind_address) + ":" + std::to_string(impl_->port);
  impl_->listener = std::thread([&server] { server.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      server.stop();
      impl_->listener.join();
      throw std::runtime_error("fake HTTP peer: server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeHttpPeer::~FakeHttpPeer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

int FakeHttpPeer::port() const { return impl_->port; }

std::string FakeHttpPeer::base_url() const { return impl_->base_url; }

void FakeHttpPeer::on(std::string method, std::string path, FakeReply reply) {
  on(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeHttpPeer::on(std::string method, std::string path, FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeHttpPeer::hold_requests(bool on) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->holding = on;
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
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

void FakeHttpPeer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

}  // namespace pictova::support
