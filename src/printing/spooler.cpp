/*
 * Answers the printing queries by calling a Spooler and translating its raw answers: status bits
 * become enum states, and its texts become valid UTF-8. Errors from the back end are passed on
 * unchanged. Job ids are checked before the spooler is called, and the two job queries treat a bad
 * id differently: a status query succeeds with an unknown state, a cancellation fails.
 */
#include "printing/spooler.hpp"

#include "core/text.hpp"

namespace pictova::printing {

namespace {

// The status a spooler gives for a job it does not have.
constexpr std::uint32_t kNotFoundStatus = 0x0406;

bool is_spooler_job_id(std::uint32_t job_id) { return job_id != 0 && job_id <= kMaxSpoolerJobId; }

}  // namespace

PrinterStatus printer_status_from_bits(std::uint32_t bits) {
  using namespace printer_bit;
  // Several bits can be set at once, so the order of the tests is the priority. Offline with an
  // error, 0x82, gives Offline.
  if (bits & (kOffline | kServerOffline)) return PrinterStatus::Offline;
  if (bits & kPaused) return PrinterStatus::Paused;
  if (bits & kErrorMask) return PrinterStatus::Error;
  // A printer that is busy, printing or processing is reported as Unknown; Ready is left for those
  // with none of the tested bits.
  if (bits & kBusyMask) return PrinterStatus::Unknown;
  return PrinterStatus::Ready;
}

PrintJobState job_state_from_bits(std::uint32_t bits) {
  using namespace job_bit;
  // Earlier tests win here too. A failed job being deleted, 0x6, is Cancelled, and one with both
  // the printing and complete bits, 0x1010, is Completed.
  if (bits & (kDeleting | kDeleted)) return PrintJobState::Cancelled;
  if (bits & kError) return PrintJobState::Error;
  if (bits & kOffline) return PrintJobState::Offline;
  if (bits & kPaperOut) return PrintJobState::PaperOut;
  if (bits & kPaused) return PrintJobState::Paused;
  if (bits & kComplete) return PrintJobState::Completed;
  if (bits & (kPrinting | kPrinted | kRenderingLocally)) return PrintJobState::Printing;
  if (bits & kSpooling) return PrintJobState::Queued;
  return PrintJobState::Unknown;
}

std::expected<std::vector<PrinterInfo>, PrintError> list_spooler_printers(Spooler& spooler) {
  auto printers = spooler.list_printers();
  if (!printers) return std::unexpected(std::move(printers.error()));
  std::vector<PrinterInfo> out;
  out.reserve(printers->size());
  for (auto& p : *printers) {
    if (p.name.empty()) continue;
    // Texts from the spooler are taken as they come, never refused: a name that is not
    // UTF-8 is shown with U+FFFD.
    out.push_back({core::to_utf8_lossy(p.name), p.is_default, printer_status_from_bits(p.status)});
  }
  return out;
}

std::expected<PrinterCapabilities, PrintError> read_printer_capabilities(Spooler& spooler, std::string_view name) {
  auto caps = spooler.read_printer_capabilities(name);
  if (!caps) return caps;
  // The fallback papers are asked for only when the driver lists none, so the two kinds are never
  // mixed here. If that second call fails, the whole query fails and the capabilities already read
  // are dropped.
  if (caps->paper_sizes.empty()) {
    auto fallback = spooler.printable_fallback_papers(name);
    if (!fallback) return std::unexpected(std::move(fallback.error()));
    caps->paper_sizes = std::move(*fallback);
  }
  for (auto& paper : caps->paper_sizes) paper.name = core::to_utf8_lossy(paper.name);
  return caps;
}

std::expected<PrintJobStatus, PrintError> read_spooler_job_status(Spooler& spooler, std::string_view name,
                                                                  std::uint32_t job_id) {
  const PrintJobStatus gone{PrintJobState::Unknown, std::string(kJobGoneMessage)};
  // The spooler holds no job under these ids (an id past the signed range would be sent
  // as a negative number), so it is not asked.
  if (!is_spooler_job_id(job_id)) return gone;
  auto job = spooler.read_job(name, job_id);
  if (!job) return std::unexpected(std::move(job.error()));
  // The outer result says whether the call worked, the inner optional whether the job exists. A
  // missing job is therefore a successful reply.
  if (!*job) return gone;
  std::optional<std::string> message;
  if ((*job)->message) message = core::to_utf8_lossy(*(*job)->message);
  return PrintJobStatus{job_state_from_bits((*job)->status), std::move(message)};
}

std::expected<PrintResult, PrintError> cancel_spooler_job(Spooler& spooler, std::string_view name,
                                                          std::uint32_t job_id) {
  // Refused without calling the spooler, but logged like a spooler failure, with the status shown
  // as 0x00000406.
  if (!is_spooler_job_id(job_id))
    return std::unexpected(
        new_print_error(failure::kCancelFailed, "No job has this id", kNotFoundStatus, spooler.console()));
  if (auto cancelled = spooler.cancel_job(name, job_id); !cancelled) return std::unexpected(std::move(cancelled.error()));
  // Success means the spooler accepted the request; the message does not claim that the job has
  // already stopped.
  return PrintResult{true, job_id, std::string(name), std::string(kJobCancelRequestedMessage)};
}

}  // namespace pictova::printing
