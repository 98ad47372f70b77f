#include "core/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <mutex>

namespace pictova::core {

namespace {

// Connection caches kept between requests, and the connections each keeps open.
constexpr std::size_t kMaxIdleMultis = 8;
constexpr long kMaxOpenConnectionsPerMulti = 5;
constexpr long kReceiveBufferBytes = 100 * 1024;
// How much room a reply's announced length is given before its bytes arrive.
constexpr std::uint64_t kMaxAnnouncedBodyRoom = 64ull * 1024 * 1024;

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool has_line_break_or_nul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

CURLcode global_init_result() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

struct SListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// Feeds one in-memory multipart part to libcurl without copying it.
struct PartReader {
  std::string_view data;
  std::size_t pos = 0;

  static std::size_t read(char* buffer, std::size_t size, std::size_t items, void* arg) {
    auto* self = static_cast<PartReader*>(arg);
    const std::size_t n = std::min(size * items, self->data.size() - self->pos);
    std::memcpy(buffer, self->data.data() + self->pos, n);
    self->pos += n;
    return n;
  }
  static int seek(void* arg, curl_off_t offset, int origin) {
    auto* self = static_cast<PartReader*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > self->data.size())
      return CURL_SEEKFUNC_CANTSEEK;
    self->pos = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

enum class Stop { None, Skipped, TooLarge, Aborted, CallbackThrew };

struct Transfer {
  const HttpRequest& request;
  CURL* easy;
  HttpResponse response;
  bool head_delivered = false;
  Stop stop = Stop::None;
  std::uint64_t received = 0;
  std::exception_ptr callback_error;
  // The address of a connection that allow_address refused.
  std::optional<std::string> refused_address;

  // A head is final unless it is interim (1xx) or a redirect that libcurl goes on to follow.
  bool is_final_head() const {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return false;
    // libcurl follows these when it has a Location to go to.
    const bool followed = status == 300 || status == 301 || status == 302 || status == 303 || status == 307 ||
                          status == 308;
    if (request.max_redirects > 0 && followed) {
      auto location = find_header(response.headers, "Location");
      if (location && !location->empty()) return false;
    }
    return true;
  }

  static curl_socket_t open_socket(void* arg, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Transfer*>(arg);
    try {
      auto ip = IpAddress::from_sockaddr(&address->addr);
      if (!ip || !self->request.allow_address(*ip)) {
        self->refused_address = ip ? ip->to_string() : std::string("an address of another family");
        return CURL_SOCKET_BAD;
      }
    } catch (...) {
      self->callback_error = std::current_exception();
      self->stop = Stop::CallbackThrew;
      return CURL_SOCKET_BAD;
    }
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  // Fills status, headers and address from libcurl and asks on_head whether to read on.
  bool deliver_head() {
    head_delivered = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    char* ip = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) response.remote_address = ip;
    if (!request.on_head) return true;
    HttpResponseHead head{response.status, response.headers, response.remote_address};
    return request.on_head(head);
  }

