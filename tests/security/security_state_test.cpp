/*
 * Drives sign-in, session refresh, restart and sign-out against a fake HTTP peer, with a vault in
 * a temporary folder and a clock the tests move. A test scripts the peer's token answer, calls a
 * command function, then compares the places that have to agree: the session in memory, the
 * refresh token in the vault, the last user in the metadata and the requests sent. Building the
 * state again replaces both `state` and `store` but keeps the folders, which is how a restart is
 * played. The tests after the fixture's own cover start-up with bad folders or settings, and the
 * last one checks the JSON replies of the command table.
 */
#include "security/security_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "core/http_client.hpp"
#include "platform/data_protection.hpp"
#include "security/auth_test_support.hpp"
#include "support/console_capture.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_http_peer.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::security {
namespace {

using namespace std::chrono_literals;
using support::FakeHttpPeer;
using support::FakeReply;
using support::RecordedRequest;
using test::TokenReply;

constexpr const char* kKey = "pk-publishable-123";
constexpr std::uint64_t kNow = 1'704'067'200;  // the fake clock's start

// Counts the calls that reach the vault and can make writes fail.
class RecordingStore final : public CredentialStore {
 public:
  explicit RecordingStore(std::shared_ptr<CredentialStore> inner) : inner_(std::move(inner)) {}

  std::expected<std::optional<std::string>, std::string> read_secret(std::string_view service,
                                                                     std::string_view account) override {
    ++reads;
    return inner_->read_secret(service, account);
  }
  std::expected<void, std::string> write_secret(std::string_view service, std::string_view account,
                                                std::string_view secret) override {
    // Counted before the failure check, so a refused write still shows up in `writes`.
    ++writes;
    if (fail_writes) return std::unexpected(std::string(kCredentialStoreWriteFailed));
    return inner_->write_secret(service, account, secret);
  }
  std::expected<void, std::string> delete_secret(std::string_view service, std::string_view account) override {
    ++deletes;
    return inner_->delete_secret(service, account);
  }

  // Atomic because calls into the state may come from several threads, as in the concurrent
  // session test.
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  std::atomic<int> deletes{0};
  std::atomic<bool> fail_writes{false};

 private:
  std::shared_ptr<CredentialStore> inner_;
};

class AccountSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // Scripted for every test because failed sign-ins and refreshes can also revoke a token, not
    // just an explicit sign-out.
    peer.on("POST", "/auth/v1/logout", FakeReply(204, ""));
    state = build();
  }

  // A new SecurityState over the same folders, as after a restart of the program.
  std::shared_ptr<SecurityState> build(std::optional<std::string> base_url = std::nullopt,
                                       AuthTimings timings = {1s, 5s}) {
    SecurityStateOptions options;
    options.clock = &clock;
    options.console = &console;
    options.auth_timings = timings;
    // Keeps a handle on the store so tests can read its counters, which start at zero with each
    // build. The vault and key folders stay the same while the mirror is new and empty, so a token
    // found after a rebuild came from the vault folder.
    options.open_credential_store = [this](const std::filesystem::path& security_dir) {
      auto vault = std::make_shared<CredentialVault>(security_dir / kCredentialVaultFolderName,
                                                     std::make_shared<platform::DataProtection>(temp.root() / "keys"),
                                                     std::make_shared<test::MemoryMirror>());
      store = std::make_shared<RecordingStore>(vault);
      return store;
    };
    auto built = new_security_state(temp.data_dir(), base_url.value_or(peer.base_url()), kKey, options);
    // The streamed error() is evaluated only when the check fails, since gtest expands the macro
    // to an if/else. Calling it on a successful result would be undefined.
    EXPECT_TRUE(built.has_value()) << built.error();
    return built ? *built : nullptr;
  }

  // A later script takes over from the earlier one for this path; tests rely on that to change the
  // answer halfway through.
  void script_token(const TokenReply& reply) { peer.on("POST", "/auth/v1/token", FakeReply(200, reply.json())); }

  std::vector<RecordedRequest> requests_to(const std::string& path, const std::string& query = "") const {
    std::vector<RecordedRequest> out;
    // An empty `query` matches any request to the path. Sign-in and refresh share the token path,
    // so only the query tells them apart.
    for (auto& r : peer.requests())
      if (r.path == path && (query.empty() || r.query == query)) out.push_back(r);
    return out;
  }
  std::size_t refresh_count() const { return requests_to("/auth/v1/token", "grant_type=refresh_token").size(); }

  std::optional<std::string> stored_refresh_token(const std::string& user_id) {
    auto secret = state->credential_store->read_secret(kRefreshTokenService, user_id);
    EXPECT_TRUE(secret.has_value());
    // A failed read marks the test as failed and then looks like a missing token, so callers have
    // a single optional to compare.
    return secret ? *secret : std::nullopt;
  }
  std::optional<std::string> last_user() const {
    return state->metadata.security_metadata_snapshot().last_authenticated_user_id;
  }

  // Signs in as user-1 with a session that expires at `expires_at`.
  void sign_in(std::uint64_t expires_at) {
    // Apart from the expiry this keeps TokenReply's defaults, which later checks name as access-1,
    // refresh-1 and user-1.
    TokenReply reply;
    reply.expires_at = expires_at;
    script_token(reply);
    auto session = revelhaus_login(*state, "staff@example.com", "secret-password");
    ASSERT_TRUE(session.has_value()) << session.error();
    // Drops the sign-in request so that a test counts only what it causes itself.
    peer.clear_requests();
  }

  // Declared ahead of `state` so that they are destroyed after it: the state is given raw pointers
  // to the clock and console, and its vault lies in the temporary folder.
  support::TempDataDir temp;
  FakeHttpPeer peer;
  support::FakeClock clock;
  support::ConsoleCapture console;
  std::shared_ptr<RecordingStore> store;
  std::shared_ptr<SecurityState> state;
};

