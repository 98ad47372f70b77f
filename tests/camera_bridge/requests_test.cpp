/*
 * Runs the bridge's request function against an in-process HTTP peer and its JSON record readers
 * against literal text. The fixture pairs the peer with a captured console, so a test can check
 * both the error handed to the caller and the lines printed on the way. Failures are checked at
 * two levels: the outer result covers transport trouble and statuses outside success, while the
 * body inside a successful reply carries its own read error. The record tests need neither peer
 * nor console and call the parsers directly. The console keeps its lines until cleared, so tests
 * with several steps clear it before counting again.
 */
#include "camera_bridge/requests.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "platform/process.hpp"
#include "support/console_capture.hpp"
#include "support/fake_http_peer.hpp"

namespace pictova::camera_bridge {
namespace {

using namespace std::chrono_literals;
using support::FakeReply;

// Sent by the requests made through the fixture's connections and compared with the header the
// peer received.
constexpr const char* kToken = "5f0c6d1e-8a7b-4c3d-9e2f-1a2b3c4d5e6f";

class BridgeRequests : public ::testing::Test {
 protected:
  CameraBridgeConnection connection_to(int port) const { return {kToken, *core::HttpClient::create(), static_cast<std::uint16_t>(port)}; }

  // Sends one request to the peer with the fixture's token. A POST carries the body "{}" and a GET
  // carries none, which is what the route test later checks on the receiving side. The 2 s default
  // is ample for a local peer, so tests that want a timeout pass a shorter one.
  std::expected<CameraBridgeReply, std::string> send(std::string_view path, BridgeMethod method = BridgeMethod::Get,
                                                     bool read_body = true, std::chrono::milliseconds timeout = 2s) {
    // The connection and the body stay named locals so that both outlive the call that takes them.
    const auto connection = connection_to(peer.port());
    std::optional<std::string> body;
    if (method == BridgeMethod::Post) body = "{}";
    return camera_bridge_request({timeout, body, method, connection, path, read_body}, console);
  }

  support::FakeHttpPeer peer;
  support::ConsoleCapture console;
};

// Covers two ways of getting no reply. Both give the caller the same prefix; the printed line
// names the path and tells a timeout from another transport failure.
TEST_F(BridgeRequests, TransportFailuresNameThePathAndWhetherTimeRanOut) {
  auto port = platform::free_loopback_port();
  ASSERT_TRUE(port);
  // The port was just found free, so nothing answers there and the connection fails well before
  // the 2 s timeout, hence timeout=false.
  const auto nowhere = connection_to(*port);
  auto refused = camera_bridge_request({2s, std::string("{}"), BridgeMethod::Post, nowhere, "/connect"}, console);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Canon bridge is unavailable: ")) << refused.error();
  ASSERT_EQ(console.err_lines().size(), 1u);
  EXPECT_TRUE(console.err_lines()[0].starts_with("[canon-bridge] /connect transport failure (timeout=false): "))
      << console.err_lines()[0];
  // The next step again expects exactly one line, so the line from the refused connection has to
  // go first.
  console.clear();

  // While requests are held the peer gives no answer, so the 200 ms limit runs out and the line
  // says timeout=true.
  peer.hold_requests();
  auto hung = send("/capture", BridgeMethod::Post, true, 200ms);
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().starts_with("Canon bridge is unavailable: ")) << hung.error();
  ASSERT_EQ(console.err_lines().size(), 1u);
  EXPECT_TRUE(console.err_lines()[0].starts_with("[canon-bridge] /capture transport failure (timeout=true): "))
      << console.err_lines()[0];
  peer.hold_requests(false);
  console.clear();

