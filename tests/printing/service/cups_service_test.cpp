// The CUPS back end against a private scheduler with a photo queue (Fake, the default)
// and a raw queue (RawQ). Pages are read back from the raster the backend received.
#include <cups/cups.h>
#include <cups/raster.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "core/console.hpp"
#include "printing/image_page.hpp"
#include "printing/pdf_page.hpp"
#include "printing/printed_page.hpp"
#include "printing/service/private_cups.hpp"
#include "printing/spooler.hpp"
#include "printing/test_page.hpp"
#include "support/console_capture.hpp"
#include "support/fake_http_peer.hpp"
#include "support/png_fixture.hpp"

namespace pictova::printing {
namespace {

using namespace printing::test;
namespace fs = std::filesystem;

// One page of a raster stream. Rows follow one another with bytes_per_line bytes each, and a pixel
// takes three bytes: red, green, blue.
struct RasterPage {
  std::string size_name;
  std::uint32_t width = 0, height = 0, bytes_per_line = 0;
  std::vector<std::uint8_t> pixels;

  // There is no bounds check, so x and y must lie inside the page. With 1200-byte lines, pixel
  // (100, 250) starts at byte 250 × 1200 + 100 × 3 = 300300.
  Rgb at(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = pixels.data() + std::size_t{y} * bytes_per_line + std::size_t{x} * 3;
    return {p[0], p[1], p[2]};
  }
};

// Reads pages until no further header can be read. A file that cannot be opened or is no raster
// gives an empty list instead of an error, so a test notices it by the number of pages.
std::vector<RasterPage> read_raster(const fs::path& path) {
  std::vector<RasterPage> pages;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pages;
  cups_raster_t* raster = cupsRasterOpen(fd, CUPS_RASTER_READ);
  cups_page_header2_t header;
  while (raster != nullptr && cupsRasterReadHeader2(raster, &header)) {
    // RasterPage::at steps three bytes a pixel, which suits 24-bit RGB only. In another format the
    // colour probes would compare the wrong bytes.
    EXPECT_EQ(header.cupsColorSpace, CUPS_CSPACE_RGB);
    EXPECT_EQ(header.cupsBitsPerPixel, 24u);
    RasterPage page{header.cupsPageSizeName, header.cupsWidth, header.cupsHeight, header.cupsBytesPerLine, {}};
    page.pixels.resize(std::size_t{page.bytes_per_line} * page.height);
    for (std::uint32_t y = 0; y < page.height; ++y)
      cupsRasterReadPixels(raster, page.pixels.data() + std::size_t{y} * page.bytes_per_line, page.bytes_per_line);
    pages.push_back(std::move(page));
  }
  // Closing the raster reader leaves the descriptor open, so the descriptor is closed separately.
  if (raster != nullptr) cupsRasterClose(raster);
  ::close(fd);
  return pages;
}

// The scheduler and its queues are shared by the suite through the static members, while each test
// gets a console and a spooler of its own. A queue that a test adds stays for the tests after it
// unless that test removes it.
class CupsSpooler : public ::testing::Test {
 protected:
  // LPDEST and PRINTER name a default printer for CUPS clients ahead of the scheduler's own
  // default. With both gone, the default is the one lpadmin -d sets below.
  static void SetUpTestSuite() {
    ::unsetenv("LPDEST");
    ::unsetenv("PRINTER");
    cups_ = new PrivateCups();
    // ready_ stays false here. SetUp looks at ok() first, so a machine that cannot run the
    // scheduler skips the tests instead of failing them.
    if (!cups_->ok()) return;
    // Every thread that talks to CUPS reads this once, so it is set before any does.
    ::setenv("CUPS_SERVER", cups_->socket_path().c_str(), 1);
    // The chain stops at the first step that fails. Fake has to exist before it can be made the
    // default.
    ready_ = cups_->add_photo_queue("Fake") && cups_->add_raw_queue("RawQ") &&
             cups_->run_tool({"lpadmin", "-d", "Fake"}).has_value();
  }
  // Deleting the object stops the scheduler and removes its folder, job outputs included.
  static void TearDownTestSuite() {
    delete cups_;
    cups_ = nullptr;
  }

