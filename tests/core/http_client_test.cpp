/*
 * Drives HttpClient over real loopback connections and checks both ends: the reply or error the
 * caller gets, and what the peer received. Ordinary cases use FakeHttpPeer with scripted routes,
 * the multipart case a real httplib server, and malformed or exactly shaped replies come from
 * RawHttpPeer, which writes given bytes. A typical test sets up its peer, adjusts a request made
 * by get(), sends it through client() and tells failures apart by HttpErrorKind and head_received.
 * RawHttpPeer uses up its script in order, so the order of sends matters there.
 */
#include "core/http_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/fake_http_peer.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::core {
namespace {

using namespace std::chrono_literals;
using support::FakeHttpPeer;
using support::FakeReply;

std::shared_ptr<HttpClient> client() {
  auto created = HttpClient::create();
  EXPECT_TRUE(created.has_value());
  return *created;
}

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  // A limit on the whole exchange, so that a client that hangs fails its test instead of stalling
  // the run. The tests about timeouts set a shorter one.
  request.total_timeout = 10s;
  return request;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAsGiven) {
  struct Case {
    HttpMethod method;
    std::string verb;
    HttpBody body;
    std::string want_body;
    std::string want_type;
  };
  // The POST without a body has its own row because it must still announce Content-Length: 0. The
  // borrowed text is a literal and so outlives the send.
  const std::vector<Case> cases = {
      {HttpMethod::Get, "GET", HttpBody::none(), "", ""},
      {HttpMethod::Post, "POST", HttpBody::json(R"({"a":1})"), R"({"a":1})", "application/json"},
      {HttpMethod::Post, "POST", HttpBody::none(), "", ""},
      {HttpMethod::Put, "PUT", HttpBody::bytes("raw", "application/octet-stream"), "raw", "application/octet-stream"},
      {HttpMethod::Patch, "PATCH", HttpBody::borrowed("part", "text/plain"), "part", "text/plain"},
      {HttpMethod::Delete, "DELETE", HttpBody::none(), "", ""},
  };
  FakeHttpPeer peer;
  auto http = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    peer.clear_requests();
    peer.on(c.verb, "/v1/thing", FakeReply(201, "done", "text/plain"));
    auto request = get(peer.base_url() + "/v1/thing?x=1&y=two");
    request.method = c.method;
    request.headers = {{"apikey", "k-123"}, {"Authorization", "Bearer t-456"}};
    request.body = c.body;
    auto reply = http->send(request);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->body, "done");
    EXPECT_EQ(reply->header("content-type").value_or(""), "text/plain");
    EXPECT_EQ(reply->remote_address, "127.0.0.1");

    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.verb);
    EXPECT_EQ(seen[0].path, "/v1/thing");
    EXPECT_EQ(seen[0].query, "x=1&y=two");
    EXPECT_EQ(seen[0].header("apikey"), "k-123");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer t-456");
    EXPECT_EQ(seen[0].body, c.want_body);
    EXPECT_EQ(seen[0].header("Content-Type"), c.want_type);
    // libcurl may add "Expect: 100-continue" to an upload and wait for the peer's go-ahead. The
    // client is held to sending no such header.
    EXPECT_FALSE(seen[0].has_header("Expect"));
    if (c.method == HttpMethod::Post) {
      EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(c.want_body.size()));
    }
  }
}

TEST(HttpClient, RefusesHeaderInjectionAndOtherSchemes) {
  auto http = client();
  auto request = get("http://127.0.0.1:9/");
  // Sent as it is, the CR LF in the value would start a second header line named Injected. The
  // kind checked below tells a refused request from a failed attempt to connect.
  request.headers = {{"X-Test", "a\r\nInjected: yes"}};
  auto reply = http->send(request);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, HttpErrorKind::InvalidRequest);

  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "not a url"}) {
    auto r = http->send(get(url));
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().kind, HttpErrorKind::InvalidRequest) << url << ": " << r.error().message;
  }
}

