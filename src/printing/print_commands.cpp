#include "printing/print_commands.hpp"

#include <exception>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "security/security_state.hpp"

namespace pictova::printing {

std::optional<std::string> lower_case_extension(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (!core::is_valid_utf8(ext)) return std::nullopt;
  std::string lower(ext);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

bool has_printable_extension(std::string_view path) {
  auto ext = lower_case_extension(path);
  return ext && (*ext == "png" || *ext == "jpg" || *ext == "jpeg");
}

std::expected<PrintableMedia, PrintError> resolve_printable_media(std::string_view media_id,
                                                                  security::SecurityState& security,
                                                                  const media::PrintPathRegistry& registry) {
  // The cause of a refusal is not passed on: every one reads the same to the guest.
  auto resolved = media::resolve_registered_media(media_id, security, registry);
  if (!resolved) return std::unexpected(PrintError(failure::kMediaUnavailable));
  const std::string path = resolved->path.string();
  if (!has_printable_extension(path)) return std::unexpected(PrintError(failure::kImageExtension));
  return PrintableMedia{core::to_utf8_lossy(path), std::move(resolved->file)};
}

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

}  // namespace pictova::printing
