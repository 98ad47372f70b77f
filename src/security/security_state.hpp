// The process-wide security context and the staff account session kept in it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/text.hpp"
#include "security/auth_client.hpp"
#include "security/credential_vault.hpp"
#include "security/metadata.hpp"

namespace pictova::core {
class Clock;
class Console;
class HttpClient;
}  // namespace pictova::core

namespace pictova::security {

// The vault entry of the refresh token; its account is the user id.
inline constexpr std::string_view kRefreshTokenService = "Pictova.Auth.RefreshToken";
// A session is refreshed within this many seconds of its expiry.
inline constexpr std::uint64_t kSessionRefreshMarginSecs = 120;
// A token answer without an expiry is trusted for at least this long.
inline constexpr std::uint64_t kMinSessionLifetimeSecs = 60;

inline constexpr std::size_t kMaxEmailBytes = 320;
inline constexpr std::size_t kMaxPasswordBytes = 4096;

inline constexpr std::string_view kAuthenticationRequired = "authentication_required";
inline constexpr std::string_view kAuthIdentityMismatch = "auth_identity_mismatch";
inline constexpr std::string_view kInvalidLoginInput = "invalid_login_input";
inline constexpr std::string_view kLocalAppDataUnavailable = "local_app_data_unavailable";
inline constexpr std::string_view kSecurityDirectoryFailed = "security_directory_failed";
inline constexpr std::string_view kHttpClientUnavailable = "http_client_unavailable";

// The signed-in account in memory. The refresh token is never part of it.
struct AuthSession {
  std::string access_token;
  PublicUser user;
  std::uint64_t expires_at = 0;  // Unix seconds

  bool operator==(const AuthSession&) const = default;
};

// {"access_token", "expires_at", "user": {"id", "email"}} in this order; email null when none.
void to_json(nlohmann::ordered_json& json, const AuthSession& session);

// Whole seconds since 1970 by the given clock; 0 before 1970.
std::uint64_t unix_now_secs(const core::Clock& clock);

// The account part of the security state. The session's reader-writer lock is private:
// every method here holds it for one copy or one assignment and nothing else, so it is
// never held across a network or vault call or a wait for the sign-in lock.
class AuthService {
 public:
  AuthService(std::shared_ptr<CredentialStore> credential_store, std::shared_ptr<AuthBackend> backend,
              const core::Clock& clock);

  CredentialStore& credential_store() const { return *credential_store_; }
  AuthBackend& backend() const { return *backend_; }
  const core::Clock& clock() const { return clock_; }

  // Orders sign-in, refresh and sign-out; always taken before the session lock.
  std::mutex& sign_in_lock() { return sign_in_lock_; }

  std::optional<AuthSession> session() const;
  std::optional<std::string> session_user_id() const;
  // A copy of the session when it is fresh at `now_secs`.
  std::optional<AuthSession> fresh_session(std::uint64_t now_secs) const;
  // The user whose refresh token to use: the session's user (fresh or not), else the
  // last signed-in user of the metadata, read while the session's read side is held.
  std::optional<std::string> refresh_user(const SecurityMetadataStore& metadata) const;
  void set_session(AuthSession session);
  std::optional<AuthSession> take_session();

 private:
  std::shared_ptr<CredentialStore> credential_store_;
  std::shared_ptr<AuthBackend> backend_;
  const core::Clock& clock_;
  std::mutex sign_in_lock_;
  mutable std::shared_mutex session_lock_;
  std::optional<AuthSession> session_;
};

std::unique_ptr<AuthService> new_auth_service(std::shared_ptr<AuthBackend> backend,
                                              std::shared_ptr<CredentialStore> credential_store,
                                              const core::Clock& clock);

// Media folders the operator picked in the native folder dialog; the mutex is held for one
// set operation only.
struct NativeMediaRoots {
  std::mutex mutex;
  std::set<std::filesystem::path> roots;
};

// One per process, built by new_security_state and shared with every command.
struct SecurityState {
  SecurityState(SecurityMetadataStore metadata, std::filesystem::path data_dir, std::filesystem::path security_dir,
                std::unique_ptr<AuthService> auth, std::shared_ptr<CredentialStore> credential_store,
                core::Console& console);
  SecurityState(const SecurityState&) = delete;
  SecurityState& operator=(const SecurityState&) = delete;

  SecurityMetadataStore metadata;
  std::filesystem::path data_dir;
  std::filesystem::path security_dir;
  std::unique_ptr<AuthService> auth;
  // The same store that `auth` holds.
  std::shared_ptr<CredentialStore> credential_store;
  std::mutex pin_lock;
  NativeMediaRoots native_media_roots;
  core::Console& console;
};

// What tests and start-up may replace; everything has a working default.
struct SecurityStateOptions {
  const core::Clock* clock = nullptr;  // the system clock when null
  core::Console* console = nullptr;    // the process console when null
  AuthTimings auth_timings;
  std::shared_ptr<core::HttpClient> http;  // a new client when null
  // Opens the credential store on the security folder; the vault with the system's
  // credential mirror when empty.
  std::function<std::shared_ptr<CredentialStore>(const std::filesystem::path& security_dir)> open_credential_store;
};

// The security folder is "Pictova" in the per-user data folder (LOCALAPPDATA, else the XDG
// data folder); without one it fails with "local_app_data_unavailable", and with
// "security_directory_failed" when the folder cannot be created. An account backend
// address or key that cannot be used does not fail start-up: a line on standard error says
// why, and sign-in then fails with "auth_not_configured".
std::expected<std::shared_ptr<SecurityState>, std::string> new_security_state(std::filesystem::path data_dir,
                                                                              std::string_view auth_base_url,
                                                                              std::string_view auth_publishable_key,
                                                                              const SecurityStateOptions& options = {});

// The signed-in user id, or "authentication_required". Looks only at whether a session is
// in memory, not at its expiry.
std::expected<std::string, std::string> require_session(const AuthService& auth);

// Takes a token answer as the new session (see the account commands for when).
std::expected<AuthSession, std::string> accept_auth_response(AuthService& auth, SecurityMetadataStore& metadata,
                                                             const AuthResponse& response,
                                                             const std::optional<std::string>& expected_user_id);

// Empties the session, deletes the user's refresh token and forgets the last user.
void clear_auth_session(AuthService& auth, SecurityMetadataStore& metadata, std::string_view user_id);

std::expected<void, std::string> validate_login_input(std::string_view email, std::string_view password);

// Drops Unicode white space at both ends of UTF-8 text.
using core::trim_unicode_whitespace;

// The account commands of the web user interface. Each blocks its task until done.
std::expected<AuthSession, std::string> revelhaus_login(SecurityState& state, std::string_view email,
                                                        std::string_view password);
// None when there is no session to give.
std::expected<std::optional<AuthSession>, std::string> revelhaus_session(SecurityState& state);
std::expected<void, std::string> revelhaus_logout(SecurityState& state);

}  // namespace pictova::security
