// Announcing the kiosk to a print server and reading its assignment, through the command
// surface.
#include <gtest/gtest.h>

#include <functional>

#include "remote_printing/command_fixture.hpp"
#include "remote_printing/records.hpp"

namespace pictova::remote_printing::test {
namespace {

// Holds the three required keys only. The kiosk's reply has to add profile and galleryRequest
// itself, both as null.
const std::string kAnnounced = "{\"deviceId\":\"d-1\",\"status\":\"assigned\",\"message\":\"Ready\"}";

// Every key of the assignment, written back in the order the web UI gets it.
json full_assignment() {
  return {{"deviceId", "d-1"},
          {"status", "assigned"},
          {"profile",
           {{"id", "p1"}, {"name", "4x6 glossy"}, {"printerName", "DNP"}, {"paperSizeId", "4x6"},
            {"orientation", "portrait"}, {"copies", 2}, {"fitMode", "fill"}, {"autoRotate", true}, {"enabled", true}}},
          {"message", "Ready"},
          {"galleryRequest", {{"requestId", "r-1"}, {"targetDeviceId", "d-1"}, {"expiresAt", -5}}}};
}

// Spelled out as text because dump() sorts keys and could not show the order: it would put
// galleryRequest second, right after deviceId, while here it comes last.
const std::string kFullReply =
    R"({"deviceId":"d-1","status":"assigned","profile":{"id":"p1","name":"4x6 glossy","printerName":"DNP",)"
    R"("paperSizeId":"4x6","orientation":"portrait","copies":2,"fitMode":"fill","autoRotate":true,"enabled":true},)"
    R"("message":"Ready","galleryRequest":{"requestId":"r-1","targetDeviceId":"d-1","expiresAt":-5}})";

// Registers a working announce answer for each test, so a test only varies the arguments, the
// settings or the session, and overrides the answer when it needs a refusal.
class AnnounceTest : public RemotePrintCommandTest {
 protected:
  void SetUp() override {
    // This override replaces the base SetUp, so the fixture's own preparation has to be called by
    // hand.
    RemotePrintCommandTest::SetUp();
    server_.on("POST", "/v1/clients/announce", FakeReply(200, kAnnounced));
  }
  // Both arguments are pasted in as JSON text: a caller passes null bare, and a text with its
  // quotes and escapes already in place. The keys stand in sorted order, and the name ends in the
  // first eight characters of the device id.
  std::string expected_body(const std::string& event_id, const std::string& event_name) const {
    return R"({"activeEventId":)" + event_id + R"(,"activeEventName":)" + event_name +
           R"(,"appVersion":"1.2.5","deviceId":"9f3c2b1a-77aa-4e2b-9c10-5d2a8e4f6b01","name":"PicTova Kiosk 9f3c2b1a"})";
  }
};

TEST_F(AnnounceTest, WithoutAnEventSendsNullsAndReadsNoSettings) {
  // With the settings file gone, a Json reply shows that an announcement without an event does not
  // depend on it. A missing activeEventId and an explicit null must give the same body.
  std::filesystem::remove(settings_file());
  for (const json& args : {json{{"serverId", kServerId}}, json{{"serverId", kServerId}, {"activeEventId", nullptr}}}) {
    server_.clear_requests();
    auto reply = call("announce_print_server", args);
    ASSERT_EQ(reply.kind, shell::Reply::Kind::Json) << reply.body;
    EXPECT_EQ(reply.body, R"({"deviceId":"d-1","status":"assigned","profile":null,"message":"Ready","galleryRequest":null})");
    auto sent = operations();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/v1/clients/announce");
    EXPECT_EQ(sent[0].body, expected_body("null", "null"));
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(sent[0].has_header("Authorization"));
  }
}

TEST_F(AnnounceTest, TheEventNameIsSentOnlyWhenItIsAText) {
  struct Case {
    const char* what;
    json event;
    std::string name;  // as sent
  };
  // An empty name is still a text and goes out as "", whereas a missing, numeric or null name
  // becomes null without failing the announcement. The first case also shows that quotes inside a
  // name are escaped in the body.
  const std::vector<Case> cases = {
      {"text", event_with_name("Summer \"Party\""), R"("Summer \"Party\"")"},
      {"empty text", event_with_name(""), R"("")"},
      {"missing", event_without_name(), "null"},
      {"number", event_with_name(7), "null"},
      {"null", event_with_name(nullptr), "null"},
  };
  for (const auto& c : cases) {
    // The settings are rewritten for each case, so the name under test is the one stored for
    // kEvent at the time of the call.
    write_settings({{kEvent, c.event}});
    server_.clear_requests();
    auto reply = call("announce_print_server", {{"serverId", kServerId}, {"activeEventId", kEvent}});
    ASSERT_EQ(reply.kind, shell::Reply::Kind::Json) << c.what << ": " << reply.body;
    auto sent = operations();
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0].body, expected_body(R"("e1")", c.name)) << c.what;
  }
}

