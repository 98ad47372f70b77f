/*
 * Checks the hosted account client over real HTTP against a fake peer: what it sends, how it turns
 * answers into error codes, and which backend addresses it accepts. A typical test registers a
 * reply, builds a client with client_for, calls login, refresh or logout, and compares the
 * returned code or the requests the peer recorded. The table tests register the same path again
 * for each case and so depend on the latest reply being the one served. Login and refresh share
 * the token endpoint and its parsing, while logout has its own path and error codes.
 */
#include "security/auth_client.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/http_client.hpp"
#include "security/auth_test_support.hpp"
#include "support/fake_http_peer.hpp"

namespace pictova::security {
namespace {

using namespace std::chrono_literals;
using support::FakeHttpPeer;
using support::FakeReply;
using test::TokenReply;

// Sent as the apikey header of every request, and looked for in the error texts of refused
// settings.
constexpr const char* kKey = "pk-publishable-123";

std::shared_ptr<core::HttpClient> http() { return *core::HttpClient::create(); }

// The default limits suit peers that answer at once; the timeout test passes shorter ones.
std::shared_ptr<HostedAuthClient> client_for(const std::string& base, AuthTimings timings = {2s, 5s}) {
  auto client = new_hosted_auth_client(base, kKey, http(), timings);
  EXPECT_TRUE(client.has_value()) << client.error();
  return *client;
}

TEST(HostedAuthClient, RequestShapesOnTheWire) {
  FakeHttpPeer peer;
  peer.on("POST", "/auth/v1/token", FakeReply(200, TokenReply{}.json()));
  peer.on("POST", "/auth/v1/logout", FakeReply(204, ""));
  // Trailing slashes of the configured address never reach the request.
  for (const std::string suffix : {"", "/", "///"}) {
    SCOPED_TRACE("base suffix '" + suffix + "'");
    // Forgets the previous suffix's requests, so the count of three and the indexes below hold in
    // each round.
    peer.clear_requests();
    auto client = client_for(peer.base_url() + suffix);
    // The spaces around the password are deliberate: the body below must carry them untrimmed.
    ASSERT_TRUE(client->login("staff@example.com", " pass word ").has_value());
    ASSERT_TRUE(client->refresh("refresh-xyz").has_value());
    ASSERT_TRUE(client->logout("access-abc").has_value());

    // Requests are recorded in call order: 0 is login, 1 is refresh, 2 is logout.
    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& r : seen) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.header("apikey"), kKey);
    }
    EXPECT_EQ(seen[0].path, "/auth/v1/token");
    EXPECT_EQ(seen[0].query, "grant_type=password");
    // Login and refresh have no access token to present, so the publishable key doubles as the
    // bearer. Logout instead carries the access token it was given, with the key left in the
    // apikey header.
    EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    // Compared as text, so key order and the absence of white space count as well as the values.
    EXPECT_EQ(seen[0].body, R"({"email":"staff@example.com","password":" pass word "})");

    EXPECT_EQ(seen[1].path, "/auth/v1/token");
    EXPECT_EQ(seen[1].query, "grant_type=refresh_token");
    EXPECT_EQ(seen[1].header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[1].body, R"({"refresh_token":"refresh-xyz"})");

    EXPECT_EQ(seen[2].path, "/auth/v1/logout");
    EXPECT_EQ(seen[2].query, "scope=local");
    EXPECT_EQ(seen[2].header("Authorization"), "Bearer access-abc");
    EXPECT_EQ(seen[2].body, "");
  }
}

TEST(HostedAuthClient, StatusToCodeTables) {
  struct Case {
    int status;
    std::string login;  // "" = success
    std::string refresh;
    std::string logout;
  };
  // One status can mean three things. A 400 is invalid_credentials for login,
  // auth_refresh_rejected for refresh and logout_failed for logout. A 401 is a plain request
  // failure for the first two but success for logout. A 204 satisfies logout, which needs no body,
  // yet is invalid for the calls that must read tokens.
  const std::vector<Case> cases = {
      {200, "", "", ""},
      {201, "", "", ""},
      {204, "auth_response_invalid", "auth_response_invalid", ""},  // 2xx without a readable body
      {400, "invalid_credentials", "auth_refresh_rejected", "logout_failed"},
      {401, "auth_request_failed", "auth_request_failed", ""},
      {403, "auth_request_failed", "auth_request_failed", "logout_failed"},
      {422, "auth_request_failed", "auth_request_failed", "logout_failed"},
      {429, "auth_request_failed", "auth_request_failed", "logout_failed"},
      {500, "auth_request_failed", "auth_request_failed", "logout_failed"},
      {302, "auth_request_failed", "auth_request_failed", "logout_failed"},  // redirects are not followed
  };
  FakeHttpPeer peer;
  // Answers both methods with a usable token, so a client that followed the 302 would wrongly
  // succeed whether it kept POST or switched to GET.
  peer.on("GET", "/elsewhere", FakeReply(200, TokenReply{}.json()));
  peer.on("POST", "/elsewhere", FakeReply(200, TokenReply{}.json()));
  auto client = client_for(peer.base_url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The body of a failure is the backend's own; it must not matter.
    auto reply = FakeReply(c.status, c.status == 204 ? "" : TokenReply{}.json()).with_header("Location", "/elsewhere");
    peer.on("POST", "/auth/v1/token", reply);
    peer.on("POST", "/auth/v1/logout", reply);
    auto login = client->login("a@b.c", "pw");
    // An empty string stands for success, so one comparison covers both outcome and code.
    EXPECT_EQ(login ? "" : login.error(), c.login);
    auto refresh = client->refresh("rt");
    EXPECT_EQ(refresh ? "" : refresh.error(), c.refresh);
    auto logout = client->logout("at");
    EXPECT_EQ(logout ? "" : logout.error(), c.logout);
  }
  for (const auto& r : peer.requests()) EXPECT_NE(r.path, "/elsewhere");
}

