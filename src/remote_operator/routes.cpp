/*
 * Answers the operator page's requests: the page files, login, the gallery and photo previews, and
 * it resolves the active event and its photos for the print queue too. A failed step returns its
 * finished error response inside std::expected, so a handler can pass it on unchanged. JSON bodies
 * are read before anything else is checked; after that come the peer's address and the session,
 * and only then the booth's settings and media. Sessions and login attempts share the state's
 * mutex, which is released before slow work such as password hashing. Hashing and image decoding
 * run through run_blocking, each with its own limit on how many go at once.
 */
#include "remote_operator/routes.hpp"

#include <algorithm>
#include <cctype>

#include "booth/settings_store.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/image.hpp"
#include "core/json_value.hpp"
#include "core/runtime.hpp"
#include "media/gallery.hpp"
#include "remote_operator/operator_assets.hpp"
#include "security/command_guard.hpp"
#include "security/lock_pins.hpp"
#include "security/security_state.hpp"

namespace pictova::remote_operator {

namespace {

constexpr std::string_view kPrivateLanOnly = "Private LAN only";
constexpr std::string_view kLoginRequired = "Login required";

// The list is built once, on the first call, even if several first calls overlap. The result is a
// view of the asset's bytes, not a copy, and an unknown path gives an empty view instead of an
// error.
std::string_view asset(std::string_view path) {
  static const std::vector<EmbeddedAsset> assets = embedded_assets();
  for (const auto& a : assets)
    if (a.path == path) return {reinterpret_cast<const char*>(a.data), a.size};
  return {};
}

// Parameters after the first semicolon are cut off, then blanks at both ends, and case is ignored:
// "Application/JSON ; charset=utf-8" passes. Lengths must agree too, so "application/json5" does
// not.
bool is_json_media_type(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  constexpr std::string_view kJson = "application/json";
  // The characters go in as unsigned char because std::tolower is undefined for negative values,
  // which a plain char above 127 may be.
  return std::ranges::equal(type, kJson, [](unsigned char a, unsigned char b) { return std::tolower(a) == b; });
}

// For bodies that are valid JSON but have the wrong shape; text that does not parse gets 400 in
// read_json_body.
OperatorResponse unprocessable(std::string_view why) {
  return OperatorResponse::text(422, "Failed to deserialize the JSON body: " + std::string(why));
}

// A JSON text member of the body, or the reason it is not one.
std::expected<std::string, OperatorResponse> text_member(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return std::unexpected(unprocessable(std::string("missing field `") + key + "`"));
  if (!it->is_string()) return std::unexpected(unprocessable(std::string("`") + key + "` must be a string"));
  return it->get<std::string>();
}

// The value is compared as 64 bits before it is narrowed; otherwise 4294967296 would wrap to 0 and
// be taken as a valid number.
std::expected<std::uint32_t, OperatorResponse> u32_member(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return std::unexpected(unprocessable(std::string("missing field `") + key + "`"));
  // Whole numbers only, as written: no sign, fraction or exponent.
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xffff'ffffu)
    return std::unexpected(unprocessable(std::string("`") + key + "` must be a whole number from 0 to 4294967295"));
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// Arrays, plain text and null are valid JSON and pass read_json_body. They are refused here, so
// the member readers can count on an object.
std::expected<nlohmann::json, OperatorResponse> read_object_body(const OperatorRequest& request) {
  auto body = read_json_body(request);
  if (!body) return body;
  if (!body->is_object()) return std::unexpected(unprocessable("expected an object"));
  return body;
}

}  // namespace

std::expected<LoginRequest, OperatorResponse> read_login_request(const OperatorRequest& request) {
  auto body = read_object_body(request);
  if (!body) return std::unexpected(body.error());
  auto password = text_member(*body, "password");
  if (!password) return std::unexpected(password.error());
  return LoginRequest{std::move(*password)};
}

// Fields are read in a fixed order and the first bad one decides the error. Only the type and
// 32-bit range of copies are settled here; the limit of 1 to 99 belongs to enqueue_operator_job.
std::expected<JobRequest, OperatorResponse> read_job_request(const OperatorRequest& request) {
  auto body = read_object_body(request);
  if (!body) return std::unexpected(body.error());
  auto photo_id = text_member(*body, "photoId");
  if (!photo_id) return std::unexpected(photo_id.error());
  auto printer_name = text_member(*body, "printerName");
  if (!printer_name) return std::unexpected(printer_name.error());
  auto copies = u32_member(*body, "copies");
  if (!copies) return std::unexpected(copies.error());
  return JobRequest{std::move(*photo_id), std::move(*printer_name), *copies};
}

OperatorResponse OperatorResponse::text(int status, std::string_view text) {
  return {status, "text/plain; charset=utf-8", std::string(text), {}};
}

OperatorResponse OperatorResponse::json(int status, const nlohmann::ordered_json& value) {
  return {status, "application/json", core::write_json(value), {}};
}

OperatorResponse OperatorResponse::no_content() { return {204, "", "", {}}; }

OperatorResponse operator_static_response(std::string_view body, std::string_view content_type) {
  // no-store makes the browser fetch the files anew instead of keeping old ones, and nosniff holds
  // it to the declared type.
  return {200,
          std::string(content_type),
          std::string(body),
          {{"cache-control", "no-store"},
           {"x-content-type-options", "nosniff"},
           {"content-security-policy", std::string(kPageContentSecurityPolicy)}}};
}

// Like the script and the style, the page takes no request and checks no session: a browser needs
// them before it can log in.
OperatorResponse serve_operator_page() {
  return operator_static_response(asset("/operator/index.html"), "text/html; charset=utf-8");
}
OperatorResponse serve_operator_script() {
  return operator_static_response(asset("/operator/app.js"), "text/javascript; charset=utf-8");
}
OperatorResponse serve_operator_style() {
  return operator_static_response(asset("/operator/style.css"), "text/css; charset=utf-8");
}

// The type is tested before the body is parsed. A repeated key is an error rather than a silent
// choice of one value: {"copies": 1, "copies": 2} gives 422 and names copies, the first such key
// found.
std::expected<nlohmann::json, OperatorResponse> read_json_body(const OperatorRequest& request) {
  if (!request.content_type || !is_json_media_type(*request.content_type))
    return std::unexpected(
        OperatorResponse::text(415, "Expected request with `Content-Type: application/json`"));
  auto parsed = core::parse_json_strict(request.body);
  if (!parsed) return std::unexpected(OperatorResponse::text(400, "Failed to parse the request body as JSON"));
  if (!parsed->duplicate_keys.empty())
    return std::unexpected(unprocessable("duplicate field `" + parsed->duplicate_keys.front() + "`"));
  return std::move(parsed->value);
}

// The address rule comes before the cookie, so a peer outside the LAN gets 403 whatever it sends.
// An unknown token, another peer's token and an expired one all get the same 401. A session that
// expires at 1000 still works at 999 and is refused at 1000. The function takes the state's mutex
// itself, so callers must not hold it.
std::expected<void, OperatorResponse> check_operator_access(OperatorState& state, const OperatorRequest& request) {
  if (!request.peer || !is_private_lan_address(*request.peer))
    return std::unexpected(OperatorResponse::text(403, kPrivateLanOnly));
  const auto token = operator_cookie_token(request.cookie);
  if (!token) return std::unexpected(OperatorResponse::text(401, kLoginRequired));
  const std::uint64_t now = state.now();
  std::lock_guard lock(state.mutex);
  auto it = state.sessions.find(*token);
  // An expired session stays until the next login prunes it; it is refused meanwhile.
  if (it == state.sessions.end() || it->second.peer != *request.peer || now >= it->second.expires_at)
    return std::unexpected(OperatorResponse::text(401, kLoginRequired));
  return {};
}

OperatorResponse check_operator_session(OperatorContext& context, const OperatorRequest& request) {
  if (auto access = check_operator_access(context.state, request); !access) return access.error();
  return OperatorResponse::no_content();
}

// Runs in three stages: count the attempt under the lock, check the password without it, then lock
// again to store the session. Holding the lock throughout would stall the other routes for as long
// as the hash takes.
OperatorResponse operator_login(OperatorContext& context, const OperatorRequest& request) {
  auto login = read_login_request(request);
  if (!login) return login.error();
  const std::string& password = login->password;

  if (!request.peer || !is_private_lan_address(*request.peer)) return OperatorResponse::text(403, kPrivateLanOnly);
  if (!check_operator_origin(request.host, request.origin)) return OperatorResponse::text(403, "Invalid origin");
  const IpAddress peer = *request.peer;
  OperatorState& state = context.state;
  // This one reading serves the attempt window and the session's expiry alike, so time spent
  // waiting for the password check counts against the session.
  const std::uint64_t now = state.now();
  {
    std::lock_guard lock(state.mutex);
    // Records whose window has run out say nothing any more; dropping them keeps the
    // map as small as the set of addresses that tried within the last minute.
    std::erase_if(state.login_attempts, [now](const auto& entry) {
      // The first test keeps the unsigned subtraction from wrapping if the clock has gone back:
      // with a start of 100 and now at 90, the difference would be huge and the record would be
      // dropped too early.
      return now >= entry.second.window_start && now - entry.second.window_start >= kLoginWindowSecs;
    });
    // Adds a record only if the peer has none. An existing one keeps its start, so the window runs
    // from that start and is not extended by further attempts.
    LoginAttempts& attempts = state.login_attempts.try_emplace(peer, LoginAttempts{now, 0}).first->second;
    if (attempts.failures >= kMaxLoginFailures) return OperatorResponse::text(429, "Try again in a minute");
    // Counted before the check, so that guesses sent side by side cannot pass the limit
    // while earlier ones are still being checked; a match takes it back.
    ++attempts.failures;
  }

  bool match = false;
  // With an empty hash no check is run and match stays false, so the answer is the same 401 as for
  // a wrong password.
  if (!context.password_hash.empty()) {
    std::lock_guard one_at_a_time(context.password_check);
    const std::string& hash = context.password_hash;
    // The task borrows both strings by reference, which holds because this call waits for its
    // result.
    match = core::run_blocking([&hash, &password] { return security::verify_pin_hash(password, hash); });
  }
  if (!match) return OperatorResponse::text(401, "Invalid password");

  std::string token = core::new_uuid_v4();
  {
    std::lock_guard lock(state.mutex);
    // Assigns instead of looking the record up, since another login may have pruned it while the
    // lock was free. The count goes back to zero, including earlier failures.
    state.login_attempts.insert_or_assign(peer, LoginAttempts{now, 0});
    prune_expired_operator_entries(state.sessions, now);
    // The peer is stored with the token, so check_operator_access can refuse the cookie when it
    // comes from another address.
    state.sessions.insert_or_assign(token, OperatorSession{peer, now + kOperatorSessionSecs});
  }
  OperatorResponse response = OperatorResponse::no_content();
  // Max-Age is the same span the server uses, so cookie and session run out together. HttpOnly
  // hides the token from scripts, and SameSite=Strict keeps it off requests started by other
  // sites.
  response.headers.emplace_back("set-cookie", std::string(kOperatorCookieName) + "=" + token +
                                                  "; HttpOnly; SameSite=Strict; Path=/operator; Max-Age=" +
                                                  std::to_string(kOperatorSessionSecs));
  return response;
}

// Reads the settings file on each call and caches nothing, so a change of event or account takes
// effect with the next request or print job. services.security must not be null.
std::expected<ActiveEvent, OperatorResponse> resolve_operator_event(const OperatorServices& services) {
  auto user_id = security::require_session(*services.security->auth);
  if (!user_id) return std::unexpected(OperatorResponse::text(401, "Pictova login required"));
  const auto settings_path = services.security->data_dir / booth::kSettingsFileName;
  auto text = core::read_file(settings_path);
  if (!text) return std::unexpected(OperatorResponse::text(409, "No active event"));
  auto document = core::parse_json_strict(*text);
  if (!document) return std::unexpected(OperatorResponse::text(409, "Event settings unavailable"));
  const nlohmann::json& root = document->value;
  // For a root that is not an object, active is just a filler; the next line tests is_object again
  // first, so it is not looked at in that case.
  auto active = root.is_object() ? root.find("activeEventId") : root.end();
  if (!root.is_object() || active == root.end() || !active->is_string())
    return std::unexpected(OperatorResponse::text(409, "No active event"));
  std::string event_id = active->get<std::string>();
  // The account's id goes in along with the event's, so an event id in the settings file is not
  // enough by itself.
  auto event = security::load_event_scope(settings_path, *user_id, event_id);
  if (!event) return std::unexpected(OperatorResponse::text(403, "Event unavailable"));
  return ActiveEvent{std::move(event_id), std::move(*event)};
}

OperatorResponse list_operator_gallery(OperatorContext& context, const OperatorRequest& request) {
  if (auto access = check_operator_access(context.state, request); !access) return access.error();
  auto event = resolve_operator_event(context.services);
  if (!event) return event.error();
  // The filter admits the same two formats as resolve_operator_photo, so the gallery does not
  // offer files of kinds that preview and printing would refuse.
  auto photos = media::list_event_gallery(event->id, kGalleryLimit, *context.services.security,
                                          *context.services.registry, [](std::string_view mime) {
                                            return mime == "image/png" || mime == "image/jpeg";
                                          });
  if (!photos) return OperatorResponse::text(500, "Gallery unavailable");
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  const auto name = event->event.is_object() ? event->event.find("name") : event->event.end();
  // A name that is missing or not text shows as "Event" and does not fail the gallery.
  reply["eventName"] = name != event->event.end() && name->is_string() ? name->get<std::string>() : "Event";
  reply["photos"] = *photos;
  return OperatorResponse::json(200, reply);
}

// The registry entry's event is compared before the media is resolved. An unknown id, a photo of
// another event, an unreadable file and a wrong format all give the same 404, so the answer does
// not reveal which it was.
std::expected<media::ResolvedMedia, OperatorResponse> resolve_operator_photo(const OperatorServices& services,
                                                                             std::string_view photo_id) {
  auto event = resolve_operator_event(services);
  if (!event) return std::unexpected(event.error());
  const auto unavailable = [] { return std::unexpected(OperatorResponse::text(404, "Photo unavailable")); };
  auto entry = services.registry->lookup(photo_id);
  if (!entry || entry->event_id != event->id) return unavailable();
  auto media = media::resolve_registered_media(photo_id, *services.security, *services.registry);
  if (!media) return unavailable();
  const auto format = core::image_format_for_path(media->path);
  if (format != core::ImageFormat::Png && format != core::ImageFormat::Jpeg) return unavailable();
  return std::move(*media);
}

std::expected<std::string, std::string> render_operator_preview(std::string_view bytes,
                                                                const std::filesystem::path& name) {
  const auto format = core::image_format_for_path(name);
  // An empty format differs from both values and so is refused here too, which is why it can be
  // dereferenced below.
  if (format != core::ImageFormat::Png && format != core::ImageFormat::Jpeg)
    return std::unexpected(std::string("Only PNG and JPEG images have previews"));
  core::FitOptions options;
  options.shrink_on_load = true;
  // JPEG has no alpha channel, so transparency cannot be carried into the result.
  options.transparency = core::Transparency::Drop;
  // The image is fitted inside the square with its proportions kept: 4000 × 3000 becomes 320 ×
  // 240.
  auto image = core::decode_to_fit(bytes, *format, {kPreviewEdge, kPreviewEdge}, options);
  if (!image) return std::unexpected(image.error());
  return core::encode_jpeg(*image, kPreviewQuality);
}

OperatorResponse serve_operator_photo(OperatorContext& context, const OperatorRequest& request,
                                      std::string_view photo_id) {
  if (auto access = check_operator_access(context.state, request); !access) return access.error();
  auto media = resolve_operator_photo(context.services, photo_id);
  if (!media) return media.error();

  // Waits while two other previews are running. The slot is taken after the checks, so refused
  // requests do not use one up, and before the file is read, so its bytes fall under the limit as
  // well.
  context.preview_slots.acquire();
  std::expected<std::string, std::string> preview;
  // Nothing may leave this stretch without the release below. An exception that got past it would
  // lose a slot for good, and after two of them each later preview would wait forever.
  try {
    preview = core::run_blocking([&media]() -> std::expected<std::string, std::string> {
      auto bytes = media->file.read_all();
      if (!bytes) return std::unexpected(bytes.error());
      return render_operator_preview(*bytes, media->path);
    });
  } catch (...) {
    preview = std::unexpected(std::string("preview task failed"));
  }
  context.preview_slots.release();
  // The reason held in preview is dropped, and the client learns only that there is none.
  if (!preview) return OperatorResponse::text(500, "Preview unavailable");
  return {200, "image/jpeg", std::move(*preview), {{"cache-control", "no-store"}}};
}

}  // namespace pictova::remote_operator
