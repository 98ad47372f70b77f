// A print spooler in memory: printers, papers and jobs set up by the test, every call
// counted, every submitted page kept for the test to read back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "printing/spooler.hpp"
#include "support/console_capture.hpp"

namespace pictova::support {

class FakeSpooler final : public printing::Spooler {
 public:
  struct Printer {
    std::string name;
    bool is_default = false;
    std::uint32_t status = 0;  // printing::printer_bit values
    std::string driver_name = "Fake Photo Driver";
    bool has_port = true;
    // What read_printer_capabilities answers (papers as the driver lists them, maybe none).
    printing::PrinterCapabilities capabilities{{}, true, true, 999, {printing::Orientation::Portrait,
                                                                     printing::Orientation::Landscape}};
    // The page of the printer's default paper, and of each driver paper number.
    printing::PageSetup default_page{101.6f, 152.4f, 0, 0, 0, 0, 100, 999, "na_index-4x6_4x6in"};
    std::map<std::int16_t, printing::PageSetup> driver_pages;
  };

  struct Submission {
    std::string printer;
    printing::PageSetup page;
    std::string pdf;
    std::string title;
    std::uint32_t copies = 0;
    std::uint32_t job_id = 0;
  };

  // Lines go to `console` (a capture of its own when none is given).
  explicit FakeSpooler(core::Console* console = nullptr);

  void add_printer(Printer printer);
  void set_job(const std::string& printer, std::uint32_t job_id, printing::SpoolerJob job);

  // Failures to answer instead of the normal result, by operation.
  std::optional<printing::PrintError> fail_list;
  std::optional<printing::PrintError> fail_submit;
  std::optional<printing::PrintError> fail_cancel;
  // Called at the start of every operation (a test may throw from it).
  std::function<void(std::string_view operation)> on_call;

  std::size_t call_count() const;
  std::vector<std::string> calls() const;  // operation names in call order
  std::vector<Submission> submissions() const;
  std::vector<std::uint32_t> cancelled() const;
  ConsoleCapture& capture() { return own_console_; }

  std::expected<std::vector<printing::SpoolerPrinter>, printing::PrintError> list_printers() override;
  std::expected<printing::PrinterDetails, printing::PrintError> read_printer_details(std::string_view name) override;
  std::expected<printing::PrinterCapabilities, printing::PrintError> read_printer_capabilities(
      std::string_view name) override;
  std::expected<std::optional<printing::SpoolerJob>, printing::PrintError> read_job(std::string_view name,
                                                                                    std::uint32_t job_id) override;
  std::expected<void, printing::PrintError> cancel_job(std::string_view name, std::uint32_t job_id) override;
  std::expected<printing::PageSetup, printing::PrintError> prepare_page(const printing::PrinterDetails& printer,
                                                                        const printing::PaperChoice& paper) override;
  std::expected<std::uint32_t, printing::PrintError> submit_page(const printing::PrinterDetails& printer,
                                                                 const printing::PageSetup& page,
                                                                 std::string_view pdf, std::string_view title,
                                                                 std::uint32_t copies) override;
  core::Console& console() override { return *console_; }

 private:
  void record(std::string_view operation);
  const Printer* find(std::string_view name) const;  // mutex held

  ConsoleCapture own_console_;
  core::Console* console_;
  mutable std::mutex mutex_;
  std::vector<Printer> printers_;
  std::map<std::pair<std::string, std::uint32_t>, printing::SpoolerJob> jobs_;
  std::vector<std::string> calls_;
  std::vector<Submission> submissions_;
  std::vector<std::uint32_t> cancelled_;
  std::uint32_t next_job_id_ = 1;
};

}  // namespace pictova::support