TEST_F(AnnounceTest, EventAndSessionFailuresComeBeforeAnyRequest) {
  struct Case {
    const char* what;
    json event_id;
    std::string error;
  };
  // The first three ids are malformed and are refused for their form. "other" is well formed but
  // matches no event in the settings, which gives a different error.
  const std::vector<Case> cases = {
      {"empty", "", "invalid_event_id"},
      {"space", "a b", "invalid_event_id"},
      {"81 characters", std::string(81, 'a'), "invalid_event_id"},
      {"unknown event", "other", "event_scope_invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of("announce_print_server", {{"serverId", kServerId}, {"activeEventId", c.event_id}}), c.error)
        << c.what;
  }
  // A lone brace is not a complete JSON document, so even the valid kEvent cannot be looked up.
  // The request count below covers this call and all the cases above.
  std::ofstream(settings_file(), std::ios::binary) << "{";
  EXPECT_EQ(error_of("announce_print_server", {{"serverId", kServerId}, {"activeEventId", kEvent}}),
            "settings_invalid");
  EXPECT_EQ(server_.request_count(), 0u);

  // Signed out: neither command reads (or makes) the device identity or sends anything.
  std::filesystem::remove(device_id_file());
  // The identity file was removed before signing out, so finding it again at the end would mean
  // that a refused command had created one.
  sign_out();
  EXPECT_EQ(error_of("announce_print_server", {{"serverId", kServerId}}), "authentication_required");
  // The event id is malformed as well, yet the session error wins: the sign-in check comes before
  // the check of the id.
  EXPECT_EQ(error_of("announce_print_server", {{"serverId", kServerId}, {"activeEventId", "a b"}}),
            "authentication_required");
  EXPECT_EQ(error_of("get_print_server_assignment", {{"serverId", kServerId}}), "authentication_required");
  EXPECT_FALSE(std::filesystem::exists(device_id_file()));
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(AnnounceTest, ArgumentsAreReadByTheCommandSurface) {
  // The three argument sets are a missing serverId, a serverId of the wrong type and an
  // activeEventId of the wrong type. Each error has to name the command, and none may lead to a
  // request.
  for (const json& args : {json::object(), json{{"serverId", 5}}, json{{"serverId", kServerId}, {"activeEventId", 5}}}) {
    auto reply = call("announce_print_server", args);
    EXPECT_EQ(reply.kind, shell::Reply::Kind::Error) << args.dump();
    EXPECT_NE(reply.body.find("announce_print_server"), std::string::npos) << reply.body;
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(AnnounceTest, AnAnswerWithoutAReplyCarriesTheReachPrefix) {
  support::HangUpPeer hang_up;
  // Only the info request is given an answer, which is enough for srv-2 to be discovered. The
  // requests of the two commands then end without a reply.
  hang_up.answer("GET /v1/info ", info_json("srv-2"));
  discover("srv-2", hang_up.base_url());
  const std::string prefix = "Unable to reach printer server: ";
  for (const char* command : {"announce_print_server", "get_print_server_assignment"}) {
    const std::string error = error_of(command, {{"serverId", "srv-2"}});
    // The text after the prefix comes from the failed connection and can vary, so the test only
    // asks that there is some.
    EXPECT_TRUE(error.starts_with(prefix) && error.size() > prefix.size()) << command << ": " << error;
  }
  // An id that was never discovered is refused with its own message, without the reach prefix,
  // because there is no address to try.
  EXPECT_EQ(error_of("announce_print_server", {{"serverId", "nobody"}}),
            "The selected printer server is offline or no longer configured.");
}

// Unlike AnnounceTest, it registers no answer in advance: each test sets the assignment body it
// needs before calling fetch().
class AssignmentTest : public RemotePrintCommandTest {
 protected:
  std::string path() const { return std::string("/v1/clients/") + kDeviceId + "/assignment"; }
  shell::Reply fetch() const { return call("get_print_server_assignment", {{"serverId", kServerId}}); }
};

TEST_F(AssignmentTest, TheDeviceIdIsOneSegmentOfThePath) {
  server_.on("GET", path(), FakeReply(200, kAnnounced));
  auto reply = fetch();
  ASSERT_EQ(reply.kind, shell::Reply::Kind::Json) << reply.body;
  ASSERT_EQ(operations().size(), 1u);
  EXPECT_EQ(operations()[0].target, path());
  EXPECT_EQ(operations()[0].body, "");

  // A slash or question mark in the identity would otherwise split the path or start a query. In
  // the target they appear as %2F and %3F, so the id stays a single segment.
  write_device_id("a/b?c");
  server_.clear_requests();
  // The route is registered in its decoded form, while the recorded target below keeps the escapes
  // as they were sent.
  server_.on("GET", "/v1/clients/a/b?c/assignment", FakeReply(200, kAnnounced));
  reply = fetch();
  ASSERT_EQ(operations().size(), 1u);
  EXPECT_EQ(operations()[0].target, "/v1/clients/a%2Fb%3Fc/assignment");
  EXPECT_EQ(reply.kind, shell::Reply::Kind::Json) << reply.body;
}

TEST_F(AssignmentTest, TheAnswerIsPassedOnInTableOrderWithoutExtraKeys) {
  // Unknown keys are added at the top level and inside both nested records, with object, text,
  // array and null values. All of them must disappear without making the answer invalid.
  json shuffled = full_assignment();
  shuffled["extra"] = {{"deep", 1}};
  shuffled["profile"]["extra"] = "x";
  shuffled["profile"]["unused"] = {1, 2};
  shuffled["galleryRequest"]["extra"] = nullptr;
  // The plain document writes its keys sorted, which is not the table order.
  server_.on("GET", path(), FakeReply(200, shuffled.dump()));
  EXPECT_EQ(fetch().body, kFullReply);

  // The same record in its array form, nested records included.
  const json as_array = {"d-1", "assigned",
                         {"p1", "4x6 glossy", "DNP", "4x6", "portrait", 2, "fill", true, true},
                         "Ready", {"r-1", "d-1", -5}};
  // Here the values are matched by position instead of by key, and the reply must still be the
  // object form, byte for byte.
  server_.on("GET", path(), FakeReply(200, as_array.dump()));
  EXPECT_EQ(fetch().body, kFullReply);
}

TEST_F(AssignmentTest, OptionalValuesAndEdgeNumbers) {
  struct Case {
    const char* what;
    // Edits a fresh copy of the full assignment, so one case cannot affect the next.
    std::function<void(json&)> change;
    std::string expected;  // a piece of the reply
  };
  // Null and absent are treated alike for optional values, and both come back as null. For copies,
  // 0 and 4294967295 are the two ends of an unsigned 32-bit number and must pass unchanged. The
  // comma after each number makes the search match the whole value, so 0 cannot be found inside a
  // longer number.
  const std::vector<Case> cases = {
      {"paper size null", [](json& a) { a["profile"]["paperSizeId"] = nullptr; }, R"("paperSizeId":null)"},
      {"paper size absent", [](json& a) { a["profile"].erase("paperSizeId"); }, R"("paperSizeId":null)"},
      {"copies 0", [](json& a) { a["profile"]["copies"] = 0; }, R"("copies":0,)"},
      {"copies max", [](json& a) { a["profile"]["copies"] = 4294967295u; }, R"("copies":4294967295,)"},
      {"profile null", [](json& a) { a["profile"] = nullptr; }, R"("profile":null,)"},
      {"gallery absent", [](json& a) { a.erase("galleryRequest"); }, R"("galleryRequest":null})"},
  };
  for (const auto& c : cases) {
    json answer = full_assignment();
    c.change(answer);
    server_.on("GET", path(), FakeReply(200, answer.dump()));
    auto reply = fetch();
    ASSERT_EQ(reply.kind, shell::Reply::Kind::Json) << c.what << ": " << reply.body;
    EXPECT_NE(reply.body.find(c.expected), std::string::npos) << c.what << ": " << reply.body;
  }
}

TEST_F(AssignmentTest, AnInvalidAnswerIsRefusedWhole) {
  // Builds a body with exactly one defect from an otherwise valid assignment, so a refusal can
  // only come from that defect.
  const auto changed = [](std::function<void(json&)> change) {
    json answer = full_assignment();
    change(answer);
    return answer.dump();
  };
  struct Case {
    const char* what;
    std::string body;
  };
  // The repeated keys are written as raw text because a json object cannot hold the same key
  // twice. The numeric cases sit just outside the range: 4294967296 is one more than 32 unsigned
  // bits hold, and 9223372036854775808 is one more than a signed 64-bit number holds. Nested
  // defects refuse the whole answer rather than dropping just the profile or the gallery request.
  const std::vector<Case> cases = {
      {"no message", changed([](json& a) { a.erase("message"); })},
      {"status twice", R"({"deviceId":"d","status":"a","message":"m","status":"b"})"},
      {"profile key twice",
       R"({"deviceId":"d","status":"a","message":"m","profile":{"id":"p","id":"q","name":"n","printerName":"x",)"
       R"("orientation":"o","copies":1,"fitMode":"f","autoRotate":true,"enabled":true}})"},
      {"no enabled", changed([](json& a) { a["profile"].erase("enabled"); })},
      {"enabled as text", changed([](json& a) { a["profile"]["enabled"] = "true"; })},
      {"copies -1", changed([](json& a) { a["profile"]["copies"] = -1; })},
      {"copies 1.5", changed([](json& a) { a["profile"]["copies"] = 1.5; })},
      {"copies 4294967296", changed([](json& a) { a["profile"]["copies"] = 4294967296u; })},
      {"expiresAt 1.5", changed([](json& a) { a["galleryRequest"]["expiresAt"] = 1.5; })},
      {"expiresAt past int64", changed([](json& a) { a["galleryRequest"]["expiresAt"] = 9223372036854775808u; })},
      {"profile a text", changed([](json& a) { a["profile"] = "x"; })},
      {"gallery request true", changed([](json& a) { a["galleryRequest"] = true; })},
      {"trailing bytes", full_assignment().dump() + " x"},
  };
  for (const auto& c : cases) {
    server_.on("GET", path(), FakeReply(200, c.body));
    // Only the prefix is compared, since the rest of the message differs with the kind of defect.
    const std::string error = error_of("get_print_server_assignment", {{"serverId", kServerId}});
    EXPECT_TRUE(error.starts_with("Invalid printer server response: ")) << c.what << ": " << error;
  }
}

TEST_F(AssignmentTest, ARefusalIsPassedOnInTheServersWords) {
  // A JSON body contributes just its message value, without the status code or a prefix. The plain
  // text body of the 409 below is passed on as it stands.
  server_.on("GET", path(), FakeReply(403, R"({"message":"This kiosk is blocked."})"));
  EXPECT_EQ(error_of("get_print_server_assignment", {{"serverId", kServerId}}), "This kiosk is blocked.");
  server_.on("POST", "/v1/clients/announce", FakeReply(409, "busy", "text/plain"));
  EXPECT_EQ(error_of("announce_print_server", {{"serverId", kServerId}}), "busy");
}

TEST(KioskName, TakesEightWholeCharacters) {
  struct Case {
    std::string device_id;
    std::string name;
  };
  // Characters are counted, not bytes: nine two-byte letters are cut to eight, which is 16 bytes,
  // and a four-byte emoji after seven digits still fits as the eighth. A byte that does not belong
  // to valid UTF-8 counts as one character, so two bad bytes leave room for six letters, and a
  // cut-off sequence keeps only its first byte. Shorter ids are used whole, and an empty one
  // leaves the trailing space.
  const Case cases[] = {
      {"9f3c2b1a-77aa-4e2b-9c10-5d2a8e4f6b01", "PicTova Kiosk 9f3c2b1a"},
      {"abc", "PicTova Kiosk abc"},
      {"", "PicTova Kiosk "},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "PicTova Kiosk " + std::string(
                                                                                        "\xC3\xA9\xC3\xA9\xC3\xA9\xC3"
                                                                                        "\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                                                                                        "\xC3\xA9")},
      {"1234567\xF0\x9F\x98\x80xyz", "PicTova Kiosk 1234567\xF0\x9F\x98\x80"},
      {"\xFF\xFE" "abcdefgh", "PicTova Kiosk \xFF\xFE" "abcdef"},
      {"1234567\xE2\x82", "PicTova Kiosk 1234567\xE2"},
  };
  for (const auto& c : cases) EXPECT_EQ(kiosk_name(c.device_id), c.name) << c.device_id;

  // An identity that is not UTF-8 still makes a body, with the bad bytes replaced.
  const std::string body = write_client_announcement({std::nullopt, std::nullopt, "ab\xFF"});
  EXPECT_EQ(body, "{\"activeEventId\":null,\"activeEventName\":null,\"appVersion\":\"1.2.5\",\"deviceId\":\"ab\xEF\xBF\xBD\","
                  "\"name\":\"PicTova Kiosk ab\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace pictova::remote_printing::test
