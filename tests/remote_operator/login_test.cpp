// Operator login and sessions on a fake clock, through the routes without HTTP.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "operator_booth.hpp"
#include "remote_operator/routes.hpp"
#include "support/fake_clock.hpp"

namespace pictova::remote_operator {
namespace {

// Calls the login and session-check routes directly, with requests built in code and a clock that
// the tests set. Logins leave their traces in one shared context: an attempt record for an address
// that failed, a session for one that succeeded. Later calls in the same test are judged against
// that state, so the order of logins, clock moves and checks matters. gtest builds a new fixture
// for each test, so nothing carries over from one to the next.
constexpr const char* kPassword = test::kOperatorPassword;
// In Unix seconds; the tests count windows and session lifetimes from here.
constexpr std::int64_t kStart = 1'704'067'200;

// The hash is computed once per process, so building a fixture for each test copies a string
// instead of hashing again.
const std::string& cheap_hash() { return test::operator_password_hash(); }

class OperatorLogin : public ::testing::Test {
 protected:
  // The hash is a parameter so that a derived fixture can start with a different one. The first
  // argument, where the queue tests pass the kiosk's services, stays empty because logins run
  // without them.
  explicit OperatorLogin(std::string hash = cheap_hash()) : context({}, clock, std::move(hash)) {
    clock.set_unix_seconds(kStart);
  }

  static OperatorRequest from(const char* peer) {
    OperatorRequest request;
    request.peer = IpAddress::parse(peer);
    request.host = "192.168.1.5:43822";
    request.origin = "http://192.168.1.5:43822";
    request.content_type = "application/json";
    return request;
  }

  // The default peer is the same as in session_status(), because a session is good only from the
  // address that logged in.
  OperatorResponse login(const std::string& password, const char* peer = "192.168.1.20") {
    OperatorRequest request = from(peer);
    request.body = nlohmann::json{{"password", password}}.dump();
    return operator_login(context, request);
  }

  // The token of a successful login's cookie.
  std::string token_of(const OperatorResponse& response) {
    // gtest's fatal assertions need a function that returns void, so a failure here is recorded
    // and the test goes on.
    EXPECT_EQ(response.status, 204) << response.body;
    for (const auto& [name, value] : response.headers) {
      if (name != "set-cookie") continue;
      const std::string prefix = "pictova_operator=";
      EXPECT_TRUE(value.starts_with(prefix)) << value;
      // 36 characters is the length of a UUID in text form; this cuts off the attributes that
      // follow the token.
      return value.substr(prefix.size(), 36);
    }
    ADD_FAILURE() << "no set-cookie";
    return "";
  }

  int session_status(const std::string& token, const char* peer = "192.168.1.20") {
    OperatorRequest request = from(peer);
    request.cookie = "pictova_operator=" + token;
    return check_operator_session(context, request).status;
  }

  // Declared before the context, which is built with it: members are constructed in declaration
  // order.
  support::FakeClock clock;
  OperatorContext context;
};

TEST_F(OperatorLogin, ARightPasswordSetsTheSessionCookie) {
  const OperatorResponse response = login(kPassword);
  ASSERT_EQ(response.status, 204);
  EXPECT_TRUE(response.body.empty());
  ASSERT_EQ(response.headers.size(), 1u);
  const std::string token = token_of(response);
  // 28800 is 8 × 3600 seconds, the age at which the server refuses the session too, so browser and
  // server give it up together.
  EXPECT_EQ(response.headers[0].second,
            "pictova_operator=" + token + "; HttpOnly; SameSite=Strict; Path=/operator; Max-Age=28800");
  EXPECT_EQ(session_status(token), 204);
  // A new login does not end the earlier session.
  const std::string second = token_of(login(kPassword));
  EXPECT_NE(second, token);
  EXPECT_EQ(session_status(token), 204);
}

// Five failures at kStart lock the address through kStart + 59, and the right password does not
// lift the lock. At + 60 the window is over.
TEST_F(OperatorLogin, FiveWrongPasswordsLockTheAddressForTheRestOfTheMinute) {
  for (int i = 0; i < 5; ++i) {
    const auto wrong = login("guess");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body, "Invalid password");
  }
  clock.set_unix_seconds(kStart + 59);
  const auto locked = login(kPassword);
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, "Try again in a minute");
  // Another address is not locked.
  EXPECT_EQ(login(kPassword, "192.168.1.21").status, 204);