TEST_F(AccountSession, LoginStoresTokenRemembersUserAndReplies) {
  TokenReply reply;
  // The clock starts at 1704067200, so this gives the 1704070800 expected in the JSON below.
  reply.expires_at = kNow + 3600;
  script_token(reply);
  // The email loses its surrounding whitespace, including the tab and the no-break space U+00A0,
  // while the password is sent exactly as typed, spaces included.
  auto session = revelhaus_login(*state, " \t staff@example.com \u00a0", "  pw with spaces ");
  ASSERT_TRUE(session.has_value()) << session.error();

  auto sent = requests_to("/auth/v1/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"email":"staff@example.com","password":"  pw with spaces "})");

  // ordered_json keeps insertion order, so the whole reply can be compared as text and a change in
  // key order would fail here.
  EXPECT_EQ(
      nlohmann::ordered_json(*session).dump(),
      R"({"access_token":"access-1","expires_at":1704070800,"user":{"id":"user-1","email":"staff@example.com"}})");
  EXPECT_EQ(stored_refresh_token("user-1"), "refresh-1");
  EXPECT_EQ(last_user(), "user-1");
  EXPECT_EQ(require_session(*state->auth), "user-1");
  EXPECT_TRUE(console.err_lines().empty());
}

// A missing email keeps its key with a null value, so readers of the reply can count on the key
// being there.
TEST(AuthSessionJson, WritesMissingEmailAsNull) {
  AuthSession session{"at", PublicUser{"u", std::nullopt}, 5};
  EXPECT_EQ(nlohmann::ordered_json(session).dump(),
            R"({"access_token":"at","expires_at":5,"user":{"id":"u","email":null}})");
}