TEST(HttpClient, RedirectsAreReturnedUnlessAllowed) {
  FakeHttpPeer peer;
  peer.on("GET", "/a", FakeReply(302, "").with_header("Location", "/b"));
  peer.on("GET", "/b", FakeReply(302, "").with_header("Location", "/c"));
  peer.on("GET", "/c", FakeReply(200, "end"));
  auto http = client();

  // get() leaves max_redirects untouched, so this shows the default: the 302 is an ordinary reply
  // and /b is not requested.
  auto none = http->send(get(peer.base_url() + "/a"));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->status, 302);
  EXPECT_EQ(none->header("Location").value_or(""), "/b");
  EXPECT_EQ(peer.request_count(), 1u);

  auto request = get(peer.base_url() + "/a");
  // From /a to /b is the first hop and from /b to /c the second, so 2 is just enough. The limit of
  // 1 further down stops at /b with an error instead of handing back the second 302.
  request.max_redirects = 2;
  auto followed = http->send(request);
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "end");
  // Only the final reply's headers are kept.
  EXPECT_FALSE(followed->header("Location").has_value());

  request.max_redirects = 1;
  auto too_many = http->send(request);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().kind, HttpErrorKind::TooManyRedirects);
}

TEST(HttpClient, ReplyBodyCapIsExactAndDistinct) {
  FakeHttpPeer peer;
  const std::string body(100'000, 'x');
  peer.on("GET", "/big", FakeReply(200, body, "application/octet-stream"));
  auto http = client();

  auto request = get(peer.base_url() + "/big");
  // The cap is inclusive: 100,000 bytes pass under a cap of 100,000 and fail under 99,999.
  request.max_response_bytes = body.size();
  auto fits = http->send(request);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->body, body);

  request.max_response_bytes = body.size() - 1;
  auto over = http->send(request);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, HttpErrorKind::BodyTooLarge);
}

TEST(HttpClient, StreamsBodyToReaderAndStopsWhenAsked) {
  FakeHttpPeer peer;
  std::string body;
  for (int i = 0; i < 50'000; ++i) body += static_cast<char>('a' + i % 26);
  peer.on("GET", "/stream", FakeReply(200, body, "application/octet-stream"));
  auto http = client();

  std::string streamed;
  auto request = get(peer.base_url() + "/stream");
  // How the body is cut into chunks is up to the transfer, so they are joined and compared as a
  // whole. With a reader set, reply->body stays empty.
  request.on_body = [&](std::string_view chunk) {
    streamed.append(chunk);
    return true;
  };
  auto reply = http->send(request);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->body.empty());
  EXPECT_EQ(streamed, body);

  request.on_body = [](std::string_view) { return false; };
  auto stopped = http->send(request);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, HttpErrorKind::Aborted);

  // The cap also holds for a streamed body.
  request.on_body = [](std::string_view) { return true; };
  request.max_response_bytes = 1000;
  auto capped = http->send(request);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().kind, HttpErrorKind::BodyTooLarge);
}

TEST(HttpClient, HeadCallbackSeesStatusAndCanSkipBody) {
  FakeHttpPeer peer;
  peer.on("GET", "/err", FakeReply(400, std::string(10'000, 'e')));
  auto http = client();
  std::optional<HttpResponseHead> seen;
  auto request = get(peer.base_url() + "/err");
  request.max_response_bytes = 10;  // the skipped body must not count
  // Returning false declines the body without failing the send: unlike false from on_body, which
  // gives Aborted, it leads to a reply with body_skipped set. The head is copied out to be checked
  // after the send.
  request.on_head = [&](const HttpResponseHead& head) {
    seen = head;
    return false;
  };
  auto reply = http->send(request);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->status, 400);
  EXPECT_TRUE(reply->body_skipped);
  EXPECT_TRUE(reply->body.empty());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->status, 400);
  EXPECT_EQ(seen->remote_address, "127.0.0.1");
  EXPECT_EQ(find_header(seen->headers, "content-length").value_or(""), "10000");
}

TEST(HttpClient, PeerThatNeverAnswersTimesOut) {
  FakeHttpPeer peer;
  peer.on("POST", "/slow", FakeReply(200, "late"));
  peer.hold_requests();
  auto http = client();
  auto request = get(peer.base_url() + "/slow");
  request.method = HttpMethod::Post;
  // Far below the 10 s that get() sets. The 3 s bound below leaves room for a slow machine and
  // still shows that the shorter limit was used.
  request.total_timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto reply = http->send(request);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, HttpErrorKind::Timeout);
  EXPECT_LT(elapsed, 3s);
  peer.release_held();
}

TEST(HttpClient, UnreachablePeerIsAConnectError) {
  // A peer that has come and gone leaves a port number where nothing listens any more, so the
  // connection is refused.
  int port = 0;
  {
    FakeHttpPeer closed;
    port = closed.port();
  }
  auto request = get("http://127.0.0.1:" + std::to_string(port) + "/x");
  request.connect_timeout = 2s;
  auto reply = client()->send(request);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, HttpErrorKind::Connect);
}

