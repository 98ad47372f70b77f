// The operator page on libmicrohttpd. One polling thread (epoll) does all network I/O, so
// a slow or idle peer costs a connection slot and a little memory, never a thread. Routes
// run on small lanes of threads of their own while their connection is suspended; a
// preview waiting for a decode slot or a login waiting for the password check waits in
// its lane's queue, holding nothing the other routes need.
//
// The polling loop is ours, around MHD_run: MHD's own polling thread (0.9.75), handed
// exactly 128 events at once, waits again for more with the full time-out before it handles
// any, so a burst of requests could sit unread until the idle cut closed them all. So is the
// listening socket: who gets a place on a full page depends on whether a request is already
// waiting on the newcomer, which MHD's accept policy is not shown.
#include "remote_operator/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.hpp"
#include "core/console.hpp"
#include "remote_operator/admission.hpp"

namespace pictova::remote_operator {

namespace {

using SteadyClock = std::chrono::steady_clock;

// MHD's pool per connection: the head with its parsed records, the body's read buffer and
// the reply's head. A head that outgrows it gets MHD's own 431 (or 414 for a long URL).
constexpr std::size_t kConnectionMemory = 32 * 1024;
// How long stop() waits for routes at work and the print worker.
constexpr auto kStopBound = std::chrono::milliseconds(900);
constexpr auto kDeadlineCheckPeriod = std::chrono::milliseconds(100);
// The polling loop turns at least this often, whatever MHD's next time-out, so that the lobby's
// newcomers do not outstay their wait by much.
constexpr int kPollPeriodMs = 250;
// Newcomers taken from the listening socket in one turn: the page's own connections get
// their turns between batches of a crowd.
constexpr int kAcceptBatch = 32;
// How long a newcomer to a full page that has sent nothing yet waits (outside MHD, in one of
// the admission's lobby seats) for its request to begin: a browser's follows its connection
// within a round trip, an idle crowd's never comes.
constexpr auto kLobbyWait = std::chrono::milliseconds(500);
constexpr std::string_view kPayloadTooLarge =
    "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// A few threads that run jobs in order. Stopping drops the queued jobs and waits for the
// running ones until a deadline; a thread still busy then is left to end with the process
// (its job holds whatever it uses).
class Lane {
 public:
  explicit Lane(std::size_t threads) : state_(std::make_shared<State>()) {
    state_->done.assign(threads, false);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([state = state_, i] { run(*state, i); });
  }
  ~Lane() { stop_until(SteadyClock::now()); }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stopping) return;
      state_->jobs.push_back(std::move(job));
    }
    state_->wake.notify_one();
  }

  // True when every thread ended by the deadline.
  bool stop_until(SteadyClock::time_point deadline) {
    std::deque<std::function<void()>> dropped;
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->jobs);
    state_->wake.notify_all();
    state_->ended.wait_until(lock, deadline, [this] { return std::ranges::all_of(state_->done, std::identity{}); });
    bool all = true;
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      if (!threads_[i].joinable()) continue;
      if (state_->done[i]) {
        threads_[i].join();
      } else {
        threads_[i].detach();
        all = false;
      }
    }
    lock.unlock();
    return all;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;
    std::deque<std::function<void()>> jobs;
    std::vector<bool> done;
    bool stopping = false;
  };

  static void run(State& state, std::size_t index) {
    std::unique_lock lock(state.mutex);
    for (;;) {
      state.wake.wait(lock, [&state] { return state.stopping || !state.jobs.empty(); });
      if (state.stopping) break;
      auto job = std::move(state.jobs.front());
      state.jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // before the lock: what it holds may take locks of its own
      lock.lock();
    }
    state.done[index] = true;
    state.ended.notify_all();
  }

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

enum class LaneKind { Quick, Spooler, Preview, Login };

struct Route {
  const char* method;
  const char* path;  // a trailing '/' takes one more path segment
  LaneKind lane;
  OperatorResponse (*handle)(OperatorContext&, const OperatorRequest&, std::string_view segment);
  bool inline_answer;  // the page files: no lane, nothing to wait for
};

