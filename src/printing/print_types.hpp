// The records every printing operation exchanges, the fallback paper catalogue and
// PrintError with its fixed table of codes and messages.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pictova::core {
class Console;
struct StrictJson;
}

namespace pictova::printing {

enum class Orientation { Portrait, Landscape };
enum class FitMode { Contain, Cover, Stretch };

struct PrintPhotoRequest {
  std::string printer_name;
  std::string image_path;  // a media id from the web UI; a file path once resolved
  std::optional<std::string> paper_size_id;
  std::optional<float> paper_width_mm;
  std::optional<float> paper_height_mm;
  Orientation orientation = Orientation::Portrait;
  std::uint32_t copies = 1;
  FitMode fit_mode = FitMode::Contain;
  bool auto_rotate = false;
  bool operator==(const PrintPhotoRequest&) const = default;
};

struct PrintTestRequest {
  std::string printer_name;
  std::optional<std::string> paper_size_id;
  std::optional<float> paper_width_mm;
  std::optional<float> paper_height_mm;
  Orientation orientation = Orientation::Portrait;
  std::uint32_t copies = 1;
  FitMode fit_mode = FitMode::Contain;
  bool auto_rotate = false;
  bool operator==(const PrintTestRequest&) const = default;
};

struct PrintResult {
  bool success = true;
  std::optional<std::uint32_t> job_id;
  std::string printer_name;
  std::optional<std::string> message;
  bool operator==(const PrintResult&) const = default;
};

enum class PrintJobState { Queued, Printing, Completed, Paused, Cancelled, PaperOut, Offline, Error, Unknown };

struct PrintJobStatus {
  PrintJobState status = PrintJobState::Unknown;
  std::optional<std::string> message;
  bool operator==(const PrintJobStatus&) const = default;
};

enum class PrinterStatus { Ready, Offline, Paused, Error, Unknown };

struct PrinterInfo {
  std::string name;
  bool is_default = false;
  PrinterStatus status = PrinterStatus::Unknown;
  bool operator==(const PrinterInfo&) const = default;
};

enum class PaperSource { Driver, Fallback };

struct PaperSize {
  std::string id;
  std::string name;
  float width_mm = 0;
  float height_mm = 0;
  PaperSource source = PaperSource::Driver;
  bool operator==(const PaperSize&) const = default;
};

struct PrinterCapabilities {
  std::vector<PaperSize> paper_sizes;
  bool supports_color = false;
  bool supports_copies = false;
  std::optional<std::uint32_t> max_copies;
  std::vector<Orientation> orientations;
  bool operator==(const PrinterCapabilities&) const = default;
};

// ---- Paper ids and the fallback catalogue ----

inline constexpr std::string_view kDriverPaperPrefix = "driver:";

struct FallbackPaper {
  std::string_view id;
  std::string_view name;
  float width_mm;
  float height_mm;
};

inline constexpr std::array<FallbackPaper, 5> kFallbackPapers = {{
    {"fallback:4x6", "4 \u00D7 6 in", 101.6f, 152.4f},
    {"fallback:2x6", "2 \u00D7 6 in", 50.8f, 152.4f},
    {"fallback:5x7", "5 \u00D7 7 in", 127.0f, 177.8f},
    {"fallback:6x8", "6 \u00D7 8 in", 152.4f, 203.2f},
    {"fallback:a4", "A4", 210.0f, 297.0f},
}};

// The whole catalogue as PaperSize entries with source "fallback", in its order.
std::vector<PaperSize> fallback_paper_sizes();
// The catalogue entry with exactly this id, or none.
const FallbackPaper* find_fallback_paper(std::string_view id);
std::string driver_paper_id(std::uint16_t paper_number);
// The number of a "driver:N" id: N in the signed 16-bit range, an optional sign, at least
// one digit and nothing else. Anything else gives none.
std::optional<std::int16_t> parse_driver_paper_id(std::string_view id);

// ---- PrintError ----

// One (code, message) pair of the fixed table.
struct PrintFailure {
  std::string_view code;
  std::string_view message;
};

namespace code {
inline constexpr std::string_view kImageNotFound = "image_not_found";
inline constexpr std::string_view kUnsupportedImageFormat = "unsupported_image_format";
inline constexpr std::string_view kPrinterNotFound = "printer_not_found";
inline constexpr std::string_view kInvalidCopies = "invalid_copies";
inline constexpr std::string_view kInvalidPaperSize = "invalid_paper_size";
inline constexpr std::string_view kPrinterDriverError = "printer_driver_error";
inline constexpr std::string_view kPrinterDiscoveryFailed = "printer_discovery_failed";
inline constexpr std::string_view kCancelPrintJobFailed = "cancel_print_job_failed";
inline constexpr std::string_view kPrinterOffline = "printer_offline";
inline constexpr std::string_view kPrinterError = "printer_error";
inline constexpr std::string_view kPaperSizeUnsupported = "paper_size_unsupported";
inline constexpr std::string_view kPrinterDeviceContextFailed = "printer_device_context_failed";
inline constexpr std::string_view kInvalidPrintLayout = "invalid_print_layout";
inline constexpr std::string_view kStartPrintJobFailed = "start_print_job_failed";
inline constexpr std::string_view kStartPrintPageFailed = "start_print_page_failed";
inline constexpr std::string_view kRenderPrintImageFailed = "render_print_image_failed";
inline constexpr std::string_view kEndPrintPageFailed = "end_print_page_failed";
inline constexpr std::string_view kEndPrintJobFailed = "end_print_job_failed";
inline constexpr std::string_view kInvalidMediaId = "invalid_media_id";
inline constexpr std::string_view kAuthenticationRequired = "authentication_required";
inline constexpr std::string_view kPrintingTaskFailed = "printing_task_failed";
}  // namespace code

namespace failure {
inline constexpr PrintFailure kNoImageSelected{code::kImageNotFound, "No image was selected for printing."};
inline constexpr PrintFailure kImageExtension{code::kUnsupportedImageFormat, "Only PNG and JPEG images can be printed."};
inline constexpr PrintFailure kImageMissing{code::kImageNotFound, "The selected image file no longer exists."};
inline constexpr PrintFailure kNoPrinterSelected{code::kPrinterNotFound, "Select an installed printer before printing."};
inline constexpr PrintFailure kInvalidCopies{code::kInvalidCopies, "Print copies must be between 1 and 32767."};
inline constexpr PrintFailure kInvalidPaperSize{code::kInvalidPaperSize, "Paper dimensions must be positive."};
inline constexpr PrintFailure kImageUndecodable{code::kUnsupportedImageFormat,
                                                "The selected image is not a valid PNG or JPEG file."};
inline constexpr PrintFailure kPrinterUnavailable{code::kPrinterNotFound, "The selected printer is unavailable."};
inline constexpr PrintFailure kDriverUnreadable{code::kPrinterDriverError, "Unable to read the selected printer driver."};
inline constexpr PrintFailure kDriverMissing{code::kPrinterDriverError, "The printer driver is unavailable."};
inline constexpr PrintFailure kPortMissing{code::kPrinterDriverError, "The printer port is unavailable."};
inline constexpr PrintFailure kDiscoveryFailed{code::kPrinterDiscoveryFailed, "Unable to list installed printers."};
inline constexpr PrintFailure kCancelFailed{code::kCancelPrintJobFailed, "Unable to cancel the print job."};
inline constexpr PrintFailure kPrinterOffline{code::kPrinterOffline, "The selected printer is offline."};
inline constexpr PrintFailure kPrinterError{code::kPrinterError, "The selected printer reports an error."};
inline constexpr PrintFailure kNoPrintSettings{code::kPrinterDriverError,
                                               "The printer driver did not provide print settings."};
inline constexpr PrintFailure kDefaultSettingsRejected{code::kPrinterDriverError,
                                                       "The printer driver rejected its default print settings."};
inline constexpr PrintFailure kPaperIdInvalid{code::kPaperSizeUnsupported, "The selected paper size is invalid."};
inline constexpr PrintFailure kPaperUnsupported{code::kPaperSizeUnsupported,
                                                "The selected paper size is not supported by this printer."};
inline constexpr PrintFailure kDeviceContextFailed{code::kPrinterDeviceContextFailed,
                                                   "Unable to create the printer device context."};
inline constexpr PrintFailure kInvalidLayout{code::kInvalidPrintLayout,
                                             "Image and printable dimensions must be positive."};
inline constexpr PrintFailure kStartJobFailed{code::kStartPrintJobFailed, "Unable to start the print job."};
inline constexpr PrintFailure kStartPageFailed{code::kStartPrintPageFailed, "Unable to start the print page."};
inline constexpr PrintFailure kRenderFailed{code::kRenderPrintImageFailed, "Unable to render the image for the printer."};
inline constexpr PrintFailure kEndPageFailed{code::kEndPrintPageFailed, "Unable to finish the print page."};
inline constexpr PrintFailure kEndJobFailed{code::kEndPrintJobFailed, "The printer rejected the print job."};
inline constexpr PrintFailure kMediaUnavailable{code::kInvalidMediaId,
                                                "The selected media is not available for this account and event."};
inline constexpr PrintFailure kLoginRequired{code::kAuthenticationRequired, "Pictova login required."};
}  // namespace failure

inline constexpr std::string_view kPrintingTaskFailedPrefix = "Printing task failed: ";

// The error of every printing operation. The code is always one of the constants above.
struct PrintError {
  std::string_view code;
  std::string message;