  // The order of the two checks matters: ready_ is also false when the scheduler never started,
  // and that case should skip. A scheduler that runs but refuses the queues is a real failure.
  void SetUp() override {
    if (!cups_->ok()) GTEST_SKIP() << cups_->problem();
    ASSERT_TRUE(ready_) << "the test queues could not be made";
  }

  // The name follows from the size, so 300 by 150 gives photo-300x150.png and a second call writes
  // the same picture over the first. The stream is a temporary that closes at the end of its
  // statement, so the file is complete when the path is returned.
  std::string photo_file(std::uint32_t w, std::uint32_t h) {
    const auto path = cups_->root() / ("photo-" + std::to_string(w) + "x" + std::to_string(h) + ".png");
    std::ofstream(path, std::ios::binary) << support::png_of(quadrant_image(w, h));
    return path.string();
  }

  // Sets just the printer and the picture; fields a test does not touch keep the defaults of
  // PrintPhotoRequest.
  static PrintPhotoRequest request(const std::string& printer, const std::string& path) {
    PrintPhotoRequest r;
    r.printer_name = printer;
    r.image_path = path;
    return r;
  }

  // The pages the backend received for a job.
  std::vector<RasterPage> pages_of(const std::string& queue, std::uint32_t job_id) {
    // A timeout is recorded without ending the test. read_raster then finds no file and returns no
    // pages, so callers must check the count before they index.
    EXPECT_TRUE(cups_->wait_for_job_output(queue, job_id)) << queue << " job " << job_id;
    return read_raster(cups_->job_output(queue, job_id));
  }

  // Looks a paper up by part of its name and returns the id of the first match. An empty string
  // means no match or unreadable capabilities, so callers check for it before printing.
  std::string paper_id_named(const std::string& printer, const std::string& name_part) {
    auto caps = read_printer_capabilities(*spooler, printer);
    EXPECT_TRUE(caps);
    if (caps)
      for (const auto& p : caps->paper_sizes)
        if (p.name.find(name_part) != std::string::npos) return p.id;
    return "";
  }

