#include "camera_bridge/requests.hpp"

#include <algorithm>
#include <initializer_list>

#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/json_value.hpp"
#include "core/text.hpp"

namespace pictova::camera_bridge {
namespace {

constexpr std::string_view kTokenHeader = "X-Pictova-Token";

bool is_success(int status) { return status >= 200 && status <= 299; }

// The JSON value of a record: the object, or the array of the fields in order. Named keys
// given twice are refused.
std::expected<nlohmann::json, std::string> read_record(std::string_view bytes,
                                                       std::initializer_list<std::string_view> names) {
  auto parsed = core::parse_json_strict(bytes);
  if (!parsed) return std::unexpected(kBridgeBodyDecodeError);
  const auto& dupes = parsed->duplicate_keys;
  for (std::string_view name : names)
    if (std::ranges::find(dupes, name) != dupes.end()) return std::unexpected(kBridgeBodyDecodeError);
  nlohmann::json& value = parsed->value;
  if (value.is_array()) {
    if (value.size() != names.size()) return std::unexpected(kBridgeBodyDecodeError);
    nlohmann::json object = nlohmann::json::object();
    std::size_t i = 0;
    for (std::string_view name : names) object[std::string(name)] = std::move(value[i++]);
    return object;
  }
  if (!value.is_object()) return std::unexpected(kBridgeBodyDecodeError);
  return std::move(value);
}

std::optional<std::string> optional_text(const nlohmann::json& object, const char* key, bool& ok) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

std::expected<CameraBridgeReply, std::string> camera_bridge_request(const CameraBridgeRequest& request,
                                                                    core::Console& console) {
  const bool quiet = request.path == "/health";
  core::HttpRequest http;
  http.method = request.method == BridgeMethod::Post ? core::HttpMethod::Post : core::HttpMethod::Get;
  http.url = "http://127.0.0.1:" + std::to_string(request.connection.port) + std::string(request.path);
  http.headers.emplace_back(std::string(kTokenHeader), request.connection.token);
  if (request.json_body) http.body = core::HttpBody::json(*request.json_body);
  http.total_timeout = request.timeout;

  // Once a status has arrived, a failure is the body's, not the connection's.
  std::optional<int> status;
  http.on_head = [&](const core::HttpResponseHead& head) {
    status = head.status;
    return request.read_body || !is_success(head.status);
  };

  auto sent = request.connection.client->send(http);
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
    if (!sent) return CameraBridgeReply{*status, std::unexpected(sent.error().message)};
    return CameraBridgeReply{*status, std::move(sent->body)};
  }
  if (!quiet) {
    console.err_line("[canon-bridge] " + std::string(request.path) + " returned HTTP " + std::to_string(*status) +
                     " " + std::string(core::http_status_text(*status)));
  }
  if (!sent) return std::unexpected("Canon bridge error: Unknown bridge error");
  return std::unexpected("Canon bridge error: " + core::to_utf8_lossy(sent->body));
}

void to_json(nlohmann::ordered_json& json, const TetheredCameraStatus& status) {
  json = nlohmann::ordered_json::object();
  json["available"] = status.available;
  json["connected"] = status.connected;
  json["deviceName"] = status.device_name ? nlohmann::ordered_json(*status.device_name) : nullptr;
  json["message"] = status.message ? nlohmann::ordered_json(*status.message) : nullptr;
}

std::expected<TetheredCameraStatus, std::string> parse_tethered_camera_status(std::string_view bytes) {
  auto object = read_record(bytes, {"available", "connected", "deviceName", "message"});
  if (!object) return std::unexpected(object.error());
  auto available = object->find("available");
  auto connected = object->find("connected");
  if (available == object->end() || !available->is_boolean() || connected == object->end() ||
      !connected->is_boolean())
    return std::unexpected(kBridgeBodyDecodeError);
  bool ok = true;
  TetheredCameraStatus status{available->get<bool>(), connected->get<bool>(),
                              optional_text(*object, "deviceName", ok), optional_text(*object, "message", ok)};
  if (!ok) return std::unexpected(kBridgeBodyDecodeError);
  return status;
}

std::expected<BridgeCaptureResponse, std::string> parse_bridge_capture_response(std::string_view bytes) {
  auto object = read_record(bytes, {"path", "workingPath"});
  if (!object) return std::unexpected(object.error());
  auto path = object->find("path");
  auto working = object->find("workingPath");
  if (path == object->end() || !path->is_string() || working == object->end() || !working->is_string())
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
  if (!reply) return std::unexpected(reply.error());
  auto status = read_status_reply(*reply);
  if (!status) return std::unexpected("Invalid Canon bridge connect response: " + status.error());
  return status;
}

}  // namespace pictova::camera_bridge
