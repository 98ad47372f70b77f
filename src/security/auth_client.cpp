/*
 * Talks to the hosted account backend: logs in with a password, trades a refresh token for a new
 * answer, and logs out. The factory checks and normalises the base address before it builds a
 * client, and the request methods then append their paths to that address. Login and refresh only
 * build a JSON body; both pass it to one token request, which sends it and hands a successful
 * reply to the strict parser. Parser and transport details stop there, and callers get one of a
 * few fixed error texts. The client does not store the tokens it receives.
 */
#include "security/auth_client.hpp"

#include <exception>
#include <initializer_list>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "core/json_value.hpp"
#include "core/url.hpp"

namespace pictova::security {

namespace {

using Json = nlohmann::json;

// The error says what was wrong with the JSON. It gets out through parse_auth_response, but
// request_auth_token replaces it with a fixed text.
template <class T>
using Read = std::expected<T, std::string>;

// The error names the field and never quotes its value, which may be a token.
Read<std::string> read_string(const Json& value, std::string_view field) {
  if (!value.is_string()) return std::unexpected(std::string(field) + " is not a string");
  return value.get<std::string>();
}

// Handles a JSON null only. A missing key has no value to pass in, so the callers deal with that
// case themselves.
Read<std::optional<std::string>> read_optional_string(const Json& value, std::string_view field) {
  if (value.is_null()) return std::optional<std::string>{};
  auto s = read_string(value, field);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// Only a plain non-negative integer: 3600.0, 1e3 and -1 are all refused.
Read<std::uint64_t> read_u64(const Json& value, std::string_view field) {
  if (!value.is_number_unsigned()) return std::unexpected(std::string(field) + " is not an unsigned integer");
  return value.get<std::uint64_t>();
}

// Null gives none, but a value that is present has to pass read_u64: null is accepted, "3600" as
// text is refused.
Read<std::optional<std::uint64_t>> read_optional_u64(const Json& value, std::string_view field) {
  if (value.is_null()) return std::optional<std::uint64_t>{};
  auto n = read_u64(value, field);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::uint64_t>(*n);
}

// A key of the record given twice in the record's own object; repeats inside members the
// record does not read are not its concern.
bool repeats_own_key(const core::StrictJson& document, const Json& object, std::initializer_list<std::string_view> names) {
  // The list has to hold each key the caller looks up. A key read later but not named here could
  // appear twice without being noticed.
  for (std::string_view name : names)
    if (document.repeats(object, name)) return true;
  return false;
}

// Accepts an object, or an array holding the id and then optionally the email. {"id":"u1"},
// {"id":"u1","email":null} and ["u1"] all give user u1 with no email set.
Read<PublicUser> read_public_user(const core::StrictJson& document, const Json& value) {
  PublicUser user;
  if (value.is_object()) {
    if (repeats_own_key(document, value, {"id", "email"})) return std::unexpected("a key appears twice");
    auto id = value.find("id");
    if (id == value.end()) return std::unexpected("user.id is missing");
    auto read_id = read_string(*id, "user.id");
    if (!read_id) return std::unexpected(read_id.error());
    user.id = std::move(*read_id);
    if (auto email = value.find("email"); email != value.end()) {
      auto read_email = read_optional_string(*email, "user.email");
      if (!read_email) return std::unexpected(read_email.error());
      user.email = std::move(*read_email);
    }
    return user;
  }
  if (value.is_array()) {
    // Unknown keys in an object are ignored, but an extra array element is refused, since elements
    // are known only by their position.
    if (value.empty() || value.size() > 2) return std::unexpected("user array has the wrong length");
    auto read_id = read_string(value[0], "user.id");
    if (!read_id) return std::unexpected(read_id.error());
    user.id = std::move(*read_id);
    if (value.size() == 2) {
      auto read_email = read_optional_string(value[1], "user.email");
      if (!read_email) return std::unexpected(read_email.error());
      user.email = std::move(*read_email);
    }
    return user;
  }
  return std::unexpected("user is not an object");
}

// Reads the token answer from either of two shapes. The object form may leave out expires_in and
// expires_at; the array form needs all its places filled, with null allowed only for expires_at
// and for the email inside the user.
Read<AuthResponse> read_auth_response(const core::StrictJson& document) {
  const Json& value = document.value;
  AuthResponse response;
  if (value.is_object()) {
    if (repeats_own_key(document, value, {"access_token", "refresh_token", "expires_in", "expires_at", "user"}))
      return std::unexpected("a key appears twice");
    // A null pointer means the key is absent, which is different from a key whose value is JSON
    // null. The pointers lead into the document, so they hold only as long as it does.
    auto field = [&](const char* name) -> const Json* {
      auto it = value.find(name);
      return it == value.end() ? nullptr : &*it;
    };
    const Json* access = field("access_token");
    if (access == nullptr) return std::unexpected("access_token is missing");
    auto access_token = read_string(*access, "access_token");
    if (!access_token) return std::unexpected(access_token.error());
    const Json* refresh = field("refresh_token");
    if (refresh == nullptr) return std::unexpected("refresh_token is missing");
    auto refresh_token = read_string(*refresh, "refresh_token");
    if (!refresh_token) return std::unexpected(refresh_token.error());
    // An absent key leaves the member untouched, but an explicit null is refused here because
    // read_u64 takes numbers only. For expires_at below, null and absent are both accepted.
    if (const Json* expires_in = field("expires_in")) {
      auto n = read_u64(*expires_in, "expires_in");
      if (!n) return std::unexpected(n.error());
      response.expires_in = *n;
    }
    if (const Json* expires_at = field("expires_at")) {
      auto n = read_optional_u64(*expires_at, "expires_at");
      if (!n) return std::unexpected(n.error());
      response.expires_at = *n;
    }
    const Json* user = field("user");
    if (user == nullptr) return std::unexpected("user is missing");
    // The same document is passed down so that repeated keys can be looked up for the user's own
    // object too.
    auto read_user = read_public_user(document, *user);
    if (!read_user) return std::unexpected(read_user.error());
    response.access_token = std::move(*access_token);
    response.refresh_token = std::move(*refresh_token);
    response.user = std::move(*read_user);
    return response;
  }
  if (value.is_array()) {
    // The fields in order; the user comes last and is required, so all five must be there.
    if (value.size() != 5) return std::unexpected("token array has the wrong length");
    auto access_token = read_string(value[0], "access_token");
    if (!access_token) return std::unexpected(access_token.error());
    auto refresh_token = read_string(value[1], "refresh_token");
    if (!refresh_token) return std::unexpected(refresh_token.error());
    auto expires_in = read_u64(value[2], "expires_in");
    if (!expires_in) return std::unexpected(expires_in.error());
    auto expires_at = read_optional_u64(value[3], "expires_at");
    if (!expires_at) return std::unexpected(expires_at.error());
    auto user = read_public_user(document, value[4]);
    if (!user) return std::unexpected(user.error());
    // The values are given in the same order as the array's places; a change to the order of
    // AuthResponse's fields has to be matched here.
    return AuthResponse{std::move(*access_token), std::move(*refresh_token), *expires_in, *expires_at,
                        std::move(*user)};
  }
  return std::unexpected("token answer is not an object");
}

std::string trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace

std::expected<AuthResponse, std::string> parse_auth_response(std::string_view body) {
  auto parsed = core::parse_json_strict(body);
  if (!parsed) return std::unexpected(parsed.error());
  return read_auth_response(*parsed);
}

// Checks nothing itself. It relies on an address without a trailing slash and a client that is not
// null, both of which new_hosted_auth_client establishes first.
HostedAuthClient::HostedAuthClient(std::string base_url, std::string publishable_key,
                                   std::shared_ptr<core::HttpClient> http, AuthTimings timings)
    : base_url_(std::move(base_url)),
      publishable_key_(std::move(publishable_key)),
      http_(std::move(http)),
      timings_(timings) {}

// Shared by login and refresh. The grant type goes into the query as it stands, without escaping,
// so it has to be plain text such as the two constants passed below. It also picks the error text
// for a 400.
std::expected<AuthResponse, std::string> HostedAuthClient::request_auth_token(std::string_view grant_type,
                                                                              std::string body) {
  core::HttpRequest request;
  request.method = core::HttpMethod::Post;
  request.url = base_url_ + "/auth/v1/token?grant_type=" + std::string(grant_type);
  // No user token is at hand yet, so the publishable key serves as the bearer too. Logout differs:
  // it sends the user's access token there.
  request.headers = {{"apikey", publishable_key_}, {"Authorization", "Bearer " + publishable_key_}};
  request.body = core::HttpBody::json(std::move(body));
  request.connect_timeout = timings_.connect_timeout;
  request.total_timeout = timings_.total_timeout;
  // The body carries a password or a refresh token, so it must not be sent on to an address that a
  // redirect names.
  request.max_redirects = 0;
  request.max_response_bytes = kMaxAuthReplyBytes;
  // The backend's own error text is never read.
  request.on_head = [](const core::HttpResponseHead& head) { return is_success(head.status); };

  auto reply = http_->send(request);
  if (!reply) {
    // An oversized reply means the backend was reached but its answer cannot be used, so it is
    // reported like an unreadable one and not as a network error.
    if (reply.error().kind == core::HttpErrorKind::BodyTooLarge)
      return std::unexpected(std::string(kAuthResponseInvalid));
    return std::unexpected(std::string(kAuthNetworkError));
  }
  if (is_success(reply->status)) {
    auto response = parse_auth_response(reply->body);
    if (!response) return std::unexpected(std::string(kAuthResponseInvalid));
    return std::move(*response);
  }
  // The same status means two things: a refresh token that was turned down, or a wrong email or
  // password. Other statuses, such as 401 or 500, fall through to the general failure, so a caller
  // can tell a rejected refresh from a passing fault.
  if (reply->status == 400)
    return std::unexpected(std::string(grant_type == "refresh_token" ? kAuthRefreshRejected : kInvalidCredentials));
  // Redirects are not followed: a 3xx lands here too.
  return std::unexpected(std::string(kAuthRequestFailed));
}

// The library does the quoting, so a password containing a quote or a backslash still makes a
// valid body. Serialising happens before any request, so a failure there sends nothing.
std::expected<AuthResponse, std::string> HostedAuthClient::login(std::string_view email, std::string_view password) {
  std::string body;
  try {
    nlohmann::ordered_json json;
    json["email"] = email;
    json["password"] = password;
    body = json.dump();
  } catch (const std::exception&) {
    // Only text that is not UTF-8 gets here; the message would quote it, so it is dropped.
    return std::unexpected(std::string(kAuthRequestFailed));
  }
  return request_auth_token("password", std::move(body));
}

// On success the caller gets a full answer with a refresh token of its own, since the parser
// refuses one without it.
std::expected<AuthResponse, std::string> HostedAuthClient::refresh(std::string_view refresh_token) {
  std::string body;
  try {
    nlohmann::ordered_json json;
    json["refresh_token"] = refresh_token;
    body = json.dump();
  } catch (const std::exception&) {
    // As in login, dump throws when the text is not valid UTF-8, and the exception's message is
    // not passed on.
    return std::unexpected(std::string(kAuthRequestFailed));
  }
  return request_auth_token("refresh_token", std::move(body));
}

// Needs the access token of the session to end. No body is set, and the result rests on the status
// alone.
std::expected<void, std::string> HostedAuthClient::logout(std::string_view access_token) {
  core::HttpRequest request;
  request.method = core::HttpMethod::Post;
  request.url = base_url_ + "/auth/v1/logout?scope=local";
  request.headers = {{"apikey", publishable_key_}, {"Authorization", "Bearer " + std::string(access_token)}};
  request.connect_timeout = timings_.connect_timeout;
  request.total_timeout = timings_.total_timeout;
  request.max_redirects = 0;
  request.max_response_bytes = kMaxAuthReplyBytes;
  // Declines the reply's body whatever the status, as nothing in it is used.
  request.on_head = [](const core::HttpResponseHead&) { return false; };

  auto reply = http_->send(request);
  if (!reply) return std::unexpected(std::string(kLogoutNetworkError));
  // A 401 means the backend no longer accepts this token, so there is no session left to end and
  // logout counts as done.
  if (is_success(reply->status) || reply->status == 401) return {};
  return std::unexpected(std::string(kLogoutFailed));
}

// Returns a client only when the address, the key and the HTTP client all pass. The messages tell
// whoever sets up the program which of them is wrong.
std::expected<std::shared_ptr<HostedAuthClient>, std::string> new_hosted_auth_client(
    std::string_view base_url, std::string_view publishable_key, std::shared_ptr<core::HttpClient> http,
    AuthTimings timings) {
  std::string base = trim_trailing_slashes(base_url);
  if (base.empty()) return std::unexpected("the account backend's base address is not set");
  if (publishable_key.empty()) return std::unexpected("the account backend's publishable key is not set");
  // The two checks that follow turn a parsed address into an error in the same variable, so a bad
  // form, a wrong scheme and a missing host all leave through one return with one prefix. Each
  // check tests the variable first, because an earlier one may already have replaced the value.
  auto url = core::parse_url(base);
  if (url && url->scheme != "http" && url->scheme != "https")
    url = std::unexpected(std::string("address is not http or https"));
  if (url && (!url->host || url->host->text.empty())) url = std::unexpected(std::string("address has no host"));
  if (!url) return std::unexpected("the account backend's base address is unusable: " + url.error());
  // Passwords and tokens travel in these requests, so plain http is allowed only when they stay on
  // this machine. The host is known to be present by this point.
  if (url->scheme != "https" && !core::is_loopback_host(url->host->bare()))
    return std::unexpected("the account backend's base address must use https (plain http only on this computer)");
  // Requests go to the address as read here, so the client cannot reach a host other than
  // the one just checked.
  base = trim_trailing_slashes(url->serialize(false));
  // The request methods call through this pointer without testing it, so null has to be refused
  // here.
  if (!http) return std::unexpected("no HTTP client");
  return std::make_shared<HostedAuthClient>(std::move(base), std::string(publishable_key), std::move(http), timings);
}

}  // namespace pictova::security