  // Room for the body its head announces, so a large reply is not copied as it grows. A
  // length that lies costs no more than the cap: the pages are only touched when written.
  void reserve_announced_body() {
    curl_off_t announced = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK || announced <= 0) return;
    const std::uint64_t room = std::min({static_cast<std::uint64_t>(announced), request.max_response_bytes,
                                         kMaxAnnouncedBodyRoom});
    response.body.reserve(static_cast<std::size_t>(room));
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t items, void* arg) {
    auto* self = static_cast<Transfer*>(arg);
    const std::size_t n = size * items;
    std::string_view line(data, n);
    try {
      if (line.starts_with("HTTP/")) {
        // A new head (interim 1xx, or the next hop of a redirect): only the last one counts.
        self->response.headers.clear();
      } else if (line == "\r\n" || line == "\n") {
        // The end of a head: the final one is handed over now, not at the first body byte,
        // so that a reply whose body never comes is still seen.
        if (!self->head_delivered && self->is_final_head() && !self->deliver_head()) {
          self->stop = Stop::Skipped;
          return 0;
        }
      } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        if (!self->response.headers.empty()) {
          auto folded = trim(line);
          if (!folded.empty()) self->response.headers.back().second.append(" ").append(folded);
        }
      } else if (auto colon = line.find(':'); colon != line.npos) {
        self->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                            std::string(trim(line.substr(colon + 1))));
      }
    } catch (...) {
      self->callback_error = std::current_exception();
      self->stop = Stop::CallbackThrew;
      return 0;
    }
    return n;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t items, void* arg) {
    auto* self = static_cast<Transfer*>(arg);
    const std::size_t n = size * items;
    try {
      if (!self->head_delivered && !self->deliver_head()) {
        self->stop = Stop::Skipped;
        return 0;
      }
      self->received += n;
      if (self->received > self->request.max_response_bytes) {
        self->stop = Stop::TooLarge;
        return 0;
      }
      std::string_view chunk(data, n);
      if (!self->request.on_body && self->response.body.empty()) self->reserve_announced_body();
      if (self->request.on_body) {
        if (!self->request.on_body(chunk)) {
          self->stop = Stop::Aborted;
          return 0;
        }
      } else {
        self->response.body.append(chunk);
      }
    } catch (...) {
      self->callback_error = std::current_exception();
      self->stop = Stop::CallbackThrew;
      return 0;
    }
    return n;
  }
};

HttpErrorKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_READ_ERROR:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return HttpErrorKind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_CLIENTCERT:
      return HttpErrorKind::Tls;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpErrorKind::TooManyRedirects;
    default:
      return HttpErrorKind::Transport;
  }
}

bool request_was_sent(CURL* easy) {
  long sent = 0;
  return curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent > 0;
}

HttpError error_of(CURLcode rc, const char* detail) {
  std::string message = curl_easy_strerror(rc);
  if (detail != nullptr && *detail != '\0') message += std::string(": ") + detail;
  return {kind_of(rc), std::move(message)};
}

}  // namespace

std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return std::string_view(value);
  return std::nullopt;
}

// Each request gets an easy handle of its own that serves that one transfer only: a reused
// easy handle can carry state of the previous reply into the next one, and nothing a peer
// sent may reach another transfer. Open connections live in multi handles instead, which
// keep no reply state; a multi serves one request at a time and goes back to the pool.
// TLS sessions are shared through a share object (safe across threads with its locks).
struct HttpClient::Pool {
  std::mutex mutex;
  std::vector<CURLM*> idle;
  CURLSH* share = nullptr;
  std::mutex share_locks[CURL_LOCK_DATA_LAST];

  Pool() {
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    if (curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      curl_share_cleanup(share);
      share = nullptr;
    }
  }
  // Every request has finished by now (the client outlives its calls), so no easy handle
  // is left in a multi or uses the share.
  ~Pool() {
    for (CURLM* multi : idle) curl_multi_cleanup(multi);
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* arg) {
    static_cast<Pool*>(arg)->share_locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* arg) { static_cast<Pool*>(arg)->share_locks[data].unlock(); }

  CURLM* acquire() {
    {
      std::lock_guard guard(mutex);
      if (!idle.empty()) {
        CURLM* multi = idle.back();
        idle.pop_back();
        return multi;
      }
    }
    CURLM* multi = curl_multi_init();
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxOpenConnectionsPerMulti);
    return multi;
  }

  void release(CURLM* multi) {
    {
      std::lock_guard guard(mutex);
      if (idle.size() < kMaxIdleMultis) {
        idle.push_back(multi);
        return;
      }
    }
    curl_multi_cleanup(multi);
  }

  // Runs one transfer to its end in a multi handle taken from the pool, as curl_easy_perform
  // would, and leaves the connection in that multi's cache for the next request.
  CURLcode perform(CURL* easy) {
    CURLM* multi = acquire();
    if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      release(multi);
      return CURLE_OUT_OF_MEMORY;
    }
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
          result = message->data.result;
          done = true;
        }
      }
      if (done) break;
      // Time-outs are libcurl's: the poll only waits for the next socket event or timer.
      if (mc == CURLM_OK && running > 0) mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        result = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_RECV_ERROR;
        break;
      }
      if (running == 0 && !done) {
        // Finished without a result message: should not happen, but never wait forever.
        result = CURLE_RECV_ERROR;
        break;
      }
    }
    curl_multi_remove_handle(multi, easy);
    release(multi);
    return result;
  }
};