  // "/health" never prints.
  peer.hold_requests();
  // The failure is still returned to the caller; only the printed line is left out.
  EXPECT_FALSE(send("/health", BridgeMethod::Get, true, 100ms));
  peer.hold_requests(false);
  EXPECT_TRUE(console.err_lines().empty());
}

// Each case pairs a reply with the caller's error and the printed lines. Text that is not valid
// UTF-8 is the exception to verbatim: the byte FF comes back as EF BF BD, the replacement
// character. An empty body leaves the prefix with nothing after it, whereas a body that breaks off
// gives "Unknown bridge error". 599 has no standard reason phrase, so a placeholder is printed. A
// failing "/health" returns its error and prints nothing.
TEST_F(BridgeRequests, StatusesOutsideSuccessCarryTheBodyVerbatim) {
  struct Case {
    const char* path;
    FakeReply reply;
    std::string error;
    std::vector<std::string> lines;
  } cases[] = {
      {"/connect", FakeReply(409, R"({"error":"camera busy"})"), R"(Canon bridge error: {"error":"camera busy"})",
       {"[canon-bridge] /connect returned HTTP 409 Conflict"}},
      {"/capture", FakeReply(500, std::string("bad \xFF byte"), "text/plain"),
       "Canon bridge error: bad \xEF\xBF\xBD byte", {"[canon-bridge] /capture returned HTTP 500 Internal Server Error"}},
      {"/preview", FakeReply(503, ""), "Canon bridge error: ",
       {"[canon-bridge] /preview returned HTTP 503 Service Unavailable"}},
      {"/preview", FakeReply(502, std::string(4000, 'x')).cut(), "Canon bridge error: Unknown bridge error",
       {"[canon-bridge] /preview returned HTTP 502 Bad Gateway"}},
      {"/health", FakeReply(500, "  boom \n"), "Canon bridge error:   boom \n", {}},
      {"/connect", FakeReply(599, "odd"), "Canon bridge error: odd",
       {"[canon-bridge] /connect returned HTTP 599 <unknown status code>"}},
  };
  for (const auto& c : cases) {
    console.clear();
    // All cases go out as GET, including paths that are otherwise posted to. "/preview" and
    // "/connect" occur twice, so a later reply has to replace the earlier one for the same path.
    peer.on("GET", c.path, c.reply);
    auto reply = send(c.path);
    ASSERT_FALSE(reply) << c.path;
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(console.err_lines(), c.lines);
  }
}

// Once a success status has arrived, a broken body is no longer a request failure: the reply
// succeeds, its body holds the error, and nothing is printed.
TEST_F(BridgeRequests, BrokenSuccessBodiesAreTheCallersToReport) {
  peer.on("GET", "/preview", FakeReply(200, std::string(4000, 'j'), "image/jpeg").cut());
  auto reply = send("/preview");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  // The outer result holds the status and the inner one holds the read failure, so a caller has to
  // check both.
  ASSERT_FALSE(reply->body);
  EXPECT_FALSE(reply->body.error().empty());
  EXPECT_TRUE(console.err_lines().empty());

  // Routes whose body is never used do not read it, so a broken one does not matter.
  peer.on("POST", "/shutdown", FakeReply(200, std::string(4000, 'j')).cut());
  EXPECT_TRUE(send("/shutdown", BridgeMethod::Post, false));

  peer.on("POST", "/connect", FakeReply(200, R"({"available":true,)").cut());
  CameraBridgeState state(console);
  // The connect call turns the inner body error into its own message, prefixed with what was being
  // read.
  auto connected = connect_camera_bridge(connection_to(peer.port()), state);
  ASSERT_FALSE(connected);
  EXPECT_TRUE(connected.error().starts_with("Invalid Canon bridge connect response: ")) << connected.error();
  EXPECT_TRUE(console.err_lines().empty());
}

// Sends each route once, then compares what the peer recorded with the table by index. This works
// because each send returns before the next begins, so the recorded order is the table's order.
TEST_F(BridgeRequests, EveryRouteCarriesTheTokenAndItsBody) {
  const std::pair<const char*, BridgeMethod> routes[] = {
      {"/health", BridgeMethod::Get},        {"/connect", BridgeMethod::Post}, {"/preview", BridgeMethod::Get},
      {"/stop-preview", BridgeMethod::Post}, {"/capture", BridgeMethod::Post}, {"/shutdown", BridgeMethod::Post},
  };
  for (const auto& [path, method] : routes) {
    peer.on(method == BridgeMethod::Get ? "GET" : "POST", path, FakeReply(200, "{}"));
    ASSERT_TRUE(send(path, method)) << path;
  }
  const auto requests = peer.requests();
  // Has to stop the test on a mismatch, since the loop below indexes the table by request number.
  ASSERT_EQ(requests.size(), std::size(routes));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].path, routes[i].first);
    EXPECT_EQ(requests[i].header("X-Pictova-Token"), kToken) << requests[i].path;
    if (routes[i].second == BridgeMethod::Post) {
      EXPECT_EQ(requests[i].body, "{}");
      EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
    } else {
      EXPECT_TRUE(requests[i].body.empty());
    }
  }
}