  static PrivateCups* cups_;
  static bool ready_;
  // Declared before spooler because members are initialised in order and the spooler's initialiser
  // takes the console. Swapping the two would hand over an object that is not constructed yet.
  support::ConsoleCapture console;
  std::shared_ptr<Spooler> spooler = new_cups_spooler(console);
};

PrivateCups* CupsSpooler::cups_ = nullptr;
bool CupsSpooler::ready_ = false;

// Compares what the spooler reports with what the test PPD declares, then with a raw queue, which
// has no PPD to report from.
TEST_F(CupsSpooler, ListsTheQueuesWithTheDefaultAndTheirPapers) {
  auto printers = list_spooler_printers(*spooler);
  ASSERT_TRUE(printers) << printers.error().message;
  EXPECT_EQ(*printers, (std::vector<PrinterInfo>{{"Fake", true, PrinterStatus::Ready},
                                                {"RawQ", false, PrinterStatus::Ready}}));

  auto caps = read_printer_capabilities(*spooler, "Fake");
  ASSERT_TRUE(caps) << caps.error().message;
  ASSERT_EQ(caps->paper_sizes.size(), 2u);
  // The PPD gives this paper as 288 × 432 points: 288 / 72 × 25.4 = 101.6 mm and 432 / 72 × 25.4 =
  // 152.4 mm. The comparison is exact, so the conversion may not add a rounding of its own.
  EXPECT_EQ(caps->paper_sizes[0].width_mm, 101.6f);
  EXPECT_EQ(caps->paper_sizes[0].height_mm, 152.4f);
  EXPECT_EQ(caps->paper_sizes[0].source, PaperSource::Driver);
  EXPECT_EQ(caps->paper_sizes[1].id, "driver:9");  // A4 keeps its well-known number
  EXPECT_TRUE(caps->supports_color);
  EXPECT_EQ(caps->max_copies, 9999u);
  EXPECT_EQ(caps->orientations, (std::vector<Orientation>{Orientation::Portrait, Orientation::Landscape}));

  auto raw = read_printer_capabilities(*spooler, "RawQ");
  ASSERT_TRUE(raw) << raw.error().message;
  // With no driver to list papers, the queue offers the built-in fallback list, and colour is not
  // claimed for it.
  EXPECT_EQ(raw->paper_sizes, fallback_paper_sizes());
  EXPECT_FALSE(raw->supports_color);

  // Names are matched by case: "fake" must not open the queue "Fake".
  EXPECT_EQ(read_printer_capabilities(*spooler, "fake").error(), PrintError(failure::kPrinterUnavailable));
}

// Prints one photo under each mix of two orientations, three fit modes and auto-rotation on or
// off, then probes the centre of each colour quadrant on the received page. The paper is 4 × 6 in
// at 100 dpi, hence 400 × 600 pixels. Where the photo should leave bands, probes also expect white
// there.
TEST_F(CupsSpooler, PlacesThePhotoByFitModeOrientationAndRotation) {
  struct Case {
    const char* what;
    Orientation orientation;
    FitMode fit;
    bool auto_rotate;
    std::vector<std::pair<std::array<std::uint32_t, 2>, Rgb>> probes;  // on the 400 × 600 page
  };
  // The photo is 300 × 150 with its quadrants red, green / blue, yellow.
  const std::vector<std::pair<std::array<std::uint32_t, 2>, Rgb>> upright = {
      {{100, 150}, kRed}, {{300, 150}, kGreen}, {{100, 450}, kBlue}, {{300, 450}, kYellow}};
  // A clockwise quarter turn moves the top-left red quadrant to the top right and the top-right
  // green one to the bottom right. Cover and stretch share these probes because both fill the page
  // and keep the quadrant borders on its centre lines.
  const std::vector<std::pair<std::array<std::uint32_t, 2>, Rgb>> turned = {
      {{300, 150}, kRed}, {{300, 450}, kGreen}, {{100, 150}, kBlue}, {{100, 450}, kYellow}};
  // A landscape page is 600 × 400 and lies turned counter-clockwise on the portrait raster:
  // landscape (x, y) lands at (y, 599 - x). Red's centre (150, 100) is therefore expected at (100,
  // 449).
  const std::vector<std::pair<std::array<std::uint32_t, 2>, Rgb>> landscape_full = {
      {{100, 449}, kRed}, {{100, 149}, kGreen}, {{300, 449}, kBlue}, {{300, 149}, kYellow}};
  // Contain scales the 300 × 150 photo by 2 to 600 × 300 on the 600 × 400 landscape page, leaving
  // 50 pixels above and below. On the raster these become white strips at x below 50 and from 350
  // on, which the probes at 25 and 375 hit.
  const std::vector<std::pair<std::array<std::uint32_t, 2>, Rgb>> landscape_band = {
      {{125, 449}, kRed}, {{125, 149}, kGreen}, {{275, 449}, kBlue}, {{275, 149}, kYellow},
      {{25, 300}, kWhite}, {{375, 300}, kWhite}};
  // For portrait contain the photo becomes 400 × 200 and covers y from 200 to 400, so the quadrant
  // centres sit at y 250 and 350. Turned, it becomes 300 × 600 and covers x from 50 to 350, with
  // centres at x 125 and 275. In landscape the photo already matches the page, so auto-rotation
  // must leave the probes unchanged.
  const Case cases[] = {
      {"portrait contain", Orientation::Portrait, FitMode::Contain, false,
       {{{100, 250}, kRed}, {{300, 250}, kGreen}, {{100, 350}, kBlue}, {{300, 350}, kYellow},
        {{200, 100}, kWhite}, {{200, 500}, kWhite}}},
      {"portrait contain turned", Orientation::Portrait, FitMode::Contain, true,
       {{{275, 150}, kRed}, {{275, 450}, kGreen}, {{125, 150}, kBlue}, {{125, 450}, kYellow},
        {{25, 300}, kWhite}, {{375, 300}, kWhite}}},
      {"portrait cover", Orientation::Portrait, FitMode::Cover, false, upright},
      {"portrait cover turned", Orientation::Portrait, FitMode::Cover, true, turned},
      {"portrait stretch", Orientation::Portrait, FitMode::Stretch, false, upright},
      {"portrait stretch turned", Orientation::Portrait, FitMode::Stretch, true, turned},
      {"landscape contain", Orientation::Landscape, FitMode::Contain, false, landscape_band},
      {"landscape contain, nothing to turn", Orientation::Landscape, FitMode::Contain, true, landscape_band},
      {"landscape cover", Orientation::Landscape, FitMode::Cover, false, landscape_full},
      {"landscape cover, nothing to turn", Orientation::Landscape, FitMode::Cover, true, landscape_full},
      {"landscape stretch", Orientation::Landscape, FitMode::Stretch, false, landscape_full},
      {"landscape stretch, nothing to turn", Orientation::Landscape, FitMode::Stretch, true, landscape_full},
  };
  const std::string path = photo_file(300, 150);
  // Every job is queued first; the scheduler works through them while the first is read.
  std::vector<std::uint32_t> jobs;
  for (const auto& c : cases) {
    auto r = request("Fake", path);
    r.orientation = c.orientation;
    r.fit_mode = c.fit;
    r.auto_rotate = c.auto_rotate;
    auto result = print_photo_to_spooler(*spooler, r);
    ASSERT_TRUE(result) << c.what << ": " << result.error().message;
    // jobs[i] belongs to cases[i]. The assertion above ends the test on a failed print, so the two
    // lists cannot drift apart.
    jobs.push_back(*result->job_id);
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const auto& c = cases[i];
    const auto pages = pages_of("Fake", jobs[i]);
    // The count and the dimensions are fatal checks because pages[0] and the unchecked page.at()
    // below depend on them.
    ASSERT_EQ(pages.size(), 1u) << c.what;
    const auto& page = pages[0];
    EXPECT_EQ(page.size_name, "w288h432") << c.what;
    ASSERT_EQ(page.width, 400u) << c.what;
    ASSERT_EQ(page.height, 600u) << c.what;
    // The tolerance is wider than the default of near(), since these colours have passed through
    // the JPEG and the print filters. It still tells the quadrants apart: red and yellow differ by
    // 255 in green, far more than 60.
    for (const auto& [at, colour] : c.probes)
      EXPECT_TRUE(near(page.at(at[0], at[1]), colour, 60))
          << c.what << " at " << at[0] << "," << at[1] << ": " << page.at(at[0], at[1])[0] << " "
          << page.at(at[0], at[1])[1] << " " << page.at(at[0], at[1])[2];
  }
}

// Follows copies and each kind of paper id through to the received page. One file serves all the
// requests, so only the settings differ.
TEST_F(CupsSpooler, CopiesAndPapers) {
  const std::string path = photo_file(300, 150);
  auto two = request("Fake", path);
  two.copies = 2;
  auto result = print_photo_to_spooler(*spooler, two);
  ASSERT_TRUE(result) << result.error().message;
  // The test PPD leaves copies to the filters, so two copies arrive as two pages in the output of
  // one job.
  EXPECT_EQ(pages_of("Fake", *result->job_id).size(), 2u);

  auto a4 = request("Fake", path);
  a4.paper_size_id = "driver:9";
  result = print_photo_to_spooler(*spooler, a4);
  ASSERT_TRUE(result) << result.error().message;
  auto pages = pages_of("Fake", *result->job_id);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].size_name, "A4");

