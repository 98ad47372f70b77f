// The kiosk's side of the messaging bridge's HTTP protocol: one request, the one rule that
// turns a reply into a JSON value or an error text, and the bridge's state read from a reply.
// Nothing here locks, keeps state or logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "core/json_value.hpp"

#include "whatsapp_bridge/timings.hpp"

namespace pictova::core {
class HttpClient;
}

namespace pictova::whatsapp_bridge {

// The one error text of every transport, body or decoding failure.
inline constexpr const char* kWhatsappBridgeUnavailable = "whatsapp_bridge_unavailable";

// What a request to a running bridge needs; the client is shared with the record, not copied.
struct WhatsappBridgeConnection {
  std::string token;
  std::shared_ptr<core::HttpClient> client;
  std::uint16_t port = 0;
};

enum class WhatsappMethod { Get, Post };

struct WhatsappBridgeRequest {
  std::chrono::milliseconds timeout;     // the whole exchange, reply body included
  std::optional<std::string> json_body;  // JSON text, sent as application/json when present
  WhatsappMethod method = WhatsappMethod::Get;
  const WhatsappBridgeConnection& connection;
  std::string_view path;  // begins with "/"
};

// The bridge's state as the kiosk reads it.
struct WhatsappBridgeStatus {
  std::string state;
  bool ready = false;
  bool operator==(const WhatsappBridgeStatus&) const = default;
};
// {state, ready}
void to_json(nlohmann::ordered_json& json, const WhatsappBridgeStatus& status);

// The reply of a request whose answer is not used: only its status.
struct WhatsappBridgeReply {
  int status = 0;
};

// Sends one request with the bridge's token and returns as soon as the reply's status has
// arrived, without reading its body, so a bridge that trickles a body cannot hold the
// caller up. Any failure before the status gives "whatsapp_bridge_unavailable".
std::expected<WhatsappBridgeReply, std::string> whatsapp_bridge_request(const WhatsappBridgeRequest& request);

// The reply read whole and parsed as one JSON value of any kind, before the status is looked
// at: a transport failure, a body cut short or a body that is not JSON give
// "whatsapp_bridge_unavailable"; a JSON body under a status outside 2xx gives the status in
// decimal ("409"). The value comes with the keys its objects repeated.
std::expected<core::StrictJson, std::string> decode_whatsapp_reply(const WhatsappBridgeRequest& request);

// The members `names` of an object reply, in order, each null when absent; all null when the
// reply is not an object or gives one of them twice.
std::vector<const nlohmann::json*> whatsapp_reply_members(const core::StrictJson& reply,
                                                          std::span<const std::string_view> names);

// GET "/health"; any state a reply reports is a success.
std::expected<WhatsappBridgeStatus, std::string> whatsapp_bridge_health(const WhatsappBridgeConnection& connection,
                                                                        const WhatsappBridgeTimings& timings);

// The member "state" of an object when it is one of the six known texts, else
// "disconnected". Never fails.
WhatsappBridgeStatus whatsapp_status_from_json(const core::StrictJson& reply);

}  // namespace pictova::whatsapp_bridge
