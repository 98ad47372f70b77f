/*
 * Carries printing commands from their callers to the spooler functions. A photo's media id is
 * first resolved to an opened file with a printable extension; then the request and file go to a
 * blocking worker. The other commands take the same route through one wrapper, which turns
 * exceptions into a print error, so callers handle a single kind of failure. Where a command
 * checks the session itself, it does so before any work is handed over.
 */
#include "printing/print_commands.hpp"

#include <exception>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "printing/image_page.hpp"
#include "printing/test_page.hpp"
#include "security/security_state.hpp"

namespace pictova::printing {

// Only the part after the last slash is searched, so a dot in a directory name does not count.
// "/a.b/Photo.JPG" gives "jpg", "/a.b/photo" and ".png" give none, and "photo." gives an empty
// string, which is a value and not none.
std::optional<std::string> lower_case_extension(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (!core::is_valid_utf8(ext)) return std::nullopt;
  std::string lower(ext);
  // Only ASCII letters change; the bytes of multi-byte UTF-8 characters lie outside A to Z and
  // stay as they are.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

bool has_printable_extension(std::string_view path) {
  auto ext = lower_case_extension(path);
  return ext && (*ext == "png" || *ext == "jpg" || *ext == "jpeg");
}

// The extension is looked at only after the media check has passed, so an id that fails that check
// gets the media error whatever its file is called. On success the opened file moves to the caller
// together with both forms of the path.
std::expected<PrintableMedia, PrintError> resolve_printable_media(std::string_view media_id,
                                                                  security::SecurityState& security,
                                                                  const media::PrintPathRegistry& registry) {
  // The cause of a refusal is not passed on: every one reads the same to the guest.
  auto resolved = media::resolve_registered_media(media_id, security, registry);
  if (!resolved) return std::unexpected(PrintError(failure::kMediaUnavailable));
  const std::string path = resolved->path.string();
  if (!has_printable_extension(path)) return std::unexpected(PrintError(failure::kImageExtension));
  return PrintableMedia{core::to_utf8_lossy(path), std::move(resolved->file), std::move(resolved->path)};
}

// Both ways of failing end in the same result type: an error returned by the work passes through
// unchanged, while an exception becomes a printing_task_failed error. The second handler catches
// thrown values that are not standard exceptions and so carry no text.
template <class T>
std::expected<T, PrintError> run_blocking_print_work(std::function<std::expected<T, PrintError>()> work) {
  try {
    return core::run_blocking(std::move(work));
  } catch (const std::exception& e) {
    return std::unexpected(PrintError(code::kPrintingTaskFailed, std::string(kPrintingTaskFailedPrefix) + e.what()));
  } catch (...) {
    return std::unexpected(
        PrintError(code::kPrintingTaskFailed, std::string(kPrintingTaskFailedPrefix) + "the task ended abnormally"));
  }
}

// The template's body is in this source file, so other files can link only against the result
// types instantiated here. A command with a new result type needs its own line.
template std::expected<std::vector<PrinterInfo>, PrintError> run_blocking_print_work(
    std::function<std::expected<std::vector<PrinterInfo>, PrintError>()>);
template std::expected<PrinterCapabilities, PrintError> run_blocking_print_work(
    std::function<std::expected<PrinterCapabilities, PrintError>()>);
template std::expected<PrintJobStatus, PrintError> run_blocking_print_work(
    std::function<std::expected<PrintJobStatus, PrintError>()>);
template std::expected<PrintResult, PrintError> run_blocking_print_work(
    std::function<std::expected<PrintResult, PrintError>()>);

std::expected<std::vector<PrinterInfo>, PrintError> run_printing_task(Spooler& spooler) {
  return run_blocking_print_work<std::vector<PrinterInfo>>([&spooler] { return list_spooler_printers(spooler); });
}

// Runs the print with the request moved into the work and the file held through a shared pointer.
// std::function needs a callable that can be copied, and a shared pointer can be copied even if
// the file it holds cannot.
std::expected<PrintResult, PrintError> run_print_job_blocking(Spooler& spooler, PrintPhotoRequest request,
                                                              std::optional<media::MediaFile> file) {
  // The file moves into the work, so it is closed on the worker whatever happens.
  auto shared_file = std::make_shared<std::optional<media::MediaFile>>(std::move(file));
  return run_blocking_print_work<PrintResult>([&spooler, request = std::move(request), shared_file] {
    // Passes the address of the file inside the optional, or null when the caller gave none. The
    // captured pointer keeps the file alive while the print reads it.
    return print_photo_to_spooler(spooler, request, *shared_file ? &**shared_file : nullptr);
  });
}

std::expected<PrintResult, PrintError> print_photo(Spooler& spooler, security::SecurityState& security,
                                                   const media::PrintPathRegistry& registry, PrintPhotoRequest request) {
  auto media = resolve_printable_media(request.image_path, security, registry);
  if (!media) return std::unexpected(std::move(media.error()));
  // Up to here the field holds a media id; from here on it holds the file's path, which is what
  // the printing code expects.
  request.image_path = std::move(media->path);
  return run_print_job_blocking(spooler, std::move(request), std::move(media->file));
}

// Refuses without a session before any spooler work starts.
std::expected<PrintResult, PrintError> print_test_page(Spooler& spooler, security::SecurityState& security,
                                                       const PrintTestRequest& request) {
  if (!security::require_session(*security.auth)) return std::unexpected(PrintError(failure::kLoginRequired));
  // The time is read before the work is handed over, so a wait for a free worker does not change
  // the time given to the page.
  const std::int64_t now = security.auth->clock().now_unix_seconds();
  return run_blocking_print_work<PrintResult>(
      [&spooler, request, now] { return print_test_page_to_spooler(spooler, request, now); });
}

std::expected<std::vector<PrinterInfo>, PrintError> list_printers(Spooler& spooler) {
  return run_printing_task(spooler);
}

// The name is taken by value and moved into the work, which then owns its text; the spooler is
// captured by reference and must outlive the work.
std::expected<PrinterCapabilities, PrintError> get_printer_capabilities(Spooler& spooler, std::string printer_name) {
  return run_blocking_print_work<PrinterCapabilities>(
      [&spooler, name = std::move(printer_name)] { return read_printer_capabilities(spooler, name); });
}

std::expected<PrintJobStatus, PrintError> get_print_job_status(Spooler& spooler, std::string printer_name,
                                                               std::uint32_t job_id) {
  return run_blocking_print_work<PrintJobStatus>(
      [&spooler, name = std::move(printer_name), job_id] { return read_spooler_job_status(spooler, name, job_id); });
}

// The session is checked first, so a refused cancel never reaches the spooler. The job is
// identified by printer name and job id together.
std::expected<PrintResult, PrintError> cancel_print_job(Spooler& spooler, security::SecurityState& security,
                                                        std::string printer_name, std::uint32_t job_id) {
  if (!security::require_session(*security.auth)) return std::unexpected(PrintError(failure::kLoginRequired));
  return run_blocking_print_work<PrintResult>(
      [&spooler, name = std::move(printer_name), job_id] { return cancel_spooler_job(spooler, name, job_id); });
}

}  // namespace pictova::printing
