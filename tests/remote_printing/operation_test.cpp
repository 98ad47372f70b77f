/*
 * Exercises the two steps behind an operation on a print server: opening a link, which yields a
 * base address, then exchanging one call over it. The fixture plants a discovery record that
 * points at a fake peer, so no network search is needed. The tests then check how a reply is cut
 * short at its head and which failures carry the caller's prefix.
 */
#include <gtest/gtest.h>

#include "remote_printing/operation.hpp"
#include "support/fake_http_peer.hpp"

namespace pictova::remote_printing {
namespace {

using namespace std::chrono_literals;
using support::FakeHttpPeer;
using support::FakeReply;

class OperationTest : public testing::Test {
 protected:
  void SetUp() override {
    state_ = new_remote_printer_discovery();
    state_->network.connect_timeout = 2000ms;
    state_->network.total_timeout = 5000ms;
    server_.on("GET", "/v1/info",
               FakeReply(200, R"({"id":"srv-1","displayName":"F","apiVersion":1,"appVersion":"1"})"));
    RemoteServerRecord record;
    record.entry = RemoteServerEntry{"srv-1", "F", server_.base_url(), 1, "", 1, "mdns"};
    record.candidates = {server_.base_url()};
    state_->discovered->records.insert_or_assign("srv-1", std::move(record));
  }

  std::shared_ptr<RemotePrinterDiscovery> state_;
  FakeHttpPeer server_;
};

TEST_F(OperationTest, TheCallersBodyGoesOutAndAStopAtTheHeadLeavesTheAnswerUnread) {
  auto link = open_print_server(*state_, "srv-1");
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(link->base, server_.base_url());

  // Larger than the reply cap: reading it would fail.
  server_.on("POST", "/v1/up", FakeReply(201, std::string(5 * 1024 * 1024, 'x'), "text/plain"));
  // Returning false from on_head ends the exchange after the head. The result is still a success,
  // with status 201 and an empty body.
  int heads = 0;
  PrintServerCall call{core::HttpMethod::Post, "/v1/up", core::HttpBody::bytes("payload", "text/plain"), "Prefix: ",
                       [&heads](const core::HttpResponseHead& head) {
                         ++heads;
                         return head.status != 201;
                       }};
  auto reply = exchange_with_print_server(*link, call);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->head.status, 201);
  EXPECT_EQ(reply->body, "");
  EXPECT_EQ(heads, 1);
  ASSERT_EQ(server_.requests().back().body, "payload");
  EXPECT_EQ(server_.requests().back().header("Content-Type"), "text/plain");

  // Without the stop the same answer is read, and fails on the cap.
  call.on_head = {};
  reply = exchange_with_print_server(*link, call);
  // There are two levels of result: the exchange succeeded because a head arrived, while the body
  // inside it holds the read failure.
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->body);
}

TEST_F(OperationTest, OnlyAMissingAnswerTakesTheCallersPrefix) {
  auto link = open_print_server(*state_, "srv-1");
  ASSERT_TRUE(link) << link.error();
  support::RefusedPort refused;
  // A copy of the working link with just its base changed, so the address is the one cause of
  // failure.
  PrintServerLink gone = *link;
  gone.base = refused.base_url();
  auto failed = exchange_with_print_server(gone, {core::HttpMethod::Get, "/v1/x", {}, "Unable to go: ", {}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, PrintServerSendFailure::Kind::NoReply);
  // The prefix is 14 characters long, so a longer message means that a cause follows it.
  EXPECT_TRUE(failed.error().message.starts_with("Unable to go: ") && failed.error().message.size() > 14)
      << failed.error().message;

  // The port is the live server's, so the refusal comes from the address and not from a closed
  // port.
  PrintServerLink public_peer = *link;
  public_peer.base = "http://0.0.0.0:" + std::to_string(server_.port());
  failed = exchange_with_print_server(public_peer, {core::HttpMethod::Get, "/v1/x", {}, "Unable to go: ", {}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, PrintServerSendFailure::Kind::NotPrivate);
  EXPECT_EQ(failed.error().message, kPeerNotPrivate);
}

}  // namespace
}  // namespace pictova::remote_printing