  clock.set_unix_seconds(kStart + 60);
  EXPECT_EQ(login(kPassword).status, 204);
  // A wrong password now counts as the first failure of a new window: four more pass.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("guess").status, 401) << i;
  // The five failures from kStart no longer count; it took five more at + 60 to lock the address
  // again.
  EXPECT_EQ(login(kPassword).status, 429);
}

// One failure at 0 s and four at 50 s make five in one window. If each failure restarted the
// window, the lock would last until 110 s.
TEST_F(OperatorLogin, AWindowDoesNotMoveWithFailures) {
  EXPECT_EQ(login("guess").status, 401);
  clock.set_unix_seconds(kStart + 50);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login("guess").status, 401);
  EXPECT_EQ(login(kPassword).status, 429);
  // 60 s after the first failure, not after the last.
  clock.set_unix_seconds(kStart + 60);
  EXPECT_EQ(login(kPassword).status, 204);
}

// If a failure were counted only once its password had been checked, all twelve could start before
// the first was recorded. The split of 5 and 7 must hold in whatever order the threads run.
TEST_F(OperatorLogin, GuessesSentSideBySideCannotPassTheLimit) {
  std::vector<std::future<int>> guesses;
  // launch::async gives each guess its own thread; the default policy may put a call off until
  // get(), which would run them one by one.
  for (int i = 0; i < 12; ++i)
    guesses.push_back(std::async(std::launch::async, [this] { return login("guess").status; }));
  int refused = 0;
  int checked = 0;
  for (auto& g : guesses) {
    const int status = g.get();
    // Each comparison adds 0 or 1, so any other status leaves the two sums short of twelve and
    // fails a check below.
    refused += status == 429;
    checked += status == 401;
  }
  EXPECT_EQ(checked, 5);
  EXPECT_EQ(refused, 7);
  EXPECT_EQ(login(kPassword).status, 429);
}

