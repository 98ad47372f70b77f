/*
 * Checks how print servers are reached, added by hand, listed and forgotten, using fake peers on
 * loopback. The fixture holds one discovery state, a fake clock and a signed-in session;
 * discover() plants a record as if found on the network, and connect() adds one by address. Some
 * tests go a level lower and send single requests, to show that a non-private address is refused
 * before a request leaves. The last two check the peer address and remote id rules without a
 * server.
 */
#include <gtest/gtest.h>

#include "remote_printing/addresses.hpp"
#include "remote_printing/print_server.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_http_peer.hpp"
#include "support/signed_in_state.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::remote_printing {
namespace {

using namespace std::chrono_literals;
using support::FakeHttpPeer;
using support::FakeReply;

// Going through the JSON library escapes control characters, which the blank id with a tab needs.
std::string info_json(const std::string& id, int api = 1, const std::string& name = "Front desk") {
  return nlohmann::json({{"id", id}, {"displayName", name}, {"apiVersion", api}, {"appVersion", "3.1.0"}}).dump();
}

class PrintServerTest : public testing::Test {
 protected:
  void SetUp() override {
    state_ = new_remote_printer_discovery();
    // The state keeps a plain pointer to the clock, so the clock has to outlive it. Declaring
    // clock_ before state_ arranges that, as members are destroyed in reverse order.
    state_->clock = &clock_;
    state_->network.connect_timeout = 2000ms;
    state_->network.total_timeout = 5000ms;
    security_ = support::signed_in_security_state(temp_.data_dir());
  }

  // Needs at least one candidate, since the first becomes the entry's endpoint and is read before
  // the list is moved. A second call with the same id replaces the record.
  void discover(const std::string& id, std::vector<std::string> candidates) {
    RemoteServerRecord record;
    record.entry = RemoteServerEntry{id, "Found", candidates.front(), 1, "", 1, "mdns"};
    record.candidates = std::move(candidates);
    record.full_name = "x._pictova-print._tcp.local";
    state_->discovered->records.insert_or_assign(id, std::move(record));
  }

  std::vector<std::string> candidates_of(const std::string& id) {
    return state_->discovered->records.at(id).candidates;
  }

  std::expected<RemoteServerEntry, std::string> connect(const std::string& endpoint) {
    return connect_print_server(*state_, *security_, endpoint);
  }

  support::TempDataDir temp_;
  support::FakeClock clock_{1'700'000'000'000};
  std::shared_ptr<RemotePrinterDiscovery> state_;
  std::shared_ptr<security::SecurityState> security_;
  FakeHttpPeer server_;
};

TEST_F(PrintServerTest, ReachMovesOnToTheCandidateThatAnswersAndPrefersIt) {
  server_.on("GET", "/v1/info", FakeReply(200, info_json("srv-1")));
  const std::string refused = "http://127.0.0.2:" + std::to_string(server_.port());
  discover("srv-1", {refused, server_.base_url()});

  EXPECT_EQ(reach_print_server(*state_, "srv-1"), server_.base_url());
  // The candidate that answered moves to the front and the refused one is kept behind it, still
  // there for a later attempt.
  EXPECT_EQ(candidates_of("srv-1"), (std::vector<std::string>{server_.base_url(), refused}));
  EXPECT_EQ(state_->discovered->records.at("srv-1").entry.endpoint, server_.base_url());

  // The next reach goes straight to the preferred candidate.
  server_.clear_requests();
  EXPECT_EQ(reach_print_server(*state_, "srv-1"), server_.base_url());
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_FALSE(server_.requests()[0].has_header("Authorization"));
}

// Both orders are tried, because the text after the colon belongs to the candidate tried last.
// With the refusal last it must not be the mismatch text; with the order swapped it is exactly
// that.
TEST_F(PrintServerTest, ReachNamesOnlyTheLastFailure) {
  FakeHttpPeer other;
  other.on("GET", "/v1/info", FakeReply(200, info_json("someone-else")));
  support::RefusedPort refused;
  discover("srv-1", {other.base_url(), refused.base_url()});
  auto reached = reach_print_server(*state_, "srv-1");
  ASSERT_FALSE(reached);
  EXPECT_TRUE(reached.error().starts_with("Unable to reach printer server on any LAN address: ")) << reached.error();
  EXPECT_NE(reached.error(),
            "Unable to reach printer server on any LAN address: The discovered printer server identity did not match.");

  discover("srv-1", {refused.base_url(), other.base_url()});
  EXPECT_EQ(reach_print_server(*state_, "srv-1").error(),
            "Unable to reach printer server on any LAN address: The discovered printer server identity did not match.");
  EXPECT_EQ(reach_print_server(*state_, "nobody").error(),
            "The selected printer server is offline or no longer configured.");
}

// A matching id is not enough. Reach treats version 2 as a mismatched identity, while connect has
// no expected id to compare and names the version instead.
TEST_F(PrintServerTest, ApiVersionTwoIsRefusedBothWays) {
  server_.on("GET", "/v1/info", FakeReply(200, info_json("srv-1", 2)));
  discover("srv-1", {server_.base_url()});
  EXPECT_EQ(reach_print_server(*state_, "srv-1").error(),
            "Unable to reach printer server on any LAN address: The discovered printer server identity did not match.");
  EXPECT_EQ(connect(server_.base_url()).error(), "Unsupported printer server API version 2 (expected 1).");
}

// The id is refused if it is blank once trimmed, but it is stored untrimmed: a tab between spaces
// fails, while an x between spaces keeps them. The endpoint, in contrast, is trimmed before it is
// stored.
TEST_F(PrintServerTest, ConnectStoresTheIdentityAsReceived) {
  server_.queue("GET", "/v1/info", FakeReply(200, info_json(" \t ")));
  EXPECT_EQ(connect(server_.base_url()).error(), "The printer server returned an invalid identity.");

  server_.on("GET", "/v1/info", FakeReply(200, info_json(" x ")));
  auto entry = connect("  " + server_.base_url() + " ");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(*entry, (RemoteServerEntry{" x ", "Front desk", server_.base_url(), 1, "3.1.0", 1'700'000'000'000, "manual"}));

  // Connecting again refreshes the entry under the same id instead of adding a second one, and
  // last_seen moves by the 1500 ms the clock advanced.
  clock_.advance(1500ms);
  auto again = connect(server_.base_url());
  ASSERT_TRUE(again) << again.error();
  auto listed = list_print_servers(*state_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].last_seen, 1'700'000'001'500u);
  EXPECT_EQ(listed[0].id, " x ");
}