TEST(HttpClient, IgnoresProxiesFromTheEnvironment) {
  FakeHttpPeer target;
  FakeHttpPeer proxy;
  target.on("GET", "/direct", FakeReply(200, "direct"));
  proxy.on("GET", "/direct", FakeReply(200, "proxied"));
  // Values are copied into strings, since setenv may invalidate what getenv returned. nullopt
  // marks a variable that was not set, so that it is removed afterwards instead of being left
  // empty.
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name :
       {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
    const char* old = std::getenv(name);
    saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  setenv("http_proxy", proxy.base_url().c_str(), 1);
  setenv("ALL_PROXY", proxy.base_url().c_str(), 1);
  setenv("all_proxy", proxy.base_url().c_str(), 1);
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  // The client is made with the variables in place, so they would take effect whether read at
  // creation or at send. The environment is restored before the checks, as a failed ASSERT returns
  // at once.
  auto reply = client()->send(get(target.base_url() + "/direct"));
  for (const auto& [name, value] : saved) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->body, "direct");
  EXPECT_EQ(proxy.request_count(), 0u);
}

TEST(HttpClient, LargeBorrowedUploadArrivesIntact) {
  FakeHttpPeer peer;
  // The peer answers with size and hash, so the 4 MiB need not be sent back. The hashes can be
  // compared because both sides run in one process.
  peer.on("PUT", "/upload", [](const support::RecordedRequest& r) {
    return FakeReply(200, std::to_string(r.body.size()) + ":" + std::to_string(std::hash<std::string>{}(r.body)));
  });
  std::string data(4 * 1024 * 1024, '\0');
  // The pattern repeats every 251 bytes, a prime, so it does not line up with power-of-two
  // buffers, and a lost or repeated buffer changes what is hashed.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  auto request = get(peer.base_url() + "/upload");
  request.method = HttpMethod::Put;
  request.body = HttpBody::borrowed(data, "application/octet-stream");
  auto reply = client()->send(request);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->body, std::to_string(data.size()) + ":" + std::to_string(std::hash<std::string>{}(data)));
}

// A real multipart parser on the other side: the fake peer keeps only plain bodies.
TEST(HttpClient, MultipartPartsArriveWithNamesTypesAndContent) {
  support::TempDataDir temp;
  const auto file = temp.root() / "photo.jpg";
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string("\xff\xd8jpeg-bytes\xff\xd9", 14);
  }

  httplib::Server server;
  // An empty callback replaces httplib's default socket options, which turn on address or port
  // reuse, so the port picked below is not shared with another listener.
  server.set_socket_options([](socket_t) {});
  std::promise<httplib::MultipartFormDataMap> received;
  server.Post("/form", [&](const httplib::Request& req, httplib::Response& res) {
    received.set_value(req.files);
    res.set_content("ok", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // listen_after_bind blocks, hence the thread. Waiting for is_running makes sure that the later
  // stop() meets a running server; otherwise join() could wait forever.
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);

  const std::string borrowed = "borrowed text";
  auto request = get("http://127.0.0.1:" + std::to_string(port) + "/form");
  request.method = HttpMethod::Post;
  // One part for each source of content: an owned string, borrowed bytes and a file path. A part
  // without a file name is a plain field, which the server reports with an empty filename.
  std::vector<MultipartPart> parts;
  parts.push_back({"meta", std::nullopt, "application/json", std::string(R"({"k":"v"})")});
  parts.push_back({"note", std::nullopt, "", BorrowedBytes{borrowed}});
  parts.push_back({"image", "upload.jpg", "image/jpeg", file});
  request.body = HttpBody::multipart(std::move(parts));
  auto reply = client()->send(request);
  // The server is stopped and its thread joined before the first check of the reply: returning
  // early with a joinable thread would call std::terminate.
  server.stop();
  listener.join();

  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  auto files = received.get_future().get();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files.find("meta")->second.content, R"({"k":"v"})");
  EXPECT_EQ(files.find("meta")->second.content_type, "application/json");
  EXPECT_EQ(files.find("meta")->second.filename, "");
  EXPECT_EQ(files.find("note")->second.content, borrowed);
  EXPECT_EQ(files.find("image")->second.filename, "upload.jpg");
  EXPECT_EQ(files.find("image")->second.content_type, "image/jpeg");
  EXPECT_EQ(files.find("image")->second.content, std::string("\xff\xd8jpeg-bytes\xff\xd9", 14));
}