  PrintError(PrintFailure f) : code(f.code), message(f.message) {}  // NOLINT: the usual way to fail
  PrintError(std::string_view code_constant, std::string text) : code(code_constant), message(std::move(text)) {}
  bool operator==(const PrintError&) const = default;
};

// The error of a failed spooler call, after one line to standard error:
// "[Printing] <code>: <spooler's error text> (0x<status as eight upper-case hex digits>)".
PrintError new_print_error(PrintFailure failure, std::string_view spooler_error, std::uint32_t status,
                           core::Console& console);
// The detail part of that line, also used by the printer-opening line.
std::string spooler_error_text(std::string_view spooler_error, std::uint32_t status);

// ---- Texts of the enumerations ----

std::string_view orientation_text(Orientation o);
std::string_view fit_mode_text(FitMode m);
std::string_view print_job_state_text(PrintJobState s);
std::string_view printer_status_text(PrinterStatus s);
std::string_view paper_source_text(PaperSource s);

// ---- Reading requests (an object whose unknown keys are ignored and whose own keys appear
// once, or an array of exactly its fields in order); `value` lies inside `document` ----

std::expected<PrintPhotoRequest, std::string> read_print_photo_request(const core::StrictJson& document,
                                                                       const nlohmann::json& value);
std::expected<PrintTestRequest, std::string> read_print_test_request(const core::StrictJson& document,
                                                                     const nlohmann::json& value);

// ---- Writing replies, keys in their fixed order ----

// The shortest decimal that reads back as the same 32-bit value; null when not finite.
nlohmann::ordered_json f32_json(float value);

nlohmann::ordered_json to_json(const PrintResult& r);
nlohmann::ordered_json to_json(const PrintJobStatus& s);
nlohmann::ordered_json to_json(const PrinterInfo& p);
nlohmann::ordered_json to_json(const std::vector<PrinterInfo>& list);
nlohmann::ordered_json to_json(const PaperSize& p);
nlohmann::ordered_json to_json(const PrinterCapabilities& c);
nlohmann::ordered_json to_json(const PrintError& e);

}  // namespace pictova::printing