TEST_F(AccountSession, LoginInputRules) {
  struct Case {
    std::string name;
    std::string email;
    std::string password;
    bool ok;
  };
  // The domain is 12 bytes long, so 308 letters make an address of exactly 320 bytes, the longest
  // accepted, and 309 make the first one refused. Passwords have the same kind of edge at 4096
  // bytes.
  const std::string domain = "@example.com";
  const std::vector<Case> cases = {
      {"email of 320 bytes", std::string(320 - domain.size(), 'a') + domain, "pw", true},
      {"email of 321 bytes", std::string(321 - domain.size(), 'a') + domain, "pw", false},
      {"email of only spaces", "   \t ", "pw", false},
      {"email of only Unicode spaces", "\u3000\u2003\u00a0", "pw", false},
      {"email without at sign", "staff.example.com", "pw", false},
      {"empty email", "", "pw", false},
      {"empty password", "a@b.c", "", false},
      {"password of 4096 bytes", "a@b.c", std::string(4096, 'p'), true},
      {"password of 4097 bytes", "a@b.c", std::string(4097, 'p'), false},
      {"password of only spaces", "a@b.c", "   ", true},
  };
  script_token(TokenReply{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and log lines are cleared for each case, since the checks below expect exact
    // counts.
    peer.clear_requests();
    console.clear();
    auto result = revelhaus_login(*state, c.email, c.password);
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error(), "invalid_login_input");
      // Bad input is turned away before anything is sent, so it costs no round trip to the
      // backend.
      EXPECT_EQ(peer.request_count(), 0u);
      EXPECT_EQ(console.err_lines(), std::vector<std::string>{"[Auth] revelhaus_login failed: invalid_login_input"});
    } else {
      EXPECT_EQ(requests_to("/auth/v1/token").size(), 1u);
    }
  }
}

TEST_F(AccountSession, FailedLoginChangesNothingAndLogsOnlyTheCode) {
  sign_in(kNow + 3600);
  peer.on("POST", "/auth/v1/token",
          FakeReply(400, R"({"error":"invalid_grant","error_description":"Invalid login credentials"})"));
  auto result = revelhaus_login(*state, "other@example.com", "wrong-password");
  ASSERT_FALSE(result.has_value());
  // The same 400 answer during a refresh gives auth_refresh_rejected instead. The backend's own
  // description must not reach the log, which the exact match on the next line checks.
  EXPECT_EQ(result.error(), "invalid_credentials");
  EXPECT_EQ(console.err_lines(), std::vector<std::string>{"[Auth] revelhaus_login failed: invalid_credentials"});
  EXPECT_EQ(require_session(*state->auth), "user-1");
  EXPECT_EQ(last_user(), "user-1");
  EXPECT_EQ(stored_refresh_token("user-1"), "refresh-1");
}

TEST_F(AccountSession, TokenAnswerWithEmptyFieldsIsRefused) {
  // Each reply blanks one field and leaves the others at their defaults, so each field is shown to
  // be required by itself.
  for (auto reply : {TokenReply{.access_token = ""}, TokenReply{.refresh_token = ""}, TokenReply{.user_id = ""}}) {
    script_token(reply);
    auto result = revelhaus_login(*state, "a@b.c", "pw");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "auth_response_invalid");
  }
  // The answer is checked before anything is saved, so no half-valid sign-in reaches the vault.
  EXPECT_EQ(store->writes, 0);
  EXPECT_FALSE(last_user().has_value());
  EXPECT_FALSE(require_session(*state->auth).has_value());
}

TEST_F(AccountSession, ExpiryFromTheTokenAnswer) {
  struct Case {
    std::optional<std::uint64_t> expires_in;
    std::optional<std::uint64_t> expires_at;
    std::uint64_t want;
  };
  // An expires_at in the answer wins over expires_in. Without it the lifetime is added to the
  // clock: 30 seconds is raised to 60, a missing lifetime also counts as 60, and 3600 is used as
  // it is. The largest value has to stop at the maximum, because plain addition would wrap round
  // to kNow - 1, a session already expired.
  const std::vector<Case> cases = {
      {30, std::nullopt, kNow + 60},
      {std::nullopt, std::nullopt, kNow + 60},
      {3600, std::nullopt, kNow + 3600},
      {3600, 1'000, 1'000},  // taken as given, even in the past
      {std::numeric_limits<std::uint64_t>::max(), std::nullopt, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    script_token(TokenReply{.expires_in = c.expires_in, .expires_at = c.expires_at});
    auto session = revelhaus_login(*state, "a@b.c", "pw");
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->expires_at, c.want);
  }
}

