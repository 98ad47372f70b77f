/*
 * Checks an event id, a stored settings file's owner and a whole settings document, and finds or
 * strips secrets in a JSON tree. validate_settings_document works inwards from the top-level
 * members to the events, the pending preference and the cloud bookkeeping, and the first failure's
 * code goes straight back to the caller. load_event_scope is a separate path that proves owner and
 * event without running that schema check. The order inside the checks matters: a value's type is
 * tested before get_ref, which throws on a mismatch, and a member's presence before operator[],
 * which is undefined for an absent key on a const object.
 */
#include "security/command_guard.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>

#include "core/files.hpp"
#include "core/json_value.hpp"

namespace pictova::security {

namespace {

using nlohmann::json;

// The result converts to an expected of any value type, so the void checks and the JSON-returning
// load_event_scope can share it.
std::unexpected<std::string> fail(const char* code) { return std::unexpected(std::string(code)); }

// Plain range comparison does not depend on the locale and is defined for negative char values,
// unlike std::isdigit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Bytes of multi-byte UTF-8 characters fall outside these ranges, so an accepted id is pure ASCII
// and its byte count equals its character count.
bool is_event_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-';
}

// Two ASCII digits at `at`, already known to be digits.
int two_digits(std::string_view text, std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

// By this rule 2000 and 2024 are leap years, 1900 and 2023 are not.
bool is_leap_year(int year) { return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0); }

// The default branch also catches numbers that are no month, so the caller must have checked for 1
// to 12 first.
int days_in_month(int year, int month) {
  switch (month) {
    case 2: return is_leap_year(year) ? 29 : 28;
    case 4: case 6: case 9: case 11: return 30;
    default: return 31;
  }
}

// A JSON integer (no fraction, no exponent) equal to a value in [low, high].
bool is_integer_between(const json& value, std::int64_t low, std::int64_t high) {
  // This test must come first: is_number_integer is also true for unsigned values, and the parser
  // stores non-negative integers as unsigned.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // Without this bound, a value such as 9223372036854775808 would turn negative in the casts
    // below and be compared as the wrong number.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    return static_cast<std::int64_t>(n) >= low && static_cast<std::int64_t>(n) <= high;
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    return n >= low && n <= high;
  }
  // Floating-point values end here, so 1.0 is refused even where 1 is allowed.
  return false;
}

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& allowed) {
  return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

// Tells only that no foreign member is present: an empty object passes, so required members need
// their own lookup. Callers make sure that the value is an object first.
template <std::size_t N>
bool members_among(const json& object, const std::array<std::string_view, N>& allowed) {
  for (const auto& member : object.items())
    if (!is_one_of(member.key(), allowed)) return false;
  return true;
}

bool is_string_among(const json& value, std::initializer_list<std::string_view> allowed) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

bool is_timestamp_string(const json& value) {
  return value.is_string() && is_rfc3339_timestamp(value.get_ref<const std::string&>());
}

// A top-level member not listed here makes the whole document fail with
// "settings_field_unsupported", so a new member has to be added here before documents may carry
// it.
constexpr std::array<std::string_view, 6> kSettingsMembers = {
    "_activeEventPreferencePending", "_cloudOwnerUserId", "_cloudSync", "_schemaVersion", "activeEventId", "events"};

constexpr std::array<std::string_view, 5> kEventMembers = {"galleryId", "id", "isPublic", "name", "settings"};

// The array size must follow the list: a size too large would leave empty names at the end, and a
// member with an empty name would then be accepted. Only names are matched against this list; the
// values behind them are not examined here.
constexpr std::array<std::string_view, 25> kEventSettingsMembers = {
    "actionColor",     "actionSize",           "actionStyle",        "boomSettings",        "boothName",
    "cameraSettings",  "captureSettings",      "editorState",        "eventFolderSettings", "finishColor",
    "gifSettings",     "hideName",             "livePhotoSettings",  "logoSize",            "mediaOverlaySettings",
    "paywallSettings", "photoModeSettings",    "printColor",         "printSetup",          "segmentLayouts",
    "sharingSettings", "standardPhotoTemplates", "templateAi",       "uiSettings",          "videoSettings"};

constexpr const char* kCloudSyncInvalid = "cloud_sync_metadata_invalid";

// Checks one entry of `events`, where `event_id` is the key it is stored under. The id is tested
// first, so a malformed key is reported as "invalid_event_id" whatever its value holds.
std::expected<void, std::string> validate_event(const std::string& event_id, const json& event) {
  if (!validate_event_id(event_id)) return fail("invalid_event_id");
  if (!event.is_object()) return fail("settings_schema_invalid");
  if (!members_among(event, kEventMembers)) return fail("settings_field_unsupported");

  const auto id = event.find("id");
  // The id is held twice, as key and as member, and both must agree; an entry copied under another
  // key without changing its `id` fails here.
  if (id == event.end() || !id->is_string() || id->get_ref<const std::string&>() != event_id)
    return fail("settings_event_invalid");
  const auto name = event.find("name");
  if (name == event.end() || !name->is_string()) return fail("settings_event_invalid");
  // The limit counts bytes, not characters: a name made of two-byte UTF-8 letters reaches 160
  // after 80 of them.
  const auto name_bytes = name->get_ref<const std::string&>().size();
  if (name_bytes < 1 || name_bytes > kMaxEventNameBytes) return fail("settings_event_invalid");

  const auto settings = event.find("settings");
  if (settings == event.end() || !settings->is_object()) return fail("settings_schema_invalid");
  if (!members_among(*settings, kEventSettingsMembers)) return fail("settings_field_unsupported");
  return {};
}

// Besides its form, the preference must name an event that exists in the same document. The caller
// has already established that `events` is an object.
std::expected<void, std::string> validate_active_event_preference(const json& preference, const json& events) {
  if (!has_exactly_keys(preference, {"eventId", "since"})) return fail("settings_schema_invalid");
  const json& event_id = preference["eventId"];
  if (!event_id.is_string()) return fail("settings_schema_invalid");
  const auto& id = event_id.get_ref<const std::string&>();
  if (!validate_event_id(id)) return fail("invalid_event_id");
  if (!events.contains(id)) return fail("settings_schema_invalid");
  if (!is_timestamp_string(preference["since"])) return fail("settings_schema_invalid");
  return {};
}

// Two shapes are accepted: `mutationId` and `since` alone, or the same two with `kind`. When
// `kind` is there it must be "user" or "repair"; a null `kind` is refused.
bool is_valid_pending_mutation(const json& pending) {
  if (!pending.is_object()) return false;
  if (!has_exactly_keys(pending, {"mutationId", "since"})) {
    if (!has_exactly_keys(pending, {"mutationId", "since", "kind"})) return false;
    if (!is_string_among(pending["kind"], {"user", "repair"})) return false;
  }
  return is_uuid_text(pending["mutationId"]) && is_timestamp_string(pending["since"]);
}

bool is_valid_conflict(const json& conflict) {
  if (!conflict.is_object()) return false;
  const auto reason = conflict.find("reason");
  if (reason == conflict.end() || !is_string_among(*reason, {"revision_mismatch", "legacy_unknown", "remote_deleted"}))
    return false;
  // The exact key check must stay left of the &&, because it guarantees that `remoteRevision`
  // exists before it is read.
  return has_exactly_keys(conflict, {"reason", "remoteRevision"}) && is_i64_text_or_null(conflict["remoteRevision"]);
}

// The compact text's length; a value that cannot be written (invalid UTF-8) counts as too long.
std::size_t compact_size(const json& value) {
  // dump() in its default mode throws on a string that is not valid UTF-8.
  try {
    return value.dump().size();
  } catch (const std::exception&) {
    // The largest size_t exceeds every real limit, so the caller's size comparison refuses the
    // value without a separate error path.
    return static_cast<std::size_t>(-1);
  }
}

}  // namespace