template <OperatorResponse (*F)()>
OperatorResponse page_file(OperatorContext&, const OperatorRequest&, std::string_view) {
  return F();
}
template <OperatorResponse (*F)(OperatorContext&, const OperatorRequest&)>
OperatorResponse api(OperatorContext& context, const OperatorRequest& request, std::string_view) {
  return F(context, request);
}

constexpr Route kRoutes[] = {
    {"GET", "/operator", LaneKind::Quick, page_file<serve_operator_page>, true},
    {"GET", "/operator/app.js", LaneKind::Quick, page_file<serve_operator_script>, true},
    {"GET", "/operator/style.css", LaneKind::Quick, page_file<serve_operator_style>, true},
    {"GET", "/operator/api/session", LaneKind::Quick, api<check_operator_session>, false},
    {"POST", "/operator/api/session", LaneKind::Login, api<operator_login>, false},
    {"GET", "/operator/api/gallery", LaneKind::Quick, api<list_operator_gallery>, false},
    {"GET", "/operator/api/photos/", LaneKind::Preview, serve_operator_photo, false},
    {"GET", "/operator/api/printers", LaneKind::Spooler, api<list_operator_printers>, false},
    {"GET", "/operator/api/jobs", LaneKind::Quick, api<list_operator_jobs>, false},
    {"POST", "/operator/api/jobs", LaneKind::Spooler, api<enqueue_operator_job>, false},
};

// The route of a request and the path segment it takes; none for any other path or method.
const Route* find_route(std::string_view method, std::string_view path, std::string& segment) {
  if (method == "HEAD") method = "GET";
  for (const Route& route : kRoutes) {
    if (method != route.method) continue;
    const std::string_view pattern = route.path;
    if (pattern.back() == '/') {
      if (!path.starts_with(pattern)) continue;
      const std::string_view rest = path.substr(pattern.size());
      if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
      segment = rest;
      return &route;
    }
    if (path == pattern) return &route;
  }
  return nullptr;
}

// Methods any HTTP server knows: a path or method without a route is a plain 404; a
// method nobody knows is a 400.
bool is_known_method(std::string_view method) {
  for (std::string_view known : {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"})
    if (method == known) return true;
  return false;
}

// The bytes a connection's peer has sent so far; none when the system does not say.
std::optional<std::uint64_t> bytes_received(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return std::nullopt;
  return info.tcpi_bytes_received;
}

// One connection's socket, as the admission knows it (its Id is the Link's address).
struct Link {
  int fd = -1;
  // The bytes received when it began to wait for a request: any more, and one has begun.
  // None when the system did not say.
  std::optional<std::uint64_t> received_when_awaiting;
};

const Link& link_of_id(Admission::Id id) { return *static_cast<const Link*>(id); }

// What waits on a socket nobody has read yet, as far as its first few KiB tell.
enum class Sent { Nothing, PartOfAHead, WholeHead };

Sent sent_on(int fd) {
  char head[4096];
  const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return Sent::Nothing;
  return std::string_view(head, static_cast<std::size_t>(n)).find("\r\n\r\n") == std::string_view::npos
             ? Sent::PartOfAHead
             : Sent::WholeHead;
}

// Whether a connection received nothing since it began to wait.
bool still_idle(Admission::Id id) {
  const Link& link = link_of_id(id);
  const auto received = bytes_received(link.fd);
  return received && link.received_when_awaiting && *received == *link.received_when_awaiting;
}

// What the routes' threads, the deadline's watcher and stop() share with the polling thread.
struct Hub {
  explicit Hub(const AdmissionLimits& limits) : wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), admission(limits) {}
  ~Hub() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Wakes the polling loop: a connection was resumed, or the server stops.
  void wake() const {
    const std::uint64_t one = 1;
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
  }

  const int wake_fd;
  std::mutex mutex;
  bool stopping = false;
  std::unordered_set<MHD_Connection*> suspended;
  // A connection's descriptor is closed only after the admission forgot it (under this
  // mutex), so one it names may be shut down while the mutex is held.
  Admission admission;
};

// One request on one connection, from its head to its answer.
struct Exchange {
  MHD_Connection* connection = nullptr;
  const Route* route = nullptr;
  std::string segment;
  OperatorRequest request;
  std::optional<OperatorResponse> early;     // answered before any route (status of a refusal)
  std::optional<OperatorResponse> response;  // the route's answer, set by its lane
  bool dispatched = false;
};

std::optional<std::string> header(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  if (!value) return std::nullopt;
  return std::string(value);
}

OperatorResponse empty_status(int status) { return {status, "", "", {}}; }

bool plain_decimal_equals(std::string_view text, int port) { return text == std::to_string(port); }

}  // namespace

