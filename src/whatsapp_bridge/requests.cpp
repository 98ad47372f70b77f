/*
 * Carries out the HTTP exchanges with the bridge on the loopback address and reduces each outcome
 * to a value or an error text. Both kinds of request go through one helper, which notes the status
 * as soon as the reply's head arrives. One kind stops there; the other reads the body and parses
 * it strictly before judging the status. The health check builds on the second kind and turns the
 * parsed reply into a bridge state.
 */
#include "whatsapp_bridge/requests.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "core/json_record.hpp"
#include "core/json_value.hpp"

namespace pictova::whatsapp_bridge {
namespace {

// Compared exactly, case included; a text missing from this list is reported as "disconnected", so
// a new bridge state has to be added here to be seen.
constexpr std::array<std::string_view, 6> kKnownStates = {"ready",        "stopped",     "starting",
                                                          "qr_required", "auth_failure", "disconnected"};
constexpr std::string_view kDisconnected = "disconnected";

bool is_success(int status) { return status >= 200 && status <= 299; }

// One exchange with the bridge. When `read_body` is false the transfer ends at the reply's
// head. The status is set once a head has arrived, whatever happened after it.
std::expected<core::HttpResponse, core::HttpError> send(const WhatsappBridgeRequest& request, bool read_body,
                                                        std::optional<int>& status) {
  core::HttpRequest http;
  http.method = request.method == WhatsappMethod::Post ? core::HttpMethod::Post : core::HttpMethod::Get;
  http.url = "http://127.0.0.1:" + std::to_string(request.connection.port) + std::string(request.path);
  http.headers.emplace_back("Authorization", "Bearer " + request.connection.token);
  if (request.json_body) http.body = core::HttpBody::json(*request.json_body);
  http.total_timeout = request.timeout;
  // The return value decides whether the transfer goes on past the head. The status is stored in
  // the caller's variable because a transfer ended here may come back as an error, with no
  // response to read it from.
  http.on_head = [&status, read_body](const core::HttpResponseHead& head) {
    status = head.status;
    return read_body;
  };
  return request.connection.client->send(http);
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const WhatsappBridgeStatus& status) {
  // Starting from a fresh object drops whatever `json` held; ordered_json then writes the keys in
  // the order they are set.
  json = nlohmann::ordered_json::object();
  json["state"] = status.state;
  json["ready"] = status.ready;
}

std::expected<WhatsappBridgeReply, std::string> whatsapp_bridge_request(const WhatsappBridgeRequest& request) {
  std::optional<int> status;
  // A failure after the head (the body is skipped) does not matter to the caller.
  (void)send(request, /*read_body=*/false, status);
  // Only a missing head counts as failure; a 500 is still a reply and is returned as such.
  if (!status) return std::unexpected(kWhatsappBridgeUnavailable);
  return WhatsappBridgeReply{*status};
}

std::expected<core::StrictJson, std::string> decode_whatsapp_reply(const WhatsappBridgeRequest& request) {
  std::optional<int> status;
  auto sent = send(request, /*read_body=*/true, status);
  if (!sent || !status) return std::unexpected(kWhatsappBridgeUnavailable);
  // Parsed before the status is judged, so a 502 carrying an HTML page gives the unavailable text
  // and not "502".
  auto parsed = core::parse_json_strict(sent->body);
  if (!parsed) return std::unexpected(kWhatsappBridgeUnavailable);
  if (!is_success(sent->status)) return std::unexpected(std::to_string(sent->status));
  return std::move(*parsed);
}

std::expected<WhatsappBridgeStatus, std::string> whatsapp_bridge_health(const WhatsappBridgeConnection& connection,
                                                                        const WhatsappBridgeTimings& timings) {
  // The fields are filled by position, so this list must follow the member order of
  // WhatsappBridgeRequest. The request refers to `connection` without copying it.
  auto value = decode_whatsapp_reply({timings.health_timeout, std::nullopt, WhatsappMethod::Get, connection, "/health"});
  if (!value) return std::unexpected(std::move(value.error()));
  return whatsapp_status_from_json(*value);
}

std::vector<const nlohmann::json*> whatsapp_reply_members(const core::StrictJson& reply,
                                                          std::span<const std::string_view> names) {
  // One slot for each name whatever the reply holds, which lets whatsapp_status_from_json take [0]
  // without a size check. If the record does not open, the slots simply stay null.
  std::vector<const nlohmann::json*> members(names.size(), nullptr);
  auto record = core::JsonRecord::open(reply, reply.value, names, {.accept_array = false});
  if (record) {
    for (std::size_t i = 0; i < names.size(); ++i) members[i] = record->field(i);
  }
  return members;
}

WhatsappBridgeStatus whatsapp_status_from_json(const core::StrictJson& reply) {
  static constexpr std::string_view kState[] = {"state"};
  // Starts at the fallback and changes only on a match, so an absent, non-string or unknown state
  // needs no branch of its own.
  std::string_view state = kDisconnected;
  const nlohmann::json* member = whatsapp_reply_members(reply, kState)[0];
  if (member != nullptr && member->is_string()) {
    const auto& text = member->get_ref<const std::string&>();
    for (std::string_view known : kKnownStates)
      if (text == known) state = known;
  }
  // Readiness follows from the state text alone; a "ready" member in the reply is not consulted,
  // so the two fields cannot disagree.
  return {std::string(state), state == "ready"};
}

}  // namespace pictova::whatsapp_bridge
