/*
 * Checks how raw spooler bits become printer and job states, and how the list, capabilities, job
 * status and cancel queries behave on top of them. The bit tests are tables fed straight into the
 * mapping functions. The query tests fill an in-memory FakeSpooler with printers and jobs before
 * calling, and compare whole results or error values. Where a request must be turned down early,
 * the fake's call count is taken before and after to show that the spooler was not reached.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "printing/print_commands.hpp"
#include "printing/spooler.hpp"
#include "support/fake_spooler.hpp"

namespace pictova::printing {
namespace {

using support::FakeSpooler;

// The rows with two bits fix the precedence: offline beats paused, paused beats error, and error
// beats printing. Single-bit rows cannot show an order, so moving a check in the mapping breaks
// only the pairs.
TEST(PrinterStatusBits, FirstMatchWins) {
  using namespace printer_bit;
  struct Case {
    std::uint32_t bits;
    PrinterStatus status;
  };
  // A printer at work reads Unknown rather than Ready, and an error bit still shows through the
  // work: kPrinting alone is Unknown, kPrinting with kPaperOut is Error.
  const Case cases[] = {
      {0, PrinterStatus::Ready},
      {kOffline | kError, PrinterStatus::Offline},
      {kServerOffline | kPaused, PrinterStatus::Offline},
      {kPaused | kPaperOut, PrinterStatus::Paused},
      {kError, PrinterStatus::Error},
      {kPaperJam, PrinterStatus::Error},
      {kPaperOut, PrinterStatus::Error},
      {kPaperProblem, PrinterStatus::Error},
      {kNotAvailable, PrinterStatus::Error},
      {kDoorOpen, PrinterStatus::Error},
      {kDriverUpdateNeeded, PrinterStatus::Error},
      {kPrinting, PrinterStatus::Unknown},
      {kBusy, PrinterStatus::Unknown},
      {kProcessing | kPrinting, PrinterStatus::Unknown},
      {kPrinting | kPaperOut, PrinterStatus::Error},
      {0x20, PrinterStatus::Ready},  // a bit no row tests
  };
  for (const auto& c : cases) EXPECT_EQ(printer_status_from_bits(c.bits), c.status) << std::hex << c.bits;
}

// The suffix decides whether a fault counts: "-warning" and "-report" leave the printer usable,
// while "-error" or no suffix makes it an Error. Offline is the exception, since "offline-report"
// still reads Offline, and a bare "connecting-to-device" is no fault at all.
TEST(PrinterStatusBits, CupsReasonsCountAsErrorsOnlyWhenBareOrErrors) {
  struct Case {
    const char* reasons;
    const char* state;  // 3 idle, 4 processing, 5 stopped
    const char* accepting;
    PrinterStatus status;
  };
  // Reasons are judged one by one: in "media-low-report,media-jam" the first is ignored and the
  // second gives Error. State and accepting weigh in too: refusing jobs turns a mere warning into
  // Error, and state 5 gives Paused even beside "media-empty-error".
  const Case cases[] = {
      {"none", "3", "true", PrinterStatus::Ready},
      {"media-empty-warning", "3", "true", PrinterStatus::Ready},
      {"media-empty-report", "3", "true", PrinterStatus::Ready},
      {"media-jam-warning,door-open-report,toner-low-warning", "3", "true", PrinterStatus::Ready},
      {"marker-supply-low-warning", "4", "true", PrinterStatus::Unknown},
      {"media-empty", "3", "true", PrinterStatus::Error},
      {"media-empty-error", "3", "true", PrinterStatus::Error},
      {"media-low-report,media-jam", "3", "true", PrinterStatus::Error},
      {"door-open-error", "3", "true", PrinterStatus::Error},
      {"toner-empty-error", "3", "true", PrinterStatus::Error},
      {"media-empty-warning", "3", "false", PrinterStatus::Error},
      {"media-empty-error", "5", "true", PrinterStatus::Paused},
      {"paused,media-empty-warning", "3", "true", PrinterStatus::Paused},
      {"offline-report", "3", "true", PrinterStatus::Offline},
      {"shutdown", "3", "true", PrinterStatus::Offline},
      {"connecting-to-device", "3", "true", PrinterStatus::Ready},
  };
  // The text goes through both steps, reasons to bits and bits to status, so the precedence of the
  // bit mapping holds here as well.
  for (const auto& c : cases)
    EXPECT_EQ(printer_status_from_bits(cups_printer_bits(c.reasons, c.state, c.accepting)), c.status)
        << c.reasons << " state " << c.state << " accepting " << c.accepting;
}

// The order runs cancelled, error, offline, paper out, paused, and only then progress. kPrinted
// alone is still Printing, as a job counts as Completed only with kComplete. No bits at all means
// Unknown, whereas the same zero means Ready for a printer.
TEST(JobStatusBits, FirstMatchWins) {
  using namespace job_bit;
  struct Case {
    std::uint32_t bits;
    PrintJobState state;
  };
  const Case cases[] = {
      {0, PrintJobState::Unknown},
      {kDeleting | kError, PrintJobState::Cancelled},
      {kDeleted, PrintJobState::Cancelled},
      {kError | kOffline, PrintJobState::Error},
      {kOffline | kPaperOut, PrintJobState::Offline},
      {kPaperOut | kPaused, PrintJobState::PaperOut},
      {kSpooling | kPaused, PrintJobState::Paused},
      {kComplete | kPrinted, PrintJobState::Completed},
      {kPrinted, PrintJobState::Printing},
      {kPrinting, PrintJobState::Printing},
      {kRenderingLocally, PrintJobState::Printing},
      {kSpooling, PrintJobState::Queued},
  };
  for (const auto& c : cases) EXPECT_EQ(job_state_from_bits(c.bits), c.state) << std::hex << c.bits;
}

// Leaves the capabilities at their defaults, so a printer made here lists no paper until a test
// fills it in; a status of 0 reads as Ready.
FakeSpooler::Printer printer(std::string name, bool is_default = false, std::uint32_t status = 0) {
  FakeSpooler::Printer p;
  p.name = std::move(name);
  p.is_default = is_default;
  p.status = status;
  return p;
}

TEST(SpoolerQueries, ListsPrintersInTheSpoolersOrderLeavingOutNamelessEntries) {
  FakeSpooler spooler;
  spooler.add_printer(printer("Zeta", false, printer_bit::kPaused));
  spooler.add_printer(printer(""));
  spooler.add_printer(printer("Alpha", true, printer_bit::kPrinting));
  auto list = list_spooler_printers(spooler);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<PrinterInfo>{{"Zeta", false, PrinterStatus::Paused},
                                            {"Alpha", true, PrinterStatus::Unknown}}));

  // No printers is a success with an empty list, and a failed listing hands back the spooler's own
  // error, so callers can tell the two apart.
  FakeSpooler empty;
  EXPECT_EQ(list_spooler_printers(empty), std::vector<PrinterInfo>{});
  empty.fail_list = PrintError(failure::kDiscoveryFailed);
  EXPECT_EQ(list_spooler_printers(empty).error(), PrintError(failure::kDiscoveryFailed));
}

TEST(SpoolerQueries, CapabilitiesFallBackToTheCatalogueWhenTheDriverListsNoPaper) {
  FakeSpooler spooler;
  auto with_papers = printer("Photo");
  with_papers.capabilities.paper_sizes = {{"driver:9", "A4", 210, 297, PaperSource::Driver}};
  spooler.add_printer(with_papers);
  spooler.add_printer(printer("Bare"));
  EXPECT_EQ(read_printer_capabilities(spooler, "Photo")->paper_sizes, with_papers.capabilities.paper_sizes);
  auto bare = read_printer_capabilities(spooler, "Bare");
  ASSERT_TRUE(bare);
  // The size is pinned as well because the next comparison alone would still pass if the catalogue
  // itself lost entries.
  ASSERT_EQ(bare->paper_sizes.size(), 5u);
  EXPECT_EQ(bare->paper_sizes, fallback_paper_sizes());
  EXPECT_EQ(read_printer_capabilities(spooler, "Nope").error(), PrintError(failure::kPrinterUnavailable));
}

TEST(SpoolerQueries, JobStatusReadsKnownJobsAndCallsOthersGone) {
  FakeSpooler spooler;
  spooler.add_printer(printer("Booth"));
  spooler.add_printer(printer("Other"));
  spooler.set_job("Booth", 7, {job_bit::kPrinting, "printing page 1"});
  spooler.set_job("Other", 8, {job_bit::kSpooling, std::nullopt});

  EXPECT_EQ(read_spooler_job_status(spooler, "Booth", 7),
            (PrintJobStatus{PrintJobState::Printing, "printing page 1"}));
  // A missing job is a normal answer with a message, not an error; only an unknown printer gives
  // an error.
  const PrintJobStatus gone{PrintJobState::Unknown, std::string(kJobGoneMessage)};
  EXPECT_EQ(read_spooler_job_status(spooler, "Booth", 8), gone);  // another printer's job
  EXPECT_EQ(read_spooler_job_status(spooler, "Booth", 99), gone);
  EXPECT_EQ(read_spooler_job_status(spooler, "Nope", 7).error(), PrintError(failure::kPrinterUnavailable));

  // Ids the spooler cannot hold are answered without asking it.
  const auto before = spooler.call_count();
  EXPECT_EQ(read_spooler_job_status(spooler, "Booth", 0), gone);
  // This is 2^31, one more than a signed 32-bit integer can hold (2,147,483,647).
  EXPECT_EQ(read_spooler_job_status(spooler, "Booth", 2'147'483'648u), gone);
  EXPECT_EQ(spooler.call_count(), before);
}

TEST(SpoolerQueries, CancelReportsTheRequestOrTheFailure) {
  FakeSpooler spooler;
  spooler.add_printer(printer("Booth"));
  spooler.set_job("Booth", 7, {job_bit::kSpooling, std::nullopt});
  EXPECT_EQ(cancel_spooler_job(spooler, "Booth", 7),
            (PrintResult{true, 7, "Booth", "Print job cancellation requested."}));
  EXPECT_EQ(spooler.cancelled(), std::vector<std::uint32_t>{7});
  // Job 8 was never set. Cancelling it is a failure, although asking for the status of such a job
  // succeeds.
  EXPECT_EQ(cancel_spooler_job(spooler, "Booth", 8).error(), PrintError(failure::kCancelFailed));

  const auto before = spooler.call_count();
  // Zero, the first id past the signed 32-bit range and the largest unsigned value cover both ends
  // of what is refused up front.
  for (std::uint32_t id : {0u, 2'147'483'648u, 4'294'967'295u}) {
    EXPECT_EQ(cancel_spooler_job(spooler, "Booth", id).error(), PrintError(failure::kCancelFailed)) << id;
  }
  EXPECT_EQ(spooler.call_count(), before);
  // Four cancellations have failed by now, job 8 and the three ids above, yet three lines are
  // expected, so failures and error lines do not match one to one.
  EXPECT_EQ(spooler.capture().err_lines().size(), 3u);
}

TEST(PrintingTask, ListsOnTheBlockingPoolAndTurnsAnEscapedExceptionIntoAnError) {
  FakeSpooler spooler;
  spooler.add_printer(printer("Booth", true));
  EXPECT_EQ(run_printing_task(spooler), (std::vector<PrinterInfo>{{"Booth", true, PrinterStatus::Ready}}));
  // The hook throws from inside the spooler call. The task has to catch it and return an error
  // value carrying the exception's text after a fixed prefix.
  spooler.on_call = [](std::string_view) { throw std::runtime_error("spooler vanished"); };
  auto failed = run_printing_task(spooler);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), PrintError(code::kPrintingTaskFailed, "Printing task failed: spooler vanished"));
}

}  // namespace
}  // namespace pictova::printing
