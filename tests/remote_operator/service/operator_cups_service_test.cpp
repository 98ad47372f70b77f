// A print queued on the operator page reaches a private CUPS scheduler: the real HTTP
// server, the print worker and the CUPS back end, with a signed-in kiosk and an active event.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/console.hpp"
#include "operator_booth.hpp"
#include "operator_client.hpp"
#include "printing/service/private_cups.hpp"
#include "printing/spooler.hpp"
#include "remote_operator/server.hpp"
#include "support/console_capture.hpp"

namespace pictova::remote_operator::test {
namespace {

using nlohmann::json;

class OperatorCupsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::unsetenv("LPDEST");
    ::unsetenv("PRINTER");
    cups_ = new printing::test::PrivateCups();
    if (!cups_->ok()) return;
    // Every thread that talks to CUPS reads this once, so it is set before any does.
    ::setenv("CUPS_SERVER", cups_->socket_path().c_str(), 1);
    ready_ = cups_->add_photo_queue("Booth_Printer") && cups_->run_tool({"lpadmin", "-d", "Booth_Printer"});
  }
  static void TearDownTestSuite() {
    delete cups_;
    cups_ = nullptr;
  }

  void SetUp() override {
    if (!cups_->ok()) GTEST_SKIP() << cups_->problem();
    ASSERT_TRUE(ready_) << "the test queue could not be made";
  }

  static printing::test::PrivateCups* cups_;
  static bool ready_;
};

printing::test::PrivateCups* OperatorCupsTest::cups_ = nullptr;
bool OperatorCupsTest::ready_ = false;

TEST_F(OperatorCupsTest, AQueuedPrintIsSubmittedWithTheSchedulersJobId) {
  OperatorBooth booth;
  booth.photo(booth.party_folder(), "guest.jpg", jpeg_of(600, 400, 1), 1'700'000'000);
  support::ConsoleCapture console;
  OperatorServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.password_hash = operator_password_hash();
  options.console = &console;
  auto server =
      serve_remote_operator({booth.security, booth.registry, printing::new_cups_spooler(console)}, options);
  ASSERT_GT(server->port(), 0);

  OperatorClient client(server->port());
  ASSERT_NO_FATAL_FAILURE(client.log_in());
  const json gallery = client.get_json("/operator/api/gallery");
  ASSERT_FALSE(gallery.is_discarded());
  ASSERT_EQ(gallery["photos"].size(), 1u);

  const json request = {
      {"photoId", gallery["photos"][0]["mediaId"]}, {"printerName", "Booth_Printer"}, {"copies", 1}};
  auto queued = client.post("/operator/api/jobs", request.dump());
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->status, 201) << queued->body;
  const std::string job_id = json::parse(queued->body)["id"];

  // The worker prints on its own thread: follow the listing until the job is finished.
  json job;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const json jobs = client.get_json("/operator/api/jobs");
    ASSERT_TRUE(jobs.is_array());
    ASSERT_EQ(jobs.size(), 1u);
    job = jobs[0];
    if (job["state"] != "queued" && job["state"] != "printing") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(job["id"], job_id);
  ASSERT_EQ(job["state"], "submitted") << job.dump() << ::testing::PrintToString(console.err_lines());
  EXPECT_EQ(job["message"], "Submitted to Windows spooler");
  ASSERT_TRUE(job["spoolerJobId"].is_number_unsigned()) << job.dump();
  const auto cups_job = job["spoolerJobId"].get<std::uint32_t>();
  // The id is the scheduler's: its backend receives that very job.
  EXPECT_TRUE(cups_->wait_for_job_output("Booth_Printer", cups_job)) << "CUPS job " << cups_job;
  server->stop();
}

}  // namespace
}  // namespace pictova::remote_operator::test