// Nothing listening and a connection closed without a reply both count as unreachable. The size
// check makes sure that a cause follows the prefix.
TEST_F(PrintServerTest, ConnectWordsAMissingReplyItself) {
  support::RefusedPort refused;
  auto result = connect(refused.base_url());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Unable to reach printer server: ")) << result.error();
  EXPECT_GT(result.error().size(), std::string("Unable to reach printer server: ").size());

  support::HangUpPeer hang_up;
  result = connect(hang_up.base_url());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Unable to reach printer server: ")) << result.error();
  // One connection shows that connect does not try again after a hang-up.
  EXPECT_EQ(hang_up.connection_count(), 1u);

  // A head that came, then a body that broke off: the client's text alone.
  server_.on("GET", "/v1/info", FakeReply(200, info_json("srv-1")).cut());
  result = connect(server_.base_url());
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().starts_with("Unable to reach")) << result.error();
  EXPECT_FALSE(result.error().starts_with("Invalid printer server response")) << result.error();
  EXPECT_FALSE(result.error().empty());
}

// For the failing statuses here the error is the body's message if that is a string, otherwise the
// whole body as text, with a byte that is not UTF-8 replaced by U+FFFD. A 200 must decode as a
// record, in object or array form.
TEST_F(PrintServerTest, RepliesDecodeByOneRule) {
  // An error equal to the bare invalid prefix means that some further text must follow, whatever
  // it says. Other errors must match in full, including the empty one.
  struct Case {
    const char* what;
    FakeReply reply;
    std::optional<std::string> error;  // none: accepted
  };
  const std::string invalid = "Invalid printer server response: ";
  // 4294967297 is 2^32 + 1, which would wrap to the accepted version 1 in 32 bits, so the range
  // must be checked before narrowing. 1.0 and 1e2 are refused as well, because the version has to
  // be written as an integer. A repeated key matters for the record's own keys, not for unknown
  // ones or those nested inside them.
  const std::vector<Case> cases = {
      {"404 message", FakeReply(404, R"({"message":"No such printer"})"), "No such printer"},
      {"404 plain", FakeReply(404, "Not here, sorry", "text/plain"), "Not here, sorry"},
      {"404 empty", FakeReply(404, "", "text/plain"), ""},
      {"404 number message", FakeReply(404, R"({"message":5})"), R"({"message":5})"},
      {"500 not utf-8", FakeReply(500, "bad \xff byte", "text/plain"), "bad \xEF\xBF\xBD byte"},
      {"302 not followed", FakeReply(302, R"({"message":"moved"})").with_header("Location", "/v1/elsewhere"), "moved"},
      {"trailing garbage", FakeReply(200, info_json("srv-1") + " x"), invalid},
      {"trailing space", FakeReply(200, info_json("srv-1") + " \n"), std::nullopt},
      {"no appVersion", FakeReply(200, R"({"id":"srv-1","displayName":"F","apiVersion":1})"),
       invalid + "missing key `appVersion`"},
      {"own key twice", FakeReply(200, R"({"id":"srv-1","displayName":"F","apiVersion":1,"appVersion":"1","id":"srv-1"})"),
       invalid + "key `id` appears more than once in the reply"},
      {"unknown key twice",
       FakeReply(200, R"({"x":1,"id":"srv-1","displayName":"F","apiVersion":1,"appVersion":"1","x":2,"n":{"id":1,"id":2}})"),
       std::nullopt},
      {"array form", FakeReply(200, R"(["srv-1","F",1,"1"])"), std::nullopt},
      {"array too long", FakeReply(200, R"(["srv-1","F",1,"1",null])"), invalid + "expected 4 values in the reply, got 5"},
      {"api 1.0", FakeReply(200, R"({"id":"srv-1","displayName":"F","apiVersion":1.0,"appVersion":"1"})"), invalid},
      {"api 1e2", FakeReply(200, R"({"id":"srv-1","displayName":"F","apiVersion":1e2,"appVersion":"1"})"), invalid},
      {"api too big", FakeReply(200, R"({"id":"srv-1","displayName":"F","apiVersion":4294967297,"appVersion":"1"})"),
       invalid + "`apiVersion` is out of range for an unsigned 32-bit integer"},
      {"api negative", FakeReply(200, R"({"id":"srv-1","displayName":"F","apiVersion":-1,"appVersion":"1"})"), invalid},
      {"id number", FakeReply(200, R"({"id":7,"displayName":"F","apiVersion":1,"appVersion":"1"})"), invalid},
      {"not a record", FakeReply(200, R"("srv-1")"), invalid},
  };
  for (const auto& c : cases) {
    server_.queue("GET", "/v1/info", c.reply);
    auto result = connect(server_.base_url());
    if (!c.error) {
      EXPECT_TRUE(result) << c.what << ": " << result.error();
    } else if (*c.error == invalid) {
      ASSERT_FALSE(result) << c.what;
      EXPECT_TRUE(result.error().starts_with(invalid) && result.error().size() > invalid.size())
          << c.what << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), *c.error) << c.what;
    }
  }
  // Only the first request was the redirect's: nothing went to its target.
  for (const auto& r : server_.requests()) EXPECT_EQ(r.path, "/v1/info");
}