  auto by_number = request("Fake", path);
  // Uses the id the spooler itself hands out for the "4 x 6 in" entry of the PPD, so listing and
  // printing must agree on it.
  by_number.paper_size_id = paper_id_named("Fake", "4 x 6");
  ASSERT_NE(*by_number.paper_size_id, "");
  result = print_photo_to_spooler(*spooler, by_number);
  ASSERT_TRUE(result) << result.error().message;
  // at(0) throws on an empty list, so a job without pages fails the test instead of reading past
  // the end.
  EXPECT_EQ(pages_of("Fake", *result->job_id).at(0).size_name, "w288h432");

  auto fallback = request("Fake", path);
  // A fallback id is accepted on a queue with a driver when the driver has a paper of that size,
  // and it then prints on the driver's own w288h432.
  fallback.paper_size_id = "fallback:4x6";
  result = print_photo_to_spooler(*spooler, fallback);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(pages_of("Fake", *result->job_id).at(0).size_name, "w288h432");

  // Fake's PPD has neither a 2 × 6 paper nor custom sizes, so the request must be refused.
  fallback.paper_size_id = "fallback:2x6";
  EXPECT_EQ(print_photo_to_spooler(*spooler, fallback).error(), PrintError(failure::kPaperUnsupported));
  auto unknown = request("Fake", path);
  unknown.paper_size_id = "driver:12345";
  EXPECT_EQ(print_photo_to_spooler(*spooler, unknown).error(), PrintError(failure::kPaperUnsupported));

