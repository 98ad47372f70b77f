/*
 * Builds the shared security state at start-up and runs sign-in, session renewal and sign-out on
 * it. A login or refresh response goes through accept_auth_response, which stores the refresh
 * token, records the user and only then publishes the session in memory. The three commands hold
 * the sign-in lock while they change this state, so they do not interleave; the session lock is
 * held just for short reads and swaps of the session. After a restart, the recorded user id leads
 * to the stored refresh token, from which a new session is obtained.
 */
#include "security/security_state.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/http_client.hpp"
#include "platform/paths.hpp"

namespace pictova::security {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// The test subtracts instead of adding, so it cannot wrap itself: for a = kMaxU64 and b = 1 the
// limit is kMaxU64 - 1, a is above it, and the result stays at kMaxU64.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

// A session counts as expired one margin early, so a caller does not get one about to run out. If
// the margin were 60, a session ending at 1000 would be fresh at 939 (999 < 1000) but not at 940.
bool is_fresh(const AuthSession& session, std::uint64_t now_secs) {
  return saturating_add(now_secs, kSessionRefreshMarginSecs) < session.expires_at;
}

// Stands in for the hosted client when kiosk.toml gives no usable address or key, so that
// the kiosk still starts and sign-in says why it cannot work.
class UnconfiguredAuthBackend final : public AuthBackend {
 public:
  std::expected<AuthResponse, std::string> login(std::string_view, std::string_view) override {
    return std::unexpected(std::string(kAuthNotConfigured));
  }
  std::expected<AuthResponse, std::string> refresh(std::string_view) override {
    return std::unexpected(std::string(kAuthNotConfigured));
  }
  // The sign-out and clean-up paths in this namespace discard this result, so a kiosk without a
  // configured backend can still sign out locally.
  std::expected<void, std::string> logout(std::string_view) override {
    return std::unexpected(std::string(kLogoutFailed));
  }
};

}  // namespace

// The refresh token is not part of this JSON; accept_auth_response puts it in the credential store
// instead.
void to_json(nlohmann::ordered_json& json, const AuthSession& session) {
  json = nlohmann::ordered_json::object();
  json["access_token"] = session.access_token;
  json["expires_at"] = session.expires_at;
  nlohmann::ordered_json user = nlohmann::ordered_json::object();
  user["id"] = session.user.id;
  // An absent email is written as null, so the "email" key is present either way.
  user["email"] = session.user.email ? nlohmann::ordered_json(*session.user.email) : nlohmann::ordered_json(nullptr);
  json["user"] = std::move(user);
}

