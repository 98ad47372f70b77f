/*
 * Checks the way from an event's JSON and a send request to the text and number that go to the
 * bridge. The first test reads the sharing settings out of the event, the second turns a typed
 * phone number into bare international digits, and the third builds the finished message, where
 * the error codes of the first two steps show up again. Each test walks a table, and a row's label
 * or input is printed with a mismatch. The tests share a few small builders and keep no state
 * between them, so their order does not matter.
 */
#include "whatsapp_bridge/message.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pictova::whatsapp_bridge {
namespace {

using nlohmann::json;

// Has no slash at the end: an expected link is this address, then "/download/", then the
// transaction id. The expected texts below spell the address out, so they have to change along
// with it.
constexpr std::string_view kOrigin = "https://gallery.example.com";

// A discarded JSON value as the name leaves the "name" key out altogether, which is a different
// case from a name of the wrong type such as 42. The sharing object is taken as it is, so a row
// can leave out the enable flag or give it a wrong type.
json event_with(json sharing, json name = "Wedding") {
  json event = {{"id", "ev1"}, {"settings", {{"sharingSettings", std::move(sharing)}}}};
  if (!name.is_discarded()) event["name"] = std::move(name);
  return event;
}

// The extra keys are merged over the flag, so a key given in `extra` wins over the one set here.
json enabled(json extra = json::object()) {
  json sharing = {{"whatsappEnable", true}};
  sharing.update(extra);
  return sharing;
}

// The defaults form a request that passes the checks, so a row overrides only what it tests. The
// arguments are positional: a row with a bad request id has to give a recipient and a transaction
// id too.
WhatsappSendRequest request(std::string recipient = "081234567890", std::string transaction = "tx_1",
                            std::string request_id = "req-1") {
  return {"ev1", std::move(recipient), std::move(transaction), std::move(request_id)};
}

// The settings differ in how they take a bad value. A null or blank template falls back to the
// default, but one of the wrong type counts as not enabled. A missing country code becomes "62",
// but an empty one is refused. A missing or non-text name never fails; it is read as empty.
TEST(WhatsappSharingSettings, ReadsEnableTemplateCodeAndName) {
  struct Case {
    const char* what;
    json event;
    std::string error;  // empty: accepted
    // These defaults are what an enabled event named "Wedding" yields without further settings, so
    // an accepted row that stops after its error field still has its code, template and name
    // checked.
    std::string code = "62";
    std::string template_text = std::string(kDefaultWhatsappTemplate);
    std::string name = "Wedding";
  };
  // One character over the limit: the table accepts a template of 4096 and refuses this one.
  const std::string long_template(4097, 'x');
  // The number 62 is accepted as a country code and read as "62", while 62.5, -62 and 1e3 are
  // refused. The last is parsed from text: the JSON library stores an exponent as floating point,
  // so it is refused although its value is the whole number 1000. A code given as text may have up
  // to six digits and nothing else, not even a space.
  const Case cases[] = {
      {"all defaults", event_with(enabled()), ""},
      {"no settings", json{{"id", "ev1"}}, "whatsapp_not_enabled"},
      {"settings not an object", json{{"settings", 5}}, "whatsapp_not_enabled"},
      {"sharing not an object", json{{"settings", {{"sharingSettings", json::array()}}}}, "whatsapp_not_enabled"},
      {"enable missing", event_with(json::object()), "whatsapp_not_enabled"},
      {"enable false", event_with({{"whatsappEnable", false}}), "whatsapp_not_enabled"},
      {"enable as text", event_with({{"whatsappEnable", "true"}}), "whatsapp_not_enabled"},
      {"enable as 1", event_with({{"whatsappEnable", 1}}), "whatsapp_not_enabled"},
      {"enable null", event_with({{"whatsappEnable", nullptr}}), "whatsapp_not_enabled"},
      {"template null", event_with(enabled({{"whatsappTemplate", nullptr}})), ""},
      {"template blank", event_with(enabled({{"whatsappTemplate", " \t\u3000 "}})), ""},
      {"template kept untrimmed", event_with(enabled({{"whatsappTemplate", "  Hi {LINK} "}})), "", "62", "  Hi {LINK} "},
      {"template a number", event_with(enabled({{"whatsappTemplate", 5}})), "whatsapp_not_enabled"},
      {"template an object", event_with(enabled({{"whatsappTemplate", json::object()}})), "whatsapp_not_enabled"},
      {"template too long", event_with(enabled({{"whatsappTemplate", long_template}})), "whatsapp_message_too_long"},
      {"template of 4096", event_with(enabled({{"whatsappTemplate", std::string(4096, 'y')}})), "", "62",
       std::string(4096, 'y')},
      {"code as number", event_with(enabled({{"whatsappCountryCode", 62}})), ""},
      {"code of six digits", event_with(enabled({{"whatsappCountryCode", "999999"}})), "", "999999"},
      {"code with leading zero kept", event_with(enabled({{"whatsappCountryCode", "044"}})), "", "044"},
      {"code of seven digits", event_with(enabled({{"whatsappCountryCode", "1234567"}})), "whatsapp_invalid_recipient"},
      {"code with plus", event_with(enabled({{"whatsappCountryCode", "+62"}})), "whatsapp_invalid_recipient"},
      {"code with space", event_with(enabled({{"whatsappCountryCode", " 62"}})), "whatsapp_invalid_recipient"},
      {"code empty", event_with(enabled({{"whatsappCountryCode", ""}})), "whatsapp_invalid_recipient"},
      {"code fraction", event_with(enabled({{"whatsappCountryCode", 62.5}})), "whatsapp_invalid_recipient"},
      {"code negative", event_with(enabled({{"whatsappCountryCode", -62}})), "whatsapp_invalid_recipient"},
      {"code exponent", event_with(enabled({{"whatsappCountryCode", json::parse("1e3")}})),
       "whatsapp_invalid_recipient"},
      {"code boolean", event_with(enabled({{"whatsappCountryCode", true}})), "whatsapp_invalid_recipient"},
      {"code array", event_with(enabled({{"whatsappCountryCode", json::array({62})}})), "whatsapp_invalid_recipient"},
      {"name not text", event_with(enabled(), 42), "", "62", std::string(kDefaultWhatsappTemplate), ""},
      {"name missing", event_with(enabled(), json(json::value_t::discarded)), "", "62",
       std::string(kDefaultWhatsappTemplate), ""},
      // The settings' checks run in order: a disabled event hides every other fault.
      {"disabled with bad code", event_with({{"whatsappEnable", false}, {"whatsappCountryCode", "+1"}}),
       "whatsapp_not_enabled"},
      {"long template before bad code",
       event_with(enabled({{"whatsappTemplate", long_template}, {"whatsappCountryCode", "x"}})),
       "whatsapp_message_too_long"},
  };
  for (const auto& c : cases) {
    auto settings = read_whatsapp_sharing_settings(c.event);
    if (!c.error.empty()) {
      // A row accepted by mistake gives an empty string here, which cannot equal the expected
      // code, so it shows as a mismatch and no absent error is read.
      EXPECT_EQ(settings ? "" : settings.error(), c.error) << c.what;
      continue;
    }
    // The checks after this read the value, which must not be touched when there is only an error.
    // A failure here ends the whole test, so later rows do not run.
    ASSERT_TRUE(settings) << c.what << ": " << settings.error();
    EXPECT_EQ(settings->country_code, c.code) << c.what;
    EXPECT_EQ(settings->template_text, c.template_text) << c.what;
    EXPECT_EQ(settings->event_name, c.name) << c.what;
  }
  // Pins the default text by its length. Going by the rendered default in the message test, that
  // is 30 characters, {EVENT_NAME} with 12, 17 more and {LINK} with 6, which makes 65.
  EXPECT_EQ(kDefaultWhatsappTemplate.size(), 65u);
}

// A leading "+" marks a number as international, and its digits are kept without adding a code.
// Otherwise one leading "0" is dropped and the code put in front, unless the number already begins
// with it. The result must have 8 to 15 digits and may not start with 0.
TEST(WhatsappRecipient, NormalisesNationalAndInternationalNumbers) {
  struct Case {
    std::string typed;
    std::string number;  // empty: "whatsapp_invalid_recipient"
    std::string code = "62";
  };
  // For " (0812) 345-678 " the ends are trimmed and the separators removed, leaving 0812345678;
  // without its "0" and with 62 in front it becomes 62812345678. The length counts the code: 13
  // typed digits plus 62 make 15 and pass, 14 make 16 and fail.
  const Case cases[] = {
      {" (0812) 345-678 ", "62812345678"},
      {"62 812 345 678", "62812345678"},
      {"812-345-678", "62812345678"},
      {"+1 (212) 555-0123", "12125550123"},
      {"0812 345", "62812345"},
      {"81234", ""},                             // 7 digits
      {"00 62812345678", "62062812345678"},      // one "0" dropped, 14 digits
      {"+1+2125550123", "12125550123"},          // further "+" after a leading one are separators
      {"0812+345678", ""},
      {"+08123456789", ""},                      // first digit 0
      {"\t0812345678\t", "62812345678"},
      {"0812\t345678", ""},
      {"0812.345.678", ""},
      {"0812/345678", ""},
      {"0812a345678", ""},
      {"0812\u00a0345678", ""},                  // non-ASCII space inside
      {"\u00a00812345678\u2003", "62812345678"},  // Unicode white space at the ends
      {"", ""},
      {"   ", ""},
      {"+", ""},
      {"()- ", ""},
      {"+1234567", ""},                          // 7 digits
      {"+12345678", "12345678"},                 // 8 digits
      {"+123456789012345", "123456789012345"},   // 15 digits
      {"+1234567890123456", ""},                 // 16 digits
      {"1234567", "621234567"},
      {"6", ""},
      {"0", ""},
      {"1234567890123", "621234567890123"},      // 15 with the code
      {"12345678901234", ""},                    // 16 with the code
      {"4412345678", "4412345678", "44"},        // already begins with the code
      {"4", "", "44"},
  };
  for (const auto& c : cases) {
    auto number = normalize_whatsapp_recipient(c.typed, c.code);
    // A refusal becomes an empty string, so one column can hold both the expected number and the
    // expected refusal.
    EXPECT_EQ(number.value_or(""), c.number) << "'" << c.typed << "' with " << c.code;
    if (!number) {
      EXPECT_EQ(number.error(), "whatsapp_invalid_recipient");
    }
  }
}

// Covers the rendering, the limits of both ids and the order of the checks. When several inputs
// are bad, the caller gets the code of the first failing check, so reordering the checks changes
// what is reported.
TEST(WhatsappMessage, RendersTheTemplateAndChecksTheRequest) {
  struct Case {
    const char* what;
    json event;
    WhatsappSendRequest request;
    std::string expected;  // the message, or the error code when `fails`
    bool fails = false;
    std::string_view origin = kOrigin;
  };
  // The longest id that is accepted; rows add one more character to get the refused length of 81.
  const std::string id80(80, 'a');
  // Placeholders are replaced in a single pass, so an event name of "{LINK}" stays as text and is
  // not expanded again. The length limit also holds for the rendered text: two names of 2048 make
  // exactly 4096 and pass, two of 2049 make 4098 and fail, though the template itself is short. An
  // empty result is refused with the same code as one that is too long.
  const Case cases[] = {
      {"default template", event_with(enabled()), request(),
       "Terima kasih sudah berfoto di Wedding! Unduh hasilmu: https://gallery.example.com/download/tx_1"},
      {"no placeholders", event_with(enabled({{"whatsappTemplate", "Thanks!"}})), request(), "Thanks!"},
      {"link twice", event_with(enabled({{"whatsappTemplate", "{LINK} and {LINK}"}})), request(),
       "https://gallery.example.com/download/tx_1 and https://gallery.example.com/download/tx_1"},
      {"name holding a placeholder stays text", event_with(enabled({{"whatsappTemplate", "{EVENT_NAME}"}}), "{LINK}"),
       request(), "{LINK}"},
      {"placeholders are case-sensitive", event_with(enabled({{"whatsappTemplate", "{link}{Event_Name}"}})), request(),
       "{link}{Event_Name}"},
      {"nested braces", event_with(enabled({{"whatsappTemplate", "{{LINK}}"}})), request(),
       "{https://gallery.example.com/download/tx_1}"},
      {"empty render", event_with(enabled({{"whatsappTemplate", "{EVENT_NAME}"}}), json(json::value_t::discarded)),
       request(), "whatsapp_message_too_long", true},
      {"render of exactly 4096", event_with(enabled({{"whatsappTemplate", "{EVENT_NAME}{EVENT_NAME}"}}),
                                            std::string(2048, 'n')),
       request(), std::string(4096, 'n')},
      {"render over 4096", event_with(enabled({{"whatsappTemplate", "{EVENT_NAME}{EVENT_NAME}"}}), std::string(2049, 'n')),
       request(), "whatsapp_message_too_long", true},
      {"transaction id of 80", event_with(enabled({{"whatsappTemplate", "{LINK}"}})), request("081234567890", id80),
       "https://gallery.example.com/download/" + id80},
      {"transaction id of 81", event_with(enabled()), request("0812345678", id80 + "a"), "invalid_transaction_id", true},
      {"transaction id with a dot", event_with(enabled()), request("0812345678", "tx.1"), "invalid_transaction_id",
       true},
      {"transaction id empty", event_with(enabled()), request("0812345678", ""), "invalid_transaction_id", true},
      {"request id bad", event_with(enabled()), request("0812345678", "tx", "r/1"), "invalid_request_id", true},
      {"request id of 81", event_with(enabled()), request("0812345678", "tx", id80 + "b"), "invalid_request_id", true},
      {"bad recipient", event_with(enabled()), request("81234"), "whatsapp_invalid_recipient", true},
      {"no gallery address", event_with(enabled()), request(), "whatsapp_link_unavailable", true, ""},
      // Order: settings, transaction id, request id, recipient.
      {"disabled before all", event_with({{"whatsappEnable", "true"}}), request("x", "", ""), "whatsapp_not_enabled",
       true},
      {"long template before bad id", event_with(enabled({{"whatsappTemplate", std::string(4097, 'x')}})),
       request("0812345678", "bad.id"), "whatsapp_message_too_long", true},
      {"bad code before ids", event_with(enabled({{"whatsappCountryCode", " 62"}})), request("0812345678", ""),
       "whatsapp_invalid_recipient", true},
      {"transaction before request id", event_with(enabled()), request("x", "", ""), "invalid_transaction_id", true},
      {"request id before recipient", event_with(enabled()), request("x", "tx", ""), "invalid_request_id", true},
  };
  for (const auto& c : cases) {
    auto message = build_whatsapp_message(c.event, c.request, c.origin);
    if (c.fails) {
      EXPECT_EQ(message ? "" : message.error(), c.expected) << c.what;
      continue;
    }
    ASSERT_TRUE(message) << c.what << ": " << message.error();
    EXPECT_EQ(message->message, c.expected) << c.what;
    // One number fits the accepted rows because they use the default recipient: 081234567890 loses
    // its "0" and gains 62. A new accepted row with another recipient would need a column of its
    // own.
    EXPECT_EQ(message->recipient, "6281234567890") << c.what;
    EXPECT_EQ(message->request_id, c.request.request_id) << c.what;
  }
}

}  // namespace
}  // namespace pictova::whatsapp_bridge
