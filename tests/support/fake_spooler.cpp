/*
 * Answers the print spooler interface from maps and vectors that the test fills. Each operation
 * first goes through record(), which logs its name and runs the test's hook; list, submit and
 * cancel then return a preset failure if there is one, and the rest of the work happens under the
 * mutex. A submitted page is kept for reading back and also becomes a job, which read_job and
 * cancel_job then find by printer name and id.
 */
#include "support/fake_spooler.hpp"

namespace pictova::support {

using printing::PrintError;

FakeSpooler::FakeSpooler(core::Console* console) : console_(console != nullptr ? console : &own_console_) {}

void FakeSpooler::add_printer(Printer printer) {
  std::lock_guard lock(mutex_);
  printers_.push_back(std::move(printer));
}

void FakeSpooler::set_job(const std::string& printer, std::uint32_t job_id, printing::SpoolerJob job) {
  std::lock_guard lock(mutex_);
  // Replaces a job with the same printer and id, so a test can move a submitted job on to its next
  // status. The printer isn't checked here, but read_job and cancel_job report it unavailable
  // until it is added.
  jobs_[{printer, job_id}] = std::move(job);
}

std::size_t FakeSpooler::call_count() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

std::vector<std::string> FakeSpooler::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<FakeSpooler::Submission> FakeSpooler::submissions() const {
  std::lock_guard lock(mutex_);
  return submissions_;
}

std::vector<std::uint32_t> FakeSpooler::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void FakeSpooler::record(std::string_view operation) {
  {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(operation);
  }
  // Called after the lock is released, so the hook may use methods that lock, such as set_job() or
  // calls(). The name is logged first and stays in the log even if the hook throws.
  if (on_call) on_call(operation);
}

// The pointer leads into printers_, which add_printer may reallocate, so it must not be used once
// the mutex is released. Among printers of the same name the first one added is found.
const FakeSpooler::Printer* FakeSpooler::find(std::string_view name) const {
  for (const auto& p : printers_)
    if (p.name == name) return &p;
  return nullptr;
}

std::expected<std::vector<printing::SpoolerPrinter>, PrintError> FakeSpooler::list_printers() {
  record("list_printers");
  // Checked after record(), so a call that is made to fail is still counted.
  if (fail_list) return std::unexpected(*fail_list);
  std::lock_guard lock(mutex_);
  std::vector<printing::SpoolerPrinter> out;
  for (const auto& p : printers_) out.push_back({p.name, p.is_default, p.status});
  return out;
}

std::expected<printing::PrinterDetails, PrintError> FakeSpooler::read_printer_details(std::string_view name) {
  record("read_printer_details");
  std::lock_guard lock(mutex_);
  const Printer* p = find(name);
  if (p == nullptr) return std::unexpected(PrintError(printing::failure::kPrinterUnavailable));
  return printing::PrinterDetails{p->name, p->driver_name, p->has_port, p->status, {}};
}

std::expected<printing::PrinterCapabilities, PrintError> FakeSpooler::read_printer_capabilities(
    std::string_view name) {
  record("read_printer_capabilities");
  std::lock_guard lock(mutex_);
  const Printer* p = find(name);
  if (p == nullptr) return std::unexpected(PrintError(printing::failure::kPrinterUnavailable));
  return p->capabilities;
}

std::expected<std::optional<printing::SpoolerJob>, PrintError> FakeSpooler::read_job(std::string_view name,
                                                                                     std::uint32_t job_id) {
  record("read_job");
  std::lock_guard lock(mutex_);
  if (find(name) == nullptr) return std::unexpected(PrintError(printing::failure::kPrinterUnavailable));
  auto it = jobs_.find({std::string(name), job_id});
  // An unknown job on a known printer is a success holding an empty optional, while an unknown
  // printer is an error. Callers must check both levels.
  if (it == jobs_.end()) return std::optional<printing::SpoolerJob>{};
  return std::optional<printing::SpoolerJob>(it->second);
}

std::expected<void, PrintError> FakeSpooler::cancel_job(std::string_view name, std::uint32_t job_id) {
  record("cancel_job");
  if (fail_cancel) return std::unexpected(*fail_cancel);
  std::lock_guard lock(mutex_);
  if (find(name) == nullptr) return std::unexpected(PrintError(printing::failure::kPrinterUnavailable));
  auto it = jobs_.find({std::string(name), job_id});
  if (it == jobs_.end()) return std::unexpected(PrintError(printing::failure::kCancelFailed));
  // The bit is added to the status and the job stays in the map, so read_job still returns it, now
  // marked deleted. Cancelling it again succeeds too and logs its id a second time.
  it->second.status |= printing::job_bit::kDeleted;
  cancelled_.push_back(job_id);
  return {};
}

std::expected<printing::PageSetup, PrintError> FakeSpooler::prepare_page(const printing::PrinterDetails& printer,
                                                                         const printing::PaperChoice& paper) {
  record("prepare_page");
  std::lock_guard lock(mutex_);
  // Only the name is used from the details passed in; the pages come from the printer as the test
  // set it up.
  const Printer* p = find(printer.name);
  if (p == nullptr) return std::unexpected(PrintError(printing::failure::kPrinterUnavailable));
  switch (paper.kind) {
    case printing::PaperChoice::Kind::PrinterDefault: return p->default_page;
    case printing::PaperChoice::Kind::Driver: {
      auto it = p->driver_pages.find(paper.driver_number);
      if (it == p->driver_pages.end()) return std::unexpected(PrintError(printing::failure::kPaperUnsupported));
      return it->second;
    }
    case printing::PaperChoice::Kind::Custom: {
      // Starts from the default page, so fields not set below keep its values. A 50 by 80 mm
      // choice on the default 101.6 by 152.4 page gives 50 by 80 with zero margins.
      printing::PageSetup page = p->default_page;
      page.paper_width_mm = paper.width_mm;
      page.paper_height_mm = paper.height_mm;
      page.margin_left_mm = page.margin_bottom_mm = page.margin_right_mm = page.margin_top_mm = 0;
      page.media_name = "custom";
      return page;
    }
  }
  // Reached when the kind is none of the cases above.
  return std::unexpected(PrintError(printing::failure::kPaperUnsupported));
}

std::expected<std::uint32_t, PrintError> FakeSpooler::submit_page(const printing::PrinterDetails& printer,
                                                                  const printing::PageSetup& page,
                                                                  std::string_view pdf, std::string_view title,
                                                                  std::uint32_t copies) {
  record("submit_page");
  // Returns before an id is taken, so a failed submission leaves no gap in the numbering, no job
  // and no kept page.
  if (fail_submit) return std::unexpected(*fail_submit);
  std::lock_guard lock(mutex_);
  // Ids start at 1 and run on across printers: a first page to one printer gets 1, the next page
  // to another gets 2.
  const std::uint32_t id = next_job_id_++;
  // The views are copied into strings, as the caller's buffers may be gone when the test reads the
  // submission.
  submissions_.push_back({printer.name, page, std::string(pdf), std::string(title), copies, id});
  // The new job starts as spooling and stays so until set_job or cancel_job changes it; nothing
  // here advances it by itself.
  jobs_[{printer.name, id}] = printing::SpoolerJob{printing::job_bit::kSpooling, std::nullopt};
  return id;
}

}  // namespace pictova::support