bool is_operator_host(std::string_view host, int port) {
  std::string_view name = host;
  std::optional<std::string_view> port_text;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
  }
  if (port_text && !plain_decimal_equals(*port_text, port)) return false;
  constexpr std::string_view kLocalhost = "localhost";
  if (std::ranges::equal(name, kLocalhost, [](unsigned char a, unsigned char b) { return std::tolower(a) == b; }))
    return true;
  return port_text.has_value() && IpAddress::parse(name).has_value();
}

struct OperatorServer::Impl {
  Impl(std::shared_ptr<OperatorContext> context, const OperatorServerOptions& options)
      : context(std::move(context)),
        options(options),
        hub(std::make_shared<Hub>(AdmissionLimits{.max_connections = options.max_connections,
                                                  .max_per_peer = options.max_connections_per_peer})) {}

  std::shared_ptr<OperatorContext> context;
  OperatorServerOptions options;
  int port = 0;
  int listener = -1;
  MHD_Daemon* daemon = nullptr;
  std::shared_ptr<Hub> hub;

  // Kept by the polling thread alone.
  struct Waiting {
    int fd = -1;
    sockaddr_in address{};
    std::optional<IpAddress> peer;
    SteadyClock::time_point since;
  };
  std::vector<Waiting> lobby;
  SteadyClock::time_point accept_after;

  Lane quick{4};
  Lane spooler{2};
  Lane previews{2};  // the two decode slots
  Lane logins{1};    // password checks run one at a time anyway
  std::unique_ptr<Lane> worker;

  std::thread watcher;
  std::mutex watcher_mutex;
  std::condition_variable watcher_wake;
  bool watcher_stop = false;

  std::thread poller;
  std::atomic<bool> poller_stop = false;

  bool stopped = false;
  bool all_ended = true;  // what stop() found

  Lane& lane(LaneKind kind) {
    switch (kind) {
      case LaneKind::Spooler: return spooler;
      case LaneKind::Preview: return previews;
      case LaneKind::Login: return logins;
      case LaneKind::Quick: break;
    }
    return quick;
  }

  // ---- newcomers, on the polling thread ----