  // A raw queue lists no papers and has no default paper.
  EXPECT_EQ(print_photo_to_spooler(*spooler, request("RawQ", path)).error(), PrintError(failure::kNoPrintSettings));
}

// Puts queues into different states and checks both the listed status and what happens to a print.
// Each state gets a queue of its own, so Fake and RawQ stay usable for the other tests.
TEST_F(CupsSpooler, PrinterStatesDecideWhetherAJobIsAccepted) {
  const std::string path = photo_file(40, 20);
  // Paused and out of paper: the job waits in the queue.
  ASSERT_TRUE(cups_->add_photo_queue("Tray"));
  // The backend passes these lines to the scheduler while it handles a job, so writing them
  // changes nothing until run_raw_job sends one through. That job must come before cupsdisable, as
  // a stopped queue would never deliver its output.
  cups_->set_backend_status("Tray", "STATE: +media-empty-error\n");
  ASSERT_TRUE(cups_->run_raw_job("Tray"));
  ASSERT_TRUE(cups_->run_tool({"cupsdisable", "Tray"}));
  auto printers = list_spooler_printers(*spooler);
  ASSERT_TRUE(printers);
  // Index 2 holds as long as Fake and RawQ are the only queues listed ahead of Tray.
  EXPECT_EQ(printers->at(2), (PrinterInfo{"Tray", false, PrinterStatus::Paused}));
  auto queued = print_photo_to_spooler(*spooler, request("Tray", path));
  ASSERT_TRUE(queued) << queued.error().message;
  EXPECT_EQ(read_spooler_job_status(*spooler, "Tray", *queued->job_id)->status, PrintJobState::Queued);

  // Shut down: refused before any job.
  ASSERT_TRUE(cups_->add_photo_queue("Gone"));
  cups_->set_backend_status("Gone", "STATE: +shutdown\n");
  ASSERT_TRUE(cups_->run_raw_job("Gone"));
  // Takes in finished jobs too (-W all), so an unchanged listing afterwards shows that the refused
  // print left no job behind, not even a cancelled one.
  const auto jobs_before = cups_->run_tool({"lpstat", "-W", "all", "-o", "Gone"});
  EXPECT_EQ(print_photo_to_spooler(*spooler, request("Gone", path)).error(), PrintError(failure::kPrinterOffline));
  EXPECT_EQ(cups_->run_tool({"lpstat", "-W", "all", "-o", "Gone"}), jobs_before);

  // Low on paper is a warning: the printer still prints.
  ASSERT_TRUE(cups_->add_photo_queue("Warn"));
  cups_->set_backend_status("Warn", "STATE: +media-empty-warning\n");
  ASSERT_TRUE(cups_->run_raw_job("Warn"));
  printers = list_spooler_printers(*spooler);
  ASSERT_TRUE(printers);
  // Warn is expected last in the list, so a queue listed after it would break this check.
  EXPECT_EQ(printers->back(), (PrinterInfo{"Warn", false, PrinterStatus::Ready}));
  auto warned = print_photo_to_spooler(*spooler, request("Warn", path));
  ASSERT_TRUE(warned) << warned.error().message;
  EXPECT_EQ(pages_of("Warn", *warned->job_id).size(), 1u);

  // Not accepting jobs.
  ASSERT_TRUE(cups_->add_photo_queue("Closed"));
  // The queue stays enabled but takes no new jobs, a different state from the paused one above,
  // where the job is accepted and waits.
  ASSERT_TRUE(cups_->run_tool({"cupsreject", "Closed"}));
  EXPECT_EQ(print_photo_to_spooler(*spooler, request("Closed", path)).error(), PrintError(failure::kPrinterError));
}

