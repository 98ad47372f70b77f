/*
 * Drives the printing commands by name and compares the replies as text. The fixture puts one fake
 * spooler behind the commands, so a test can arrange printers and jobs, make a call and then look
 * at what reached the spooler. A request passes argument reading first, then the session and media
 * checks, and only then the spooler. Several tests count spooler calls to show that an earlier
 * stage stopped the request.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "media/media_test_support.hpp"
#include "printing/print_commands.hpp"
#include "printing/printed_page.hpp"
#include "support/fake_spooler.hpp"
#include "support/png_fixture.hpp"

namespace pictova::printing {
namespace {

using media::test::json;
using media::test::kEvent;
using media::test::kUser;

class PrintCommands : public media::test::SignedInBooth {
 protected:
  // The spooler member is already built when this body runs, thanks to its default initializer.
  // Handing the same pointer to states makes the commands and the tests share one fake, so
  // printers or jobs added later in a test are visible to the next call.
  PrintCommands() {
    support::FakeSpooler::Printer p;
    p.name = "Booth";
    p.is_default = true;
    spooler->add_printer(p);
    spooler->set_job("Booth", 12, {job_bit::kPrinting, std::nullopt});
    states.spooler = spooler;
  }

  // Returns the media id that a print request carries as its imagePath. The file has to be written
  // before it is registered, because canonical fails on a path that does not exist. A failed
  // registration is recorded as a test failure and gives an empty id.
  std::string registered(const std::string& name, const std::string& bytes) {
    media::test::fs::create_directories(event_folder());
    const auto path = event_folder() / name;
    media::test::write_bytes(path, bytes);
    auto id = media::register_media(*registry, media::test::fs::canonical(path), kUser, kEvent);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : "";
  }

  // The three paper fields are left out, which the request reader accepts as absent.
  static json photo_request(const std::string& media_id) {
    return {{"printerName", "Booth"}, {"imagePath", media_id}, {"orientation", "portrait"},
            {"copies", 1},            {"fitMode", "contain"},  {"autoRotate", false}};
  }

  static json test_request(const std::string& printer) {
    return {{"printerName", printer}, {"orientation", "landscape"}, {"copies", 1}, {"fitMode", "contain"},
            {"autoRotate", true}};
  }

  // The PrintError of a rejected call, as the web UI receives it.
  static std::string print_error_of(const shell::Reply& reply) {
    // A reply of the wrong kind is recorded but does not stop the test; its body is still returned
    // and compared by the caller.
    EXPECT_EQ(reply.kind, shell::Reply::Kind::Error) << reply.body;
    return reply.body;
  }

  // Builds the text with the same to_json as production code, so the tests name a failure without
  // repeating its message.
  static std::string expected_error(PrintFailure f) { return to_json(PrintError(f)).dump(); }

  std::shared_ptr<support::FakeSpooler> spooler = std::make_shared<support::FakeSpooler>();
};

TEST_F(PrintCommands, PrintPhotoPrintsARegisteredPhotoAndAnswersInKeyOrder) {
  const auto id = registered("pictova_1.png", support::png_of(test::quadrant_image(30, 20)));
  auto reply = call("print_photo", {{"request", photo_request(id)}});
  ASSERT_EQ(reply.kind, shell::Reply::Kind::Json) << reply.body;
  // The body is compared as raw text, since comparing parsed JSON would not notice a change in key
  // order.
  EXPECT_EQ(reply.body,
            R"({"success":true,"jobId":1,"printerName":"Booth","message":"Print job queued in the Windows spooler."})");
  ASSERT_EQ(spooler->submissions().size(), 1u);
  EXPECT_EQ(spooler->submissions()[0].title, "Pictova Photo");
}

TEST_F(PrintCommands, PrintPhotoRefusesMediaItCannotPrintWithoutTouchingTheSpooler) {
  const auto png = registered("pictova_2.png", support::png_of(test::quadrant_image(4, 4)));
  // The GIF is registered for the signed-in account, so it passes the media check and is refused
  // for its extension alone.
  const auto gif = registered("pictova_3.gif", "GIF89a");
  const auto media_error = expected_error(failure::kMediaUnavailable);
  EXPECT_EQ(print_error_of(call("print_photo", {{"request", photo_request("not-a-uuid")}})), media_error);
  EXPECT_EQ(print_error_of(call("print_photo", {{"request", photo_request(gif)}})),
            expected_error(failure::kImageExtension));
  // The PNG is printable and registered to kUser, so the account is the one thing that changed.
  // The reply equals the one for an unknown id, and so does the one after signing out.
  sign_in("someone-else");
  EXPECT_EQ(print_error_of(call("print_photo", {{"request", photo_request(png)}})), media_error);
  sign_out();
  EXPECT_EQ(print_error_of(call("print_photo", {{"request", photo_request(png)}})), media_error);
  EXPECT_EQ(spooler->call_count(), 0u);
}

TEST_F(PrintCommands, SpoolerTextsThatAreNotUtf8AreShownWithAReplacementCharacter) {
  support::FakeSpooler::Printer cafe;
  // On its own, E9 opens a three-byte UTF-8 sequence that never continues, so the reply shows EF
  // BF BD, the replacement character, in its place.
  cafe.name = "Caf\xE9";
  cafe.capabilities.paper_sizes = {{"driver:9", "A4 \xFF", 210, 297, PaperSource::Driver}};
  spooler->add_printer(cafe);
  // A printer listed after the odd name shows that the list carries on past it.
  support::FakeSpooler::Printer after;
  after.name = "Zeta";
  spooler->add_printer(after);
  // C3 expects a continuation byte but meets a space. Only C3 is replaced, and the space stays in
  // the message.
  spooler->set_job("Booth", 13, {job_bit::kError, "jam \xC3 at tray 1"});

  auto list = call("list_printers", json::object());
  ASSERT_EQ(list.kind, shell::Reply::Kind::Json) << list.body;
  EXPECT_EQ(list.body, "[{\"name\":\"Booth\",\"isDefault\":true,\"status\":\"ready\"},"
                       "{\"name\":\"Caf\xEF\xBF\xBD\",\"isDefault\":false,\"status\":\"ready\"},"
                       "{\"name\":\"Zeta\",\"isDefault\":false,\"status\":\"ready\"}]");
  auto caps = call("get_printer_capabilities", {{"printerName", "Caf\xEF\xBF\xBD"}});
  // The name as shown is not the spooler's: it finds no such printer, and says so.
  EXPECT_EQ(print_error_of(caps), expected_error(failure::kPrinterUnavailable));
  auto status = call("get_print_job_status", {{"printerName", "Booth"}, {"jobId", 13}});
  EXPECT_EQ(status.body, "{\"status\":\"error\",\"message\":\"jam \xEF\xBF\xBD at tray 1\"}");
  // The spooler's own bytes do find the printer, so this reads the capabilities directly instead
  // of through the shown name. The paper's text comes back with the replacement character as well.
  auto papers = read_printer_capabilities(*spooler, "Caf\xE9");
  ASSERT_TRUE(papers);
  EXPECT_EQ(papers->paper_sizes.at(0).name, "A4 \xEF\xBF\xBD");
}

TEST_F(PrintCommands, QueriesNeedNoSessionWhilePrintingTestPagesAndCancellingDo) {
  sign_out();
  auto list = call("list_printers", json::object());
  ASSERT_EQ(list.kind, shell::Reply::Kind::Json) << list.body;
  EXPECT_EQ(list.body, R"([{"name":"Booth","isDefault":true,"status":"ready"}])");
  auto caps = call("get_printer_capabilities", {{"printerName", "Booth"}});
  ASSERT_EQ(caps.kind, shell::Reply::Kind::Json) << caps.body;
  auto status = call("get_print_job_status", {{"printerName", "Booth"}, {"jobId", 12}});
  EXPECT_EQ(status.body, R"({"status":"printing","message":null})");
  // No job 0 was set up. A job the spooler does not know is an ordinary answer with status
  // unknown, not an error.
  status = call("get_print_job_status", {{"printerName", "Booth"}, {"jobId", 0}});
  EXPECT_EQ(status.body,
            R"({"status":"unknown","message":"The job is no longer in the spooler; it may have completed or been removed."})");

  // The queries above have already used the spooler, so the refusals are measured against this
  // count rather than against zero.
  const auto calls_before = spooler->call_count();
  const auto login = expected_error(failure::kLoginRequired);
  EXPECT_EQ(print_error_of(call("print_test_page", {{"request", test_request("Booth")}})), login);
  EXPECT_EQ(print_error_of(call("cancel_print_job", {{"printerName", "Booth"}, {"jobId", 12}})), login);
  EXPECT_EQ(spooler->call_count(), calls_before);

  sign_in(kUser);
  // A name of just a space is a valid string for the argument reader but counts as no printer
  // selected.
  EXPECT_EQ(print_error_of(call("print_test_page", {{"request", test_request(" ")}})),
            expected_error(failure::kNoPrinterSelected));
  auto test_page = call("print_test_page", {{"request", test_request("Booth")}});
  EXPECT_EQ(test_page.kind, shell::Reply::Kind::Json) << test_page.body;
  auto cancelled = call("cancel_print_job", {{"printerName", "Booth"}, {"jobId", 12}});
  EXPECT_EQ(cancelled.body,
            R"({"success":true,"jobId":12,"printerName":"Booth","message":"Print job cancellation requested."})");
  // Job 12 comes from the fixture and 77 does not exist. Unlike a status query, cancelling an
  // unknown job is an error.
  EXPECT_EQ(print_error_of(call("cancel_print_job", {{"printerName", "Booth"}, {"jobId", 77}})),
            expected_error(failure::kCancelFailed));
}

TEST_F(PrintCommands, ArgumentErrorsAreTheCommandSurfacesOwn) {
  // The media id "x" is not registered either, yet the complaint is about copies: arguments are
  // read before the media is looked up. The reply is plain text rather than a PrintError, hence
  // error_of.
  auto request = photo_request("x");
  request["copies"] = -1;
  EXPECT_EQ(media::test::error_of(call("print_photo", {{"request", request}})),
            "invalid args `request` for command `print_photo`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(media::test::error_of(call("get_print_job_status", {{"printerName", "Booth"}})),
            "invalid args `jobId` for command `get_print_job_status`: command get_print_job_status missing "
            "required key jobId");
  EXPECT_EQ(spooler->call_count(), 0u);
}

TEST_F(PrintCommands, SpoolerWorkThatThrowsIsAPrintingTaskFailure) {
  // The hook throws from inside the spooler call, and the exception's text ends up after the fixed
  // part of the message.
  spooler->on_call = [](std::string_view) { throw std::runtime_error("driver crashed"); };
  const std::string failed = R"({"code":"printing_task_failed","message":"Printing task failed: driver crashed"})";
  EXPECT_EQ(print_error_of(call("list_printers", json::object())), failed);
  EXPECT_EQ(print_error_of(call("get_printer_capabilities", {{"printerName", "Booth"}})), failed);
  // The photo must be registered and printable, or the request would end at the media check and
  // never reach the throwing spooler.
  const auto id = registered("pictova_4.png", support::png_of(test::quadrant_image(4, 4)));
  EXPECT_EQ(print_error_of(call("print_photo", {{"request", photo_request(id)}})), failed);
}

}  // namespace
}  // namespace pictova::printing