  // Takes a batch of newcomers from the listening socket.
  void accept_newcomers() {
    for (int i = 0; i < kAcceptBatch; ++i) {
      sockaddr_in address{};
      socklen_t length = sizeof address;
      const int fd =
          ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors: the newcomers wait in the backlog a while rather than keep the
        // loop spinning on a listening socket that stays ready.
        if (errno == EMFILE || errno == ENFILE)
          accept_after = SteadyClock::now() + std::chrono::milliseconds(kPollPeriodMs);
        return;
      }
      place(fd, address, sent_on(fd));
    }
  }

  // Hands a newcomer to MHD, seats it in the lobby or closes it, as the admission says (see
  // admission.hpp); a connection closed to make room for it is shut down here, and the
  // polling thread closes it on its next turn.
  void place(int fd, const sockaddr_in& address, Sent sent) {
    const auto* peer_address = reinterpret_cast<const sockaddr*>(&address);
    const auto peer = IpAddress::from_sockaddr(peer_address);
    // Sessions are looked at only when room must be made, and never under the hub's mutex.
    std::vector<IpAddress> staff;
    const bool full = page_full();
    if (full) staff = live_session_peers(context->state);
    // A full lobby is looked at first: a seat whose head has come since it sat down is free.
    if (full && sent == Sent::Nothing && lobby.size() >= hub->admission.limits().lobby_seats) place_heads();
    std::vector<std::optional<IpAddress>> seated;
    for (const Waiting& waiting : lobby) seated.push_back(waiting.peer);
    Admission::Verdict verdict;
    {
      std::lock_guard lock(hub->mutex);
      verdict = hub->admission.admit(peer, sent == Sent::WholeHead, staff, SteadyClock::now(), still_idle, seated,
                                     sent == Sent::PartOfAHead);
      if (verdict.evict) ::shutdown(link_of_id(*verdict.evict).fd, SHUT_RDWR);
    }
    switch (verdict.kind) {
      case Admission::Verdict::Kind::Admit:
        // MHD closes it itself if it cannot take it.
        MHD_add_connection(daemon, fd, peer_address, sizeof address);
        return;
      case Admission::Verdict::Kind::Wait:
        if (verdict.unseat && *verdict.unseat < lobby.size()) {
          ::close(lobby[*verdict.unseat].fd);
          lobby.erase(lobby.begin() + static_cast<std::ptrdiff_t>(*verdict.unseat));
        }
        lobby.push_back({fd, address, peer, SteadyClock::now()});
        return;
      case Admission::Verdict::Kind::Refuse: break;
    }
    ::close(fd);
  }

  // Places again the lobby's newcomers whose heads have begun since they sat down.
  void place_heads() {
    std::vector<Waiting> seated;
    seated.swap(lobby);
    for (const Waiting& waiting : seated) {
      if (const Sent sent = sent_on(waiting.fd); sent != Sent::Nothing)
        place(waiting.fd, waiting.address, sent);
      else
        lobby.push_back(waiting);
    }
  }

  bool page_full() {
    std::lock_guard lock(hub->mutex);
    return hub->admission.full();
  }

  // The lobby after a poll: a newcomer whose head has begun, or that finds room now, is placed
  // again; one whose peer closed, or that waited too long, is closed.
  void serve_lobby(std::span<const pollfd> polled) {
    const auto now = SteadyClock::now();
    std::vector<Waiting> seated;
    seated.swap(lobby);
    for (std::size_t i = 0; i < seated.size(); ++i) {
      Waiting waiting = seated[i];
      const Sent sent = sent_on(waiting.fd);
      const short events = i < polled.size() ? polled[i].revents : 0;
      if (sent != Sent::Nothing || !page_full()) {
        place(waiting.fd, waiting.address, sent);
      } else if (events != 0 || now - waiting.since >= kLobbyWait) {
        ::close(waiting.fd);
      } else {
        lobby.push_back(waiting);
      }
    }
  }

  // ---- MHD's callbacks, on the polling thread ----

  static void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                            MHD_ConnectionNotificationCode code) {
    auto& impl = *static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* link = new Link;
      const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      link->fd = info ? info->connect_fd : -1;
      std::optional<IpAddress> peer;
      if (const auto* address = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
        peer = IpAddress::from_sockaddr(address->client_addr);
      // Nothing is read yet: any byte received is the start of a request.
      link->received_when_awaiting = 0;
      *socket_context = link;
      std::lock_guard lock(impl.hub->mutex);
      impl.hub->admission.opened(link, peer, SteadyClock::now());
    } else {
      auto* link = static_cast<Link*>(*socket_context);
      if (!link) return;
      {
        std::lock_guard lock(impl.hub->mutex);
        impl.hub->admission.closed(link);
      }
      delete link;
      *socket_context = nullptr;
    }
  }

  Link* link_of(MHD_Connection* connection) {
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Link*>(info->socket_context) : nullptr;
  }

  // Tells the admission what a connection does now.
  template <typename Note>
  void note(MHD_Connection* connection, Note note) {
    if (Link* link = link_of(connection)) {
      std::lock_guard lock(hub->mutex);
      note(hub->admission, link);
    }
  }

  // Waiting for the next request on a kept-alive connection.
  void set_awaiting(MHD_Connection* connection) {
    Link* link = link_of(connection);
    if (!link) return;
    const auto received = bytes_received(link->fd);
    std::lock_guard lock(hub->mutex);
    link->received_when_awaiting = received;
    hub->admission.awaiting(link, SteadyClock::now());
  }

  static void on_completed(void* cls, MHD_Connection* connection, void** con_cls, MHD_RequestTerminationCode) {
    auto& impl = *static_cast<Impl*>(cls);
    delete static_cast<std::shared_ptr<Exchange>*>(*con_cls);
    *con_cls = nullptr;
    // Kept alive: the next request has its own deadline, from now.
    impl.set_awaiting(connection);
  }

  // The request line is in: a head has begun, whatever the system said of its bytes.
  static void* on_uri(void* cls, const char*, MHD_Connection* connection) {
    auto& impl = *static_cast<Impl*>(cls);
    impl.note(connection, [](Admission& admission, Link* link) { admission.head_begun(link, SteadyClock::now()); });
    return nullptr;  // on_request's first call still finds no exchange
  }

  static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                               const char*, const char* upload_data, std::size_t* upload_size, void** con_cls) {
    auto& impl = *static_cast<Impl*>(cls);
    if (!*con_cls) {
      auto exchange = std::make_shared<Exchange>();
      exchange->connection = connection;
      exchange->early = impl.check_head(connection, url, method, *exchange);
      *con_cls = new std::shared_ptr<Exchange>(exchange);
      if (exchange->early) {
        impl.note(connection, [](Admission& admission, Link* link) { admission.answering(link); });
        return queue(connection, *exchange->early, true);
      }
      impl.note(connection, [](Admission& admission, Link* link) { admission.head_complete(link); });
      return MHD_YES;
    }
    Exchange& exchange = **static_cast<std::shared_ptr<Exchange>*>(*con_cls);
    if (exchange.early) return MHD_NO;  // answered on its head; whatever follows is not routed
    if (*upload_size != 0) {
      std::string& body = exchange.request.body;
      if (*upload_size > impl.options.max_body_bytes - body.size()) {
        // This MHD cannot queue an answer while a body is still coming: the refusal is
        // written as it is, and the connection closed without reading on.
        const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info) (void)::send(info->connect_fd, kPayloadTooLarge.data(), kPayloadTooLarge.size(),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        return MHD_NO;
      }
      body.append(upload_data, *upload_size);
      *upload_size = 0;
      return MHD_YES;
    }
    if (exchange.response) return queue(connection, *exchange.response, false);
    if (exchange.dispatched) return MHD_NO;  // resumed by stop(): no answer is coming
    impl.note(connection, [](Admission& admission, Link* link) { admission.answering(link); });
    if (exchange.route->inline_answer)
      return queue(connection, exchange.route->handle(*impl.context, exchange.request, {}), false);
    impl.dispatch(*static_cast<std::shared_ptr<Exchange>*>(*con_cls));
    return MHD_YES;
  }

  // Everything decided by the head alone: its size, the Host, the route, a declared body
  // too large. Fills the request for the route when the answer is not known yet.
  std::optional<OperatorResponse> check_head(MHD_Connection* connection, const char* url, const char* method,
                                             Exchange& exchange) {
    std::size_t lines = 0;
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* count, MHD_ValueKind, const char*, const char*) {
          ++*static_cast<std::size_t*>(count);
          return MHD_YES;
        },
        &lines);
    const auto* size = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    if (lines > options.max_head_lines || (size && size->header_size > options.max_head_bytes))
      return empty_status(431);

    const auto host = header(connection, "host");
    if (!host || !is_operator_host(*host, port)) return OperatorResponse::text(421, "Unknown host");

    exchange.route = find_route(method, url, exchange.segment);
    if (!exchange.route) return empty_status(is_known_method(method) ? 404 : 400);

    if (const auto length = header(connection, "content-length")) {
      errno = 0;
      char* end = nullptr;
      const unsigned long long declared = std::strtoull(length->c_str(), &end, 10);
      if (errno == 0 && end && *end == '\0' && declared > options.max_body_bytes) return empty_status(413);
    }

    OperatorRequest& request = exchange.request;
    if (const auto* peer = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
      request.peer = IpAddress::from_sockaddr(peer->client_addr);
    request.cookie = header(connection, "cookie");
    request.host = host;
    request.origin = header(connection, "origin");
    request.content_type = header(connection, "content-type");
    return std::nullopt;
  }

  static MHD_Result queue(MHD_Connection* connection, const OperatorResponse& response, bool close) {
    MHD_Response* reply = MHD_create_response_from_buffer(response.body.size(), const_cast<char*>(response.body.data()),
                                                          MHD_RESPMEM_MUST_COPY);
    if (!reply) return MHD_NO;
    if (!response.content_type.empty()) MHD_add_response_header(reply, "content-type", response.content_type.c_str());
    for (const auto& [name, value] : response.headers) MHD_add_response_header(reply, name.c_str(), value.c_str());
    if (close) MHD_add_response_header(reply, "connection", "close");
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(response.status), reply);
    MHD_destroy_response(reply);
    return queued;
  }

  // Hands the request to its lane and suspends the connection until the answer is back.
  void dispatch(const std::shared_ptr<Exchange>& exchange) {
    exchange->dispatched = true;
    {
      std::lock_guard lock(hub->mutex);
      if (hub->stopping) return;
      MHD_suspend_connection(exchange->connection);
      hub->suspended.insert(exchange->connection);
    }
    lane(exchange->route->lane).post([context = context, hub = hub, exchange] {
      OperatorResponse response;
      try {
        response = exchange->route->handle(*context, exchange->request, exchange->segment);
      } catch (...) {
        response = OperatorResponse::text(500, "Operator unavailable");
      }
      std::lock_guard lock(hub->mutex);
      // After stop() has resumed it, the connection is no longer ours to touch.
      if (hub->suspended.erase(exchange->connection) == 0) return;
      exchange->response = std::move(response);
      MHD_resume_connection(exchange->connection);
      hub->wake();
    });
  }

  // ---- the polling loop ----

  void poll_loop(int epoll_fd) {
    std::vector<pollfd> polled;
    while (!poller_stop.load()) {
      MHD_UNSIGNED_LONG_LONG next = 0;
      int wait_ms = kPollPeriodMs;
      if (MHD_get_timeout(daemon, &next) == MHD_YES)
        wait_ms = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(next, kPollPeriodMs));
      const bool accepting = SteadyClock::now() >= accept_after;
      polled.assign({{epoll_fd, POLLIN, 0}, {hub->wake_fd, POLLIN, 0}, {accepting ? listener : -1, POLLIN, 0}});
      for (const Waiting& waiting : lobby)
        polled.push_back({waiting.fd, POLLIN, 0});
      ::poll(polled.data(), polled.size(), wait_ms);
      if (polled[1].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(hub->wake_fd, &count, sizeof count);
      }
      if (poller_stop.load()) break;
      serve_lobby(std::span(polled).subspan(3));
      if (polled[2].revents & POLLIN) accept_newcomers();
      // Without a wait of its own: it takes every event there is, handles them and returns.
      MHD_run(daemon);
    }
  }

  // ---- the whole-request deadline ----

  void watch() {
    std::unique_lock lock(watcher_mutex);
    while (!watcher_wake.wait_for(lock, kDeadlineCheckPeriod, [this] { return watcher_stop; })) {
      std::lock_guard hub_lock(hub->mutex);
      // The polling thread sees the end of the stream and closes the connection.
      for (Admission::Id late : hub->admission.overdue(SteadyClock::now(), options.request_deadline))
        if (link_of_id(late).fd >= 0) ::shutdown(link_of_id(late).fd, SHUT_RDWR);
    }
  }
};