TEST(HostedAuthClient, ReadsTheTokenAnswerStrictly) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
  };
  // Spliced into the cases that are not about the user object; the others spell out their own.
  const std::string user = R"("user":{"id":"u1","email":"e@x"})";
  // Expiry values must be plain unsigned integers: 3600.0, 1e3 and -1 are refused, and so is
  // 18446744073709551616, one above the 64-bit maximum. expires_in may be absent but not null,
  // whereas expires_at and email may be either. A repeated key is refused only where the client
  // reads it, so duplicates inside user_metadata or x pass. The array form is positional: access
  // token, refresh token, expires_in, expires_at, user. The short array therefore has its user
  // where expires_at belongs. White space may follow the value, but nothing else may.
  const std::vector<Case> cases = {
      {"full", R"({"access_token":"a","refresh_token":"r","expires_in":3600,"expires_at":1700000000,)" + user + "}",
       true},
      {"extra keys", R"({"access_token":"a","refresh_token":"r","x":[1,{"y":null}],)" + user + R"(,"z":1.5})", true},
      {"no expiry at all", R"({"access_token":"a","refresh_token":"r",)" + user + "}", true},
      {"null expires_at and email",
       R"({"access_token":"a","refresh_token":"r","expires_at":null,"user":{"id":"u1","email":null}})", true},
      {"empty strings", R"({"access_token":"","refresh_token":"","user":{"id":""}})", true},
      {"array form", R"(["a","r",3600,null,["u1","e@x"]])", true},
      {"trailing white space", R"({"access_token":"a","refresh_token":"r",)" + user + "}\n\t ", true},
      {"no refresh_token", R"({"access_token":"a",)" + user + "}", false},
      {"no user", R"({"access_token":"a","refresh_token":"r"})", false},
      {"user.id null", R"({"access_token":"a","refresh_token":"r","user":{"id":null}})", false},
      {"access_token null", R"({"access_token":null,"refresh_token":"r",)" + user + "}", false},
      {"expires_in fraction", R"({"access_token":"a","refresh_token":"r","expires_in":3600.0,)" + user + "}", false},
      {"expires_in negative", R"({"access_token":"a","refresh_token":"r","expires_in":-1,)" + user + "}", false},
      {"expires_in exponent", R"({"access_token":"a","refresh_token":"r","expires_in":1e3,)" + user + "}", false},
      {"expires_in null", R"({"access_token":"a","refresh_token":"r","expires_in":null,)" + user + "}", false},
      {"expires_at beyond u64",
       R"({"access_token":"a","refresh_token":"r","expires_at":18446744073709551616,)" + user + "}", false},
      {"key twice", R"({"access_token":"a","access_token":"b","refresh_token":"r",)" + user + "}", false},
      {"user key twice", R"({"access_token":"a","refresh_token":"r","user":{"id":"u1","id":"u2"}})", false},
      {"repeats inside members nobody reads",
       R"({"access_token":"a","refresh_token":"r","user":{"id":"u1","user_metadata":{"id":1,"id":2}},)"
       R"("x":{"access_token":1,"access_token":2}})",
       true},
      {"text after value", R"({"access_token":"a","refresh_token":"r",)" + user + "} x", false},
      {"second value", R"({"access_token":"a","refresh_token":"r",)" + user + "}{}", false},
      {"byte order mark",
       "\xEF\xBB\xBF"
       R"({"access_token":"a","refresh_token":"r",)" +
           user + "}",
       false},
      {"short array", R"(["a","r",3600,["u1"]])", false},
      {"not json", "<html>", false},
      {"empty", "", false},
  };
  FakeHttpPeer peer;
  auto client = client_for(peer.base_url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.on("POST", "/auth/v1/token", FakeReply(200, c.body));
    auto result = client->login("a@b.c", "pw");
    EXPECT_EQ(result.has_value(), c.ok) << (result ? "" : result.error());
    // error() may be read only when there is no value. A case that wrongly succeeds has already
    // been reported by the check above.
    if (!c.ok && !result) {
      EXPECT_EQ(result.error(), "auth_response_invalid");
    }
  }

  peer.on("POST", "/auth/v1/token",
          FakeReply(200, R"({"access_token":"a","refresh_token":"r","expires_at":null,"user":{"id":"u1"}})"));
  // Goes through refresh to show that it reads answers as login does. A missing expires_in becomes
  // 0, while a null expires_at and a missing email stay empty instead of taking a default.
  auto minimal = client->refresh("rt");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->expires_in, 0u);
  EXPECT_FALSE(minimal->expires_at.has_value());
  EXPECT_EQ(minimal->user, (PublicUser{"u1", std::nullopt}));

  peer.on("POST", "/auth/v1/token", FakeReply(200, TokenReply{.expires_in = 3600, .expires_at = 1'800'000'000}.json()));
  auto full = client->login("a@b.c", "pw");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->access_token, "access-1");
  EXPECT_EQ(full->refresh_token, "refresh-1");
  EXPECT_EQ(full->expires_in, 3600u);
  EXPECT_EQ(full->expires_at, 1'800'000'000u);
  EXPECT_EQ(full->user, (PublicUser{"user-1", "staff@example.com"}));
}

TEST(HostedAuthClient, OversizedAnswerIsInvalid) {
  FakeHttpPeer peer;
  // The body is a valid answer followed by spaces, its size the limit plus the length of the JSON.
  // Trailing white space is otherwise accepted, so only the size can cause the refusal.
  std::string padding(kMaxAuthReplyBytes, ' ');
  peer.on("POST", "/auth/v1/token", FakeReply(200, TokenReply{}.json() + padding));
  auto result = client_for(peer.base_url())->login("a@b.c", "pw");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "auth_response_invalid");
}

TEST(HostedAuthClient, UnreachableBackendIsANetworkError) {
  std::string base;
  {
    // The peer lives just long enough to obtain a port. Once the scope ends nothing listens there,
    // and connecting fails.
    FakeHttpPeer closed;
    base = closed.base_url();
  }
  auto client = client_for(base);
  EXPECT_EQ(client->login("a@b.c", "pw").error(), "auth_network_error");
  EXPECT_EQ(client->refresh("rt").error(), "auth_network_error");
  EXPECT_EQ(client->logout("at").error(), "logout_network_error");
}

TEST(HostedAuthClient, BackendThatNeverAnswersTimesOut) {
  FakeHttpPeer peer;
  // Good replies are registered so that the hold alone can explain a failure.
  peer.on("POST", "/auth/v1/token", FakeReply(200, TokenReply{}.json()));
  peer.on("POST", "/auth/v1/logout", FakeReply(204, ""));
  peer.hold_requests();
  auto client = client_for(peer.base_url(), AuthTimings{1s, 250ms});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client->login("a@b.c", "pw").error(), "auth_network_error");
  EXPECT_EQ(client->refresh("rt").error(), "auth_network_error");
  EXPECT_EQ(client->logout("at").error(), "logout_network_error");
  // Even if each call used up both limits one after the other, three calls would take 3 × 1.25 s =
  // 3.75 s, still below this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Each call got through to the peer exactly once, so the errors are not failed connections and a
  // timeout is not retried.
  EXPECT_EQ(peer.request_count(), 3u);
  peer.release_held();
}