TEST(HttpClient, MissingUploadFileIsAnInvalidRequest) {
  FakeHttpPeer peer;
  peer.on("POST", "/form", FakeReply{});
  auto request = get(peer.base_url() + "/form");
  request.method = HttpMethod::Post;
  std::vector<MultipartPart> parts;
  parts.push_back({"image", "x.jpg", "image/jpeg", std::filesystem::path("/nonexistent/pictova/x.jpg")});
  request.body = HttpBody::multipart(std::move(parts));
  auto reply = client()->send(request);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, HttpErrorKind::InvalidRequest);
}

TEST(HttpClient, ServesConcurrentRequests) {
  FakeHttpPeer peer;
  peer.on("GET", "/n", [](const support::RecordedRequest& r) { return FakeReply(200, r.query); });
  auto http = client();
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < 8; ++i) {
    // i is copied because the loop moves on while the task runs. The numbers i * 10 + j are
    // unique, so task 3 expects "30,31,32,33,34," and a reply handed to the wrong caller shows up.
    results.push_back(std::async(std::launch::async, [&, i] {
      std::string out;
      for (int j = 0; j < 5; ++j) {
        auto reply = http->send(get(peer.base_url() + "/n?" + std::to_string(i * 10 + j)));
        out += reply ? reply->body + "," : "error,";
      }
      return out;
    }));
  }
  for (int i = 0; i < 8; ++i) {
    std::string want;
    for (int j = 0; j < 5; ++j) want += std::to_string(i * 10 + j) + ",";
    EXPECT_EQ(results[i].get(), want);
  }
}

// A peer that writes raw bytes: malformed replies no real server library would send. Each
// connection reads one request head, answers with the next scripted reply and then closes,
// unless the reply is marked to keep the connection open.
class RawHttpPeer {
 public:
  struct Reply {
    std::string bytes;
    bool keep_open = false;
  };