OperatorServer::~OperatorServer() { stop(); }

bool OperatorServer::stop() {
  if (!impl_) return true;
  Impl& impl = *impl_;
  if (impl.stopped) return impl.all_ended;
  impl.stopped = true;
  const auto deadline = SteadyClock::now() + kStopBound;
  if (impl.watcher.joinable()) {
    {
      std::lock_guard lock(impl.watcher_mutex);
      impl.watcher_stop = true;
    }
    impl.watcher_wake.notify_all();
    impl.watcher.join();
  }
  {
    // Routes still at work answer nobody; their connections are closed below.
    std::lock_guard lock(impl.hub->mutex);
    impl.hub->stopping = true;
    for (MHD_Connection* connection : impl.hub->suspended) MHD_resume_connection(connection);
    impl.hub->suspended.clear();
  }
  if (impl.poller.joinable()) {
    impl.poller_stop = true;
    impl.hub->wake();
    impl.poller.join();
  }
  if (impl.daemon) {
    MHD_stop_daemon(impl.daemon);
    impl.daemon = nullptr;
  }
  for (const auto& waiting : impl.lobby) ::close(waiting.fd);
  impl.lobby.clear();
  if (impl.listener >= 0) {
    ::close(impl.listener);
    impl.listener = -1;
  }
  context_->wake.stop();
  for (Lane* lane : {&impl.quick, &impl.spooler, &impl.previews, &impl.logins})
    impl.all_ended = lane->stop_until(deadline) && impl.all_ended;
  if (impl.worker) impl.all_ended = impl.worker->stop_until(deadline) && impl.all_ended;
  return impl.all_ended;
}

