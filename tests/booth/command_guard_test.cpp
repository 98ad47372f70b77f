/*
 * Checks the rules for the booth settings: text formats, the shape of a settings document and its
 * cloud sync part, the search for and removal of secrets, and the loading of one event for an
 * account. Most tests are tables of input and expected result. The document tests start from small
 * valid builders and edit them, so an error can be traced to the edit. Cases with two mistakes at
 * once pin the order of the checks. The event scope tests work on a real file in a temporary
 * folder.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "security/command_guard.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::security {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// ---- event ids, timestamps, uuids, 64-bit texts ------------------------------------

TEST(EventId, LengthAndAlphabet) {
  struct Case {
    std::string id;
    bool ok;
  };
  // Eighty characters is the longest id accepted and 81 the first refused. The accented letter
  // shows that bytes outside ASCII are refused. The last case passes its length explicitly,
  // because a string built from the literal alone would end at the NUL and test the valid id "a".
  const Case cases[] = {
      {"a", true},
      {repeat('x', 80), true},
      {"Event_2024-b", true},
      {"", false},
      {repeat('x', 81), false},
      {"a.b", false},
      {"a/b", false},
      {"a b", false},
      {"caf\xC3\xA9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    auto r = validate_event_id(c.id);
    EXPECT_EQ(r.has_value(), c.ok) << c.id;
    if (!r) {
      EXPECT_EQ(r.error(), "invalid_event_id");
    }
  }
}

TEST(Rfc3339Timestamp, Cases) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The zone may be left out, and the separator may be T, t or a space. A second of 60 is refused,
  // so leap seconds don't pass. A fraction has one to nine digits, and an offset needs its colon,
  // with hours up to 23 and minutes up to 59. The shortest form, without fraction or zone, has 19
  // characters. Year 0000 counts as a leap year because it is divisible by 400.
  const Case cases[] = {
      {"2024-02-29T10:00:00Z", true},
      {"2023-02-29T10:00:00Z", false},
      {"2000-02-29T00:00:00Z", true},   // divisible by 400
      {"1900-02-29T00:00:00Z", false},  // divisible by 100
      {"0000-02-29T00:00:00Z", true},
      {"2024-01-01 00:00:00", true},
      {"2024-01-01t00:00:00z", true},
      {"2024-01-01x00:00:00", false},
      {"2024-04-31T00:00:00", false},
      {"2024-12-31T23:59:59", true},
      {"2024-13-01T00:00:00", false},
      {"2024-00-01T00:00:00", false},
      {"2024-01-00T00:00:00", false},
      {"2024-01-01T24:00:00Z", false},
      {"2024-01-01T00:60:00Z", false},
      {"2024-01-01T00:00:60Z", false},
      {"2024-01-01T00:00:00.123456789Z", true},
      {"2024-01-01T00:00:00.1234567890Z", false},
      {"2024-01-01T00:00:00.Z", false},
      {"2024-01-01T00:00:00.5", true},
      {"2024-01-01T00:00:00+05:30", true},
      {"2024-01-01T00:00:00-23:59", true},
      {"2024-01-01T00:00:00+0530", false},
      {"2024-01-01T00:00:00+24:00", false},
      {"2024-01-01T00:00:00+05:60", false},
      {"2024-01-01T00:00:00+05:30x", false},
      {"2024-01-01T00:00:00ZZ", false},
      {"2024-01-01T00:00:00Z ", false},
      {"2024-01-01T00:00:0", false},  // 18 characters
      {"2024-01-01T00:00:00" + repeat('0', 30), false},  // 49 characters
      {"2024/01/01T00:00:00", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_rfc3339_timestamp(c.text), c.ok) << c.text;
}

TEST(UuidText, Cases) {
  struct Case {
    json value;
    bool ok;
  };
  // Only the layout counts: hex digits of either case in groups of 8, 4, 4, 4 and 12. The second
  // entry isn't version 4 and still passes. The entry with groups of 5 and 11 at the end has the
  // right length and number of hyphens, so it catches a check that doesn't look at their
  // positions.
  const Case cases[] = {
      {"0f8b4c1e-3f9a-4d2b-9c1e-7a6b5c4d3e2f", true},
      {"0F8B4C1E-3f9a-1d2b-Cc1e-7A6B5C4D3E2F", true},
      {"0f8b4c1e3f9a4d2b9c1e7a6b5c4d3e2f", false},
      {"{0f8b4c1e-3f9a-4d2b-9c1e-7a6b5c4d3e2f}", false},
      {"0f8b4c1e-3f9a-4d2b-9c1e-7a6b5c4d3e2g", false},
      {"0f8b4c1e-3f9a-4d2b-9c1e7-a6b5c4d3e2f", false},
      {42, false},
      {nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_uuid_text(c.value), c.ok) << c.value.dump();
}

TEST(I64TextOrNull, Cases) {
  struct Case {
    json value;
    bool ok;
  };
  // 9223372036854775807 is the largest signed 64-bit value. The next number also has 19 digits, so
  // counting digits is not enough to refuse it. Leading zeros are refused, which leaves one
  // spelling for each value, and the JSON number 42 is refused although the text "42" passes.
  const Case cases[] = {
      {nullptr, true},
      {"0", true},
      {"42", true},
      {"9223372036854775807", true},
      {"1000000000000000000", true},
      {"9223372036854775808", false},
      {"00", false},
      {"01", false},
      {"-1", false},
      {"", false},
      {"12345678901234567890", false},
      {"4 2", false},
      {42, false},
      {false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_i64_text_or_null(c.value), c.ok) << c.value.dump();
}

// ---- settings documents ------------------------------------------------------------

json valid_event(const std::string& id) {
  // The smallest event that passes. The id has to repeat the key under which the event is stored.
  return {{"id", id}, {"name", "Event " + id}, {"settings", json::object()}};
}

json valid_document() {
  // There are two events so that a test can break b while the active event a stays valid. The
  // nested braces become JSON objects because each inner pair starts with a string.
  return {{"activeEventId", "a"}, {"events", {{"a", valid_event("a")}, {"b", valid_event("b")}}}};
}

json valid_sync_state() {
  // The validator wants all six members present, even where the value is null. Tests that need a
  // missing member erase it from this state.
  return {{"baseRevision", nullptr}, {"materialized", false}, {"pending", nullptr},
          {"conflict", nullptr},     {"lastAttemptAt", nullptr}, {"lastErrorCode", nullptr}};
}

json many_events(std::size_t count) {
  json events = json::object();
  // The ids run from e0 to e(count - 1), so e0 exists for any count above zero and can serve as
  // the active event.
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = "e" + std::to_string(i);
    events[id] = valid_event(id);
  }
  return events;
}

// One edit to a valid document and the result it must lead to.
struct DocumentCase {
  const char* what;
  std::function<void(json&)> edit;
  const char* error;  // nullptr: accepted
};

// Each case gets a new valid document, so edits can't build up from one case to the next. The
// ASSERT below ends the whole function when a document is wrongly accepted, which also skips the
// cases after it.
void run_cases(const std::vector<DocumentCase>& cases) {
  for (const auto& c : cases) {
    json document = valid_document();
    c.edit(document);
    auto r = validate_settings_document(document);
    if (c.error == nullptr) {
      // error() is read only from a failed result, since a successful one has no error to give.
      EXPECT_TRUE(r.has_value()) << c.what << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

TEST(ValidateSettingsDocument, RootAndVersion) {
  // Versions 1 to 7 are accepted, and only as JSON integers: 7.0 equals 7 but is stored as a
  // floating-point number and is refused. The last case is wrong twice, with version 9 and no
  // active id, and expects the version error, so the version is checked first.
  run_cases({
      {"valid", [](json&) {}, nullptr},
      {"array root", [](json& d) { d = json::array(); }, "settings_schema_invalid"},
      {"string root", [](json& d) { d = "x"; }, "settings_schema_invalid"},
      {"empty object", [](json& d) { d = json::object(); }, "settings_schema_invalid"},
      {"unknown root member", [](json& d) { d["theme"] = 1; }, "settings_field_unsupported"},
      {"owner of any type", [](json& d) { d["_cloudOwnerUserId"] = 5; }, nullptr},
      {"version 1", [](json& d) { d["_schemaVersion"] = 1; }, nullptr},
      {"version 7", [](json& d) { d["_schemaVersion"] = 7; }, nullptr},
      {"version 0", [](json& d) { d["_schemaVersion"] = 0; }, "settings_schema_version_unsupported"},
      {"version 8", [](json& d) { d["_schemaVersion"] = 8; }, "settings_schema_version_unsupported"},
      {"version 7.5", [](json& d) { d["_schemaVersion"] = 7.5; }, "settings_schema_version_unsupported"},
      {"version 7.0", [](json& d) { d["_schemaVersion"] = 7.0; }, "settings_schema_version_unsupported"},
      {"version -1", [](json& d) { d["_schemaVersion"] = -1; }, "settings_schema_version_unsupported"},
      {"version string", [](json& d) { d["_schemaVersion"] = "7"; }, "settings_schema_version_unsupported"},
      {"version before active id", [](json& d) { d["_schemaVersion"] = 9; d.erase("activeEventId"); },
       "settings_schema_version_unsupported"},
  });
}

TEST(ValidateSettingsDocument, ActiveEventAndEvents) {
  // An active id of the wrong type or a missing one is a schema error, a badly formed one an id
  // error, and a well-formed one without an event a scope error. The 81-character id has no event
  // either, so its form is checked before the lookup.
  run_cases({
      {"active id number", [](json& d) { d["activeEventId"] = 3; }, "settings_schema_invalid"},
      {"active id missing", [](json& d) { d.erase("activeEventId"); }, "settings_schema_invalid"},
      {"active id 81", [](json& d) { d["activeEventId"] = repeat('a', 81); }, "invalid_event_id"},
      {"events missing", [](json& d) { d.erase("events"); }, "settings_schema_invalid"},
      {"events array", [](json& d) { d["events"] = json::array(); }, "settings_schema_invalid"},
      {"events empty", [](json& d) { d["events"] = json::object(); }, "settings_event_scope_invalid"},
      {"active event absent", [](json& d) { d["activeEventId"] = "zzz"; }, "settings_event_scope_invalid"},
      {"200 events", [](json& d) { d["events"] = many_events(200); d["activeEventId"] = "e0"; }, nullptr},
      {"201 events", [](json& d) { d["events"] = many_events(201); d["activeEventId"] = "e0"; },
       "settings_event_scope_invalid"},
      {"event id 80", [](json& d) {
         // The key and the id inside the event are the same 80 characters, so only the length is
         // being tested. The active event remains a.
         const auto id = repeat('k', 80);
         d["events"][id] = valid_event(id);
       }, nullptr},
      {"event id with a point", [](json& d) { d["events"]["b.c"] = valid_event("b.c"); }, "invalid_event_id"},
  });
}

TEST(ValidateSettingsDocument, EventMembers) {
  // The active event is a, yet most edits go to b: every event is checked, not just the active
  // one.
  run_cases({
      {"event not an object", [](json& d) { d["events"]["b"] = "x"; }, "settings_schema_invalid"},
      {"id differs", [](json& d) { d["events"]["b"]["id"] = "c"; }, "settings_event_invalid"},
      {"id missing", [](json& d) { d["events"]["b"].erase("id"); }, "settings_event_invalid"},
      {"name missing", [](json& d) { d["events"]["b"].erase("name"); }, "settings_event_invalid"},
      {"name empty", [](json& d) { d["events"]["b"]["name"] = ""; }, "settings_event_invalid"},
      {"name 160 bytes", [](json& d) { d["events"]["b"]["name"] = repeat('n', 160); }, nullptr},
      {"name 160 bytes of two-byte characters",
       [](json& d) {
         std::string name;
         // 80 characters of two bytes each make 160 bytes, exactly the limit.
         for (int i = 0; i < 80; ++i) name += "\xC3\xA9";
         d["events"]["b"]["name"] = name;
       },
       nullptr},
      {"name 161 bytes", [](json& d) { d["events"]["b"]["name"] = repeat('n', 161); }, "settings_event_invalid"},
      {"name 162 bytes of two-byte characters",
       [](json& d) {
         std::string name;
         // 81 of these characters make 162 bytes. A limit counted in characters would still let
         // them through.
         for (int i = 0; i < 81; ++i) name += "\xC3\xA9";
         d["events"]["b"]["name"] = name;
       },
       "settings_event_invalid"},
      {"name a number", [](json& d) { d["events"]["b"]["name"] = 5; }, "settings_event_invalid"},
      {"settings missing", [](json& d) { d["events"]["b"].erase("settings"); }, "settings_schema_invalid"},
      {"settings array", [](json& d) { d["events"]["b"]["settings"] = json::array(); }, "settings_schema_invalid"},
      {"isPublic and galleryId of any type",
       [](json& d) {
         // Only the names of these two members are known to the validator; their values may have
         // any type.
         d["events"]["b"]["isPublic"] = "yes";
         d["events"]["a"]["isPublic"] = json::object();
         d["events"]["a"]["galleryId"] = 12;
       },
       nullptr},
      {"unknown event member", [](json& d) { d["events"]["b"]["description"] = ""; }, "settings_field_unsupported"},
      {"unknown member before a bad id", [](json& d) {
         // Both edits are mistakes. The error for the unknown member wins, so member names are
         // checked before the id.
         d["events"]["b"]["description"] = "";
         d["events"]["b"]["id"] = "c";
       }, "settings_field_unsupported"},
      {"every settings member",
       [](json& d) {
         // Every name gets null, which shows that the validator checks the names inside settings
         // but not their values. A new setting has to be added to the validator's list, or
         // documents that use it are refused.
         for (const char* name :
              {"actionColor", "actionSize", "actionStyle", "boomSettings", "boothName", "cameraSettings",
               "captureSettings", "editorState", "eventFolderSettings", "finishColor", "gifSettings", "hideName",
               "livePhotoSettings", "logoSize", "mediaOverlaySettings", "paywallSettings", "photoModeSettings",
               "printColor", "printSetup", "segmentLayouts", "sharingSettings", "standardPhotoTemplates",
               "templateAi", "uiSettings", "videoSettings"})
           d["events"]["a"]["settings"][name] = nullptr;
       },
       nullptr},
      {"lockSettings in settings", [](json& d) { d["events"]["a"]["settings"]["lockSettings"] = json::object(); },
       "settings_field_unsupported"},
      {"first event by id decides",
       [](json& d) {
         d["events"]["b"]["description"] = "";       // settings_field_unsupported
         // Objects of this JSON type keep their keys sorted, so a is visited before b although b
         // was edited first.
         d["events"]["a"]["name"] = "";              // settings_event_invalid, sorts first
       },
       "settings_event_invalid"},
  });
}

TEST(ValidateSettingsDocument, PendingActiveEventPreference) {
  // The value is captured by copy, because the returned function runs long after this parameter is
  // gone.
  const auto with = [](json preference) {
    return [preference](json& d) { d["_activeEventPreferencePending"] = preference; };
  };
  // The preference must be an object with exactly these two members and name an event of the
  // document. The id "b c" is unknown as well as badly formed, and the id error shows that its
  // form is checked before the lookup.
  run_cases({
      {"valid", with({{"eventId", "b"}, {"since", "2024-01-01T00:00:00Z"}}), nullptr},
      {"null", with(nullptr), "settings_schema_invalid"},
      {"unknown event", with({{"eventId", "c"}, {"since", "2024-01-01T00:00:00Z"}}), "settings_schema_invalid"},
      {"since not a timestamp", with({{"eventId", "b"}, {"since", "yesterday"}}), "settings_schema_invalid"},
      {"since a number", with({{"eventId", "b"}, {"since", 5}}), "settings_schema_invalid"},
      {"third member", with({{"eventId", "b"}, {"since", "2024-01-01T00:00:00Z"}, {"x", 1}}),
       "settings_schema_invalid"},
      {"eventId a number", with({{"eventId", 1}, {"since", "2024-01-01T00:00:00Z"}}), "settings_schema_invalid"},
      {"eventId with a space", with({{"eventId", "b c"}, {"since", "2024-01-01T00:00:00Z"}}), "invalid_event_id"},
  });
}

TEST(ValidateSettingsDocument, CloudSync) {
  const auto sync = [](json value) { return [value](json& d) { d["_cloudSync"] = value; }; };
  // Puts an edited copy of the valid state under event a, so each case below needs to name only
  // the member it changes.
  const auto with_state = [](std::function<void(json&)> edit) {
    return [edit](json& d) {
      json state = valid_sync_state();
      edit(state);
      d["_cloudSync"] = {{"version", 1}, {"events", {{"a", state}}}};
    };
  };
  const char* bad = "cloud_sync_metadata_invalid";
  json states_200 = json::object();
  json events_200 = many_events(200);
  // One sync entry for each of the 200 events, since an entry for an unknown event is refused.
  for (const auto& member : events_200.items()) states_200[member.key()] = valid_sync_state();

  // As with the schema version, 1.0 is not accepted in place of the integer 1.
  run_cases({
      {"empty events", sync({{"version", 1}, {"events", json::object()}}), nullptr},
      {"null", sync(nullptr), bad},
      {"version 2", sync({{"version", 2}, {"events", json::object()}}), bad},
      {"version 1.0", sync({{"version", 1.0}, {"events", json::object()}}), bad},
      {"third member", sync({{"version", 1}, {"events", json::object()}, {"x", 0}}), bad},
      {"events array", sync({{"version", 1}, {"events", json::array()}}), bad},
      {"unknown event", sync({{"version", 1}, {"events", {{"zz", valid_sync_state()}}}}), bad},
      {"200 entries",
       [&](json& d) {
         d["events"] = events_200;
         // The new events no longer include a, so the active id has to move too. Otherwise the
         // document would fail before its sync part mattered.
         d["activeEventId"] = "e0";
         d["_cloudSync"] = {{"version", 1}, {"events", states_200}};
       },
       nullptr},
      {"valid full state", with_state([](json& s) {
         // Every member that is null in the basic state gets a real value here. The revision is
         // the largest one allowed, and the last attempt carries both a fraction and an offset.
         s["baseRevision"] = "9223372036854775807";
         s["materialized"] = true;
         s["pending"] = {{"mutationId", "0f8b4c1e-3f9a-4d2b-9c1e-7a6b5c4d3e2f"}, {"since", "2024-01-01T00:00:00Z"},
                         {"kind", "repair"}};
         s["conflict"] = {{"reason", "remote_deleted"}, {"remoteRevision", "12"}};
         s["lastAttemptAt"] = "2024-01-01T00:00:00.5+01:00";
         s["lastErrorCode"] = "ERR-CLOUD-006";
       }), nullptr},
      {"missing lastErrorCode", with_state([](json& s) { s.erase("lastErrorCode"); }), bad},
      {"materialized null", with_state([](json& s) { s["materialized"] = nullptr; }), bad},
      {"baseRevision number", with_state([](json& s) { s["baseRevision"] = 5; }), bad},
      {"lastErrorCode 007", with_state([](json& s) { s["lastErrorCode"] = "ERR-CLOUD-007"; }), bad},
      {"lastAttemptAt not a timestamp", with_state([](json& s) { s["lastAttemptAt"] = "soon"; }), bad},
      {"pending without kind", with_state([](json& s) {
         // The kind may be left out, and repair and user are both accepted. A kind that is present
         // but null is refused further down, so null does not stand for absent.
         s["pending"] = {{"mutationId", "0f8b4c1e-3f9a-4d2b-9c1e-7a6b5c4d3e2f"}, {"since", "2024-01-01T00:00:00Z"}};
       }), nullptr},
      {"pending kind user", with_state([](json& s) {
         s["pending"] = {{"mutationId", "0f8b4c1e-3f9a-4d2b-9c1e-7a6b5c4d3e2f"}, {"since", "2024-01-01T00:00:00Z"},
                         {"kind", "user"}};
       }), nullptr},
      {"pending kind null", with_state([](json& s) {
         s["pending"] = {{"mutationId", "0f8b4c1e-3f9a-4d2b-9c1e-7a6b5c4d3e2f"}, {"since", "2024-01-01T00:00:00Z"},
                         {"kind", nullptr}};
       }), bad},
      {"pending bad uuid", with_state([](json& s) {
         s["pending"] = {{"mutationId", "not-a-uuid"}, {"since", "2024-01-01T00:00:00Z"}};
       }), bad},
      {"conflict revision null", with_state([](json& s) {
         // The remote revision follows the same rule as the base revision: a number as text, or
         // null.
         s["conflict"] = {{"reason", "revision_mismatch"}, {"remoteRevision", nullptr}};
       }), nullptr},
      {"conflict unknown reason", with_state([](json& s) {
         s["conflict"] = {{"reason", "other"}, {"remoteRevision", nullptr}};
       }), bad},
      {"conflict extra member", with_state([](json& s) {
         s["conflict"] = {{"reason", "legacy_unknown"}, {"remoteRevision", nullptr}, {"x", 1}};
       }), bad},
  });
}

// A document holds at most 200 events, so the entry limit only shows on its own.
TEST(ValidateCloudSync, AtMost200Entries) {
  // validate_cloud_sync is called directly, because the full validation would stop at the 201
  // events before it reached the entries.
  json document = {{"activeEventId", "e0"}, {"events", many_events(201)}};
  json states = json::object();
  for (const auto& member : document["events"].items()) states[member.key()] = valid_sync_state();
  document["_cloudSync"] = {{"version", 1}, {"events", states}};
  auto refused = validate_cloud_sync(document);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cloud_sync_metadata_invalid");

  // The document still has 201 events, and now 200 entries. This shows that the limit counts
  // entries, and also that an event may go without one.
  document["_cloudSync"]["events"].erase("e0");
  EXPECT_TRUE(validate_cloud_sync(document));
}

TEST(ValidateCloudSync, AbsentOrNull) {
  // A document without the member is fine, but one that holds it as null is not.
  EXPECT_TRUE(validate_cloud_sync(valid_document()));
  json document = valid_document();
  document["_cloudSync"] = nullptr;
  EXPECT_FALSE(validate_cloud_sync(document));
}

TEST(SensitiveSettings, FoundAtAnyDepth) {
  struct Case {
    const char* what;
    json value;
    bool found;
  };
  // lockSettings counts wherever it appears as a key, even with a null value. emailPass and
  // emailApiKey count only as direct members of a sharingSettings object, not elsewhere and not
  // inside an array stored under that name. The last case is a text that merely spells a sensitive
  // key.
  const Case cases[] = {
      {"emailPass null in sharing settings",
       {{"events", {{"a", {{"settings", {{"sharingSettings", {{"emailPass", nullptr}}}}}}}}}}, true},
      {"emailApiKey in sharing settings", {{"sharingSettings", {{"emailApiKey", "k"}}}}, true},
      {"lockSettings deep in an array", {{"x", json::array({1, {{"y", json::array({{{"lockSettings", 0}}})}}})}},
       true},
      {"lockSettings null at the root", {{"lockSettings", nullptr}}, true},
      {"emailPass outside sharing settings", {{"other", {{"emailPass", "p"}}}}, false},
      {"sharing settings that is an array", {{"sharingSettings", json::array({{{"emailPass", "p"}}})}}, false},
      {"clean document", valid_document(), false},
      {"scalar", "lockSettings", false},
  };
  for (const auto& c : cases) EXPECT_EQ(find_sensitive_setting(c.value), c.found) << c.what;
}

TEST(SensitiveSettings, StripRemovesEveryOneAndKeepsTheRest) {
  json document = valid_document();
  // Three of the four members have to go. The user name must survive, as the expected document
  // shows.
  document["events"]["a"]["settings"]["sharingSettings"] = {
      {"emailPass", "p"}, {"emailApiKey", "k"}, {"emailUser", "u"}, {"lockSettings", {{"pin", "1"}}}};
  // Removal has to reach into array elements as well and leave the rest of the element in place.
  document["events"]["b"]["settings"]["uiSettings"] = json::array({{{"lockSettings", 1}, {"keep", 2}}});
  json expected = valid_document();
  expected["events"]["a"]["settings"]["sharingSettings"] = {{"emailUser", "u"}};
  expected["events"]["b"]["settings"]["uiSettings"] = json::array({{{"keep", 2}}});

  // The result says whether something was removed.
  EXPECT_TRUE(strip_sensitive_settings(document));
  EXPECT_EQ(document, expected);
  EXPECT_FALSE(find_sensitive_setting(document));

  // A second pass finds nothing, returns false and leaves the document as it was.
  const json before = document;
  EXPECT_FALSE(strip_sensitive_settings(document));
  EXPECT_EQ(document, before);
}

TEST(HasExactlyKeys, CountsAndNames) {
  // Both the count and the names must agree: a subset, a superset and a list of the right length
  // with one wrong name all fail.
  const json object = {{"a", 1}, {"b", 2}};
  EXPECT_TRUE(has_exactly_keys(object, {"a", "b"}));
  EXPECT_FALSE(has_exactly_keys(object, {"a"}));
  EXPECT_FALSE(has_exactly_keys(object, {"a", "c"}));
  EXPECT_FALSE(has_exactly_keys(object, {"a", "b", "c"}));
  // An empty array has no members, which matches the empty list, but only an object can pass.
  EXPECT_FALSE(has_exactly_keys(json::array(), {}));
}

// ---- event scope ---------------------------------------------------------------------

class EventScope : public ::testing::Test {
 protected:
  // This must be declared before settings, whose initial value is built from it. Members are
  // initialised in the order of their declaration.
  support::TempDataDir temp;
  fs::path settings = temp.data_dir() / "booth_settings.json";

  // Replaces earlier content. The temporary stream closes at the end of the statement, so the
  // loader reads the complete text.
  void store(const std::string& text) { std::ofstream(settings, std::ios::binary) << text; }
};

TEST_F(EventScope, ReturnsACopyOfTheStoredEvent) {
  // The second event is only a text. It is returned as it stands, so the loader doesn't check the
  // shape of an event and its callers can't count on an object.
  store(R"({"_cloudOwnerUserId":"u1","events":{"Party":{"id":"Party","name":"P"},"odd":"just text"}})");
  auto event = load_event_scope(settings, "u1", "Party");
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(*event, json({{"id", "Party"}, {"name", "P"}}));
  auto odd = load_event_scope(settings, "u1", "odd");
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ(*odd, json("just text"));
}

TEST_F(EventScope, FailuresInOrder) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no settings file
    std::string event_id;
    const char* error;
  };
  const std::string owned = R"({"_cloudOwnerUserId":"u1","events":{"Party":{}}})";
  // The table follows the order of the checks: the form of the id, then the file, the JSON, the
  // owner and last the event. An array or text at the root has no owner and so fails as the wrong
  // account. The 129 nested arrays are well-formed, so it is their depth that gets them refused.
  // Event ids are matched with their case: "party" does not find "Party".
  const Case cases[] = {
      {"bad id before a missing file", std::nullopt, "a b", "invalid_event_id"},
      {"81-character id", owned, repeat('a', 81), "invalid_event_id"},
      {"missing file", std::nullopt, "Party", "settings_unavailable"},
      {"not JSON", "{nope", "Party", "settings_invalid"},
      {"text after the value", owned + " x", "Party", "settings_invalid"},
      {"too deep", repeat('[', 129) + repeat(']', 129), "Party", "settings_invalid"},
      {"array root", "[1]", "Party", "account_scope_mismatch"},
      {"string root", "\"u1\"", "Party", "account_scope_mismatch"},
      {"no owner", R"({"events":{"Party":{}}})", "Party", "account_scope_mismatch"},
      {"numeric owner", R"({"_cloudOwnerUserId":1,"events":{"Party":{}}})", "Party", "account_scope_mismatch"},
      {"other owner", R"({"_cloudOwnerUserId":"u2","events":{"Party":{}}})", "Party", "account_scope_mismatch"},
      {"events an array", R"({"_cloudOwnerUserId":"u1","events":["Party"]})", "Party", "event_scope_invalid"},
      {"no events", R"({"_cloudOwnerUserId":"u1"})", "Party", "event_scope_invalid"},
      {"case differs", owned, "party", "event_scope_invalid"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file, so that a case without text really runs with no file.
    // Removing a file that isn't there is not an error.
    fs::remove(settings);
    if (c.file) store(*c.file);
    auto r = load_event_scope(settings, "u1", c.event_id);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace pictova::security