  // Port 0 lets the system pick a free port, and getsockname then writes it into address, where
  // port_ is taken from. The thread starts last, when listener and script are ready.
  explicit RawHttpPeer(std::vector<Reply> script) : script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("raw peer: cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order counts. shutdown makes the waiting accept4 fail, which ends serve(). The listener is
  // closed only after the join, so that its number cannot be reused while the thread still works
  // with it.
  ~RawHttpPeer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  RawHttpPeer(const RawHttpPeer&) = delete;
  RawHttpPeer& operator=(const RawHttpPeer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int connections() const { return connections_.load(); }

 private:
  // Serves one connection at a time. next lives outside the accept loop, so the script runs on
  // across connections and starts over at its end: two replies go out as 0, 1, 0, 1. Only request
  // heads are consumed, so this peer suits requests without a body.
  void serve() {
    std::size_t next = 0;
    while (true) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++connections_;
      // Five seconds for each recv, so that a client holding its connection open without sending
      // cannot block the destructor's join for long.
      timeval limit{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string pending;
      bool keep = true;
      while (keep) {
        std::size_t end;
        // A head may arrive in pieces, so bytes are collected until the empty line shows. A closed
        // connection or a timeout leaves end at npos, which ends this connection without a reply.
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
          char buffer[4096];
          const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          pending.append(buffer, static_cast<std::size_t>(n));
        }
        if (end == std::string::npos) break;
        // Drops the head with the four bytes of its terminator and keeps whatever has already
        // arrived of the next request.
        pending.erase(0, end + 4);
        // The result of send is ignored, because a client may hang up midway through such replies.
        // MSG_NOSIGNAL turns the SIGPIPE of that case into a plain error.
        const Reply& reply = script_[next++ % script_.size()];
        (void)send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
        keep = reply.keep_open;
      }
      close(fd);
    }
  }

  std::vector<Reply> script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A reply whose first header line is a folded continuation must not reach into what the
// previous transfer left behind; any peer on the network can send this pair.
TEST(HttpClient, MalformedRepliesInARowDoNotCrash) {
  RawHttpPeer peer({{"HTTP/-\n:\n"}, {"HTTP/e\n :\n"}});
  FakeHttpPeer good;
  good.on("GET", "/ok", FakeReply(200, "fine", "text/plain"));
  auto http = client();
  auto request = get(peer.url());
  request.total_timeout = 5s;
  // libcurl reads the first as a bodiless reply; the second, whose only header line is a
  // folded continuation, must not take anything from the reply before it. Many rounds: a
  // stale pointer into freed memory does not always crash at once without a sanitizer.
  for (int round = 0; round < 1000; ++round) {
    auto first = http->send(request);
    auto second = http->send(request);
    // Either outcome is accepted for the second reply, but if it counts as a success it must be
    // empty.
    if (second) {
      ASSERT_TRUE(second->headers.empty()) << "round " << round;
      ASSERT_TRUE(second->body.empty()) << "round " << round;
    }
  }
  // The client still works for a well-formed peer afterwards.
  auto fine = http->send(get(good.base_url() + "/ok"));
  ASSERT_TRUE(fine.has_value()) << fine.error().message;
  EXPECT_EQ(fine->body, "fine");
}

// libcurl keeps header lines up to 100 KB and calls a longer one "Out of memory"; the
// client says what it was.
TEST(HttpClient, AnOversizedHeaderLineIsReportedAsSuch) {
  const std::string big(200'000, 'h');
  // The replies are used in this order: a header line over the limit, a status line over it, and a
  // line of about 60,000 characters that fits. The loop takes the first two and the send after it
  // the third.
  RawHttpPeer peer({{"HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 2\r\n\r\nok"},
                    {"HTTP/1.1 200 " + big + "\r\nContent-Length: 2\r\n\r\nok"},
                    {"HTTP/1.1 200 OK\r\nX-Fits: " + std::string(60'000, 'f') + "\r\nContent-Length: 2\r\n\r\nok"}});
  auto http = client();
  for (int i = 0; i < 2; ++i) {
    auto reply = http->send(get(peer.url()));
    ASSERT_FALSE(reply.has_value()) << i;
    EXPECT_EQ(reply.error().message, "Response header too large") << i;
    EXPECT_FALSE(reply.error().head_received);
  }
  auto fits = http->send(get(peer.url()));
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  EXPECT_EQ(fits->body, "ok");
  EXPECT_EQ(fits->header("X-Fits")->size(), 60'000u);
}

// A reply's announced length only sizes the room for its body: the body is what arrived,
// a length that lies gives an error or the announced bytes, never a crash or a success
// with bytes missing, and an absurd length costs no more than the body limit.
TEST(HttpClient, AnnouncedLengthsThatLieNeitherCrashNorPassForWholeBodies) {
  const std::string big(300'000, 'b');
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::string> body;  // none: the send fails
    std::optional<HttpErrorKind> kind = std::nullopt;
  };
  // With 400000 announced, the close after 300,000 bytes is an error. 4611686018427387904 is 2 to
  // the power of 62 and still fits a signed 64-bit number, so it can pass as a length and the row
  // tests what is done with it. With 5 announced, the body ends after five bytes and the rest is
  // not part of it.
  const std::vector<Case> cases = {
      {"exact", "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + big, big},
      {"no length, read to the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big, big},
      {"longer than sent", "HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n" + big, std::nullopt},
      {"absurdly long", "HTTP/1.1 200 OK\r\nContent-Length: 4611686018427387904\r\n\r\nabc", std::nullopt},
      {"shorter than sent", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + big, "bbbbb"},
      {"over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + big, std::nullopt,
       HttpErrorKind::BodyTooLarge},
  };
  auto http = client();
  for (const Case& c : cases) {
    RawHttpPeer peer({{c.reply}});
    auto request = get(peer.url());
    request.total_timeout = 5s;
    if (c.kind == HttpErrorKind::BodyTooLarge) request.max_response_bytes = 100'000;
    auto reply = http->send(request);
    if (c.body) {
      ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().message;
      EXPECT_EQ(reply->body.size(), c.body->size()) << c.name;
      // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of up to 300,000
      // bytes.
      EXPECT_TRUE(reply->body == *c.body) << c.name;
      continue;
    }
    ASSERT_FALSE(reply.has_value()) << c.name << " gave " << reply->body.size() << " bytes as a success";
    // Each failing row sends a complete head first, so the error has to say that one was received.
    EXPECT_TRUE(reply.error().head_received) << c.name;
    if (c.kind) {
      EXPECT_EQ(reply.error().kind, *c.kind) << c.name << ": " << reply.error().message;
    }
  }
}

// Requests one after another reuse the open connection, also across threads.
TEST(HttpClient, KeepsConnectionsOpenBetweenRequests) {
  // Content-Length tells the client where the body ends while the connection stays open. http is
  // declared after peer and so destroyed first, before the peer's destructor waits for its thread.
  RawHttpPeer peer({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-N: 1\r\n\r\nok", true}});
  auto http = client();
  for (int i = 0; i < 5; ++i) {
    auto reply = http->send(get(peer.url()));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->body, "ok");
    EXPECT_EQ(reply->header("X-N").value_or(""), "1");
  }
  // get() waits for the task, so the locals it refers to stay alive. With this one, six requests
  // from two threads must have shared a single connection.
  std::async(std::launch::async, [&] {
    auto reply = http->send(get(peer.url()));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->body, "ok");
  }).get();
  EXPECT_EQ(peer.connections(), 1);
}

// The head is handed over as soon as it has arrived, so a body that never comes is told
// apart from a reply that never came.
TEST(HttpClient, HeadArrivesBeforeTheBodyAndFailuresSayWhetherItHad) {
  FakeHttpPeer peer;
  peer.on("GET", "/stall",
          FakeReply(200, std::string(1000, 'x'), "text/plain").sent_as(support::FakeBodyMode::StallAfterHead));
  peer.on("GET", "/cut", FakeReply(200, std::string(100'000, 'x'), "text/plain").sent_as(support::FakeBodyMode::CutShort));
  peer.on("GET", "/late", FakeReply(200, "x", "text/plain").after(5s));
  auto http = client();

  // The same request and callback serve all three cases, so seen is reset between them; a 200 left
  // from an earlier case would hide a callback that did not come.
  std::optional<int> seen;
  auto request = get(peer.base_url() + "/stall");
  request.total_timeout = 300ms;
  request.on_head = [&](const HttpResponseHead& head) {
    seen = head.status;
    return true;
  };
  auto stalled = http->send(request);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind, HttpErrorKind::Timeout);
  EXPECT_TRUE(stalled.error().head_received);
  EXPECT_EQ(seen, 200);

  seen.reset();
  request.url = peer.base_url() + "/cut";
  request.total_timeout = 10s;
  auto cut = http->send(request);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, HttpErrorKind::Transport);
  EXPECT_TRUE(cut.error().head_received);
  EXPECT_EQ(seen, 200);

  seen.reset();
  // The reply is due after 5 s but the limit is 300 ms, so no head arrives. The kind is Timeout as
  // for the stalled body, and only head_received tells the two apart.
  request.url = peer.base_url() + "/late";
  request.total_timeout = 300ms;
  auto late = http->send(request);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, HttpErrorKind::Timeout);
  EXPECT_FALSE(late.error().head_received);
  EXPECT_FALSE(seen.has_value());
}

TEST(HttpClient, AddressFilterRefusesConnectionsBeforeAnythingIsSent) {
  FakeHttpPeer peer;
  peer.on("GET", "/a", FakeReply(200, "ok", "text/plain"));
  auto http = client();

  std::vector<std::string> asked;
  auto request = get(peer.base_url() + "/a");
  // The filter is given the numeric address about to be used. The asked list shows that it was
  // consulted once, and the peer's count of 0 that the refusal came before any request.
  request.allow_address = [&](const IpAddress& address) {
    asked.push_back(address.to_string());
    return false;
  };
  auto refused = http->send(request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Connect);
  EXPECT_NE(refused.error().message.find("127.0.0.1"), std::string::npos) << refused.error().message;
  EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(peer.request_count(), 0u);

  request.allow_address = [](const IpAddress& address) { return address == IpAddress::v4(0x7F000001); };
  auto allowed = http->send(request);
  ASSERT_TRUE(allowed.has_value()) << allowed.error().message;
  EXPECT_EQ(allowed->body, "ok");
}

TEST(HttpClient, PinnedNamesAreUsedInsteadOfTheResolver) {
  FakeHttpPeer peer;
  peer.on("GET", "/a", FakeReply(200, "pinned", "text/plain"));
  // The entry has the form host:port:address. Names under .invalid are reserved and do not
  // resolve, so a reply can come only through the pin.
  auto created = HttpClient::create(
      HttpClientOptions{std::nullopt, {"pinned.invalid:" + std::to_string(peer.port()) + ":127.0.0.1"}});
  ASSERT_TRUE(created.has_value());
  auto reply = (*created)->send(get("http://pinned.invalid:" + std::to_string(peer.port()) + "/a"));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->body, "pinned");
  // Another client knows nothing of the pin.
  EXPECT_FALSE(client()->send(get("http://pinned.invalid:" + std::to_string(peer.port()) + "/a")).has_value());
}

}  // namespace
}  // namespace pictova::core