TEST(NewHostedAuthClient, RefusesUnsafeOrMissingSettings) {
  struct Case {
    std::string base;
    std::string key;
    const char* used;  // the base address requests go to; nullptr: refused
  };
  // Read by the URL rules, as every other address: requests go to the host that was checked.
  const std::vector<Case> cases = {
      {"https://project.example.co", kKey, "https://project.example.co"},
      {"https://project.example.co/", kKey, "https://project.example.co"},
      {"HTTPS://Project.Example.co/Auth//", kKey, "https://project.example.co/Auth"},
      {"http://127.0.0.1:54321", kKey, "http://127.0.0.1:54321"},
      {"http://localhost:54321/", kKey, "http://localhost:54321"},
      {"http://[::1]:54321", kKey, "http://[::1]:54321"},
      {"http://0x7f.1:54321", kKey, "http://127.0.0.1:54321"},
      {"https://127./", kKey, "https://0.0.0.127"},
      {"https://b\xC3\xBC" "cher.example/", kKey, "https://xn--bcher-kva.example"},
      {"http://127./", kKey, nullptr},
      {"https://q27.0.0.1:9000", kKey, nullptr},
      {"http://127.0.0.1%00.example.co/", kKey, nullptr},
      {"http://project.example.co", kKey, nullptr},
      {"http://10.0.0.5:8000", kKey, nullptr},
      {"ftp://project.example.co", kKey, nullptr},
      {"project.example.co", kKey, nullptr},
      {"", kKey, nullptr},
      {"///", kKey, nullptr},
      {"https://project.example.co", "", nullptr},
  };
  for (const auto& c : cases) {
    auto client = new_hosted_auth_client(c.base, c.key, http());
    EXPECT_EQ(client.has_value(), c.used != nullptr) << c.base;
    if (client && c.used != nullptr) {
      EXPECT_EQ((*client)->base_url(), c.used) << c.base;
    } else if (!client) {
      // A refusal must not repeat the key in its message.
      EXPECT_EQ(client.error().find(kKey), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace pictova::security
