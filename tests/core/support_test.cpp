// The test helpers themselves: other test binaries rely on them behaving.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "support/fake_http_peer.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::support {
namespace {

using namespace std::chrono_literals;

// Copies the value, because the pointer from getenv may no longer be valid after a later setenv or
// unsetenv. An unset variable gives nullopt and so differs from one set to an empty string.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// One variable starts set and another unset, so both kinds of restoring are checked: LOCALAPPDATA
// gets its old value back, and XDG_CONFIG_HOME has to be gone again rather than left empty.
TEST(CoreTestSupport, TempDataDirPointsTheEnvironmentAtItselfAndRestoresIt) {
  ::setenv("LOCALAPPDATA", "/before", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  // Kept outside the block, since the directory is looked for once its owner has been destroyed.
  std::filesystem::path root;
  {
    TempDataDir temp;
    root = temp.root();
    EXPECT_EQ(env("LOCALAPPDATA"), temp.local_app_data().string());
    EXPECT_EQ(env("XDG_DATA_HOME"), temp.xdg_data_home().string());
    EXPECT_EQ(env("XDG_CONFIG_HOME"), temp.xdg_config_home().string());
    EXPECT_EQ(temp.data_dir(), temp.local_app_data() / "Pictova");
    EXPECT_TRUE(std::filesystem::is_directory(temp.data_dir()));
    EXPECT_EQ(temp.local_app_data().parent_path(), root);
    // Made after the environment checks, because a second directory points the same variables at
    // itself. It is destroyed before temp, so the restoring runs in reverse order and ends at
    // "/before".
    TempDataDir other;
    EXPECT_NE(other.root(), root);
  }
  EXPECT_EQ(env("LOCALAPPDATA"), "/before");
  EXPECT_EQ(env("XDG_CONFIG_HOME"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(root));
  ::unsetenv("LOCALAPPDATA");
}

TEST(CoreTestSupport, FakePeerAnswersFromItsScriptAndRecordsRequests) {
  FakeHttpPeer peer;
  EXPECT_GT(peer.port(), 0);
  peer.on("POST", "/v1/login", FakeReply(201, R"({"ok":true})").with_header("X-Trace", "t1"));
  // A handler can build its reply from the recorded request instead of giving a fixed one.
  peer.on("GET", "/echo", [](const RecordedRequest& request) {
    return FakeReply(200, request.query, "text/plain");
  });

  httplib::Client client(peer.base_url());
  auto login = client.Post("/v1/login", {{"Authorization", "Bearer abc"}}, R"({"user":"u"})", "application/json");
  ASSERT_TRUE(login) << httplib::to_string(login.error());
  EXPECT_EQ(login->status, 201);
  EXPECT_EQ(login->body, R"({"ok":true})");
  EXPECT_EQ(login->get_header_value("X-Trace"), "t1");
  // The scripted reply names no content type, so this is the default of FakeReply.
  EXPECT_EQ(login->get_header_value("Content-Type"), "application/json");

  auto echo = client.Get("/echo?a=1&b=x%20y");
  ASSERT_TRUE(echo);
  // The query is recorded undecoded: %20 stays %20.
  EXPECT_EQ(echo->body, "a=1&b=x%20y");

  auto unknown = client.Get("/nothing");
  ASSERT_TRUE(unknown);
  // A path without a script gets 404 but is still recorded, which makes three requests below.
  EXPECT_EQ(unknown->status, 404);

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/login");
  EXPECT_EQ(requests[0].body, R"({"user":"u"})");
  // Sent as "Authorization" and found in lower case: the lookup ignores case.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer abc");
  // httplib's server puts REMOTE_ADDR among the request headers itself. The client never sent it,
  // so the record must not show it.
  EXPECT_FALSE(requests[0].has_header("REMOTE_ADDR"));
  EXPECT_EQ(requests[1].path, "/echo");
  EXPECT_EQ(requests[1].query, "a=1&b=x%20y");
  EXPECT_EQ(requests[2].method, "GET");
}

TEST(CoreTestSupport, HeldRequestsTimeOutTheClientAndReleaseOnDemand) {
  FakeHttpPeer peer;
  peer.on("GET", "/slow", FakeReply(200, "late"));
  peer.hold_requests();

  httplib::Client client(peer.base_url());
  // The second argument is in microseconds, so the client gives up after 0.2 s. The 3 s bound
  // below leaves room for a slow machine and still tells a timeout from a hang.
  client.set_read_timeout(0, 200'000);
  const auto started = std::chrono::steady_clock::now();
  auto timed_out = client.Get("/slow");
  EXPECT_FALSE(timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // The request counts although its client has gone, so the next wait has to ask for two.
  EXPECT_TRUE(peer.wait_for_requests(1, 5s));

  // A held request gets its scripted reply once released.
  auto pending = std::async(std::launch::async, [&] {
    httplib::Client patient(peer.base_url());
    auto reply = patient.Get("/slow");
    return reply ? reply->body : std::string("failed");
  });
  // Without this wait, the pending check could pass merely because the second request had not
  // arrived yet.
  ASSERT_TRUE(peer.wait_for_requests(2, 5s));
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  peer.hold_requests(false);
  EXPECT_EQ(pending.get(), "late");
}

// One reply is 60 s away, the other is held, and the clients wait up to 30 s. Ending within 5 s
// therefore shows that destroying the peer cuts both off.
TEST(CoreTestSupport, TeardownDoesNotWaitForHeldOrDelayedRequests) {
  // Declared outside the block because a future from std::async waits for its task when destroyed,
  // and the peer has to go while both requests are still open.
  std::future<bool> held;
  std::future<bool> delayed;
  const auto started = std::chrono::steady_clock::now();
  {
    FakeHttpPeer peer;
    peer.on("GET", "/delayed", FakeReply().after(60s));
    // Copies the address, since the tasks may outlive the peer.
    auto ask = [url = peer.base_url()](std::string path) {
      return std::async(std::launch::async, [url, path] {
        httplib::Client client(url);
        client.set_read_timeout(30s);
        return static_cast<bool>(client.Get(path));
      });
    };
    delayed = ask("/delayed");
    // The delayed request must have arrived before holding begins, so that it waits in its own
    // delay and not in the hold.
    ASSERT_TRUE(peer.wait_for_requests(1, 5s));
    peer.hold_requests();
    held = ask("/held");
    ASSERT_TRUE(peer.wait_for_requests(2, 5s));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Whether the clients got a reply does not matter; get() only makes sure that both have
  // finished.
  held.get();
  delayed.get();
}

}  // namespace
}  // namespace pictova::support
