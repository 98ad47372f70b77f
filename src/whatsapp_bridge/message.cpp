/*
 * Checks the pieces of a send one after another and joins them into the outgoing text.
 * build_whatsapp_message drives it: the event's settings come first because the recipient check
 * needs their country code, then the two ids, the recipient, the link and the filled-in template.
 * The first step that fails ends the build, and its error code goes to the caller unchanged. Event
 * JSON is read through a null-tolerant lookup, so an absent section ends in a default or an error
 * code.
 */
#include "whatsapp_bridge/message.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace pictova::whatsapp_bridge {

namespace {

// Plain comparison, independent of the locale; the bytes of a non-ASCII character, negative where
// char is signed, are simply not digits.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_country_code(std::string_view text) {
  return !text.empty() && text.size() <= 6 && std::ranges::all_of(text, is_ascii_digit);
}

bool is_identifier(std::string_view text) {
  return !text.empty() && text.size() <= 80 && std::ranges::all_of(text, [](char c) {
           return is_ascii_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
         });
}

// A null or non-object parent gives null, so lookups can be nested without a check at each level.
// A key holding JSON null still gives a pointer, which is why callers also ask is_null(). The
// pointer refers into the caller's document.
const nlohmann::json* member(const nlohmann::json* object, const char* key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto found = object->find(key);
  return found == object->end() ? nullptr : &*found;
}

// One pass from left to right; inserted text is never looked at again.
std::string replace_all(std::string_view text, std::string_view placeholder, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  // The placeholder must not be empty: find would then match at `from` forever and the loop would
  // not end.
  for (std::size_t at = text.find(placeholder); at != std::string_view::npos; at = text.find(placeholder, from)) {
    out.append(text.substr(from, at - from)).append(replacement);
    from = at + placeholder.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

std::expected<WhatsappSharingSettings, std::string> read_whatsapp_sharing_settings(const nlohmann::json& event) {
  const nlohmann::json* sharing = member(member(&event, "settings"), "sharingSettings");
  const nlohmann::json* enabled = member(sharing, "whatsappEnable");
  if (enabled == nullptr || !enabled->is_boolean() || !enabled->get<bool>()) return std::unexpected("whatsapp_not_enabled");

  WhatsappSharingSettings settings;
  const nlohmann::json* template_value = member(sharing, "whatsappTemplate");
  if (template_value == nullptr || template_value->is_null()) {
    settings.template_text = kDefaultWhatsappTemplate;
  } else if (template_value->is_string()) {
    // Trimming only decides whether the text is blank; a template that is kept keeps its outer
    // whitespace. Blank is tested before length, so an overlong run of spaces gives the default
    // and not an error.
    const auto& text = template_value->get_ref<const std::string&>();
    if (core::trim_unicode_whitespace(text).empty()) {
      settings.template_text = kDefaultWhatsappTemplate;
    } else if (text.size() > kMaxWhatsappMessageBytes) {
      return std::unexpected("whatsapp_message_too_long");
    } else {
      settings.template_text = text;
    }
  } else {
    return std::unexpected("whatsapp_not_enabled");
  }

  const nlohmann::json* code = member(sharing, "whatsappCountryCode");
  if (code == nullptr || code->is_null()) {
    settings.country_code = kDefaultWhatsappCountryCode;
  } else if (code->is_string()) {
    settings.country_code = code->get<std::string>();
  } else if (code->is_number()) {
    // The JSON writer's own text: 62.5, -62 and 1e3 do not come out as plain digits.
    settings.country_code = code->dump();
  } else {
    return std::unexpected("whatsapp_invalid_recipient");
  }
  // One check for all three sources. The string form is not trimmed, so " 62" and "" are refused
  // here instead of falling back to the default.
  if (!is_country_code(settings.country_code)) return std::unexpected("whatsapp_invalid_recipient");

  if (const nlohmann::json* name = member(&event, "name"); name != nullptr && name->is_string())
    settings.event_name = name->get<std::string>();
  return settings;
}

// Keeps the digits, drops spaces, brackets and hyphens, then adds the country code where it is
// needed. With code "62", "0812-3456-7890" loses its leading 0 and becomes "6281234567890", while
// "+62 812-3456-7890" gives the same number without the code being consulted.
std::expected<std::string, std::string> normalize_whatsapp_recipient(std::string_view typed,
                                                                     std::string_view country_code) {
  const std::unexpected<std::string> invalid("whatsapp_invalid_recipient");
  const std::string_view text = core::trim_unicode_whitespace(typed);
  if (text.empty()) return invalid;
  const bool international = text.front() == '+';
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (is_ascii_digit(c)) {
      digits.push_back(c);
    } else if (c == '+') {
      if (!international) return invalid;
    } else if (c != ' ' && c != '(' && c != ')' && c != '-') {
      return invalid;
    }
  }
  // Input such as "+" or "()" gets through the loop with nothing collected; front() below needs at
  // least one digit.
  if (digits.empty()) return invalid;

  std::string number;
  if (international) {
    number = std::move(digits);
  } else {
    // Checked again because a caller may pass any code. An empty one would satisfy starts_with for
    // every number and leave it without a prefix.
    if (!is_country_code(country_code)) return invalid;
    if (digits.front() == '0') {
      number = std::string(country_code) + digits.substr(1);
    } else if (digits.starts_with(country_code)) {
      number = std::move(digits);
    } else {
      number = std::string(country_code) + digits;
    }
  }
  // Measured on the finished number, so the country code counts: "12345" under "62" becomes
  // "6212345", seven digits, and is refused.
  if (number.size() < 8 || number.size() > 15 || number.front() == '0') return invalid;
  return number;
}

std::expected<WhatsappMessage, std::string> build_whatsapp_message(const nlohmann::json& event,
                                                                   const WhatsappSendRequest& request,
                                                                   std::string_view gallery_download_origin) {
  auto settings = read_whatsapp_sharing_settings(event);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // The transaction id goes into the link unescaped; the characters allowed here need no escaping
  // in a URL path.
  if (!is_identifier(request.transaction_id)) return std::unexpected("invalid_transaction_id");
  if (!is_identifier(request.request_id)) return std::unexpected("invalid_request_id");
  auto recipient = normalize_whatsapp_recipient(request.recipient, settings->country_code);
  if (!recipient) return std::unexpected(std::move(recipient.error()));
  // A message with a dead link is worse than none.
  if (gallery_download_origin.empty()) return std::unexpected("whatsapp_link_unavailable");

  const std::string link = std::string(gallery_download_origin) + "/download/" + request.transaction_id;
  std::string message =
      replace_all(replace_all(settings->template_text, "{LINK}", link), "{EVENT_NAME}", settings->event_name);
  // The template's own limit is not enough, since the link and the event name can make the text
  // longer. A template of just "{EVENT_NAME}" with an empty name comes out empty and gets the same
  // code.
  if (message.empty() || message.size() > kMaxWhatsappMessageBytes)
    return std::unexpected("whatsapp_message_too_long");
  return WhatsappMessage{std::move(*recipient), std::move(message), request.request_id};
}

}  // namespace pictova::whatsapp_bridge