std::expected<void, std::string> validate_event_id(std::string_view event_id) {
  if (event_id.empty() || event_id.size() > kMaxEventIdBytes) return fail("invalid_event_id");
  for (char c : event_id)
    if (!is_event_id_byte(c)) return fail("invalid_event_id");
  return {};
}

// The id is checked before the file is touched, and the owner before the events are looked at, so
// a file of another user gives "account_scope_mismatch" whether or not it holds the event.
std::expected<json, std::string> load_event_scope(const std::filesystem::path& settings_path,
                                                  std::string_view user_id, std::string_view event_id) {
  if (auto valid = validate_event_id(event_id); !valid) return std::unexpected(valid.error());

  auto text = core::read_file(settings_path);
  if (!text) return fail("settings_unavailable");
  auto parsed = core::parse_json_strict(*text);
  if (!parsed) return fail("settings_invalid");

  const json& root = parsed->value;
  // Valid JSON that is not an object names no owner, so it counts as a scope mismatch and not as
  // "settings_invalid".
  if (!root.is_object()) return fail("account_scope_mismatch");
  const auto owner = root.find("_cloudOwnerUserId");
  if (owner == root.end() || !owner->is_string() || owner->get_ref<const std::string&>() != user_id)
    return fail("account_scope_mismatch");

  const auto events = root.find("events");
  if (events == root.end() || !events->is_object()) return fail("event_scope_invalid");
  const auto event = events->find(event_id);
  if (event == events->end()) return fail("event_scope_invalid");
  // Returns a copy, since `root` refers into `parsed`, which ends with this function.
  return *event;
}