std::uint64_t unix_now_secs(const core::Clock& clock) {
  const std::int64_t secs = clock.now_unix_seconds();
  // A clock before 1970 is read as 0. Cast directly, -1 would become the largest 64-bit value and
  // make sessions look expired.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// ---- AuthService ----

AuthService::AuthService(std::shared_ptr<CredentialStore> credential_store, std::shared_ptr<AuthBackend> backend,
                         const core::Clock& clock)
    : credential_store_(std::move(credential_store)), backend_(std::move(backend)), clock_(clock) {}

// Returns a copy made under the lock, so the caller can keep using it while another thread
// replaces or clears the session.
std::optional<AuthSession> AuthService::session() const {
  std::shared_lock lock(session_lock_);
  return session_;
}

std::optional<std::string> AuthService::session_user_id() const {
  std::shared_lock lock(session_lock_);
  if (!session_) return std::nullopt;
  return session_->user.id;
}

// The check and the copy share one lock, so the session returned is the very one that was found
// fresh.
std::optional<AuthSession> AuthService::fresh_session(std::uint64_t now_secs) const {
  std::shared_lock lock(session_lock_);
  if (session_ && is_fresh(*session_, now_secs)) return session_;
  return std::nullopt;
}

// The user of the session in memory takes precedence, even if that session has expired; the
// recorded user serves when there is none, as after a restart.
std::optional<std::string> AuthService::refresh_user(const SecurityMetadataStore& metadata) const {
  std::shared_lock lock(session_lock_);
  if (session_) return session_->user.id;
  // The metadata mutex is the innermost lock, so taking it here is in order.
  return metadata.security_metadata_snapshot().last_authenticated_user_id;
}

void AuthService::set_session(AuthSession session) {
  std::unique_lock lock(session_lock_);
  session_ = std::move(session);
}

// Reads and clears in one step under the exclusive lock, so two callers cannot both take the same
// session.
std::optional<AuthSession> AuthService::take_session() {
  std::unique_lock lock(session_lock_);
  return std::exchange(session_, std::nullopt);
}

std::unique_ptr<AuthService> new_auth_service(std::shared_ptr<AuthBackend> backend,
                                              std::shared_ptr<CredentialStore> credential_store,
                                              const core::Clock& clock) {
  // The constructor takes the credential store first, the reverse of this function's parameter
  // order.
  return std::make_unique<AuthService>(std::move(credential_store), std::move(backend), clock);
}

// ---- SecurityState ----

SecurityState::SecurityState(SecurityMetadataStore metadata_store, std::filesystem::path data_dir_path,
                             std::filesystem::path security_dir_path, std::unique_ptr<AuthService> auth_service,
                             std::shared_ptr<CredentialStore> store, core::Console& console_sink)
    : metadata(std::move(metadata_store)),
      data_dir(std::move(data_dir_path)),
      security_dir(std::move(security_dir_path)),
      auth(std::move(auth_service)),
      credential_store(std::move(store)),
      console(console_sink) {}

// Options left empty fall back to the real clock, console, vault and HTTP client. A missing local
// data path, folder or HTTP client stops the start with an error, but an unusable account address
// or key does not.
std::expected<std::shared_ptr<SecurityState>, std::string> new_security_state(std::filesystem::path data_dir,
                                                                              std::string_view auth_base_url,
                                                                              std::string_view auth_publishable_key,
                                                                              const SecurityStateOptions& options) {
  const core::Clock& clock = options.clock != nullptr ? *options.clock : core::system_clock();
  core::Console& console = options.console != nullptr ? *options.console : core::process_console();

  auto local_app_data = platform::local_app_data();
  if (!local_app_data) return std::unexpected(std::string(kLocalAppDataUnavailable));
  std::filesystem::path security_dir = *local_app_data / "Pictova";
  std::error_code ec;
  std::filesystem::create_directories(security_dir, ec);
  // create_directories reports no error for a folder that already exists; the second test confirms
  // that the path really is a folder.
  if (ec || !std::filesystem::is_directory(security_dir, ec))
    return std::unexpected(std::string(kSecurityDirectoryFailed));

  std::shared_ptr<CredentialStore> vault =
      options.open_credential_store ? options.open_credential_store(security_dir) : open_credential_vault(security_dir);

  std::shared_ptr<core::HttpClient> http = options.http;
  if (!http) {
    auto created = core::HttpClient::create();
    if (!created) return std::unexpected(std::string(kHttpClientUnavailable));
    http = std::move(*created);
  }
  std::shared_ptr<AuthBackend> backend;
  auto client = new_hosted_auth_client(auth_base_url, auth_publishable_key, std::move(http), options.auth_timings);
  if (client) {
    backend = std::move(*client);
  } else {
    console.err_line("[Boot] WARNING: account sign-in unavailable: " + client.error());
    backend = std::make_shared<UnconfiguredAuthBackend>();
  }

  // Must come before the return below, which moves security_dir away.
  SecurityMetadataStore metadata = load_security_metadata(security_dir / kSecurityMetadataFileName);
  // The vault pointer is copied here and moved into the state below, so the service and the state
  // share one credential store.
  auto auth = new_auth_service(std::move(backend), vault, clock);
  return std::make_shared<SecurityState>(std::move(metadata), std::move(data_dir), std::move(security_dir),
                                         std::move(auth), std::move(vault), console);
}

// ---- the session ----

std::expected<std::string, std::string> require_session(const AuthService& auth) {
  // Checks only that a session is in memory; an expired one still counts, and renewal is left to
  // the session command.
  auto user_id = auth.session_user_id();
  if (!user_id) return std::unexpected(std::string(kAuthenticationRequired));
  return std::move(*user_id);
}

// Callers hold the sign-in lock, so the vault, the metadata and the session change together as
// seen by other sign-ins. The expected user id is given for a refresh and left empty for a login,
// where a change of account is allowed.
std::expected<AuthSession, std::string> accept_auth_response(AuthService& auth, SecurityMetadataStore& metadata,
                                                             const AuthResponse& response,
                                                             const std::optional<std::string>& expected_user_id) {
  if (response.access_token.empty() || response.refresh_token.empty() || response.user.id.empty())
    return std::unexpected(std::string(kAuthResponseInvalid));

  // The refresh answered for another account: its new access token is revoked and the expected
  // user's local sign-in is cleared. Nothing has been stored for the other account yet, so there
  // is nothing of it to remove.
  if (expected_user_id && *expected_user_id != response.user.id) {
    (void)auth.backend().logout(response.access_token);
    clear_auth_session(auth, metadata, *expected_user_id);
    return std::unexpected(std::string(kAuthIdentityMismatch));
  }

  // If the refresh token cannot be stored, the sign-in is undone: the access token is revoked,
  // whatever the vault may hold for this user is deleted and the session in memory is dropped.
  if (!auth.credential_store().write_secret(kRefreshTokenService, response.user.id, response.refresh_token)) {
    (void)auth.backend().logout(response.access_token);
    (void)auth.credential_store().delete_secret(kRefreshTokenService, response.user.id);
    (void)auth.take_session();
    return std::unexpected(std::string(kCredentialStoreWriteFailed));
  }

  // An absolute expiry from the backend wins; otherwise the lifetime is added to the current time,
  // raised to the minimum. If the minimum were 60, at time 1000 a lifetime of 3600 would give 4600
  // and one of 0 would give 1060.
  const std::uint64_t expires_at =
      response.expires_at
          ? *response.expires_at
          : saturating_add(unix_now_secs(auth.clock()), std::max(response.expires_in, kMinSessionLifetimeSecs));
  AuthSession session{response.access_token, response.user, expires_at};

  if (auto remembered = metadata.remember_authenticated_user(response.user.id); !remembered)
    return std::unexpected(remembered.error());

  // Published last, so other threads see the new session only after its token is stored and its
  // user recorded.
  auth.set_session(session);
  return session;
}

// Each step runs whatever the others gave, and no failure is reported. The access token is not
// revoked here; a caller that wants that does it itself.
void clear_auth_session(AuthService& auth, SecurityMetadataStore& metadata, std::string_view user_id) {
  (void)auth.take_session();
  (void)auth.credential_store().delete_secret(kRefreshTokenService, user_id);
  (void)metadata.forget_authenticated_user();
}

std::expected<void, std::string> validate_login_input(std::string_view email, std::string_view password) {
  // The length limit applies to the address as typed, spaces included. The password is not
  // trimmed, so one made only of spaces passes.
  const bool valid = email.size() <= kMaxEmailBytes && !trim_unicode_whitespace(email).empty() &&
                     email.find('@') != std::string_view::npos && !password.empty() &&
                     password.size() <= kMaxPasswordBytes;
  if (!valid) return std::unexpected(std::string(kInvalidLoginInput));
  return {};
}

// ---- the commands ----

std::expected<AuthSession, std::string> revelhaus_login(SecurityState& state, std::string_view email,
                                                        std::string_view password) {
  // Wrapped in a lambda so that each failing return reaches the one console line below, by which
  // time the sign-in lock has been released.
  auto attempt = [&]() -> std::expected<AuthSession, std::string> {
    if (auto valid = validate_login_input(email, password); !valid) return std::unexpected(valid.error());
    AuthService& auth = *state.auth;
    std::lock_guard sign_in(auth.sign_in_lock());
    auto response = auth.backend().login(trim_unicode_whitespace(email), password);
    if (!response) return std::unexpected(response.error());
    return accept_auth_response(auth, state.metadata, *response, std::nullopt);
  };
  auto result = attempt();
  // Only the code: the backend's messages, the address and the password never reach the console.
  if (!result) state.console.err_line("[Auth] revelhaus_login failed: " + result.error());
  return result;
}

// An empty optional means nobody is signed in and is not an error. Fresh sessions are returned
// without the sign-in lock, so ordinary calls do not wait for a sign-in in progress.
std::expected<std::optional<AuthSession>, std::string> revelhaus_session(SecurityState& state) {
  AuthService& auth = *state.auth;
  if (auto fresh = auth.fresh_session(unix_now_secs(auth.clock()))) return fresh;

  // Held across the whole refresh, so two callers cannot send the same stored refresh token at the
  // same time.
  std::lock_guard sign_in(auth.sign_in_lock());
  // Another task may have refreshed while this one waited for the lock.
  if (auto fresh = auth.fresh_session(unix_now_secs(auth.clock()))) return fresh;

  auto user_id = auth.refresh_user(state.metadata);
  if (!user_id) return std::optional<AuthSession>{};

  auto stored = auth.credential_store().read_secret(kRefreshTokenService, *user_id);
  // A vault that cannot be read is an error and leaves the recorded user in place; a vault that
  // reads well but holds no token, handled next, means signed out.
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) {
    clear_auth_session(auth, state.metadata, *user_id);
    return std::optional<AuthSession>{};
  }

  auto response = auth.backend().refresh(**stored);
  if (!response) {
    // Only an outright rejection clears the sign-in. After other errors the stored token and
    // recorded user stay, so a later call can try again.
    if (response.error() == kAuthRefreshRejected) clear_auth_session(auth, state.metadata, *user_id);
    return std::unexpected(response.error());
  }
  auto session = accept_auth_response(auth, state.metadata, *response, user_id);
  if (!session) return std::unexpected(session.error());
  return std::optional<AuthSession>(std::move(*session));
}

std::expected<void, std::string> revelhaus_logout(SecurityState& state) {
  AuthService& auth = *state.auth;
  // Waits for a running login or refresh, which could otherwise publish its session just after
  // this sign-out.
  std::lock_guard sign_in(auth.sign_in_lock());
  auto taken = auth.take_session();
  // With no session in memory, as after a restart, the recorded user still tells which refresh
  // token to delete.
  std::optional<std::string> user_id = taken ? std::optional<std::string>(taken->user.id)
                                             : state.metadata.security_metadata_snapshot().last_authenticated_user_id;
  if (user_id) {
    (void)auth.credential_store().delete_secret(kRefreshTokenService, *user_id);
    if (auto forgotten = state.metadata.forget_authenticated_user(); !forgotten)
      return std::unexpected(forgotten.error());
  }
  // Local state is gone first, so an unreachable backend neither fails nor undoes the sign-out.
  if (taken) (void)auth.backend().logout(taken->access_token);
  return {};
}

}  // namespace pictova::security