std::unique_ptr<OperatorServer> serve_remote_operator(OperatorServices services, const OperatorServerOptions& options) {
  core::Console& console = options.console ? *options.console : core::process_console();
  const core::Clock& clock = options.clock ? *options.clock : core::system_clock();
  std::unique_ptr<OperatorServer> server(new OperatorServer());
  server->context_ = std::make_shared<OperatorContext>(std::move(services), clock, options.password_hash);
  server->impl_ = std::make_unique<OperatorServer::Impl>(server->context_, options);
  OperatorServer::Impl& impl = *server->impl_;

  if (options.start_worker) {
    impl.worker = std::make_unique<Lane>(1);
    impl.worker->post([context = server->context_] { run_operator_print_worker(*context); });
  }

  const auto unavailable = [&console, &options](int error) {
    console.err_line("[Printing] Remote Operator unavailable: Port " + std::to_string(options.port) +
                     " is unavailable: " + std::strerror(error));
  };
  // Bound here rather than by MHD, so that the error is the system's own, and with
  // SO_REUSEADDR alone: a restart must not trip over connections in TIME_WAIT, but a
  // second kiosk must not share the port.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) {
    unavailable(errno);
    return server;
  }
  int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(options.port));
  if (::inet_pton(AF_INET, options.host.c_str(), &address.sin_addr) != 1 ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    const int error = errno == 0 ? EINVAL : errno;  // before anything else can change it
    ::close(listener);
    unavailable(error);
    return server;
  }
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  impl.port = ntohs(address.sin_port);

  impl.listener = listener;
  impl.daemon = MHD_start_daemon(
      MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_NO_LISTEN_SOCKET, 0, nullptr, nullptr,
      &OperatorServer::Impl::on_request, &impl,
      // The admission keeps the caps; MHD's own are what it may never pass.
      MHD_OPTION_CONNECTION_LIMIT, options.max_connections + AdmissionLimits{}.staff_room + AdmissionLimits{}.others_room,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      options.max_connections_per_peer, MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(options.read_timeout.count()), MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_NOTIFY_COMPLETED, &OperatorServer::Impl::on_completed, &impl, MHD_OPTION_NOTIFY_CONNECTION,
      &OperatorServer::Impl::on_connection, &impl, MHD_OPTION_URI_LOG_CALLBACK, &OperatorServer::Impl::on_uri, &impl,
      MHD_OPTION_END);
  const MHD_DaemonInfo* polled = impl.daemon ? MHD_get_daemon_info(impl.daemon, MHD_DAEMON_INFO_EPOLL_FD) : nullptr;
  if (!impl.daemon || !polled || impl.hub->wake_fd < 0) {
    if (impl.daemon) {
      MHD_stop_daemon(impl.daemon);
      impl.daemon = nullptr;
    }
    ::close(listener);
    impl.listener = -1;
    console.err_line("[Printing] Remote Operator unavailable: the server could not start");
    return server;
  }
  server->port_ = impl.port;
  impl.poller = std::thread([&impl, epoll_fd = polled->epoll_fd] { impl.poll_loop(epoll_fd); });
  impl.watcher = std::thread([&impl] { impl.watch(); });
  return server;
}

}  // namespace pictova::remote_operator
