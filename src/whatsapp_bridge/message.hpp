// Turns an event's sharing settings and a guest's send request into the one message the
// messaging bridge is asked to deliver. Pure: no input or output, no lock, no state.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pictova::whatsapp_bridge {

inline constexpr std::string_view kDefaultWhatsappTemplate =
    "Terima kasih sudah berfoto di {EVENT_NAME}! Unduh hasilmu: {LINK}";
inline constexpr std::string_view kDefaultWhatsappCountryCode = "62";
inline constexpr std::size_t kMaxWhatsappMessageBytes = 4096;

struct WhatsappSharingSettings {
  std::string country_code;  // 1 to 6 ASCII digits
  std::string template_text;  // at most 4096 bytes, not blank
  std::string event_name;     // possibly empty
};

// The argument of the send command, in its key order.
struct WhatsappSendRequest {
  std::string event_id;
  std::string recipient;
  std::string transaction_id;
  std::string request_id;
};

// Exactly the fields of the bridge's "/send" body.
struct WhatsappMessage {
  std::string recipient;  // 8 to 15 digits, the first not "0", no "+"
  std::string message;    // 1 to 4096 bytes
  std::string request_id;
};

// Errors are command error codes.
std::expected<WhatsappSharingSettings, std::string> read_whatsapp_sharing_settings(const nlohmann::json& event);

// `gallery_download_origin` is the kiosk's gallery download address ("scheme://host[:port]"),
// empty when it is not set or unusable: then no link can be made and nothing is sent.
std::expected<WhatsappMessage, std::string> build_whatsapp_message(const nlohmann::json& event,
                                                                   const WhatsappSendRequest& request,
                                                                   std::string_view gallery_download_origin);

// The phone number as the bridge wants it, or "whatsapp_invalid_recipient".
std::expected<std::string, std::string> normalize_whatsapp_recipient(std::string_view typed,
                                                                     std::string_view country_code);

}  // namespace pictova::whatsapp_bridge
