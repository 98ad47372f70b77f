/*
 * Sends requests to the bridge over loopback HTTP and turns its JSON replies into typed records. A
 * call builds the request, notes the status as soon as the head arrives, and then sorts the
 * outcome into a transport failure, an error status or a 2xx reply. A 2xx reply whose body broke
 * still counts as a reply, with the fault kept in its `body`. The parsers share one strict reader
 * that hands back fields by position, and connecting joins both halves.
 */
#include "camera_bridge/requests.hpp"

#include <array>

#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/json_record.hpp"
#include "core/json_value.hpp"
#include "core/text.hpp"

namespace pictova::camera_bridge {
namespace {

constexpr std::string_view kTokenHeader = "X-Pictova-Token";

bool is_success(int status) { return status >= 200 && status <= 299; }

// A record's fields in order; any fault of the body is the one decode error.
template <std::size_t N>
std::expected<std::array<const nlohmann::json*, N>, std::string> read_record(
    const core::StrictJson& parsed, const std::array<std::string_view, N>& names) {
  // The returned pointers are used after the local `record` is gone, so callers keep `parsed`
  // alive while reading them. A null pointer stands for a missing field.
  auto record = core::JsonRecord::open(parsed, parsed.value, names);
  if (!record) return std::unexpected(kBridgeBodyDecodeError);
  std::array<const nlohmann::json*, N> fields{};
  for (std::size_t i = 0; i < N; ++i) fields[i] = record->field(i);
  return fields;
}

// A required flag, or an optional text (absent or null is none); `ok` turns false on a wrong type.
bool flag_field(const nlohmann::json* value, bool& ok) {
  // The null test must come first, as it guards the call after it. JSON null, 1 and "true" are
  // refused too: a flag has no default.
  if (value == nullptr || !value->is_boolean()) {
    ok = false;
    return false;
  }
  return value->get<bool>();
}

// An empty string stays a present value; absent and null both become nullopt without touching
// `ok`.
std::optional<std::string> optional_text(const nlohmann::json* value, bool& ok) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return value->get<std::string>();
}

// The parsers pick fields by index, so reordering these names without changing the indexes there
// would swap values, such as "available" with "connected".
constexpr std::array<std::string_view, 4> kStatusFields = {"available", "connected", "deviceName", "message"};
constexpr std::array<std::string_view, 2> kCaptureFields = {"path", "workingPath"};

}  // namespace

std::expected<CameraBridgeReply, std::string> camera_bridge_request(const CameraBridgeRequest& request,
                                                                    core::Console& console) {
  // The health wait repeats this path many times while a bridge starts, and printing would give a
  // line for every failed try.
  const bool quiet = request.path == "/health";
  core::HttpRequest http;
  http.method = request.method == BridgeMethod::Post ? core::HttpMethod::Post : core::HttpMethod::Get;
  http.url = "http://127.0.0.1:" + std::to_string(request.connection.port) + std::string(request.path);
  http.headers.emplace_back(std::string(kTokenHeader), request.connection.token);
  if (request.json_body) http.body = core::HttpBody::json(*request.json_body);
  http.total_timeout = request.timeout;

  // Once a status has arrived, a failure is the body's, not the connection's.
  std::optional<int> status;
  // The result says whether to go on to the body. Error statuses read theirs even when `read_body`
  // is false, because it becomes the error text.
  http.on_head = [&](const core::HttpResponseHead& head) {
    status = head.status;
    return request.read_body || !is_success(head.status);
  };

  auto sent = request.connection.client->send(http);
  // Tests `status` rather than `sent`: a send that fails after the head has arrived is handled
  // further down by its status.
  if (!status) {
    const std::string why = sent ? std::string("no reply status") : sent.error().message;
    const bool timed_out = !sent && sent.error().kind == core::HttpErrorKind::Timeout;
    if (!quiet) {
      console.err_line("[canon-bridge] " + std::string(request.path) + " transport failure (timeout=" +
                       (timed_out ? "true" : "false") + "): " + why);
    }
    return std::unexpected("Canon bridge is unavailable: " + why);
  }
  if (is_success(*status)) {
    // The outer result succeeds although the body failed, so a 200 cut off midway gives {200,
    // error} and a caller that needs no body can ignore it.
    if (!sent) return CameraBridgeReply{*status, std::unexpected(sent.error().message)};
    return CameraBridgeReply{*status, std::move(sent->body)};
  }
  if (!quiet) {
    console.err_line("[canon-bridge] " + std::string(request.path) + " returned HTTP " + std::to_string(*status) +
                     " " + std::string(core::http_status_text(*status)));
  }
  if (!sent) return std::unexpected("Canon bridge error: Unknown bridge error");
  // The body may hold any bytes, so it is made valid UTF-8 before joining the message.
  return std::unexpected("Canon bridge error: " + core::to_utf8_lossy(sent->body));
}