HttpClient::HttpClient(std::unique_ptr<Pool> pool, HttpClientOptions options)
    : pool_(std::move(pool)), options_(std::move(options)) {}
HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientOptions options) {
  if (CURLcode rc = global_init_result(); rc != CURLE_OK)
    return std::unexpected(std::string("HTTP client unavailable: ") + curl_easy_strerror(rc));
  auto pool = std::make_unique<Pool>();
  if (pool->share == nullptr) return std::unexpected(std::string("HTTP client unavailable: out of memory"));
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(pool), std::move(options)));
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) {
  if (has_line_break_or_nul(request.url))
    return std::unexpected(HttpError{HttpErrorKind::InvalidRequest, "invalid URL"});

  // Declared before the handle: the handle is cleaned up before these go away.
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SListDeleter> header_list;
  std::unique_ptr<curl_slist, SListDeleter> resolve_list;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  std::vector<std::unique_ptr<PartReader>> part_readers;

  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) return std::unexpected(HttpError{HttpErrorKind::Transport, "out of memory"});
  CURL* easy = handle.get();

  Transfer transfer{request, easy, {}, false, Stop::None, 0, nullptr, std::nullopt};

  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return false;
    header_list.release();
    header_list.reset(next);
    return true;
  };

  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || name.find(':') != name.npos || has_line_break_or_nul(name) || has_line_break_or_nul(value))
      return std::unexpected(HttpError{HttpErrorKind::InvalidRequest, "invalid header"});
    if (same_name(name, "Content-Type")) has_content_type = true;
    // "Name;" is libcurl's way of sending a header with an empty value.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value))
      return std::unexpected(HttpError{HttpErrorKind::Transport, "out of memory"});
  }
  // Waiting for "100 Continue" only adds a round trip (or a second's stall with peers that never send it).
  add_header("Expect:");

  curl_easy_setopt(easy, CURLOPT_SHARE, pool_->share);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  // No proxy, whatever the environment says, unless the request asks for the system's.
  if (!request.use_environment_proxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  }
  if (request.upload_buffer_bytes > 0)
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(request.upload_buffer_bytes));
  // Replies are read in pieces of this size, as the curl tool reads them: with libcurl's 16 KiB a
  // camera frame or a photo costs several times the reads (each a system call and a callback).
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  if (request.max_redirects > 0) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  } else {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (request.allow_address) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &transfer);
  }
  if (options_.ca_file) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file->c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  for (const auto& entry : options_.resolve) {
    curl_slist* next = curl_slist_append(resolve_list.get(), entry.c_str());
    if (next == nullptr) return std::unexpected(HttpError{HttpErrorKind::Transport, "out of memory"});
    resolve_list.release();
    resolve_list.reset(next);
  }
  if (resolve_list) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_list.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

  const char* verb = nullptr;
  switch (request.method) {
    case HttpMethod::Get:
      verb = "GET";
      break;
    case HttpMethod::Post:
      verb = "POST";
      break;
    case HttpMethod::Put:
      verb = "PUT";
      break;
    case HttpMethod::Patch:
      verb = "PATCH";
      break;
    case HttpMethod::Delete:
      verb = "DELETE";
      break;
    case HttpMethod::Head:
      verb = "HEAD";
      break;
  }

  const auto& content = request.body.content;
  if (std::holds_alternative<std::vector<MultipartPart>>(content)) {
    mime.reset(curl_mime_init(easy));
    if (!mime) return std::unexpected(HttpError{HttpErrorKind::Transport, "out of memory"});
    for (const auto& part : std::get<std::vector<MultipartPart>>(content)) {
      if (has_line_break_or_nul(part.name) || has_line_break_or_nul(part.content_type) ||
          (part.filename && has_line_break_or_nul(*part.filename)))
        return std::unexpected(HttpError{HttpErrorKind::InvalidRequest, "invalid multipart part"});
      curl_mimepart* p = curl_mime_addpart(mime.get());
      if (p == nullptr) return std::unexpected(HttpError{HttpErrorKind::Transport, "out of memory"});
      curl_mime_name(p, part.name.c_str());
      if (const auto* file = std::get_if<std::filesystem::path>(&part.data)) {
        if (CURLcode rc = curl_mime_filedata(p, file->c_str()); rc != CURLE_OK)
          return std::unexpected(HttpError{HttpErrorKind::InvalidRequest, "upload file cannot be read"});
        // filedata names the part after the file; only an explicit name goes out.
        curl_mime_filename(p, nullptr);
      } else {
        std::string_view bytes = std::holds_alternative<std::string>(part.data)
                                     ? std::string_view(std::get<std::string>(part.data))
                                     : std::get<BorrowedBytes>(part.data).data;
        auto reader = std::make_unique<PartReader>(PartReader{bytes});
        curl_mime_data_cb(p, static_cast<curl_off_t>(bytes.size()), &PartReader::read, &PartReader::seek, nullptr,
                          reader.get());
        part_readers.push_back(std::move(reader));
      }
      if (part.filename) curl_mime_filename(p, part.filename->c_str());
      if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime.get());
    if (request.method != HttpMethod::Post) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb);
  } else if (std::holds_alternative<std::monostate>(content)) {
    switch (request.method) {
      case HttpMethod::Get:
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        break;
      case HttpMethod::Head:
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        break;
      case HttpMethod::Post:
        // An empty body, sent with Content-Length: 0 (libcurl would otherwise read standard input).
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
        if (!has_content_type) add_header("Content-Type:");
        break;
      default:
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb);
        break;
    }
  } else {
    if (request.method == HttpMethod::Head)
      return std::unexpected(HttpError{HttpErrorKind::InvalidRequest, "HEAD request with a body"});
    std::string_view bytes = std::holds_alternative<std::string>(content)
                                 ? std::string_view(std::get<std::string>(content))
                                 : std::get<BorrowedBytes>(content).data;
    // POSTFIELDS points at the caller's bytes; libcurl does not copy them.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bytes.data());
    if (request.method != HttpMethod::Post) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb);
    if (!has_content_type) {
      const auto& type = request.body.content_type;
      if (has_line_break_or_nul(type))
        return std::unexpected(HttpError{HttpErrorKind::InvalidRequest, "invalid content type"});
      // An empty "Content-Type:" keeps libcurl from claiming a form body.
      add_header(type.empty() ? std::string("Content-Type:") : "Content-Type: " + type);
    }
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());

  const CURLcode rc = pool_->perform(easy);

  if (transfer.stop == Stop::CallbackThrew) std::rethrow_exception(transfer.callback_error);
  if (transfer.stop == Stop::Skipped) {
    transfer.response.body.clear();
    transfer.response.body_skipped = true;
    return std::move(transfer.response);
  }
  if (transfer.stop == Stop::TooLarge)
    return std::unexpected(
        HttpError{HttpErrorKind::BodyTooLarge,
                  "reply body larger than " + std::to_string(request.max_response_bytes) + " bytes", true});
  if (transfer.stop == Stop::Aborted)
    return std::unexpected(HttpError{HttpErrorKind::Aborted, "stopped by the body reader", true});
  if (rc != CURLE_OK) {
    HttpError error = error_of(rc, error_buffer);
    if (rc == CURLE_COULDNT_CONNECT && transfer.refused_address)
      error.message = "refused to connect to " + *transfer.refused_address + ", which is not an allowed address";
    // libcurl reports a reply header line longer than it keeps (CURL_MAX_HTTP_HEADER) as
    // "Out of memory"; after the request went out and before the head was complete, that
    // is what it means.
    if (rc == CURLE_OUT_OF_MEMORY && !transfer.head_delivered && request_was_sent(easy))
      error.message = "Response header too large";
    error.head_received = transfer.head_delivered;
    return std::unexpected(std::move(error));
  }
  if (!transfer.head_delivered && !transfer.deliver_head()) transfer.response.body_skipped = true;
  return std::move(transfer.response);
}

}  // namespace pictova::core
