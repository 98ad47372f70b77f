// What printing needs of the operating system's print spooler, and the queries built on it.
// A back end (spooler_cups.cpp here) answers in the spooler's own terms: printer and job
// status bits, the papers a printer lists, one finished page to send. Everything the kiosk
// decides itself (status mapping, paper ids, placement, the page's pixels) stays outside it.
// Every call is blocking and keeps no state between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "printing/print_types.hpp"

namespace pictova::core {
class Console;
}

namespace pictova::printing {

// Printer status bits. The values are those of the Windows spooler, so that both mapping
// tables read the same on every back end.
namespace printer_bit {
inline constexpr std::uint32_t kPaused = 0x1;
inline constexpr std::uint32_t kError = 0x2;
inline constexpr std::uint32_t kPaperJam = 0x8;
inline constexpr std::uint32_t kPaperOut = 0x10;
inline constexpr std::uint32_t kPaperProblem = 0x40;
inline constexpr std::uint32_t kOffline = 0x80;
inline constexpr std::uint32_t kBusy = 0x200;
inline constexpr std::uint32_t kPrinting = 0x400;
inline constexpr std::uint32_t kNotAvailable = 0x1000;
inline constexpr std::uint32_t kProcessing = 0x4000;
inline constexpr std::uint32_t kDoorOpen = 0x400000;
inline constexpr std::uint32_t kServerOffline = 0x2000000;
inline constexpr std::uint32_t kDriverUpdateNeeded = 0x4000000;
// Every bit that means the printer reports an error.
inline constexpr std::uint32_t kErrorMask = 0x440105A;
inline constexpr std::uint32_t kBusyMask = 0x4600;
}  // namespace printer_bit

// Job status bits, with the Windows spooler's values for the same reason.
namespace job_bit {
inline constexpr std::uint32_t kPaused = 0x1;
inline constexpr std::uint32_t kError = 0x2;
inline constexpr std::uint32_t kDeleting = 0x4;
inline constexpr std::uint32_t kSpooling = 0x8;
inline constexpr std::uint32_t kPrinting = 0x10;
inline constexpr std::uint32_t kOffline = 0x20;
inline constexpr std::uint32_t kPaperOut = 0x40;
inline constexpr std::uint32_t kPrinted = 0x80;
inline constexpr std::uint32_t kDeleted = 0x100;
inline constexpr std::uint32_t kComplete = 0x1000;
inline constexpr std::uint32_t kRenderingLocally = 0x4000;
}  // namespace job_bit

PrinterStatus printer_status_from_bits(std::uint32_t bits);
PrintJobState job_state_from_bits(std::uint32_t bits);

// The text of a job the spooler no longer knows (a successful status reply).
inline constexpr std::string_view kJobGoneMessage =
    "The job is no longer in the spooler; it may have completed or been removed.";
inline constexpr std::string_view kJobQueuedMessage = "Print job queued in the Windows spooler.";
inline constexpr std::string_view kJobCancelRequestedMessage = "Print job cancellation requested.";

// Job ids the spooler can hold; others are never asked about.
inline constexpr std::uint32_t kMaxSpoolerJobId = 2'147'483'647;

// One printer as the spooler lists it.
struct SpoolerPrinter {
  std::string name;
  bool is_default = false;
  std::uint32_t status = 0;  // printer_bit values
  bool operator==(const SpoolerPrinter&) const = default;
};

// What printing reads of one printer before it prints.
struct PrinterDetails {
  std::string name;  // as the spooler reports it
  std::string driver_name;
  // The port (device address) can hold credentials: only whether there is one is kept.
  bool has_port = false;
  std::uint32_t status = 0;  // printer_bit values
  // What the back end opened to read these details, kept for the page and the job of the
  // one print that follows (so that they need not ask the spooler again); not part of the
  // value, and given back with the details.
  struct BackendHold {
    std::shared_ptr<void> state;
    bool operator==(const BackendHold&) const { return true; }
  };
  BackendHold backend;
  bool operator==(const PrinterDetails&) const = default;
};

// One job as the spooler reports it.
struct SpoolerJob {
  std::uint32_t status = 0;  // job_bit values
  std::optional<std::string> message;
  bool operator==(const SpoolerJob&) const = default;
};

// The paper a page is to be printed on, as the request chose it.
struct PaperChoice {
  enum class Kind { PrinterDefault, Driver, Custom };
  Kind kind = Kind::PrinterDefault;
  std::int16_t driver_number = 0;  // Kind::Driver
  float width_mm = 0;              // Kind::Custom
  float height_mm = 0;
  bool operator==(const PaperChoice&) const = default;
};

// The chosen paper on one printer, in its portrait geometry as the printer lists it.
struct PageSetup {
  float paper_width_mm = 0;
  float paper_height_mm = 0;
  float margin_left_mm = 0;
  float margin_bottom_mm = 0;
  float margin_right_mm = 0;
  float margin_top_mm = 0;
  int dpi = 0;  // the printer's default resolution
  std::optional<std::uint32_t> max_copies;
  std::string media_name;  // the back end's name of the paper
  bool operator==(const PageSetup&) const = default;
};

class Spooler {
 public:
  virtual ~Spooler() = default;