TEST_F(AccountSession, RefreshMarginIs120Seconds) {
  // With 121 seconds left the session is served from memory. One second later 120 are left, and
  // the refresh starts, so the margin includes 120 itself.
  sign_in(kNow + 121);
  script_token(TokenReply{.access_token = "access-2", .refresh_token = "refresh-2", .expires_at = kNow + 7200});
  auto fresh = revelhaus_session(*state);
  ASSERT_TRUE(fresh.has_value() && fresh->has_value());
  EXPECT_EQ((*fresh)->access_token, "access-1");
  EXPECT_EQ(peer.request_count(), 0u);

  clock.advance(1s);  // now the session expires exactly 120 seconds from now
  auto refreshed = revelhaus_session(*state);
  ASSERT_TRUE(refreshed.has_value() && refreshed->has_value());
  EXPECT_EQ((*refreshed)->access_token, "access-2");
  EXPECT_EQ((*refreshed)->expires_at, kNow + 7200);
  auto sent = requests_to("/auth/v1/token", "grant_type=refresh_token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"refresh_token":"refresh-1"})");
  // The backend handed out a new refresh token, and it has to replace the old one in the vault or
  // the next restart would send refresh-1 again.
  EXPECT_EQ(stored_refresh_token("user-1"), "refresh-2");
}

TEST_F(AccountSession, RestartRestoresTheSessionFromTheVault) {
  sign_in(kNow + 3600);
  // Lets go of the first state before a second one opens the same folders.
  state.reset();

  state = build();
  // Building a state does not restore the session. The first session call does, by taking the last
  // user from the metadata and exchanging that user's stored token.
  EXPECT_FALSE(require_session(*state->auth).has_value());
  script_token(TokenReply{.access_token = "access-2", .refresh_token = "refresh-2", .expires_at = kNow + 3600});
  auto restored = revelhaus_session(*state);
  ASSERT_TRUE(restored.has_value()) << restored.error();
  ASSERT_TRUE(restored->has_value());
  EXPECT_EQ((*restored)->access_token, "access-2");
  EXPECT_EQ((*restored)->user, (PublicUser{"user-1", "staff@example.com"}));
  auto sent = requests_to("/auth/v1/token", "grant_type=refresh_token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"refresh_token":"refresh-1"})");

  // Within the margin the same session comes back without the backend.
  auto again = revelhaus_session(*state);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(**again, **restored);
  EXPECT_EQ(refresh_count(), 1u);
}

TEST_F(AccountSession, NothingToRestoreRepliesNullWithoutVaultOrBackend) {
  auto session = revelhaus_session(*state);
  ASSERT_TRUE(session.has_value());
  EXPECT_FALSE(session->has_value());
  // Without a last user there is no account to look up, so the reply comes before the vault is
  // read.
  EXPECT_EQ(store->reads, 0);
  EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(AccountSession, LastUserWithoutStoredTokenIsForgotten) {
  // The metadata now names a user for whom the vault holds no token. The session call settles this
  // by clearing the name and replying null, with no request because there is no token to send.
  ASSERT_TRUE(state->metadata.remember_authenticated_user("user-9").has_value());
  auto session = revelhaus_session(*state);
  ASSERT_TRUE(session.has_value());
  EXPECT_FALSE(session->has_value());
  EXPECT_FALSE(last_user().has_value());
  EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(AccountSession, RejectedRefreshSignsOut) {
  // Sixty seconds is inside the 120-second margin, so the next session call has to refresh.
  sign_in(kNow + 60);
  peer.on("POST", "/auth/v1/token", FakeReply(400, R"({"error":"invalid_grant"})"));
  auto result = revelhaus_session(*state);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "auth_refresh_rejected");
  EXPECT_EQ(require_session(*state->auth).error(), "authentication_required");
  // A 400 means the token itself was refused, so keeping it would only repeat the failure. Memory,
  // vault and metadata are all cleared.
  EXPECT_FALSE(stored_refresh_token("user-1").has_value());
  EXPECT_FALSE(last_user().has_value());
}

TEST_F(AccountSession, FailedRefreshKeepsEverything) {
  sign_in(kNow + 60);
  // None of these answers says that the token is bad, so the stored token and the last user stay
  // and a later call can try again.
  for (int status : {500, 429, 302}) {
    peer.on("POST", "/auth/v1/token", FakeReply(status, "{}"));
    auto result = revelhaus_session(*state);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "auth_request_failed");
  }
  peer.on("POST", "/auth/v1/token", FakeReply(200, "not json"));
  EXPECT_EQ(revelhaus_session(*state).error(), "auth_response_invalid");

  state = build("http://127.0.0.1:1");  // nothing listens there
  ASSERT_TRUE(state->metadata.remember_authenticated_user("user-1").has_value());
  // The rebuilt state has no session in memory, so this failure comes from the restore path and
  // not from refreshing a live session.
  EXPECT_EQ(revelhaus_session(*state).error(), "auth_network_error");
  EXPECT_EQ(stored_refresh_token("user-1"), "refresh-1");
  EXPECT_EQ(last_user(), "user-1");
}