TEST_F(PrintServerTest, ABodyOverTheCapIsAReadFailure) {
  // The record is valid apart from its size: five mebibytes of padding under an unknown key,
  // closed properly. The failure therefore comes from the cap and not from decoding.
  std::string big = R"({"id":"srv-1","displayName":"F","apiVersion":1,"appVersion":"1","pad":")";
  big += std::string(5 * 1024 * 1024, 'a') + "\"}";
  server_.on("GET", "/v1/info", FakeReply(200, big));
  auto result = connect(server_.base_url());
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().starts_with("Unable to reach")) << result.error();
  EXPECT_FALSE(result.error().starts_with("Invalid printer server response")) << result.error();
}

// 0.0.0.0 reaches a server listening on 127.0.0.1, and libcurl then names 127.0.0.1 as the
// peer, so only a check at connect time keeps it out.
TEST_F(PrintServerTest, ANonPrivateConnectIsRefusedBeforeAnythingIsSent) {
  server_.on("GET", "/v1/info", FakeReply(200, info_json("srv-1")));
  auto client = print_server_http_client();
  ASSERT_TRUE(client);
  const std::string url = "http://0.0.0.0:" + std::to_string(server_.port()) + "/v1/info";
  // The request goes straight to the sender, without the endpoint validation, so the refusal must
  // come from the connect-time check.
  auto sent = send_print_server_request(state_->network, **client, core::HttpMethod::Get, url, core::HttpBody::none());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, PrintServerSendFailure::Kind::NotPrivate);
  EXPECT_EQ(sent.error().message, kPeerNotPrivate);
  EXPECT_EQ(server_.request_count(), 0u);

  // The same server by a private address is reached.
  auto reached = send_print_server_request(state_->network, **client, core::HttpMethod::Get,
                                           server_.base_url() + "/v1/info", core::HttpBody::none());
  ASSERT_TRUE(reached);
  EXPECT_EQ(server_.request_count(), 1u);
}

