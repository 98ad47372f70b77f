// The messaging commands of the web user interface: start, status, pairing, send, stop and
// logout. Each holds the state's command lock for its bridge work; errors are codes only and
// nothing is logged.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/bridge_programs.hpp"
#include "whatsapp_bridge/message.hpp"
#include "whatsapp_bridge/requests.hpp"
#include "whatsapp_bridge/supervisor.hpp"

namespace pictova::security {
struct SecurityState;
}

namespace pictova::whatsapp_bridge {

// The pairing command's reply: `qr` only while the bridge waits for a scan.
struct WhatsappPairingStatus {
  std::string state;
  bool ready = false;
  std::optional<std::string> qr;
};
// {state, ready, qr}, qr null when absent.
void to_json(nlohmann::ordered_json& json, const WhatsappPairingStatus& status);

struct WhatsappSendResult {
  std::string request_id;
  bool sent = true;
};
// {requestId, sent}
void to_json(nlohmann::ordered_json& json, const WhatsappSendResult& result);

// The names of the send request's keys, in field order.
inline constexpr std::string_view kWhatsappSendRequestKeys[] = {"eventId", "recipient", "transactionId",
                                                                "requestId"};

std::expected<WhatsappBridgeStatus, std::string> whatsapp_sharing_start(const platform::BridgeHost& host,
                                                                        WhatsappBridgeState& state,
                                                                        security::SecurityState& security,
                                                                        std::string_view event_id);
// Never starts a bridge; every bridge problem is the state "stopped".
std::expected<WhatsappBridgeStatus, std::string> whatsapp_sharing_status(WhatsappBridgeState& state,
                                                                         security::SecurityState& security);
std::expected<WhatsappPairingStatus, std::string> whatsapp_sharing_pair(const platform::BridgeHost& host,
                                                                        WhatsappBridgeState& state,
                                                                        security::SecurityState& security);
// `gallery_download_origin` is the kiosk's gallery address, empty when it has none.
std::expected<WhatsappSendResult, std::string> whatsapp_sharing_send(WhatsappBridgeState& state,
                                                                     security::SecurityState& security,
                                                                     const WhatsappSendRequest& request,
                                                                     std::string_view gallery_download_origin);
std::expected<void, std::string> whatsapp_sharing_stop(WhatsappBridgeState& state, security::SecurityState& security);
// Ends whatever bridge runs (asking it to log out only when it is this account's) and
// deletes the account's browser profile.
std::expected<void, std::string> whatsapp_sharing_logout(WhatsappBridgeState& state,
                                                         security::SecurityState& security);

}  // namespace pictova::whatsapp_bridge