TEST_F(AccountSession, ExpiredSessionStillSatisfiesRequireSessionWhenRefreshFails) {
  sign_in(kNow + 60);
  // The session ran out 3540 seconds ago by this clock.
  clock.advance(3600s);
  peer.on("POST", "/auth/v1/token", FakeReply(503, ""));
  EXPECT_EQ(revelhaus_session(*state).error(), "auth_request_failed");
  // require_session looks at whether a session is held, not at its expiry, so a backend outage
  // does not sign the user out locally.
  EXPECT_EQ(require_session(*state->auth), "user-1");
}

TEST_F(AccountSession, RefreshForAnotherAccountSignsOutAndRevokes) {
  sign_in(kNow + 60);
  // The refresh was for user-1 but the answer names user-2. Neither account may keep a stored
  // token, and the access token just received is the one revoked.
  script_token(TokenReply{.access_token = "intruder-access", .refresh_token = "intruder-refresh", .user_id = "user-2"});
  auto result = revelhaus_session(*state);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "auth_identity_mismatch");
  EXPECT_FALSE(require_session(*state->auth).has_value());
  EXPECT_FALSE(last_user().has_value());
  EXPECT_FALSE(stored_refresh_token("user-1").has_value());
  EXPECT_FALSE(stored_refresh_token("user-2").has_value());
  auto revoked = requests_to("/auth/v1/logout");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].header("Authorization"), "Bearer intruder-access");
}

TEST_F(AccountSession, VaultWriteFailureRevokesAndLeavesNoSession) {
  sign_in(kNow + 3600);
  // Only writes fail; reads and deletes still reach the vault, so the old refresh-1 can be removed
  // even though refresh-2 could not be saved.
  store->fail_writes = true;
  script_token(TokenReply{.access_token = "access-2", .refresh_token = "refresh-2"});
  auto result = revelhaus_login(*state, "staff@example.com", "pw");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "credential_store_write_failed");
  EXPECT_FALSE(require_session(*state->auth).has_value());
  EXPECT_FALSE(stored_refresh_token("user-1").has_value());
  EXPECT_EQ(last_user(), "user-1");  // the metadata is not touched on this path
  auto revoked = requests_to("/auth/v1/logout");
  ASSERT_EQ(revoked.size(), 1u);
  // The new token is revoked because the backend had already issued it when the local save failed.
  EXPECT_EQ(revoked[0].header("Authorization"), "Bearer access-2");
}

TEST_F(AccountSession, LogoutClearsLocallyAndRevokes) {
  sign_in(kNow + 3600);
  ASSERT_TRUE(revelhaus_logout(*state).has_value());
  EXPECT_FALSE(require_session(*state->auth).has_value());
  EXPECT_FALSE(stored_refresh_token("user-1").has_value());
  EXPECT_FALSE(last_user().has_value());
  auto revoked = requests_to("/auth/v1/logout");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].query, "scope=local");
  EXPECT_EQ(revoked[0].header("Authorization"), "Bearer access-1");
}

TEST_F(AccountSession, LogoutWithNothingCallsNothing) {
  // With neither a session nor a last user there is no account to act on, yet signing out still
  // counts as success.
  ASSERT_TRUE(revelhaus_logout(*state).has_value());
  EXPECT_EQ(peer.request_count(), 0u);
  EXPECT_EQ(store->deletes, 0);
}

TEST_F(AccountSession, LogoutWithBackendUnreachableStillSignsOut) {
  sign_in(kNow + 3600);
  // The backend address is fixed when a state is built, so the session is copied out here and
  // handed to a state that points elsewhere.
  auto session = state->auth->session();
  // The same folders, a backend that is gone, and the session carried over.
  state = build("http://127.0.0.1:1");
  state->auth->set_session(*session);
  // A failed revocation is not reported as a failed sign-out; the local cleanup has to happen
  // either way.
  ASSERT_TRUE(revelhaus_logout(*state).has_value());
  EXPECT_FALSE(require_session(*state->auth).has_value());
  EXPECT_FALSE(stored_refresh_token("user-1").has_value());
  EXPECT_FALSE(last_user().has_value());
}