// A name that passed the private check can point elsewhere by the time we connect.
TEST_F(PrintServerTest, ANameThatMovesToANonPrivateAddressIsRefusedAtConnect) {
  server_.on("GET", "/v1/info", FakeReply(200, info_json("srv-1")));
  const std::string port = std::to_string(server_.port());
  // The stub makes the name look private during validation. Setting it on a copy of the network
  // settings keeps it out of the shared state.
  PrintServerNetwork network = state_->network;
  network.resolve_name = [](const std::string&, std::uint16_t) -> std::expected<std::vector<std::string>, std::string> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  auto checked = validate_print_server_endpoint(network, "http://printer.test:" + port);
  ASSERT_TRUE(checked) << checked.error();
  auto client = core::HttpClient::create({.ca_file = std::nullopt, .resolve = {"printer.test:" + port + ":0.0.0.0"}});
  ASSERT_TRUE(client);
  auto sent = send_print_server_request(state_->network, **client, core::HttpMethod::Get, *checked + "/v1/info",
                                        core::HttpBody::none());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, PrintServerSendFailure::Kind::NotPrivate);
  EXPECT_EQ(server_.request_count(), 0u);
}

// The second call returns false because the manual entry is already gone. The discovered entry
// gives false too and stays listed, so false is a normal answer and not an error.
TEST_F(PrintServerTest, ForgetTouchesManualEntriesOnly) {
  server_.on("GET", "/v1/info", FakeReply(200, info_json("srv-1")));
  ASSERT_TRUE(connect(server_.base_url()));
  discover("found", {"http://192.168.1.9:43821"});
  EXPECT_EQ(forget_manual_print_server(*state_, *security_, "srv-1"), true);
  EXPECT_EQ(forget_manual_print_server(*state_, *security_, "srv-1"), false);
  EXPECT_EQ(forget_manual_print_server(*state_, *security_, "found"), false);
  ASSERT_EQ(list_print_servers(*state_).size(), 1u);
  EXPECT_EQ(list_print_servers(*state_)[0].id, "found");
}

TEST_F(PrintServerTest, CommandsNeedASession) {
  auto signed_out = support::test_security_state(temp_.data_dir());
  EXPECT_EQ(connect_print_server(*state_, *signed_out, server_.base_url()).error(), "authentication_required");
  EXPECT_EQ(forget_manual_print_server(*state_, *signed_out, "x").error(), "authentication_required");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST(PrintServerPeer, OnlyPrivateUnknownFreePeersAreAccepted) {
  struct Case {
    const char* peer;
    bool accepted;
  };
  const Case cases[] = {{"192.168.1.20", true}, {"fd00::5", true},  {"127.0.0.1", true}, {"::1", true},
                        {"100.64.0.1", false},  {"fe80::1", false}, {"8.8.8.8", false},  {"", false},
                        {"::ffff:192.168.1.5", false}, {"0.0.0.0", false}};
  for (const auto& c : cases) {
    core::HttpResponseHead head{200, {}, c.peer};
    auto checked = check_print_server_peer(head);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.peer;
    if (!checked) {
      EXPECT_EQ(checked.error(), "The printer server responded from a non-private network address.");
    }
  }
}

// The forms are 32 bare hex digits, hyphenated, hyphenated in braces, and hyphenated after
// urn:uuid:. Nothing is trimmed, so one space on either side spoils an id.
TEST(RemoteId, AcceptsTheFourUuidFormsExactly) {
  const char* good[] = {"0123ABCDEF4567890123456789ABCDEF", "0123ABCD-EF45-6789-0123-456789ABCDEF",
                        "{0123abcd-ef45-6789-0123-456789abcdef}", "urn:uuid:0123ABCD-EF45-6789-0123-456789ABCDEF"};
  for (const char* text : good) {
    EXPECT_TRUE(validate_remote_id(text)) << text;
    EXPECT_EQ(validate_remote_id(std::string(" ") + text).error(), "invalid_remote_id") << text;
    EXPECT_EQ(validate_remote_id(std::string(text) + " ").error(), "invalid_remote_id") << text;
  }
  EXPECT_FALSE(validate_remote_id(""));
  // Right length and hyphens, but the last character, G, is not a hex digit.
  EXPECT_FALSE(validate_remote_id("0123ABCD-EF45-6789-0123-456789ABCDEG"));
}

}  // namespace
}  // namespace pictova::remote_printing
