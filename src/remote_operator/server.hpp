// The operator page's HTTP server and its print worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "remote_operator/routes.hpp"

namespace pictova::core {
class Clock;
class Console;
}  // namespace pictova::core

namespace pictova::remote_operator {

inline constexpr int kOperatorPort = 43822;

// The page shares its network with guests: every connection, request and wait is bounded.
struct OperatorServerOptions {
  std::string host = "0.0.0.0";  // IPv4 only
  int port = kOperatorPort;      // 0: a port the system picks (tests)
  std::string password_hash;     // Argon2id; empty refuses every login
  const core::Clock* clock = nullptr;  // the system clock when null
  core::Console* console = nullptr;    // the process console when null
  std::size_t max_body_bytes = 64 * 1024;
  std::size_t max_head_bytes = 16 * 1024;
  std::size_t max_head_lines = 100;
  // Connections beyond these are closed as soon as they are accepted, unread.
  unsigned max_connections = 256;
  unsigned max_connections_per_peer = 16;
  // A connection that sends nothing for this long is closed.
  std::chrono::seconds read_timeout{5};
  // A request (head and body) must arrive whole within this, however it trickles in; an
  // idle kept-alive connection is closed after it too.
  std::chrono::milliseconds request_deadline{10'000};
  // Off only in tests that drive the queue by hand.
  bool start_worker = true;
};

class OperatorServer {
 public:
  ~OperatorServer();  // stop()
  OperatorServer(const OperatorServer&) = delete;
  OperatorServer& operator=(const OperatorServer&) = delete;

  // The bound port, or 0 when the port could not be bound (the worker still runs).
  int port() const { return port_; }
  OperatorContext& context() { return *context_; }

  // Closes the port and every connection, and waits at most about a second for the
  // routes at work and the job being printed: one still inside a spooler call is left to
  // end with the process. Idempotent. False when one was left so.
  bool stop();

  struct Impl;

 private:
  friend std::unique_ptr<OperatorServer> serve_remote_operator(OperatorServices, const OperatorServerOptions&);
  OperatorServer() = default;
  std::shared_ptr<OperatorContext> context_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// Starts the print worker, binds the port and serves on a thread of its own. A port that
// cannot be bound is reported once on the console ("[Printing] Remote Operator
// unavailable: ...") and the kiosk goes on without the page.
std::unique_ptr<OperatorServer> serve_remote_operator(OperatorServices services, const OperatorServerOptions& options);

// The worker loop: prints queued jobs one after another until the signal stops.
void run_operator_print_worker(OperatorContext& context);

// Whether a Host header names this page: an IP address literal with the page's port, or
// localhost. Any other name may be a rebound DNS name of someone else's site.
bool is_operator_host(std::string_view host, int port);

}  // namespace pictova::remote_operator