TEST_F(AccountSession, LogoutWithoutSessionForgetsTheLastUser) {
  sign_in(kNow + 3600);
  state = build();  // restorable: no session in memory
  ASSERT_TRUE(revelhaus_logout(*state).has_value());
  // With no session in memory, the last user in the metadata tells which vault entry to delete.
  EXPECT_FALSE(stored_refresh_token("user-1").has_value());
  EXPECT_FALSE(last_user().has_value());
  EXPECT_EQ(peer.request_count(), 0u);  // no access token to revoke
}

TEST_F(AccountSession, ConcurrentSessionCallsRefreshOnce) {
  sign_in(kNow + 60);
  std::atomic<int> refreshes{0};
  peer.on("POST", "/auth/v1/token", [&](const RecordedRequest&) {
    // The first refresh gives access-2, so a second one would show up as access-3 as well as in
    // the counter.
    const int n = ++refreshes;
    return FakeReply(200,
                     TokenReply{.access_token = "access-" + std::to_string(n + 1), .expires_at = kNow + 3600}.json())
        .after(150ms);
  });
  std::vector<std::future<std::expected<std::optional<AuthSession>, std::string>>> calls;
  // The peer's 150 ms delay keeps the first refresh open while the other calls arrive. They must
  // wait and then find the new session, whose 3600 seconds are well outside the margin, instead of
  // sending refresh-1 again.
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return revelhaus_session(*state); }));
  for (auto& call : calls) {
    auto result = call.get();
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_EQ((*result)->access_token, "access-2");
  }
  EXPECT_EQ(refreshes, 1);
}

TEST_F(AccountSession, BackendThatNeverAnswersDoesNotHoldSignIn) {
  // The second timing drops from the fixture's 5 seconds to 250 ms, so the held request gives up
  // well within the bound checked below.
  state = build(std::nullopt, AuthTimings{1s, 250ms});
  script_token(TokenReply{});
  peer.hold_requests();
  // Real time is measured here, since the fixture's clock moves only when a test advances it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(revelhaus_login(*state, "a@b.c", "pw").error(), "auth_network_error");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  peer.hold_requests(false);
  // The sign-in lock was let go: the next attempt goes through.
  EXPECT_TRUE(revelhaus_login(*state, "a@b.c", "pw").has_value());
}

TEST(SecurityStateBuild, WithoutAUserDataFolderItFails) {
  support::TempDataDir temp;
  // The environment belongs to the whole process, so the old values are kept for the tests that
  // run afterwards.
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"}) {
    const char* v = std::getenv(name);
    saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
    unsetenv(name);
  }
  support::ConsoleCapture console;
  SecurityStateOptions options;
  options.console = &console;
  auto state = new_security_state(temp.data_dir(), "https://x.example.co", kKey, options);
  // Restored before the assertions, because a failed ASSERT returns at once and would leave later
  // tests without these variables. Those that were unset to begin with need nothing.
  for (const auto& [name, value] : saved) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
  }
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error(), "local_app_data_unavailable");
}

TEST(SecurityStateBuild, SecurityFolderThatCannotBeMadeFails) {
  support::TempDataDir temp;
  // A regular file stands where a parent folder is needed, so creating a directory under it fails
  // for any user, root included, which a permission bit would not ensure.
  const auto blocker = temp.root() / "file";
  std::ofstream(blocker) << "x";
  setenv("LOCALAPPDATA", blocker.c_str(), 1);
  support::ConsoleCapture console;
  SecurityStateOptions options;
  options.console = &console;
  auto state = new_security_state(temp.data_dir(), "https://x.example.co", kKey, options);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error(), "security_directory_failed");
}