// A job id alone is not enough to reach a job: the printer's name must fit as well. The job is
// held without end so that it cannot finish while the test looks at it.
TEST_F(CupsSpooler, AHeldJobIsReadAndCancelledOnlyThroughItsOwnPrinter) {
  const auto file = cups_->root() / "held.txt";
  std::ofstream(file) << "held\n";
  auto held = cups_->submit_with_lp("Fake", {"-H", "indefinite", "-o", "raw"}, file);
  ASSERT_TRUE(held);
  EXPECT_EQ(read_spooler_job_status(*spooler, "Fake", *held)->status, PrintJobState::Paused);
  // Another printer's job is not this printer's business.
  EXPECT_EQ(read_spooler_job_status(*spooler, "RawQ", *held),
            (PrintJobStatus{PrintJobState::Unknown, std::string(kJobGoneMessage)}));
  EXPECT_EQ(cancel_spooler_job(*spooler, "RawQ", *held).error(), PrintError(failure::kCancelFailed));
  // The refused cancellation must also have had no effect: the job is still held.
  EXPECT_EQ(read_spooler_job_status(*spooler, "Fake", *held)->status, PrintJobState::Paused);

  EXPECT_EQ(cancel_spooler_job(*spooler, "Fake", *held),
            (PrintResult{true, *held, "Fake", "Print job cancellation requested."}));
  EXPECT_EQ(read_spooler_job_status(*spooler, "Fake", *held)->status, PrintJobState::Cancelled);
  EXPECT_EQ(read_spooler_job_status(*spooler, "Fake", 999999),
            (PrintJobStatus{PrintJobState::Unknown, std::string(kJobGoneMessage)}));
  // Cancelling a job that does not exist is an error, while asking for its status above gives
  // Unknown.
  EXPECT_EQ(cancel_spooler_job(*spooler, "Fake", 999999).error(), PrintError(failure::kCancelFailed));
}

// The connection that read a printer's details is the one its job goes out on; a scheduler
// that restarted in between (closing every client connection) still gets the job, or the
// print fails: never a job id for nothing.
TEST_F(CupsSpooler, AJobAfterTheSchedulerRestartedIsSubmittedOrFails) {
  // Calls the spooler step by step instead of through print_photo_to_spooler, so that the restart
  // can be placed between reading the details and submitting.
  auto details = spooler->read_printer_details("Fake");
  ASSERT_TRUE(details) << details.error().message;
  auto page = spooler->prepare_page(*details, PaperChoice{});
  ASSERT_TRUE(page) << page.error().message;
  // Returns once the reload is logged and the socket accepts connections again, so the submission
  // below meets a running scheduler over a connection opened before the restart.
  ASSERT_TRUE(cups_->restart());
  core::RgbaImage white(60, 90);
  // Sets all four channels to 255: white and fully opaque.
  std::fill_n(white.data(), white.byte_count(), std::uint8_t{0xFF});
  auto pdf = make_page_pdf(white, *page);
  ASSERT_TRUE(pdf) << pdf.error();
  auto job = spooler->submit_page(*details, *page, *pdf, "After a restart", 1);
  ASSERT_TRUE(job) << job.error().message;
  // The id has to stand for a real job, so its page must have reached the backend.
  EXPECT_EQ(pages_of("Fake", *job).size(), 1u);
}

// The request names no paper, so the page must come out on the queue's default size.
TEST_F(CupsSpooler, TheTestPagePrints) {
  PrintTestRequest r;
  r.printer_name = "Fake";
  r.fit_mode = FitMode::Contain;
  r.auto_rotate = true;
  auto result = print_test_page_to_spooler(*spooler, r, 1'700'000'000);
  ASSERT_TRUE(result) << result.error().message;
  const auto pages = pages_of("Fake", *result->job_id);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].size_name, "w288h432");
}