  // The printers in the spooler's order. No printers is an empty list, not an error.
  virtual std::expected<std::vector<SpoolerPrinter>, PrintError> list_printers() = 0;
  virtual std::expected<PrinterDetails, PrintError> read_printer_details(std::string_view name) = 0;
  // The driver's papers (possibly none: the caller adds the fallback papers), colour,
  // copies and orientations.
  virtual std::expected<PrinterCapabilities, PrintError> read_printer_capabilities(std::string_view name) = 0;
  // The papers of the fallback catalogue that this printer can print on (as a custom size),
  // asked when it lists none of its own: a paper it could never print is not offered.
  virtual std::expected<std::vector<PaperSize>, PrintError> printable_fallback_papers(std::string_view) {
    return fallback_paper_sizes();
  }
  // None when the spooler does not know the job on this printer.
  virtual std::expected<std::optional<SpoolerJob>, PrintError> read_job(std::string_view name,
                                                                        std::uint32_t job_id) = 0;
  virtual std::expected<void, PrintError> cancel_job(std::string_view name, std::uint32_t job_id) = 0;
  // The paper, margins and resolution of a page on this printer.
  virtual std::expected<PageSetup, PrintError> prepare_page(const PrinterDetails& printer,
                                                            const PaperChoice& paper) = 0;
  // Sends one finished page, a one-page PDF of the paper's size, as one job; its id.
  virtual std::expected<std::uint32_t, PrintError> submit_page(const PrinterDetails& printer, const PageSetup& page,
                                                               std::string_view pdf, std::string_view title,
                                                               std::uint32_t copies) = 0;

  // Where this spooler's failure lines go.
  virtual core::Console& console() = 0;
};

// The CUPS back end: each operation opens its own connection to the server that the
// environment names (CUPS_SERVER, else the client configuration) and closes it; the one
// that read a printer's details is kept with them for that print's page and job.
std::shared_ptr<Spooler> new_cups_spooler(core::Console& console);
// A CUPS printer's status bits from its printer-state-reasons (comma-separated),
// printer-state and printer-is-accepting-jobs.
std::uint32_t cups_printer_bits(std::string_view reasons, std::string_view state, std::string_view accepting);

// ---- The queries, as the commands and the operator page use them ----

std::expected<std::vector<PrinterInfo>, PrintError> list_spooler_printers(Spooler& spooler);
// The driver's papers, or, when it lists none, the fallback papers it can print on.
std::expected<PrinterCapabilities, PrintError> read_printer_capabilities(Spooler& spooler, std::string_view name);
// A job the spooler no longer knows on this printer is a successful "unknown".
std::expected<PrintJobStatus, PrintError> read_spooler_job_status(Spooler& spooler, std::string_view name,
                                                                  std::uint32_t job_id);
std::expected<PrintResult, PrintError> cancel_spooler_job(Spooler& spooler, std::string_view name,
                                                          std::uint32_t job_id);

}  // namespace pictova::printing