void to_json(nlohmann::ordered_json& json, const TetheredCameraStatus& status) {
  json = nlohmann::ordered_json::object();
  json["available"] = status.available;
  json["connected"] = status.connected;
  // Absent texts are written as null, not left out, so the object has the same four keys whatever
  // the status.
  json["deviceName"] = status.device_name ? nlohmann::ordered_json(*status.device_name) : nullptr;
  json["message"] = status.message ? nlohmann::ordered_json(*status.message) : nullptr;
}

std::expected<TetheredCameraStatus, std::string> parse_tethered_camera_status(std::string_view bytes) {
  auto parsed = core::parse_json_strict(bytes);
  if (!parsed) return std::unexpected(kBridgeBodyDecodeError);
  auto fields = read_record(*parsed, kStatusFields);
  if (!fields) return std::unexpected(fields.error());
  // One flag gathers the faults of all four fields; a single wrong type discards the whole record
  // below.
  bool ok = true;
  TetheredCameraStatus status;
  status.available = flag_field((*fields)[0], ok);
  status.connected = flag_field((*fields)[1], ok);
  status.device_name = optional_text((*fields)[2], ok);
  status.message = optional_text((*fields)[3], ok);
  if (!ok) return std::unexpected(kBridgeBodyDecodeError);
  return status;
}

std::expected<BridgeCaptureResponse, std::string> parse_bridge_capture_response(std::string_view bytes) {
  auto parsed = core::parse_json_strict(bytes);
  if (!parsed) return std::unexpected(kBridgeBodyDecodeError);
  auto fields = read_record(*parsed, kCaptureFields);
  if (!fields) return std::unexpected(fields.error());
  const nlohmann::json* path = (*fields)[0];
  const nlohmann::json* working = (*fields)[1];
  // Unlike the status texts, both paths are required, so absent or null is refused here.
  if (path == nullptr || !path->is_string() || working == nullptr || !working->is_string())
    return std::unexpected(kBridgeBodyDecodeError);
  return BridgeCaptureResponse{path->get<std::string>(), working->get<std::string>()};
}

std::expected<TetheredCameraStatus, std::string> read_status_reply(const CameraBridgeReply& reply) {
  if (!reply.body) return std::unexpected(reply.body.error());
  return parse_tethered_camera_status(*reply.body);
}

std::expected<TetheredCameraStatus, std::string> connect_camera_bridge(const CameraBridgeConnection& connection,
                                                                       CameraBridgeState& state) {
  auto reply = camera_bridge_request(
      {state.timings.connect_timeout, std::string("{}"), BridgeMethod::Post, connection, "/connect"}, state.console);
  // This error already names the bridge, so it passes unchanged; a 2xx reply with an unusable body
  // gets the connect prefix below.
  if (!reply) return std::unexpected(reply.error());
  auto status = read_status_reply(*reply);
  if (!status) return std::unexpected("Invalid Canon bridge connect response: " + status.error());
  return status;
}

}  // namespace pictova::camera_bridge
