// Reading a print job's state from a print server, through the command surface.
#include <gtest/gtest.h>

#include "remote_printing/command_fixture.hpp"

namespace pictova::remote_printing::test {
namespace {

constexpr const char* kJobId = "0123abcd-ef45-6789-0123-456789abcdef";

// Runs against the fixture's fake server_, with a helper that returns just the error text. The
// server id defaults to the fixture's own.
class JobStatusTest : public RemotePrintCommandTest {
 protected:
  std::string error_for(const std::string& job_id, const std::string& server_id = kServerId) const {
    return error_of("get_remote_print_job", {{"serverId", server_id}, {"jobId", job_id}});
  }
};

// Keys come back in a fixed order whatever order the server used, extra is dropped, and both a
// missing printerName and a null profileName become null. 9007199254740993 is 2^53 + 1, which a
// double would round, so the exact match shows that the times stay integers.
TEST_F(JobStatusTest, TheJobIsPassedOnInTableOrder) {
  server_.on("GET", std::string("/v1/jobs/") + kJobId,
             FakeReply(200, R"({"updatedAt":-2,"extra":[1],"createdAt":9007199254740993,"message":"Printing",)"
                            R"("state":"printing","id":"j-1","spoolerJobId":4294967295,"profileName":null})"));
  auto reply = call("get_remote_print_job", {{"serverId", kServerId}, {"jobId", kJobId}});
  ASSERT_EQ(reply.kind, shell::Reply::Kind::Json) << reply.body;
  EXPECT_EQ(reply.body,
            R"({"id":"j-1","state":"printing","message":"Printing","printerName":null,"profileName":null,)"
            R"("spoolerJobId":4294967295,"createdAt":9007199254740993,"updatedAt":-2})");
  ASSERT_EQ(operations().size(), 1u);
  EXPECT_EQ(operations()[0].method, "GET");
  EXPECT_FALSE(operations()[0].has_header("Authorization"));

  // The array form, and a record the reader must refuse.
  server_.on("GET", std::string("/v1/jobs/") + kJobId,
             FakeReply(200, R"(["j-1","done","Done","DNP","4x6",null,1,2])"));
  // The array form is read by position, so the null in sixth place is spoolerJobId.
  EXPECT_EQ(call("get_remote_print_job", {{"serverId", kServerId}, {"jobId", kJobId}}).body,
            R"({"id":"j-1","state":"done","message":"Done","printerName":"DNP","profileName":"4x6",)"
            R"("spoolerJobId":null,"createdAt":1,"updatedAt":2})");
  // A fractional time, a negative spooler id and a missing message each spoil the record, although
  // the status is 200.
  for (const char* bad : {R"({"id":"j","state":"s","message":"m","createdAt":1.5,"updatedAt":2})",
                          R"({"id":"j","state":"s","message":"m","createdAt":1,"updatedAt":2,"spoolerJobId":-1})",
                          R"({"id":"j","state":"s","createdAt":1,"updatedAt":2})"}) {
    server_.on("GET", std::string("/v1/jobs/") + kJobId, FakeReply(200, bad));
    EXPECT_TRUE(error_for(kJobId).starts_with("Invalid printer server response: ")) << bad;
  }
}

// A malformed and a well-formed id give the same answer once signed out, so a caller without a
// session learns nothing about the id's form.
TEST_F(JobStatusTest, TheSessionIsCheckedBeforeTheJobId) {
  sign_out();
  EXPECT_EQ(error_for("not a uuid"), "authentication_required");
  EXPECT_EQ(error_for(kJobId), "authentication_required");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(JobStatusTest, AJobIdThatIsNotAUuidSendsNothing) {
  // Empty, ten digits, one character short, a trailing space, and a path that would climb out of
  // /v1/jobs/.
  for (const std::string& id : {std::string(), std::string("1234567890"),
                               std::string(kJobId).substr(1), std::string(kJobId) + " ",
                               std::string("../info")}) {
    EXPECT_EQ(error_for(id), "invalid_remote_id") << id;
    // Checked before the server is looked up.
    EXPECT_EQ(error_for(id, "nobody"), "invalid_remote_id") << id;
  }
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(error_for(kJobId, "nobody"), "The selected printer server is offline or no longer configured.");
}

// The id is not normalised: case, braces and the urn prefix stay. Braces are escaped as %7B and
// %7D while the colons go out as they are, so the route is registered with the plain id and the
// target is compared in its escaped form.
TEST_F(JobStatusTest, TheIdGoesIntoThePathInTheFormGiven) {
  struct Case {
    std::string id;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"0123ABCD-EF45-6789-0123-456789ABCDEF", "/v1/jobs/0123ABCD-EF45-6789-0123-456789ABCDEF"},
      {"{0123abcd-ef45-6789-0123-456789abcdef}", "/v1/jobs/%7B0123abcd-ef45-6789-0123-456789abcdef%7D"},
      {"urn:uuid:0123abcd-ef45-6789-0123-456789abcdef", "/v1/jobs/urn:uuid:0123abcd-ef45-6789-0123-456789abcdef"},
      {"0123ABCDef4567890123456789abcdef", "/v1/jobs/0123ABCDef4567890123456789abcdef"},
  };
  for (const auto& c : cases) {
    // Dropping earlier requests lets the count below cover this id alone.
    server_.clear_requests();
    server_.on("GET", "/v1/jobs/" + c.id, FakeReply(404, R"({"message":"No such job."})"));
    EXPECT_EQ(error_for(c.id), "No such job.") << c.id;
    ASSERT_EQ(operations().size(), 1u) << c.id;
    EXPECT_EQ(operations()[0].target, c.target);
  }
}

TEST_F(JobStatusTest, NoAnswerAfterTheServerWasReachedHasItsOwnPrefix) {
  support::HangUpPeer hang_up;
  // The peer answers the identity request and then hangs up on the job request, so the failure
  // falls after the server was reached.
  hang_up.answer("GET /v1/info ", info_json("srv-2"));
  discover("srv-2", hang_up.base_url());
  const std::string prefix = "Unable to read print job status: ";
  const std::string error = error_for(kJobId, "srv-2");
  EXPECT_TRUE(error.starts_with(prefix) && error.size() > prefix.size()) << error;
  // One connection proved the identity, the second was closed without an answer.
  EXPECT_EQ(hang_up.connection_count(), 2u);

  // A head that came and a body that broke off is a read failure, not a missing answer.
  server_.on("GET", std::string("/v1/jobs/") + kJobId,
             FakeReply(200, R"({"id":"j","state":"s","message":"m","createdAt":1,"updatedAt":2})").cut());
  const std::string cut = error_for(kJobId);
  EXPECT_FALSE(cut.starts_with(prefix) || cut.starts_with("Invalid printer server response") || cut.empty()) << cut;
}

}  // namespace
}  // namespace pictova::remote_printing::test
