/*
 * Checks the HTTP calls to the bridge against a fake peer on a local port. A test scripts a reply
 * for a method and path, makes the call and compares the outcome, and in one case also the request
 * that the peer recorded. One kind of call decodes a JSON body, the other returns at the status
 * and ignores the body. Failures are strings: one fixed code when no usable reply came, or the
 * status number when the body was readable JSON. The last test needs no peer and maps parsed JSON
 * to a bridge status.
 */
#include "whatsapp_bridge/requests.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "support/fake_http_peer.hpp"

namespace pictova::whatsapp_bridge {
namespace {

using namespace std::chrono_literals;
using support::FakeBodyMode;
using support::FakeReply;

// Goes into the connection and also into the expected Authorization header, so the two cannot
// drift apart.
constexpr const char* kToken = "0d9c8b7a-6f5e-4d3c-8b2a-19f8e7d6c5b4";

// The cast is needed because initialising with braces does not allow an int to be narrowed to 16
// bits implicitly.
WhatsappBridgeConnection connection_to(int port) {
  return {kToken, *core::HttpClient::create(), static_cast<std::uint16_t>(port)};
}

class WhatsappRequests : public ::testing::Test {
 protected:
  // Reduces a reply to its JSON value or its error, so that a table row can be compared with a
  // single equality check.
  std::expected<nlohmann::json, std::string> decode(std::string_view path, std::chrono::milliseconds timeout = 2s) {
    auto reply = decode_whatsapp_reply({timeout, std::nullopt, WhatsappMethod::Get, connection, path});
    if (!reply) return std::unexpected(reply.error());
    return reply->value;
  }

  // Must stay declared before the connection: members are initialised in the order of their
  // declaration, and the connection asks the peer for its port.
  support::FakeHttpPeer peer;
  WhatsappBridgeConnection connection = connection_to(peer.port());
};

// A status is reported only if the body is complete, valid JSON. So a 409 with "{}" gives "409",
// while a 409 with plain text or a body cut short gives the unavailable code, just as an empty 200
// does.
TEST_F(WhatsappRequests, BodyIsParsedBeforeTheStatusIsLookedAt) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::expected<nlohmann::json, std::string> result;
  } cases[] = {
      {"object", FakeReply(200, R"({"state":"ready","extra":[1]})"),
       nlohmann::json{{"state", "ready"}, {"extra", {1}}}},
      {"any kind of value", FakeReply(201, R"( "just text" )"), nlohmann::json("just text")},
      {"array", FakeReply(200, "[1,2]"), nlohmann::json{1, 2}},
      {"repeated key, last wins", FakeReply(200, R"({"sent":false,"sent":true})"), nlohmann::json{{"sent", true}}},
      {"empty 200", FakeReply(200, ""), std::unexpected("whatsapp_bridge_unavailable")},
      {"204", FakeReply(204, ""), std::unexpected("whatsapp_bridge_unavailable")},
      {"409 as text", FakeReply(409, "Conflict", "text/plain"), std::unexpected("whatsapp_bridge_unavailable")},
      {"409 as JSON", FakeReply(409, "{}"), std::unexpected("409")},
      {"500 as JSON", FakeReply(500, R"({"error":"boom"})"), std::unexpected("500")},
      {"redirect is not followed", FakeReply(302, "{}").with_header("Location", "/elsewhere"),
       std::unexpected("302")},
      {"not JSON", FakeReply(200, "<html>"), std::unexpected("whatsapp_bridge_unavailable")},
      {"trailing bytes", FakeReply(200, R"({"state":"ready"} x)"), std::unexpected("whatsapp_bridge_unavailable")},
      {"cut short", FakeReply(200, R"({"state":"ready","pad":")" + std::string(4000, 'p') + "\"}").cut(),
       std::unexpected("whatsapp_bridge_unavailable")},
      {"cut short under 409", FakeReply(409, R"({"pad":")" + std::string(4000, 'p') + "\"}").cut(),
       std::unexpected("whatsapp_bridge_unavailable")},
      {"chunked", FakeReply(200, R"({"sent":true})").sent_as(FakeBodyMode::Chunked), nlohmann::json{{"sent", true}}},
  };
  // The rows script the same route again and again, so the reply has to be set before the call in
  // each round.
  for (const auto& c : cases) {
    peer.on("GET", "/pairing", c.reply);
    EXPECT_EQ(decode("/pairing"), c.result) << c.name;
  }
}

TEST_F(WhatsappRequests, NoReplyInTimeIsUnavailable) {
  // Nothing accepts connections on this port, so both kinds of call fail before any reply and must
  // give the same code.
  support::RefusedPort refused;
  const auto nowhere = connection_to(refused.port());
  auto health = decode_whatsapp_reply({2s, std::nullopt, WhatsappMethod::Get, nowhere, "/health"});
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error(), "whatsapp_bridge_unavailable");
  EXPECT_EQ(whatsapp_bridge_request({2s, std::string("{}"), WhatsappMethod::Post, nowhere, "/stop"}),
            std::unexpected(std::string("whatsapp_bridge_unavailable")));

  // The time-out has to cover the body as well as the head; otherwise the second row would hang
  // after a status that looks fine.
  struct Case {
    const char* name;
    FakeReply reply;
  } cases[] = {
      {"no head", FakeReply(200, "{}").after(5s)},
      {"head, then no body", FakeReply(200, R"({"state":"ready"})").sent_as(FakeBodyMode::StallAfterHead)},
  };
  for (const auto& c : cases) {
    peer.on("GET", "/health", c.reply);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(decode("/health", 200ms), std::unexpected(std::string("whatsapp_bridge_unavailable"))) << c.name;
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the call really waited, with 50 ms of tolerance under its 200 ms
    // time-out. The upper one stays well below the 5 s after which the delayed reply would come.
    EXPECT_GE(took, 150ms) << c.name;
    EXPECT_LT(took, 2s) << c.name;
  }
}

