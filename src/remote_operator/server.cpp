#include "remote_operator/server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include <httplib.h>

#include "core/clock.hpp"
#include "core/console.hpp"

namespace pictova::remote_operator {

namespace {

std::optional<std::string> first_header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name, 0);
}

OperatorRequest request_of(const httplib::Request& req) {
  OperatorRequest request;
  request.peer = IpAddress::parse(req.remote_addr);
  request.cookie = first_header(req, "cookie");
  request.host = first_header(req, "host");
  request.origin = first_header(req, "origin");
  request.content_type = first_header(req, "content-type");
  request.body = req.body;
  return request;
}

void answer(httplib::Response& res, OperatorResponse response) {
  res.status = response.status;
  if (!response.content_type.empty()) res.set_header("content-type", response.content_type);
  for (auto& [name, value] : response.headers) res.set_header(name, value);
  res.body = std::move(response.body);
}

// SO_REUSEADDR alone: a restart must not trip over connections in TIME_WAIT, but a second
// kiosk must not share the port (the library's default also sets SO_REUSEPORT).
void reuse_address_only(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

struct OperatorServer::Impl {
  httplib::Server http;
  std::thread server_thread;
  std::thread worker_thread;
  std::future<void> serving_done;
  std::atomic<bool> stopped = false;
};

OperatorServer::~OperatorServer() { stop(); }

void OperatorServer::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  if (impl_->server_thread.joinable()) {
    // stop() is a no-op until the listener runs, so repeat it until serving has ended.
    do {
      impl_->http.stop();
    } while (impl_->serving_done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
    impl_->server_thread.join();
  }
  context_->wake.stop();
  if (impl_->worker_thread.joinable()) impl_->worker_thread.join();
}

std::unique_ptr<OperatorServer> serve_remote_operator(OperatorServices services, const OperatorServerOptions& options) {
  core::Console& console = options.console ? *options.console : core::process_console();
  const core::Clock& clock = options.clock ? *options.clock : core::system_clock();
  std::unique_ptr<OperatorServer> server(new OperatorServer());
  server->context_ = std::make_shared<OperatorContext>(std::move(services), clock, options.password_hash);
  server->impl_ = std::make_unique<OperatorServer::Impl>();
  OperatorContext& context = *server->context_;
  OperatorServer::Impl& impl = *server->impl_;

  if (options.start_worker) impl.worker_thread = std::thread([&context] { run_operator_print_worker(context); });

  httplib::Server& http = impl.http;
  auto ctx = server->context_;
  const auto get = [&http, ctx](const char* pattern, OperatorResponse (*route)(OperatorContext&, const OperatorRequest&)) {
    http.Get(pattern, [ctx, route](const httplib::Request& req, httplib::Response& res) {
      answer(res, route(*ctx, request_of(req)));
    });
  };
  http.Get("/operator", [](const httplib::Request&, httplib::Response& res) { answer(res, serve_operator_page()); });
  http.Get(R"(/operator/app\.js)",
           [](const httplib::Request&, httplib::Response& res) { answer(res, serve_operator_script()); });
  http.Get(R"(/operator/style\.css)",
           [](const httplib::Request&, httplib::Response& res) { answer(res, serve_operator_style()); });
  get("/operator/api/session", check_operator_session);
  http.Post("/operator/api/session", [ctx](const httplib::Request& req, httplib::Response& res) {
    answer(res, operator_login(*ctx, request_of(req)));
  });
  get("/operator/api/gallery", list_operator_gallery);
  http.Get(R"(/operator/api/photos/([^/]+))", [ctx](const httplib::Request& req, httplib::Response& res) {
    answer(res, serve_operator_photo(*ctx, request_of(req), req.matches[1].str()));
  });
  get("/operator/api/printers", list_operator_printers);
  get("/operator/api/jobs", list_operator_jobs);
  http.Post("/operator/api/jobs", [ctx](const httplib::Request& req, httplib::Response& res) {
    answer(res, enqueue_operator_job(*ctx, request_of(req)));
  });
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    answer(res, OperatorResponse::text(500, "Operator unavailable"));
  });

  http.set_address_family(AF_INET);
  http.set_socket_options(reuse_address_only);
  http.set_payload_max_length(options.max_body_bytes);
  http.set_read_timeout(options.read_timeout);

  int port = options.port;
  if (port == 0) {
    port = http.bind_to_any_port(options.host);
    if (port <= 0) {
      const int error = errno;
      console.err_line("[Printing] Remote Operator unavailable: Port 0 is unavailable: " +
                       std::string(std::strerror(error)));
      return server;
    }
  } else if (!http.bind_to_port(options.host, port)) {
    const int error = errno;  // before anything else can change it
    console.err_line("[Printing] Remote Operator unavailable: Port " + std::to_string(port) +
                     " is unavailable: " + std::strerror(error));
    return server;
  }
  server->port_ = port;

  std::promise<void> done;
  impl.serving_done = done.get_future();
  impl.server_thread = std::thread([&impl, &console, done = std::move(done)]() mutable {
    const bool clean = impl.http.listen_after_bind();
    if (!clean && !impl.stopped)
      console.err_line("[Printing] Remote Operator unavailable: the server stopped accepting connections");
    done.set_value();
  });
  return server;
}

}  // namespace pictova::remote_operator