// Whatever the capabilities offer must be printable: each listed paper id goes back into a print
// request on the same queue.
TEST_F(CupsSpooler, EveryOfferedPaperPrints) {
  // A driver with custom sizes; the default queue's driver has none; the raw queue has no driver.
  ASSERT_TRUE(cups_->add_photo_queue("Roll", 100, true));
  const std::string path = photo_file(40, 20);
  for (const std::string queue : {"Fake", "Roll", "RawQ"}) {
    auto caps = read_printer_capabilities(*spooler, queue);
    ASSERT_TRUE(caps) << queue << ": " << caps.error().message;
    ASSERT_FALSE(caps->paper_sizes.empty()) << queue;
    for (const auto& paper : caps->paper_sizes) {
      auto r = request(queue, path);
      r.paper_size_id = paper.id;
      auto result = print_photo_to_spooler(*spooler, r);
      ASSERT_TRUE(result) << queue << " " << paper.id << ": " << result.error().message;
      ASSERT_TRUE(cups_->wait_for_job_output(queue, *result->job_id)) << queue << " " << paper.id;
      // For the queues with a driver, arrival at the backend is enough here. Only the raw queue
      // delivers the PDF unchanged, so only there can its page box be read.
      if (queue != "RawQ") continue;
      // The page goes to the device as it is: a PDF of the paper.
      std::ifstream in(cups_->job_output(queue, *result->job_id), std::ios::binary);
      const std::string pdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(pdf.rfind("%PDF-", 0), 0u) << paper.id;
      char box[64];
      // Millimetres become points by × 72 / 25.4, so 101.6 × 152.4 mm must appear as [0 0 288.000
      // 432.000]. The text is compared literally, so the three decimals and the single spaces
      // count.
      std::snprintf(box, sizeof box, "/MediaBox [0 0 %.3f %.3f]", paper.width_mm * 72.0 / 25.4,
                    paper.height_mm * 72.0 / 25.4);
      EXPECT_NE(pdf.find(box), std::string::npos) << paper.id << " has no " << box;
    }
  }
  EXPECT_EQ(read_printer_capabilities(*spooler, "RawQ")->paper_sizes, fallback_paper_sizes());

  // A size the driver lists no paper of prints as a custom size where the driver takes one.
  auto strip = request("Roll", path);
  // 2 × 6 in is 144 × 432 points, inside the 36 to 612 by 36 to 1008 range that Roll's custom size
  // lines allow.
  strip.paper_size_id = "fallback:2x6";
  auto result = print_photo_to_spooler(*spooler, strip);
  ASSERT_TRUE(result) << result.error().message;
  const auto pages = pages_of("Roll", *result->job_id);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].width, 200u);  // 2 × 6 in at 100 dpi
  EXPECT_EQ(pages[0].height, 600u);
  // The same request fails on Fake, whose PPD lacks the custom size lines.
  strip.printer_name = "Fake";
  EXPECT_EQ(print_photo_to_spooler(*spooler, strip).error(), PrintError(failure::kPaperUnsupported));
}

// Talks to another scheduler (or none) from a fresh thread, which reads the server anew.
std::expected<std::vector<PrinterInfo>, PrintError> list_on(const std::string& server, core::Console& console) {
  std::expected<std::vector<PrinterInfo>, PrintError> result = std::vector<PrinterInfo>{};
  // cupsSetServer affects the calling thread alone, so the test's own thread keeps its scheduler.
  // The join comes before the return because the thread writes result by reference.
  std::thread([&] {
    cupsSetServer(server.c_str());
    auto spooler = new_cups_spooler(console);
    result = list_spooler_printers(*spooler);
  }).join();
  return result;
}

TEST_F(CupsSpooler, AnEmptySchedulerListsNothingAndNoSchedulerIsAFailure) {
  // A second scheduler with its own folder and socket. It has no queues, and its destructor stops
  // it when the test ends.
  PrivateCups empty;
  ASSERT_TRUE(empty.ok()) << empty.problem();
  // No printers is a success with an empty list, to be told apart from the error below, where
  // nothing listens on the socket.
  EXPECT_EQ(list_on(empty.socket_path(), console), std::vector<PrinterInfo>{});
  EXPECT_EQ(list_on((cups_->root() / "run" / "none.sock").string(), console).error(),
            PrintError(failure::kDiscoveryFailed));
  ASSERT_FALSE(console.err_lines().empty());
  EXPECT_EQ(console.err_lines().back().rfind("[Printing] printer_discovery_failed: ", 0), 0u);
}

// 0xE9 is é in ISO 8859-1 but not valid UTF-8 by itself. The name is expected back with that byte
// replaced by U+FFFD (EF BF BD), without spoiling the rest of the list.
TEST_F(CupsSpooler, AQueueNamedInAnotherEncodingIsListedBesideTheOthers) {
  const std::string device = "pvfake:" + (cups_->root() / "out" / "latin1").string();
  ASSERT_TRUE(cups_->run_tool({"lpadmin", "-p", "Caf\xE9", "-E", "-v", device}));
  auto printers = list_spooler_printers(*spooler);
  // Removed before the assertion, which would otherwise leave the queue behind for later tests
  // when it fails.
  cups_->run_tool({"lpadmin", "-x", "Caf\xE9"});
  ASSERT_TRUE(printers) << printers.error().message;
  std::vector<std::string> names;
  for (const auto& p : *printers) names.push_back(p.name);
  // Other tests of the suite may have added queues of their own; these three must be there.
  for (const std::string expected : {"Caf\xEF\xBF\xBD", "Fake", "RawQ"})
    EXPECT_NE(std::ranges::find(names, expected), names.end()) << expected;
}

}  // namespace
}  // namespace pictova::printing

