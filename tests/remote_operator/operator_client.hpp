// An HTTP client of the operator page for loopback tests: it keeps the session cookie
// after a login and sends the page's own origin with every POST.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "operator_booth.hpp"

namespace pictova::remote_operator::test {

class OperatorClient {
 public:
  explicit OperatorClient(int port) : port_(port), client_("127.0.0.1", port) {
    client_.set_read_timeout(std::chrono::seconds(30));
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  httplib::Result post(const std::string& path, const std::string& body,
                       const std::string& content_type = "application/json") {
    httplib::Headers headers{{"Origin", origin()}};
    if (!cookie.empty()) headers.emplace("Cookie", cookie);
    return client_.Post(path.c_str(), headers, body, content_type.c_str());
  }

  httplib::Result get(const std::string& path) {
    httplib::Headers headers;
    if (!cookie.empty()) headers.emplace("Cookie", cookie);
    return client_.Get(path.c_str(), headers);
  }

  // Status and body of a GET (-1 and the error when there was no answer).
  std::pair<int, std::string> fetch(const std::string& path) {
    auto res = get(path);
    if (!res) return {-1, httplib::to_string(res.error())};
    return {res->status, res->body};
  }

  // Logs in with the test password and keeps the cookie (a fatal failure when refused).
  void log_in() {
    auto res = post("/operator/api/session", nlohmann::json{{"password", kOperatorPassword}}.dump());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 204) << res->body;
    const std::string set_cookie = res->get_header_value("set-cookie");
    cookie = set_cookie.substr(0, set_cookie.find(';'));
  }

  // A GET's body as JSON; discarded (not an error value) unless the answer was 200.
  nlohmann::json get_json(const std::string& path) {
    auto [status, body] = fetch(path);
    if (status != 200) return nlohmann::json::value_t::discarded;
    return nlohmann::json::parse(body, nullptr, false);
  }

  // For requests the helpers above do not make (another origin, say).
  httplib::Client& http() { return client_; }

  std::string cookie;

 private:
  int port_;
  httplib::Client client_;
};

}  // namespace pictova::remote_operator::test