bool is_uuid_text(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    // The position decides which test applies: 8, 13, 18 and 23 must hold a hyphen and the others
    // a hex digit, so a hyphen in the wrong place fails too.
    if (hyphen_slot ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

// Works by fixed positions up to the seconds, then moves `at` over the optional fraction and zone.
// In "2024-05-01T10:00:00.5+02:00" the fraction starts at 20, `at` stops at 21, and the remaining
// 6 of 27 characters are the zone.
bool is_rfc3339_timestamp(std::string_view text) {
  // The lower bound makes the fixed indexes up to 18 valid, so it must stay ahead of them.
  if (text.size() < 19 || text.size() > 48) return false;
  for (std::size_t at : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (!is_digit(text[at])) return false;
  if (text[4] != '-' || text[7] != '-') return false;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return false;
  if (text[13] != ':' || text[16] != ':') return false;

  const int year = two_digits(text, 0) * 100 + two_digits(text, 2);
  const int month = two_digits(text, 5);
  const int day = two_digits(text, 8);
  if (month < 1 || month > 12) return false;
  // The day is checked against its own month and year: 2024-02-29 passes, 2023-02-29 does not.
  if (day < 1 || day > days_in_month(year, month)) return false;
  // A leap second written as 60 is refused.
  if (two_digits(text, 11) > 23 || two_digits(text, 14) > 59 || two_digits(text, 17) > 59) return false;

  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    const std::size_t first = ++at;
    while (at < text.size() && is_digit(text[at])) ++at;
    const std::size_t digits = at - first;
    // A dot without digits after it fails here.
    if (digits < 1 || digits > 9) return false;
  }
  if (at == text.size()) return true;

  const char zone = text[at];
  if (zone == 'Z' || zone == 'z') return at + 1 == text.size();
  if (zone != '+' && zone != '-') return false;
  // An offset takes exactly six characters, sign included, which rules out "+0200" and trailing
  // text and keeps the indexes below in range.
  if (text.size() - at != 6) return false;
  if (!is_digit(text[at + 1]) || !is_digit(text[at + 2]) || text[at + 3] != ':' || !is_digit(text[at + 4]) ||
      !is_digit(text[at + 5]))
    return false;
  return two_digits(text, at + 1) <= 23 && two_digits(text, at + 4) <= 59;
}

bool is_i64_text_or_null(const json& value) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // 19 is the number of digits in the largest signed 64-bit value, so anything longer cannot fit.
  if (text.empty() || text.size() > 19) return false;
  if (!std::all_of(text.begin(), text.end(), is_digit)) return false;
  // Each number has one spelling: "0" passes, "007" does not.
  if (text.size() > 1 && text[0] == '0') return false;
  // Equal lengths: the byte order of digit texts is their numeric order.
  return text.size() < 19 || text <= "9223372036854775807";
}

// Equal counts plus the presence of each name leave no room for another member, provided that
// `names` holds no duplicates. After success the caller may read the listed members with
// operator[].
bool has_exactly_keys(const json& object, std::initializer_list<std::string_view> names) {
  if (!object.is_object() || object.size() != names.size()) return false;
  return std::all_of(names.begin(), names.end(), [&](std::string_view name) { return object.contains(name); });
}

std::expected<void, std::string> validate_settings_document(const json& document) {
  if (!document.is_object()) return fail("settings_schema_invalid");
  if (!members_among(document, kSettingsMembers)) return fail("settings_field_unsupported");

  // The version is optional, but when present it must be an integer from 1 to kMaxSchemaVersion.
  if (const auto version = document.find("_schemaVersion"); version != document.end()) {
    if (!is_integer_between(*version, 1, kMaxSchemaVersion)) return fail("settings_schema_version_unsupported");
  }

  const auto active = document.find("activeEventId");
  if (active == document.end() || !active->is_string()) return fail("settings_schema_invalid");
  const auto& active_id = active->get_ref<const std::string&>();
  if (!validate_event_id(active_id)) return fail("invalid_event_id");

  const auto events = document.find("events");
  if (events == document.end() || !events->is_object()) return fail("settings_schema_invalid");
  // The active event must exist among the events, so a document without events can never pass.
  if (events->empty() || events->size() > kMaxEventCount || !events->contains(active_id))
    return fail("settings_event_scope_invalid");

  for (const auto& member : events->items()) {
    if (auto valid = validate_event(member.key(), member.value()); !valid) return valid;
  }

  if (const auto preference = document.find("_activeEventPreferencePending"); preference != document.end()) {
    if (auto valid = validate_active_event_preference(*preference, *events); !valid) return valid;
  }

  return validate_cloud_sync(document);
}

// Can be called on its own, so it assumes nothing about the rest of the document: a value that is
// no object, or one without `_cloudSync`, has nothing to check and succeeds.
std::expected<void, std::string> validate_cloud_sync(const json& document) {
  if (!document.is_object()) return {};
  const auto sync = document.find("_cloudSync");
  if (sync == document.end()) return {};

  // The size is measured on the compact form, so whitespace in the stored file does not count
  // towards the limit.
  if (compact_size(*sync) > kMaxCloudSyncBytes) return fail(kCloudSyncInvalid);
  if (!has_exactly_keys(*sync, {"version", "events"})) return fail(kCloudSyncInvalid);
  if (!is_integer_between((*sync)["version"], 1, 1)) return fail(kCloudSyncInvalid);

  const json& states = (*sync)["events"];
  if (!states.is_object() || states.size() > kMaxEventCount) return fail(kCloudSyncInvalid);

  const auto events = document.find("events");
  for (const auto& member : states.items()) {
    // Tested inside the loop, so that an empty set of states passes even when the document has no
    // `events`.
    if (events == document.end() || !events->is_object()) return fail(kCloudSyncInvalid);
    const auto event = events->find(member.key());
    // Each state needs a stored event under the same key; a null event counts as absent.
    if (event == events->end() || event->is_null()) return fail(kCloudSyncInvalid);
    if (auto valid = validate_cloud_sync_event(member.value()); !valid) return valid;
  }
  return {};
}

// All six members must be present, so an unset value is written as null rather than left out.
// `materialized` is the exception and must be true or false.
std::expected<void, std::string> validate_cloud_sync_event(const json& state) {
  if (!has_exactly_keys(state,
                        {"baseRevision", "materialized", "pending", "conflict", "lastAttemptAt", "lastErrorCode"}))
    return fail(kCloudSyncInvalid);

  if (!is_i64_text_or_null(state["baseRevision"])) return fail(kCloudSyncInvalid);
  if (!state["materialized"].is_boolean()) return fail(kCloudSyncInvalid);

  const json& pending = state["pending"];
  if (!pending.is_null() && !is_valid_pending_mutation(pending)) return fail(kCloudSyncInvalid);

  const json& conflict = state["conflict"];
  if (!conflict.is_null() && !is_valid_conflict(conflict)) return fail(kCloudSyncInvalid);

  const json& attempt = state["lastAttemptAt"];
  if (!attempt.is_null() && !is_timestamp_string(attempt)) return fail(kCloudSyncInvalid);

  const json& error_code = state["lastErrorCode"];
  if (!error_code.is_null() &&
      !is_string_among(error_code, {"ERR-CLOUD-001", "ERR-CLOUD-002", "ERR-CLOUD-003", "ERR-CLOUD-004",
                                    "ERR-CLOUD-005", "ERR-CLOUD-006"}))
    return fail(kCloudSyncInvalid);
  return {};
}

// Searches depth first and stops at the first hit. It looks for the same names as
// strip_sensitive_settings, so a change to one has to be made in the other.
bool find_sensitive_setting(const json& value) {
  if (value.is_object()) {
    if (value.contains("lockSettings")) return true;
    const auto sharing = value.find("sharingSettings");
    // `emailPass` and `emailApiKey` count only directly inside a `sharingSettings` object; under
    // another parent they are not reported.
    if (sharing != value.end() && sharing->is_object() &&
        (sharing->contains("emailPass") || sharing->contains("emailApiKey")))
      return true;
    for (const auto& member : value) {
      if (find_sensitive_setting(member)) return true;
    }
    return false;
  }
  if (value.is_array()) {
    return std::any_of(value.begin(), value.end(), [](const json& element) { return find_sensitive_setting(element); });
  }
  return false;
}

// Edits `value` in place and visits the whole tree, since one removal does not end the search.
bool strip_sensitive_settings(json& value) {
  bool removed = false;
  if (value.is_object()) {
    removed = value.erase("lockSettings") > 0;
    const auto sharing = value.find("sharingSettings");
    if (sharing != value.end() && sharing->is_object()) {
      // The erase stands left of the || on purpose: with `removed` first, an earlier hit would
      // short-circuit and leave this member in place. The same order matters in the lines below.
      removed = sharing->erase("emailPass") > 0 || removed;
      removed = sharing->erase("emailApiKey") > 0 || removed;
    }
    for (auto& member : value) removed = strip_sensitive_settings(member) || removed;
  } else if (value.is_array()) {
    for (auto& element : value) removed = strip_sensitive_settings(element) || removed;
  }
  return removed;
}

}  // namespace pictova::security
