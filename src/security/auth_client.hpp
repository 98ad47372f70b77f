// The kiosk's client of the hosted account backend: sign-in with e-mail and password,
// token refresh and revocation.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pictova::core {
class HttpClient;
}

namespace pictova::security {

// Error codes; callers pass them on unchanged (the account session acts on kAuthRefreshRejected).
inline constexpr std::string_view kAuthNetworkError = "auth_network_error";
inline constexpr std::string_view kInvalidCredentials = "invalid_credentials";
inline constexpr std::string_view kAuthRefreshRejected = "auth_refresh_rejected";
inline constexpr std::string_view kAuthRequestFailed = "auth_request_failed";
inline constexpr std::string_view kAuthResponseInvalid = "auth_response_invalid";
inline constexpr std::string_view kLogoutNetworkError = "logout_network_error";
inline constexpr std::string_view kLogoutFailed = "logout_failed";
// The kiosk has no usable account backend address or key (see kiosk.toml).
inline constexpr std::string_view kAuthNotConfigured = "auth_not_configured";

struct PublicUser {
  std::string id;
  std::optional<std::string> email;

  bool operator==(const PublicUser&) const = default;
};

// The token endpoint's answer.
struct AuthResponse {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;
  std::optional<std::uint64_t> expires_at;
  PublicUser user;
};

// Reads a token answer strictly: one JSON value (an object, or an array of the fields in
// order), no key twice, integers without fraction or sign. The error says what was wrong
// and never repeats the tokens.
std::expected<AuthResponse, std::string> parse_auth_response(std::string_view body);

// The account backend as the session sees it. Calls block the calling task until the
// backend has answered; error texts are the codes above.
class AuthBackend {
 public:
  virtual ~AuthBackend() = default;
  virtual std::expected<AuthResponse, std::string> login(std::string_view email, std::string_view password) = 0;
  virtual std::expected<AuthResponse, std::string> refresh(std::string_view refresh_token) = 0;
  virtual std::expected<void, std::string> logout(std::string_view access_token) = 0;
};

// A backend that does not answer must not hold sign-in (and its lock) for ever.
struct AuthTimings {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
};

// Token answers are a few kilobytes; anything far larger is not one.
inline constexpr std::uint64_t kMaxAuthReplyBytes = 1024 * 1024;

class HostedAuthClient final : public AuthBackend {
 public:
  // Use new_hosted_auth_client, which checks the address.
  HostedAuthClient(std::string base_url, std::string publishable_key, std::shared_ptr<core::HttpClient> http,
                   AuthTimings timings);

  const std::string& base_url() const { return base_url_; }

  std::expected<AuthResponse, std::string> login(std::string_view email, std::string_view password) override;
  std::expected<AuthResponse, std::string> refresh(std::string_view refresh_token) override;
  std::expected<void, std::string> logout(std::string_view access_token) override;

  // The token request shared by login and refresh.
  std::expected<AuthResponse, std::string> request_auth_token(std::string_view grant_type, std::string body);

 private:
  std::string base_url_;
  std::string publishable_key_;
  std::shared_ptr<core::HttpClient> http_;
  AuthTimings timings_;
};

// Trailing "/" are removed from the base address. Refuses an empty address or key, an
// address that is not http(s), and plain http to anything but a loopback host, so that
// passwords and tokens never cross the network unencrypted. The error is an English
// reason for the operator; it never contains the key.
std::expected<std::shared_ptr<HostedAuthClient>, std::string> new_hosted_auth_client(
    std::string_view base_url, std::string_view publishable_key, std::shared_ptr<core::HttpClient> http,
    AuthTimings timings = {});

}  // namespace pictova::security