// A record is accepted as an object or as an array of its four values in field order. For objects,
// the two flags must be present as booleans, and the two texts may be missing or null. A repeated
// key is refused only when it is one of the record's own at the top level, even if both values
// agree. Surrounding whitespace is fine, but a byte order mark or a second value after the record
// is not.
TEST(BridgeRecords, StatusReaderIsStrictAboutNamedKeysOnly) {
  struct Case {
    std::string body;
    // Empty means the body must be refused; all refusals share one error text.
    std::optional<TetheredCameraStatus> status;
  } cases[] = {
      {R"({"available":true,"connected":true})", TetheredCameraStatus{true, true, std::nullopt, std::nullopt}},
      {" \r\n\t{\"available\":false,\"connected\":true,\"deviceName\":\"EOS R6\",\"message\":\"ok\"}\n ",
       TetheredCameraStatus{false, true, "EOS R6", "ok"}},
      {R"({"available":true,"connected":false,"deviceName":null,"message":null,"extra":[1,{"a":1,"a":2}]})",
       TetheredCameraStatus{true, false, std::nullopt, std::nullopt}},
      {R"([true,false,"EOS",null])", TetheredCameraStatus{true, false, "EOS", std::nullopt}},
      // The record's own names repeated inside a member it ignores are that member's business.
      {R"({"available":true,"connected":true,"extra":{"message":"a","message":"b"}})",
       TetheredCameraStatus{true, true, std::nullopt, std::nullopt}},
      {R"({"extra":[{"available":1,"available":2}],"available":true,"connected":false,"message":"m"})",
       TetheredCameraStatus{true, false, std::nullopt, "m"}},
      {R"({"available":true,"connected":true,"message":"a","message":"a"})", std::nullopt},
      {R"({"available":"true","connected":true})", std::nullopt},
      {R"({"available":true})", std::nullopt},
      {R"({"Available":true,"connected":true})", std::nullopt},
      {R"({"available":true,"connected":true,"available":true})", std::nullopt},
      {R"({"available":true,"connected":true,"deviceName":5})", std::nullopt},
      {R"({"available":true,"connected":true} {})", std::nullopt},
      {R"([true,false])", std::nullopt},
      {"\xEF\xBB\xBF{\"available\":true,\"connected\":true}", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto status = parse_tethered_camera_status(c.body);
    if (c.status) {
      ASSERT_TRUE(status) << c.body;
      EXPECT_EQ(*status, *c.status) << c.body;
    } else {
      ASSERT_FALSE(status) << c.body;
      EXPECT_EQ(status.error(), "error decoding response body");
    }
  }
}

// Keys may come in either order and unknown ones are ignored, but a missing, null or repeated path
// refuses the whole reply.
TEST(BridgeRecords, CaptureReplyNeedsBothPaths) {
  auto ok = parse_bridge_capture_response(R"({"workingPath":"/tmp/w.jpg","path":"/e/o.jpg","ignored":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->path, "/e/o.jpg");
  EXPECT_EQ(ok->working_path, "/tmp/w.jpg");
  for (const char* body : {R"({"path":"/e/o.jpg"})", R"({"path":null,"workingPath":"w"})",
                           R"({"path":"a","path":"a","workingPath":"w"})"}) {
    auto refused = parse_bridge_capture_response(body);
    ASSERT_FALSE(refused) << body;
    EXPECT_EQ(refused.error(), "error decoding response body");
  }
}

// Absent texts are written as null rather than left out, so a reader finds the same four keys in
// each record. The ordered JSON type keeps the order in which the writer adds them.
TEST(BridgeRecords, StatusIsWrittenWithAllFourKeysInOrder) {
  nlohmann::ordered_json written = TetheredCameraStatus{true, true, std::nullopt, std::nullopt};
  EXPECT_EQ(written.dump(), R"({"available":true,"connected":true,"deviceName":null,"message":null})");
  written = TetheredCameraStatus{false, false, "EOS", "no camera"};
  EXPECT_EQ(written.dump(), R"({"available":false,"connected":false,"deviceName":"EOS","message":"no camera"})");
}

}  // namespace
}  // namespace pictova::camera_bridge