namespace pictova::printing {
namespace {

// Runs `call` from a fresh thread talking to `server` (which that thread reads anew).
template <typename Call>
void on_server(const std::string& server, Call call) {
  // Joining before the return lets call write to its caller's locals by reference.
  std::thread([&] {
    cupsSetServer(server.c_str());
    call();
  }).join();
}

// Runs failing calls one by one and checks both the error returned and the console: exactly one
// line, with the printing prefix, and no text that speaks of success.
TEST_F(CupsSpooler, FailureLinesSayWhatFailed) {
  const std::string path = photo_file(40, 20);
  // Answers every request with a body that is no IPP message.
  support::FakeHttpPeer garbled;
  garbled.on("POST", "/", support::FakeReply(200, "not ipp", "application/ipp"));
  const std::string garbled_server = "127.0.0.1:" + std::to_string(garbled.port());
  const std::string no_server = (cups_->root() / "run" / "none.sock").string();

  // call gives the error, or nothing when the operation went through. Nothing never equals an
  // error, so an unexpected success fails the comparison.
  struct Case {
    const char* what;
    std::function<std::optional<PrintError>()> call;
    PrintError error;
  };
  // Builds the call for later. printer and paper are copied because they end when photo_on
  // returns; path and the fixture outlive the cases and are used by reference.
  const auto photo_on = [&](const std::string& printer, std::optional<std::string> paper) {
    return [&, printer, paper]() -> std::optional<PrintError> {
      auto r = request(printer, path);
      r.paper_size_id = paper;
      auto result = print_photo_to_spooler(*spooler, r);
      return result ? std::nullopt : std::optional(result.error());
    };
  };
  const auto elsewhere = [&](const std::string& server, bool list) {
    return [&, server, list]() -> std::optional<PrintError> {
      std::optional<PrintError> error;
      // on_server joins its thread, so error is settled when it is returned.
      on_server(server, [&] {
        auto other = new_cups_spooler(console);
        if (list) {
          if (auto r = list_spooler_printers(*other); !r) error = r.error();
        } else if (auto r = read_printer_capabilities(*other, "Fake"); !r) {
          error = r.error();
        }
      });
      return error;
    };
  };
  const Case cases[] = {
      {"a paper the printer lists no size of", photo_on("Fake", "fallback:2x6"), failure::kPaperUnsupported},
      {"a paper number the printer lists not", photo_on("Fake", "driver:12345"), failure::kPaperUnsupported},
      {"no default paper", photo_on("RawQ", std::nullopt), failure::kNoPrintSettings},
      {"no printer of the name", photo_on("Nobody", std::nullopt), failure::kPrinterUnavailable},
      {"a job the printer does not have",
       [&]() -> std::optional<PrintError> {
         auto r = cancel_spooler_job(*spooler, "Fake", 999999);
         return r ? std::nullopt : std::optional(r.error());
       },
       failure::kCancelFailed},
      {"a scheduler whose answer is unreadable, listing", elsewhere(garbled_server, true), failure::kDiscoveryFailed},
      {"a scheduler whose answer is unreadable, opening", elsewhere(garbled_server, false),
       failure::kPrinterUnavailable},
      {"no scheduler, listing", elsewhere(no_server, true), failure::kDiscoveryFailed},
      {"no scheduler, opening", elsewhere(no_server, false), failure::kPrinterUnavailable},
  };
  for (const auto& c : cases) {
    // Lines of the previous case must not count towards this one.
    console.clear();
    EXPECT_EQ(c.call(), c.error) << c.what;
    const auto lines = console.err_lines();
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0].rfind("[Printing] ", 0), 0u) << lines[0];
    // "successful-ok" is the IPP name for status zero. Its presence would mean the line quotes a
    // status that does not describe the failure.
    EXPECT_EQ(lines[0].find("successful-ok"), std::string::npos) << c.what << ": " << lines[0];
    EXPECT_EQ(lines[0].find("Success"), std::string::npos) << c.what << ": " << lines[0];
  }
}

}  // namespace
}  // namespace pictova::printing