TEST(SecurityStateBuild, UnusableBackendSettingsStillStartAndSignInSaysWhy) {
  struct Case {
    std::string base;
    std::string key;
  };
  for (const auto& c : {Case{"", kKey}, Case{"https://x.example.co", ""}, Case{"http://x.example.co", kKey}}) {
    SCOPED_TRACE(c.base);
    support::TempDataDir temp;
    support::ConsoleCapture console;
    SecurityStateOptions options;
    options.console = &console;
    options.open_credential_store = [&](const std::filesystem::path& dir) -> std::shared_ptr<CredentialStore> {
      return std::make_shared<CredentialVault>(dir / kCredentialVaultFolderName,
                                               std::make_shared<platform::DataProtection>(temp.root() / "keys"),
                                               std::make_shared<test::MemoryMirror>());
    };
    auto state = new_security_state(temp.data_dir(), c.base, c.key, options);
    // Bad sign-in settings must not stop the program from starting. They leave one warning at
    // boot, and the error comes back when someone tries to sign in.
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ((*state)->security_dir, temp.data_dir());
    auto lines = console.err_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[Boot] WARNING: account sign-in unavailable: ")) << lines[0];
    console.clear();
    auto login = revelhaus_login(**state, "a@b.c", "pw");
    ASSERT_FALSE(login.has_value());
    EXPECT_EQ(login.error(), "auth_not_configured");
    EXPECT_EQ(console.err_lines(), std::vector<std::string>{"[Auth] revelhaus_login failed: auth_not_configured"});
  }
}

// ---- through the command table ----

shell::Reply call_command(const app::AppStates& states, const std::string& name, const std::string& body) {
  // Shared with the callback because an answer may arrive after the wait below has given up and
  // this function has returned.
  auto promise = std::make_shared<std::promise<shell::Reply>>();
  auto future = promise->get_future();
  const bool handled = app::dispatch_command(states, {name, body, false},
                                             [promise](shell::Reply r) { promise->set_value(std::move(r)); });
  EXPECT_TRUE(handled) << name;
  // Turns a command that never replies into a test failure instead of a hung run.
  if (future.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << name << " did not answer";
    return {};
  }
  return future.get();
}

TEST_F(AccountSession, CommandsThroughTheCommandTable) {
  app::AppStates states;
  states.security = state;
  script_token(TokenReply{.email = std::nullopt, .expires_at = kNow + 3600});

  auto missing = call_command(states, "revelhaus_login", R"({"email":"a@b.c"})");
  // The missing argument is caught before the sign-in code runs, so the message names the argument
  // and the command instead of giving a short code.
  EXPECT_EQ(missing.kind, shell::Reply::Kind::Error);
  EXPECT_EQ(
      missing.body,
      R"("invalid args `password` for command `revelhaus_login`: command revelhaus_login missing required key password")");

  auto login = call_command(states, "revelhaus_login", R"({"email":" a@b.c ","password":"pw"})");
  EXPECT_EQ(login.kind, shell::Reply::Kind::Json);
  EXPECT_EQ(login.body, R"({"access_token":"access-1","expires_at":1704070800,"user":{"id":"user-1","email":null}})");

  auto session = call_command(states, "revelhaus_session", "{}");
  EXPECT_EQ(session.kind, shell::Reply::Kind::Json);
  // The session is far from expiry, so it is served from memory and matches the sign-in reply byte
  // for byte.
  EXPECT_EQ(session.body, login.body);

  auto logout = call_command(states, "revelhaus_logout", "{}");
  EXPECT_EQ(logout.kind, shell::Reply::Kind::Json);
  EXPECT_EQ(logout.body, "null");

  auto after = call_command(states, "revelhaus_session", "{}");
  EXPECT_EQ(after.kind, shell::Reply::Kind::Json);
  // Having no session is a normal JSON null, not an error, so a caller can tell it apart from a
  // failed refresh.
  EXPECT_EQ(after.body, "null");

  peer.on("POST", "/auth/v1/token", FakeReply(400, "{}"));
  auto refused = call_command(states, "revelhaus_login", R"({"email":"a@b.c","password":"wrong"})");
  EXPECT_EQ(refused.kind, shell::Reply::Kind::Error);
  // Error bodies are JSON as well, so the code arrives as a quoted string.
  EXPECT_EQ(refused.body, R"("invalid_credentials")");
}

}  // namespace
}  // namespace pictova::security
