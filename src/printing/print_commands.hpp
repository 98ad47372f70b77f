// The printing commands' bodies and the helpers through which the operator page and
// remote printing reach the same printing code. Spooler work runs on the blocking pool;
// the calling task only waits for it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "media/registry.hpp"
#include "printing/print_types.hpp"
#include "printing/spooler.hpp"

namespace pictova::security {
struct SecurityState;
}

namespace pictova::printing {

// A registered PNG or JPEG file: its path as text and the file itself, already opened
// by the media check, so printing decodes exactly the file that was checked.
struct PrintableMedia {
  std::string path;  // the file's path as text, U+FFFD where it is not UTF-8
  media::MediaFile file;
  std::filesystem::path native_path;  // the same path as the file system has it
};

// Turns a media id into its registered PNG or JPEG file. Any failure of the media check
// is "invalid_media_id"; another extension is "unsupported_image_format".
std::expected<PrintableMedia, PrintError> resolve_printable_media(std::string_view media_id,
                                                                  security::SecurityState& security,
                                                                  const media::PrintPathRegistry& registry);

// The extension that decides the decoder: the text after the last "." of the file name,
// in ASCII lower case; none for a name whose only "." is its first character, or when
// the name is not valid UTF-8.
std::optional<std::string> lower_case_extension(std::string_view path);
bool has_printable_extension(std::string_view path);

// Runs spooler work on the blocking pool and waits for it. Work that ends by an exception
// is "printing_task_failed" with the exception's text.
template <class T>
std::expected<T, PrintError> run_blocking_print_work(std::function<std::expected<T, PrintError>()> work);

// The printer list as blocking work (the operator page's printer list and its check of
// the chosen printer).
std::expected<std::vector<PrinterInfo>, PrintError> run_printing_task(Spooler& spooler);

// Prints a photo (`imagePath` a file path) as blocking work. `file` is the file the media
// check opened, when there is one; it is read instead of reopening the path.
std::expected<PrintResult, PrintError> run_print_job_blocking(Spooler& spooler, PrintPhotoRequest request,
                                                              std::optional<media::MediaFile> file = std::nullopt);

// ---- The command bodies ----

// `imagePath` of the request is a media id.
std::expected<PrintResult, PrintError> print_photo(Spooler& spooler, security::SecurityState& security,
                                                   const media::PrintPathRegistry& registry, PrintPhotoRequest request);
std::expected<PrintResult, PrintError> print_test_page(Spooler& spooler, security::SecurityState& security,
                                                       const PrintTestRequest& request);
std::expected<std::vector<PrinterInfo>, PrintError> list_printers(Spooler& spooler);
std::expected<PrinterCapabilities, PrintError> get_printer_capabilities(Spooler& spooler, std::string printer_name);
std::expected<PrintJobStatus, PrintError> get_print_job_status(Spooler& spooler, std::string printer_name,
                                                               std::uint32_t job_id);
std::expected<PrintResult, PrintError> cancel_print_job(Spooler& spooler, security::SecurityState& security,
                                                        std::string printer_name, std::uint32_t job_id);

}  // namespace pictova::printing
