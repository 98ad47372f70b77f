// The program's one HTTP client (libcurl underneath). Every outside service is reached
// through it so that time-outs, redirects, proxies and body limits are set in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/net_address.hpp"

namespace pictova::core {

enum class HttpMethod { Get, Post, Put, Patch, Delete, Head };

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, name compared without regard to case.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

// Bytes the caller keeps alive until send() returns; they are never copied, so large
// uploads cost no extra memory.
struct BorrowedBytes {
  std::string_view data;
};

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;  // empty: no Content-Type line for the part
  // Owned bytes, borrowed bytes, or a file streamed from disk while sending.
  std::variant<std::string, BorrowedBytes, std::filesystem::path> data;
};

struct HttpBody {
  std::variant<std::monostate, std::string, BorrowedBytes, std::vector<MultipartPart>> content;
  std::string content_type;  // ignored for multipart (the client writes the boundary)

  static HttpBody none() { return {}; }
  static HttpBody bytes(std::string data, std::string content_type) {
    return {std::move(data), std::move(content_type)};
  }
  static HttpBody borrowed(std::string_view data, std::string content_type) {
    return {BorrowedBytes{data}, std::move(content_type)};
  }
  static HttpBody json(std::string text) { return bytes(std::move(text), "application/json"); }
  static HttpBody multipart(std::vector<MultipartPart> parts) { return {std::move(parts), {}}; }
};

inline constexpr std::uint64_t kDefaultMaxResponseBytes = 16 * 1024 * 1024;

// What is known of a reply before its body: the final status, its headers and the peer's address.
struct HttpResponseHead {
  int status = 0;
  HttpHeaders headers;
  std::string remote_address;  // numeric IP of the peer that answered
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;  // http or https only
  HttpHeaders headers;
  HttpBody body;

  // Zero leaves libcurl's own default (connect 300 s, total none). The total covers
  // connecting, sending and the whole reply.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  // 0: a 3xx reply is returned as it is; N: up to N redirects are followed (http/https only).
  int max_redirects = 0;
  // Outside services on the internet go through the system's proxy settings (on Linux the
  // https_proxy/no_proxy variables); peers on the local network and loopback never do.
  bool use_environment_proxy = false;

  // Bytes of the request body handed to the socket at a time; 0 keeps libcurl's default
  // (64 KiB). Large uploads over a fast LAN go quicker with a bigger buffer.
  std::size_t upload_buffer_bytes = 0;

  // A reply body larger than this fails with HttpErrorKind::BodyTooLarge.
  std::uint64_t max_response_bytes = kDefaultMaxResponseBytes;
  // Called once as soon as the final head has arrived, before any body byte. Returning
  // false skips the body: send() then returns the head with an empty body.
  std::function<bool(const HttpResponseHead&)> on_head;
  // When set, asked with the address of every connection the request is about to open
  // (those of followed redirects included); false refuses it before a packet is sent,
  // and the request fails with HttpErrorKind::Connect.
  std::function<bool(const IpAddress&)> allow_address;
  // When set, body bytes go here chunk by chunk instead of into HttpResponse::body.
  // Returning false stops the transfer with HttpErrorKind::Aborted.
  std::function<bool(std::string_view chunk)> on_body;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string remote_address;
  std::string body;  // empty when streamed to on_body or skipped by on_head
  bool body_skipped = false;

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

enum class HttpErrorKind {
  InvalidRequest,    // unusable address, scheme other than http/https, unreadable upload file
  Connect,           // host not resolved or not reachable
  Tls,               // handshake or certificate failure
  Timeout,           // connect or total time-out
  Transport,         // the connection broke while sending or receiving
  TooManyRedirects,  // more than max_redirects
  BodyTooLarge,      // the reply body passed max_response_bytes
  Aborted,           // on_body asked to stop
};

struct HttpError {
  HttpErrorKind kind;
  // libcurl's description. It never contains request headers or bodies.
  std::string message;
  // The final head had arrived: the failure came while reading the body.
  bool head_received = false;
};

// Settings of one client that only C++ callers give (tests pointing the client at their
// own fakes); nothing reads them from a file, the environment or a command argument.
struct HttpClientOptions {
  // Trust only the CA certificates in this PEM file instead of the system's.
  std::optional<std::filesystem::path> ca_file;
  // "host:port:address" entries used instead of the name resolver.
  std::vector<std::string> resolve;
};

// Safe to share between threads; send() may run on several threads at once. Connections
// are kept open between calls and reused, and a reused connection is not asked about
// again: give every request of one client the same allow_address.
class HttpClient {
 public:
  // Fails only when libcurl cannot be initialised.
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Blocks until the reply is complete, an error occurs or a time-out passes. Proxies from
  // the environment are used only when the request asks for them.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request);

 private:
  struct Pool;
  HttpClient(std::unique_ptr<Pool> pool, HttpClientOptions options);
  std::unique_ptr<Pool> pool_;
  HttpClientOptions options_;
};

}  // namespace pictova::core