TEST_F(OperatorLogin, SessionsAreBoundToTheAddressAndLastEightHours) {
  const std::string token = token_of(login(kPassword));
  const OperatorResponse elsewhere = [&] {
    OperatorRequest request = from("192.168.1.21");
    request.cookie = "pictova_operator=" + token;
    return check_operator_session(context, request);
  }();
  EXPECT_EQ(elsewhere.status, 401);
  EXPECT_EQ(elsewhere.body, "Login required");

  // The addresses that count as staff when the page is full: each once, while a session lasts.
  token_of(login(kPassword));
  // Two sessions from this address are live by now, so a list with one entry per session would not
  // match.
  const std::vector staff{*IpAddress::parse("192.168.1.20")};
  // Eight hours are 28'800 s: the session holds one second before that age and is refused exactly
  // at it.
  clock.set_unix_seconds(kStart + 28'799);
  EXPECT_EQ(session_status(token), 204);
  EXPECT_EQ(live_session_peers(context.state), staff);
  clock.set_unix_seconds(kStart + 28'800);
  EXPECT_EQ(session_status(token), 401);
  EXPECT_TRUE(live_session_peers(context.state).empty());
  // Refused but kept until a later login prunes it.
  EXPECT_EQ(context.state.sessions.count(token), 1u);
  token_of(login(kPassword));
  EXPECT_EQ(context.state.sessions.count(token), 0u);
}

TEST_F(OperatorLogin, TheCookieMustNameAKnownToken) {
  const std::string token = token_of(login(kPassword));
  // The first cookie of that name decides, so an unknown token in front hides the good one behind
  // it. The token must match to its end: one extra byte is refused.
  const struct {
    std::optional<std::string> cookie;
    int status;
  } cases[] = {
      {"theme=dark; pictova_operator=" + token, 204},
      {"pictova_operator=00000000-0000-4000-8000-000000000000; pictova_operator=" + token, 401},
      {"pictova_operator=", 401},
      {"pictova_operator=" + token + "\x7f", 401},
      {"theme=dark", 401},
      {std::nullopt, 401},
  };
  for (const auto& c : cases) {
    OperatorRequest request = from("192.168.1.20");
    request.cookie = c.cookie;
    EXPECT_EQ(check_operator_session(context, request).status, c.status) << c.cookie.value_or("(none)");
  }
}

TEST_F(OperatorLogin, ChecksRunInOrderAndTheBodyComesFirst) {
  // A public peer with a body that is not JSON gets the body's answer.
  OperatorRequest request = from("8.8.8.8");
  request.body = "{";
  EXPECT_EQ(operator_login(context, request).status, 400);
  // The body is still broken, yet the answer turns from 400 to 415, so the media type is looked at
  // before the JSON is parsed.
  request.content_type = "text/plain";
  EXPECT_EQ(operator_login(context, request).status, 415);

  const auto forbidden = login(kPassword, "8.8.8.8");
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(forbidden.body, "Private LAN only");

  request = from("192.168.1.20");
  request.body = R"({"password": "blue-heron-42"})";
  // An Origin header has no path, so even a trailing slash makes it differ from the page's own
  // origin.
  request.origin = "http://192.168.1.5:43822/";
  EXPECT_EQ(operator_login(context, request).status, 403);
  request.origin.reset();
  const auto no_origin = operator_login(context, request);
  EXPECT_EQ(no_origin.status, 403);
  EXPECT_EQ(no_origin.body, "Invalid origin");
  // None of these counted as a failure.
  EXPECT_TRUE(context.state.login_attempts.empty());
}

// Fifty addresses leave a record each at kStart. At + 60 those windows are over, and the next
// failure, from an address not among them, clears them out and leaves only its own. Otherwise the
// records would grow with every address that ever failed.
TEST_F(OperatorLogin, OldAttemptRecordsAreDropped) {
  for (int i = 0; i < 50; ++i) login("guess", ("192.168.2." + std::to_string(i)).c_str());
  EXPECT_EQ(context.state.login_attempts.size(), 50u);
  clock.set_unix_seconds(kStart + 60);
  login("guess");
  EXPECT_EQ(context.state.login_attempts.size(), 1u);
}

class OperatorLoginWithoutHash : public OperatorLogin {
 protected:
  OperatorLoginWithoutHash() : OperatorLogin("") {}
};

// The answer is the one for a wrong password, so it does not reveal that no hash is configured.
TEST_F(OperatorLoginWithoutHash, NoPasswordEverPasses) {
  for (const char* password : {"", kPassword}) {
    const auto response = login(password);
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(response.body, "Invalid password");
  }
}

// nlohmann's parser by itself skips a UTF-8 byte order mark and lets the last of two equal keys
// win, so the 400 and the 422 for these come from rules that read_json_body adds. The media type
// is matched without regard to case, and parameters after it are accepted.
TEST(OperatorJsonBody, MediaTypeSyntaxAndRepeatedKeys) {
  const struct {
    std::optional<std::string> content_type;
    std::string body;
    int status;
  } cases[] = {
      {std::nullopt, R"({"password": "x"})", 415},
      {"text/plain", R"({"password": "x"})", 415},
      {"application/jsonx", R"({"password": "x"})", 415},
      {"Application/JSON; charset=utf-8", R"({"password": "x"})", 200},
      {"application/json", R"({"password": )", 400},
      {"application/json", "\xef\xbb\xbf{}", 400},
      {"application/json", R"({"password": "x"} x)", 400},
      {"application/json", R"({"password": "x", "password": "y"})", 422},
  };
  for (const auto& c : cases) {
    OperatorRequest request;
    request.content_type = c.content_type;
    request.body = c.body;
    const auto body = read_json_body(request);
    EXPECT_EQ(body ? 200 : body.error().status, c.status) << c.body;
  }
}

// These bodies are well-formed JSON, so they get past the reader and fail on their shape, with 422
// rather than 400.
TEST_F(OperatorLogin, TheLoginBodyMustBeTheRecord) {
  for (const char* body : {R"({})", R"({"password": 5})", R"([])", R"("x")", R"({"password": null})"}) {
    OperatorRequest request = from("192.168.1.20");
    request.body = body;
    EXPECT_EQ(operator_login(context, request).status, 422) << body;
  }
  OperatorRequest extra = from("192.168.1.20");
  extra.body = R"({"password": "blue-heron-42", "remember": true})";
  // An unknown field is ignored. The 204 also shows that the five refusals above did not count as
  // failures, since five would have locked this address.
  EXPECT_EQ(operator_login(context, extra).status, 204);
}

}  // namespace
}  // namespace pictova::remote_operator