TEST_F(WhatsappRequests, HeadOnlyRequestsReturnAtTheStatus) {
  // A body that never finishes must not keep the exit waiting for the whole time-out.
  peer.on("POST", "/shutdown", FakeReply(200, std::string(4000, 'x')).sent_as(FakeBodyMode::StallAfterHead));
  auto start = std::chrono::steady_clock::now();
  auto reply = whatsapp_bridge_request({2500ms, std::string("{}"), WhatsappMethod::Post, connection, "/shutdown"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // Well under the 2500 ms time-out, so the call came back because of the status and not because
  // it gave up on the body.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // Whatever the status and body, the caller only learns the status.
  peer.on("POST", "/logout", FakeReply(503, "not json", "text/plain"));
  // Unlike the decoding call, an error status is a successful result here, and the caller has to
  // look at the status itself.
  reply = whatsapp_bridge_request({2s, std::string("{}"), WhatsappMethod::Post, connection, "/logout"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);

  // Returning at the status does not help when no head arrives, so the time-out must still end the
  // call.
  peer.on("POST", "/stop", FakeReply(200, "{}").after(5s));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(whatsapp_bridge_request({200ms, std::string("{}"), WhatsappMethod::Post, connection, "/stop"}),
            std::unexpected(std::string("whatsapp_bridge_unavailable")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A request without a body must not carry a Content-Type, while one with a body is marked as JSON
// and its bytes arrive unchanged.
TEST_F(WhatsappRequests, RequestsCarryTheBearerTokenAndTheirBody) {
  peer.on("GET", "/health", FakeReply(200, R"({"state":"starting"})"));
  peer.on("POST", "/send", FakeReply(200, R"({"sent":true})"));

  auto health = whatsapp_bridge_health(connection, WhatsappBridgeTimings{});
  EXPECT_EQ(health, (WhatsappBridgeStatus{"starting", false}));
  const std::string body = R"({"recipient":"6281234567890","message":"hi","requestId":"r-1"})";
  EXPECT_TRUE(decode_whatsapp_reply({2s, body, WhatsappMethod::Post, connection, "/send"}));

  const auto requests = peer.requests();
  // Stops the test before the indexing below could run past the end of the list.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/health");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_TRUE(requests[0].body.empty());
  EXPECT_FALSE(requests[0].has_header("Content-Type"));
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "/send");
  EXPECT_EQ(requests[1].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].body, body);
}

// A failed call stays an error and is not turned into a "disconnected" status. That state is for
// replies that are valid JSON but hold no known state.
TEST_F(WhatsappRequests, HealthPassesDecodingErrorsOn) {
  peer.on("GET", "/health", FakeReply(401, R"({"error":"unauthorized"})"));
  EXPECT_EQ(whatsapp_bridge_health(connection, WhatsappBridgeTimings{}), std::unexpected(std::string("401")));
  peer.on("GET", "/health", FakeReply(200, "ready", "text/plain"));
  EXPECT_EQ(whatsapp_bridge_health(connection, WhatsappBridgeTimings{}),
            std::unexpected(std::string("whatsapp_bridge_unavailable")));
}

// The match is exact, so other letter case or a trailing space gives "disconnected", as does a
// value that is not an object. Only "ready" sets the ready flag.
TEST(WhatsappStatus, OnlyTheSixKnownStatesAreKept) {
  struct Case {
    const char* value;
    const char* state;
  } cases[] = {
      {R"({"state":"ready"})", "ready"},
      {R"({"state":"stopped"})", "stopped"},
      {R"({"state":"starting","qr":"x"})", "starting"},
      {R"({"state":"qr_required"})", "qr_required"},
      {R"({"state":"auth_failure"})", "auth_failure"},
      {R"({"state":"disconnected"})", "disconnected"},
      {R"({"state":"READY"})", "disconnected"},
      {R"({"state":"ready "})", "disconnected"},
      {R"({"state":1})", "disconnected"},
      {R"({"state":null})", "disconnected"},
      {R"({"state":["ready"]})", "disconnected"},
      {R"({"status":"ready"})", "disconnected"},
      {R"(["ready"])", "disconnected"},
      {R"("ready")", "disconnected"},
      {"null", "disconnected"},
      // The state given twice is no state; a repeat inside a member the kiosk does not read is no fault.
      {R"({"state":"ready","state":"ready"})", "disconnected"},
      {R"({"state":"ready","extra":{"state":"a","state":"b"}})", "ready"},
  };
  for (const auto& c : cases) {
    auto reply = core::parse_json_strict(c.value);
    ASSERT_TRUE(reply) << c.value;
    // Takes the whole parse result, not just its JSON value: there the last of two equal keys
    // wins, and a doubled "state" would look like a proper one.
    const auto status = whatsapp_status_from_json(*reply);
    EXPECT_EQ(status.state, c.state) << c.value;
    EXPECT_EQ(status.ready, std::string_view(c.state) == "ready") << c.value;
  }
  // The ordered type keeps the members as they were written, so this pins "state" before "ready";
  // the plain JSON type would sort them the other way round.
  EXPECT_EQ(nlohmann::ordered_json(WhatsappBridgeStatus{"ready", true}).dump(), R"({"state":"ready","ready":true})");
}

}  // namespace
}  // namespace pictova::whatsapp_bridge
