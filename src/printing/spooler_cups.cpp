// The spooler on CUPS (libcups2). Every operation opens its own connection to the server
// the environment names and closes it on every path; no destination, connection or
// information record outlives the call.
#include <cups/cups.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/console.hpp"
#include "printing/paper_numbers.hpp"
#include "printing/spooler.hpp"

namespace pictova::printing {

namespace {

// The connect limit is in milliseconds and the I/O limit below is in seconds, because httpConnect2
// and httpSetTimeout take different units.
constexpr int kConnectTimeoutMs = 5000;
constexpr double kIoTimeoutSeconds = 30.0;
// A page is described by the size that the printer lists, borders as it lists them.
constexpr unsigned kMediaFlags = CUPS_MEDIA_FLAGS_DEFAULT;
// The resolution a page is composed at when the printer states none.
constexpr int kFallbackDpi = 300;

// What failed, where the library's own error does not say it.
constexpr std::string_view kNoConnection = "No connection to the scheduler";
constexpr std::string_view kNoPrinterList = "The scheduler's printer list was unreadable";
constexpr std::string_view kNoPrinterAttributes = "The printer's attributes were unreadable";
// The prefix of a self-describing custom paper name ("custom_50.8x152.4mm_50.8x152.4mm").
constexpr std::string_view kCustomPrefix = "custom_";

// IPP statuses for failures the library holds no error of its own for.
constexpr std::uint32_t kStatusBadValue = IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES;
constexpr std::uint32_t kStatusInternal = IPP_STATUS_ERROR_INTERNAL;

// Why a call failed, as a failure line writes it.
struct Failure {
  std::string text;
  // This is an IPP status code, not an errno. spooler_error_text and new_print_error receive it
  // together with the text.
  std::uint32_t status;
};

// The library's error, read right after a request of its that failed. Its success status or
// a text of "Success" (errno 0 behind a connection that dropped) would tell the opposite
// of what happened: then `what` and the status's own name say it.
Failure request_failure(std::string_view what) {
  // cupsLastError holds the outcome of the latest request, so any other CUPS request made between
  // the failure and this call would replace the reason.
  const ipp_status_t status = cupsLastError();
  // Statuses below the first client error are successes or redirects. A call that failed with
  // status 0 therefore returns `what` with kStatusInternal, never a success code.
  if (status < IPP_STATUS_ERROR_BAD_REQUEST) return {std::string(what), kStatusInternal};
  const char* raw = cupsLastErrorString();
  std::string text = raw != nullptr ? raw : "";
  // Three texts count as no reason: an empty one, the errno 0 text, and one containing
  // "successful", such as "successful-ok". The status is a real error by now, so its own name is
  // appended to `what`.
  if (text.empty() || text == std::strerror(0) || text.find("successful") != std::string::npos)
    text = std::string(what) + ": " + ippErrorString(status);
  return {std::move(text), static_cast<std::uint32_t>(status)};
}

struct HttpClose {
  void operator()(http_t* http) const { httpClose(http); }
};
using Connection = std::unique_ptr<http_t, HttpClose>;

struct DestsFree {
  // cupsFreeDests needs the array length, so the deleter carries it. The count given here must be
  // the one that came with the pointer.
  int count;
  void operator()(cups_dest_t* dests) const { cupsFreeDests(count, dests); }
};
using Dests = std::unique_ptr<cups_dest_t, DestsFree>;

struct DinfoFree {
  void operator()(cups_dinfo_t* info) const { cupsFreeDestInfo(info); }
};
using DestInfo = std::unique_ptr<cups_dinfo_t, DinfoFree>;

struct IppFree {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppFree>;

Connection connect_to_server() {
  // The call blocks until it is connected or the five seconds are over. A failure gives an empty
  // Connection, which callers must check before they use it.
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectTimeoutMs,
                              nullptr);
  if (http != nullptr) httpSetTimeout(http, kIoTimeoutSeconds, nullptr, nullptr);
  return Connection(http);
}

// An option that is absent and one that is set to nothing both come back as "". Where the
// difference matters, the code calls cupsGetOption itself.
std::string option(const cups_dest_t* dest, const char* name) {
  const char* value = cupsGetOption(name, dest->num_options, dest->options);
  return value != nullptr ? value : "";
}

// The reason keyword without its severity suffix.
std::string_view reason_base(std::string_view reason) {
  for (std::string_view suffix : {"-error", "-warning", "-report"})
    if (reason.ends_with(suffix)) return reason.substr(0, reason.size() - suffix.size());
  return reason;
}

}  // namespace

// Turns the three option texts of a destination into printer_bit flags. Each comma-separated
// reason can add a bit, then state and acceptance add theirs, so several can be set at once. For
// "media-jam-error,offline-report" the first reason ends at 15 and gives kPaperJam, and the second
// starts at 16 and gives kOffline.
std::uint32_t cups_printer_bits(std::string_view reasons, std::string_view state, std::string_view accepting) {
  using namespace printer_bit;
  std::uint32_t bits = 0;
  std::size_t start = 0;
  // The `<=` lets an empty list or a trailing comma yield one empty reason, which matches nothing.
  // The loop ends because `start` is set one past the end of the text after the last reason.
  while (start <= reasons.size()) {
    std::size_t end = reasons.find(',', start);
    if (end == std::string::npos) end = reasons.size();
    const std::string_view reason(reasons.data() + start, end - start);
    const std::string_view base = reason_base(reason);
    // A -warning or -report reason only informs: the printer still prints.
    const bool severe = base.size() == reason.size() || reason.ends_with("-error");
    // These two and "paused" are tested before severity, so they count even with a -warning or
    // -report suffix: "offline-report" still sets kOffline.
    if (base == "offline" || base == "shutdown") {
      bits |= kOffline;
    } else if (base == "paused") {
      bits |= kPaused;
    } else if (severe) {
      if (base == "media-jam") {
        bits |= kPaperJam;
      } else if (base == "media-empty") {
        bits |= kPaperOut;
      } else if (base == "door-open") {
        // An unknown reason sets kError only when it says "-error" itself. An unknown one without
        // a suffix, such as "none", counts as severe but must not flag a fault, so it adds
        // nothing.
        bits |= kDoorOpen;
      } else if (reason.ends_with("-error")) {
        bits |= kError;
      }
    }
    start = end + 1;
  }
  // The state is compared as text because destination options are strings. In IPP, "4" is
  // processing and "5" is stopped. An absent option arrives as "" and sets no bit.
  if (state == "5") bits |= kPaused;
  if (accepting == "false") bits |= kNotAvailable;
  if (state == "4") bits |= kPrinting;
  return bits;
}

namespace {

// The temporary strings live until the whole return expression is evaluated, so the views passed
// on stay valid during the call.
std::uint32_t printer_bits(const cups_dest_t* dest) {
  return cups_printer_bits(option(dest, "printer-state-reasons"), option(dest, "printer-state"),
                           option(dest, "printer-is-accepting-jobs"));
}

// Maps one IPP job state to one job_bit value. Held and stopped jobs both read as paused. A
// missing "job-state" attribute reads as 0, which is no IPP job state, and gives no bits.
std::uint32_t job_bits(int job_state) {
  using namespace job_bit;
  switch (job_state) {
    case IPP_JSTATE_PENDING: return kSpooling;
    case IPP_JSTATE_HELD: return kPaused;
    case IPP_JSTATE_PROCESSING: return kPrinting;
    case IPP_JSTATE_STOPPED: return kPaused;
    case IPP_JSTATE_CANCELED: return kDeleted;
    case IPP_JSTATE_ABORTED: return kError;
    case IPP_JSTATE_COMPLETED: return kComplete;
    default: return 0;
  }
}

// The resource part of a URI ("/printers/Name"), or "".
std::string uri_resource(const char* uri) {
  if (uri == nullptr) return "";
  char scheme[32], userpass[256], host[256], resource[1024];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri, scheme, sizeof scheme, userpass, sizeof userpass, host, sizeof host,
                      &port, resource, sizeof resource) < HTTP_URI_STATUS_OK)
    return "";
  return resource;
}

// One connection, the destinations it lists, and the one named byte for byte.
struct OpenPrinter {
  // Members are destroyed in reverse order, so the destination is freed before its connection
  // closes.
  Connection http;
  Dests dests{nullptr, DestsFree{0}};
  // A plain pointer into `dests`, which owns the memory. It stays valid when the struct is moved,
  // since the array itself does not move, but the moved-from struct must not be used any more.
  cups_dest_t* dest = nullptr;
};

// A printer opened to read its details, held by those details for the page and the job
// of the print that follows: one connection, one lookup and one read of its attributes
// instead of three. A second user at the same time opens its own.
struct HeldPrinter {
  // Locked by a lease for its whole life, because the connection can carry only one exchange at a
  // time. The mutex also makes the struct immovable, so it lives behind a shared pointer.
  std::mutex busy;
  OpenPrinter printer;
  DestInfo info;  // read when first needed
};

// The printer to use for `details`: the one they hold when it is free, else one opened now.
class PrinterLease {
 public:
  explicit PrinterLease(OpenPrinter printer) : own_(std::move(printer)) {}
  // The lease keeps a bare pointer to the held printer, so the PrinterDetails that own it must
  // outlive the lease. The lock is released when the lease is destroyed.
  PrinterLease(HeldPrinter& held, std::unique_lock<std::mutex> lock) : held_(&held), lock_(std::move(lock)) {}

  OpenPrinter& printer() { return held_ != nullptr ? held_->printer : own_; }
  // The printer's attributes, read once; null when the spooler did not give them.
  cups_dinfo_t* info() {
    // For a held printer the record is stored with it, so the one that prepare_page read serves
    // submit_page too. A failed read leaves it null, and the next call tries again.
    DestInfo& info = held_ != nullptr ? held_->info : own_info_;
    if (!info) info.reset(cupsCopyDestInfo(printer().http.get(), printer().dest));
    return info.get();
  }

 private:
  HeldPrinter* held_ = nullptr;
  std::unique_lock<std::mutex> lock_;
  OpenPrinter own_;
  DestInfo own_info_;
};

struct PaperEntry {
  cups_size_t size;
  std::uint16_t number;
};

// Printers are opened by open_printer, or by lease_printer for the two steps of a print. Both
// return only a printer whose name matched exactly, so the other methods can use `dest` without a
// null check.
class CupsSpooler final : public Spooler {
 public:
  explicit CupsSpooler(core::Console& console) : console_(console) {}

  core::Console& console() override { return console_; }

  std::expected<std::vector<SpoolerPrinter>, PrintError> list_printers() override {
    Connection http = connect_to_server();
    if (!http) return std::unexpected(fail(failure::kDiscoveryFailed, request_failure(kNoConnection)));
    cups_dest_t* raw = nullptr;
    const int count = cupsGetDests2(http.get(), &raw);
    // Takes ownership before any return, so the list is freed on every path. `raw` stays usable
    // for indexing as long as `dests` lives.
    Dests dests(raw, DestsFree{count});
    std::vector<SpoolerPrinter> out;
    // A count of zero can mean an empty list or a failed request, and only the last status tells
    // which. The scheduler answers "not found" when it has no printers, so that too is a
    // successful empty list.
    if (count == 0) {
      const ipp_status_t status = cupsLastError();
      if (status == IPP_STATUS_OK || status == IPP_STATUS_ERROR_NOT_FOUND) return out;
      return std::unexpected(fail(failure::kDiscoveryFailed, request_failure(kNoPrinterList)));
    }
    for (int i = 0; i < count; ++i) {
      const cups_dest_t* dest = &raw[i];
      // An instance is a saved set of options for a queue, not another printer. Skipping instances
      // keeps a queue from appearing once per instance.
      if (dest->instance != nullptr || dest->name == nullptr) continue;
      out.push_back({dest->name, dest->is_default != 0, printer_bits(dest)});
    }
    return out;
  }

  std::expected<PrinterDetails, PrintError> read_printer_details(std::string_view name) override {
    auto printer = open_printer(name);
    if (!printer) return std::unexpected(std::move(printer.error()));
    // The details must be read before the printer is moved into `held`, because `printer->dest` is
    // not to be used after that.
    auto details = details_of(printer->dest);
    if (!details) return details;
    auto held = std::make_shared<HeldPrinter>();
    held->printer = std::move(*printer);
    // lease_printer casts this state back to HeldPrinter, so details given to this spooler must
    // carry nothing else here. The connection stays open until the last copy of the state is gone.
    details->backend.state = std::move(held);
    return details;
  }

  std::expected<PrinterCapabilities, PrintError> read_printer_capabilities(std::string_view name) override {
    auto printer = open_printer(name);
    if (!printer) return std::unexpected(std::move(printer.error()));
    // The details themselves are dropped. The call is made for its checks, so a printer without a
    // driver name or a port fails here as it does in read_printer_details.
    if (auto details = details_of(printer->dest); !details) return std::unexpected(std::move(details.error()));
    DestInfo info(cupsCopyDestInfo(printer->http.get(), printer->dest));
    if (!info) return std::unexpected(fail(failure::kDriverUnreadable, request_failure(kNoPrinterAttributes)));

    PrinterCapabilities caps;
    for (const auto& entry : papers(*printer, info.get())) {
      // A copy, because cupsLocalizeDestMedia takes a pointer to a size it may write to. CUPS
      // sizes are in hundredths of a millimetre: a width of 21000 becomes 210 mm.
      cups_size_t size = entry.size;
      const float width = static_cast<float>(size.width) / 100.0f;
      const float height = static_cast<float>(size.length) / 100.0f;
      if (!(width > 0) || !(height > 0)) continue;
      const char* localized = cupsLocalizeDestMedia(printer->http.get(), printer->dest, info.get(), kMediaFlags, &size);
      // The label is the localized name, else the media keyword, else "Paper" with the number, so
      // it is not left empty.
      std::string display = localized != nullptr && *localized ? localized : size.media;
      if (display.empty()) display = "Paper " + std::to_string(entry.number);
      caps.paper_sizes.push_back({driver_paper_id(entry.number), std::move(display), width, height, PaperSource::Driver});
    }
    const std::string type = option(printer->dest, "printer-type");
    // "printer-type" is a bit mask written as a decimal number. When the printer does not state
    // it, colour is reported as unsupported.
    caps.supports_color = !type.empty() && (std::strtoul(type.c_str(), nullptr, 10) & CUPS_PRINTER_COLOR) != 0;
    if (auto max = max_copies(*printer, info.get())) {
      caps.supports_copies = true;
      caps.max_copies = *max;
    }
    // The page is turned by us, so every printer takes both.
    caps.orientations = {Orientation::Portrait, Orientation::Landscape};
    return caps;
  }

  // Keeps those papers of the built-in list that this printer would take, either as a listed size
  // or as a custom one. It asks paper_of_size, as prepare_page does for a custom choice, so the
  // two agree on what fits.
  std::expected<std::vector<PaperSize>, PrintError> printable_fallback_papers(std::string_view name) override {
    auto printer = open_printer(name);
    if (!printer) return std::unexpected(std::move(printer.error()));
    DestInfo info(cupsCopyDestInfo(printer->http.get(), printer->dest));
    if (!info) return std::unexpected(fail(failure::kDriverUnreadable, request_failure(kNoPrinterAttributes)));
    std::vector<PaperSize> out;
    for (auto& paper : fallback_paper_sizes()) {
      // Rounding matters because a float such as 50.8 is slightly below its decimal value: times
      // 100 it is about 5079.99992, which truncation would make 5079 instead of 5080.
      const int width = static_cast<int>(std::lround(double(paper.width_mm) * 100.0));
      const int length = static_cast<int>(std::lround(double(paper.height_mm) * 100.0));
      if (paper_of_size(*printer, info.get(), width, length)) out.push_back(std::move(paper));
    }
    return out;
  }

  std::expected<std::optional<SpoolerJob>, PrintError> read_job(std::string_view name, std::uint32_t job_id) override {
    auto printer = open_printer(name);
    if (!printer) return std::unexpected(std::move(printer.error()));
    auto job = job_attributes(*printer, job_id);
    // job_attributes gives null both for a job that is not this printer's and for a request
    // without a usable answer. Either way the result is an empty optional, not an error.
    if (!job) return std::optional<SpoolerJob>{};
    SpoolerJob out;
    out.status = job_bits(ippGetInteger(ippFindAttribute(job.get(), "job-state", IPP_TAG_ENUM), 0));
    if (ipp_attribute_t* message = ippFindAttribute(job.get(), "job-printer-state-message", IPP_TAG_TEXT)) {
      const char* text = ippGetString(message, 0, nullptr);
      if (text != nullptr && *text) out.message = text;
    }
    return std::optional<SpoolerJob>(std::move(out));
  }

  std::expected<void, PrintError> cancel_job(std::string_view name, std::uint32_t job_id) override {
    auto printer = open_printer(name);
    if (!printer) return std::unexpected(std::move(printer.error()));
    // The server would cancel a job of any printer under this id: only this printer's is.
    if (!job_attributes(*printer, job_id))
      return std::unexpected(new_print_error(failure::kCancelFailed, "The job is not on this printer",
                                             IPP_STATUS_ERROR_NOT_FOUND, console_));
    if (cupsCancelDestJob(printer->http.get(), printer->dest, static_cast<int>(job_id)) != IPP_STATUS_OK)
      return std::unexpected(fail(failure::kCancelFailed, request_failure("The scheduler did not cancel the job")));
    return {};
  }

  // Settles the paper as one cups_size_t, by the printer's default, by number or by size, then
  // turns it into a PageSetup in millimetres. submit_page rebuilds the same size from that setup,
  // so the media name and borders must reach it unchanged.
  std::expected<PageSetup, PrintError> prepare_page(const PrinterDetails& details, const PaperChoice& paper) override {
    auto lease = lease_printer(details);
    if (!lease) return std::unexpected(std::move(lease.error()));
    OpenPrinter* printer = &lease->printer();
    cups_dinfo_t* const info = lease->info();
    if (!info) return std::unexpected(fail(failure::kDefaultSettingsRejected, request_failure(kNoPrinterAttributes)));

    cups_size_t size{};
    switch (paper.kind) {
      case PaperChoice::Kind::PrinterDefault:
        if (!cupsGetDestMediaDefault(printer->http.get(), printer->dest, info, kMediaFlags, &size))
          return std::unexpected(
              fail(failure::kNoPrintSettings, {"The printer states no default paper", kStatusBadValue}));
        break;
      case PaperChoice::Kind::Driver: {
        bool found = false;
        for (const auto& entry : papers(*printer, info)) {
          // The driver number is a signed 16-bit value, so the unsigned one is cast the same way
          // before comparing: 40000 is matched as -25536. The numbers come from papers(), which
          // also supplies read_printer_capabilities.
          if (static_cast<std::int16_t>(entry.number) == paper.driver_number) {
            size = entry.size;
            found = true;
            break;
          }
        }
        if (!found)
          return std::unexpected(new_print_error(failure::kPaperUnsupported, "The printer lists no paper of this number",
                                                 IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES, console_));
        break;
      }
      case PaperChoice::Kind::Custom: {
        const double width = std::round(double(paper.width_mm) * 100.0);
        const double length = std::round(double(paper.height_mm) * 100.0);
        // Checked while still floating point, because converting a NaN or a value beyond the range
        // of int is undefined. NaN fails each comparison and 1e8 fits an int, so the casts below
        // are defined.
        if (width >= 1 && width <= 1e8 && length >= 1 && length <= 1e8) {
          if (auto found = paper_of_size(*printer, info, static_cast<int>(width), static_cast<int>(length))) {
            size = *found;
            // Leaves the switch with the size set. Falling out of either `if` instead leads to the
            // message that the paper is not supported.
            break;
          }
        }
        char text[128];
        std::snprintf(text, sizeof text, "The printer lists no paper of %.1f x %.1f mm and takes no custom size",
                      double(paper.width_mm), double(paper.height_mm));
        return std::unexpected(fail(failure::kPaperUnsupported, {text, kStatusBadValue}));
      }
    }

    PageSetup page;
    // The division is undone by lround in submit_page: 5080 becomes 50.8 mm and then 5080 again.
    page.paper_width_mm = static_cast<float>(size.width) / 100.0f;
    page.paper_height_mm = static_cast<float>(size.length) / 100.0f;
    page.margin_left_mm = static_cast<float>(size.left) / 100.0f;
    page.margin_bottom_mm = static_cast<float>(size.bottom) / 100.0f;
    page.margin_right_mm = static_cast<float>(size.right) / 100.0f;
    page.margin_top_mm = static_cast<float>(size.top) / 100.0f;
    page.dpi = default_dpi(*printer, info);
    page.max_copies = max_copies(*printer, info);
    page.media_name = size.media;
    return page;
  }

  // Sends one finished PDF as a job: media and options first, then the job, then its single
  // document. A failure up to the job id leaves nothing to cancel. After that, each failure path
  // records its error and cancels the job on another connection.
  std::expected<std::uint32_t, PrintError> submit_page(const PrinterDetails& details, const PageSetup& page,
                                                       std::string_view pdf, std::string_view title,
                                                       std::uint32_t copies) override {
    auto lease = lease_printer(details);
    if (!lease) return std::unexpected(std::move(lease.error()));
    http_t* http = lease->printer().http.get();
    cups_dest_t* dest = lease->printer().dest;
    cups_dinfo_t* const info = lease->info();
    if (!info) return std::unexpected(fail(failure::kDeviceContextFailed, request_failure(kNoPrinterAttributes)));

    cups_size_t size{};
    // Copies at most one byte less than the field holds. The struct was zeroed, so the name is
    // always terminated.
    std::strncpy(size.media, page.media_name.c_str(), sizeof size.media - 1);
    size.width = static_cast<int>(std::lround(page.paper_width_mm * 100.0));
    size.length = static_cast<int>(std::lround(page.paper_height_mm * 100.0));
    size.left = static_cast<int>(std::lround(page.margin_left_mm * 100.0));
    size.bottom = static_cast<int>(std::lround(page.margin_bottom_mm * 100.0));
    size.right = static_cast<int>(std::lround(page.margin_right_mm * 100.0));
    size.top = static_cast<int>(std::lround(page.margin_top_mm * 100.0));

    struct Options {
      int count = 0;
      cups_option_t* list = nullptr;
      // Frees the list on every return below. `count` and `list` must be updated together, as each
      // cupsAddOption call returns the new count and may move the list.
      ~Options() { cupsFreeOptions(count, list); }
    } options;
    // The information record reads its paper list only when first asked for papers.
    cupsGetDestMediaCount(http, dest, info, kMediaFlags);
    options.count = cupsAddDestMediaOptions(http, dest, info, kMediaFlags, &size, 0, &options.list);
    // A custom size is in no list of the printer's: it goes by its self-describing name.
    if (options.count == 0 && page.media_name.starts_with(kCustomPrefix))
      options.count = cupsAddOption(CUPS_MEDIA, page.media_name.c_str(), 0, &options.list);
    // This test must come before "copies" is added, since from then on the count is never zero and
    // a missing paper would go unnoticed.
    if (options.count == 0)
      return std::unexpected(new_print_error(failure::kPaperUnsupported, "The printer no longer lists this paper",
                                             IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES, console_));
    options.count = cupsAddOption("copies", std::to_string(copies).c_str(), options.count, &options.list);
    // The page is already placed, turned and in colour: nothing may scale or turn it again.
    const std::pair<const char*, const char*> wanted[] = {
        {"print-scaling", "none"}, {"orientation-requested", "3"}, {"print-color-mode", "color"}};
    // Only values the printer reports as supported are sent. In IPP, orientation 3 is portrait,
    // which leaves the page as it was composed.
    for (const auto& [name, value] : wanted)
      if (cupsCheckDestSupported(http, dest, info, name, value))
        options.count = cupsAddOption(name, value, options.count, &options.list);

    // A string_view need not end in a zero byte, and the CUPS calls need a C string.
    const std::string job_title(title);
    int job_id = 0;
    if (cupsCreateDestJob(http, dest, info, &job_id, job_title.c_str(), options.count, options.list) !=
        IPP_STATUS_OK)
      return std::unexpected(fail(failure::kStartJobFailed, request_failure("The scheduler did not create the job")));
    if (job_id <= 0)
      return std::unexpected(fail(failure::kStartJobFailed, {"The scheduler gave the job no id", kStatusInternal}));

    // The final 1 marks this as the job's last document, so the scheduler waits for no more. HTTP
    // "continue" means that the server is ready for the data.
    if (cupsStartDestDocument(http, dest, info, job_id, job_title.c_str(), CUPS_FORMAT_PDF, 0, nullptr, 1) !=
        HTTP_STATUS_CONTINUE) {
      // Built before cancel_abandoned, whose own requests overwrite the library's last error.
      auto error = fail(failure::kStartPageFailed, request_failure("The scheduler did not take the document"));
      cancel_abandoned(details.name, job_id);
      return std::unexpected(std::move(error));
    }
    if (cupsWriteRequestData(http, pdf.data(), pdf.size()) != HTTP_STATUS_CONTINUE) {
      auto error = fail(failure::kEndPageFailed, request_failure("The page could not be sent to the scheduler"));
      // Ends the document request that was begun. Its result is ignored because the failed write
      // is the error to report, and that one is already captured.
      cupsFinishDestDocument(http, dest, info);
      cancel_abandoned(details.name, job_id);
      return std::unexpected(std::move(error));
    }
    // The scheduler's verdict on the document arrives only here. Successful writes alone do not
    // mean that it was accepted.
    if (cupsFinishDestDocument(http, dest, info) != IPP_STATUS_OK) {
      auto error = fail(failure::kEndJobFailed, request_failure("The scheduler did not accept the document"));
      cancel_abandoned(details.name, job_id);
      return std::unexpected(std::move(error));
    }
    return static_cast<std::uint32_t>(job_id);
  }

 private:
  // Builds the details from options already fetched, without another request. The driver name is
  // checked before the port, so a printer lacking both is reported as kDriverMissing.
  static std::expected<PrinterDetails, PrintError> details_of(const cups_dest_t* dest) {
    // The device address may hold credentials: only its presence is looked at.
    PrinterDetails details{dest->name, option(dest, "printer-make-and-model"),
                           cupsGetOption("device-uri", dest->num_options, dest->options) != nullptr,
                           printer_bits(dest), {}};
    if (details.driver_name.empty()) return std::unexpected(PrintError(failure::kDriverMissing));
    if (!details.has_port) return std::unexpected(PrintError(failure::kPortMissing));
    return details;
  }

  PrintError fail(PrintFailure failure, const Failure& why) {
    return new_print_error(failure, why.text, why.status, console_);
  }

  // Connects, asks for the one printer and accepts it only if the name is identical and it is no
  // instance. Asked for "lab" when the queue is "Lab", it reports that no such printer exists. The
  // result owns its connection and destination.
  std::expected<OpenPrinter, PrintError> open_printer(std::string_view name) {
    OpenPrinter printer;
    printer.http = connect_to_server();
    if (!printer.http) return std::unexpected(unavailable(request_failure(kNoConnection)));
    // One printer's attributes, not the whole list: the scheduler matches names without
    // regard to case, the kiosk byte for byte.
    cups_dest_t* dest = cupsGetNamedDest(printer.http.get(), std::string(name).c_str(), nullptr);
    // Ownership is taken before the name is compared, so a destination that is then rejected is
    // freed too.
    printer.dests = Dests(dest, DestsFree{dest != nullptr ? 1 : 0});
    if (dest != nullptr && dest->instance == nullptr && dest->name != nullptr && name == dest->name) {
      printer.dest = dest;
      return printer;
    }
    const ipp_status_t status = cupsLastError();
    // A destination that came back but did not match counts as not found, whatever the last status
    // says. Only a null one with a real error status is reported as a failed request.
    if (dest != nullptr || status == IPP_STATUS_OK || status == IPP_STATUS_ERROR_NOT_FOUND)
      return std::unexpected(unavailable({"No printer of this name", IPP_STATUS_ERROR_NOT_FOUND}));
    return std::unexpected(unavailable(request_failure(kNoPrinterAttributes)));
  }

  std::expected<PrinterLease, PrintError> lease_printer(const PrinterDetails& details) {
    // The held printer is used only if it has a destination and its name still equals the one in
    // the details. Details without a state, or with a changed name, get a printer opened now.
    if (auto* held = static_cast<HeldPrinter*>(details.backend.state.get());
        held != nullptr && held->printer.dest != nullptr && details.name == held->printer.dest->name) {
      // Tries the lock without waiting. When another print holds the printer, control falls
      // through and opens a separate connection, so neither one blocks the other.
      if (std::unique_lock lock(held->busy, std::try_to_lock); lock.owns_lock()) return PrinterLease(*held, std::move(lock));
    }
    auto printer = open_printer(details.name);
    if (!printer) return std::unexpected(std::move(printer.error()));
    return PrinterLease(std::move(*printer));
  }

  // Writes the reason to the console and returns only the failure kind, so the text and status
  // reach the log but not the caller.
  PrintError unavailable(const Failure& why) {
    console_.err_line("[Printing] unable to open printer: " + spooler_error_text(why.text, why.status));
    return PrintError(failure::kPrinterUnavailable);
  }

  // The printer's papers in its order, each name once, with their stable numbers.
  std::vector<PaperEntry> papers(const OpenPrinter& printer, cups_dinfo_t* info) {
    std::vector<cups_size_t> sizes;
    std::set<std::string> seen;
    const int count = cupsGetDestMediaCount(printer.http.get(), printer.dest, info, kMediaFlags);
    for (int i = 0; i < count; ++i) {
      cups_size_t size{};
      if (!cupsGetDestMediaByIndex(printer.http.get(), printer.dest, info, i, kMediaFlags, &size)) continue;
      // For a repeated name the first entry is kept. Without this, two papers would share one
      // number and the later one could never be chosen.
      if (!seen.insert(size.media).second) continue;
      sizes.push_back(size);
    }
    // The set hands over the names sorted and without duplicates, so the order in which the
    // printer lists its papers does not affect the input to the numbering.
    const auto numbers = assign_paper_numbers(std::vector<std::string>(seen.begin(), seen.end()));
    std::vector<PaperEntry> out;
    out.reserve(sizes.size());
    for (const auto& size : sizes) {
      // Walks the sizes in the printer's order, not the sorted one. A name that was given no
      // number is left out.
      auto it = numbers.find(size.media);
      if (it != numbers.end()) out.push_back({size, it->second});
    }
    return out;
  }

  // A paper the printer lists of this size (within CUPS's tolerance), else the size as a
  // custom paper where the printer takes one: a queue that names no papers at all (a raw
  // queue) passes our page on as it is; a driver states its range of custom sizes.
  std::optional<cups_size_t> paper_of_size(const OpenPrinter& printer, cups_dinfo_t* info, int width, int length) {
    cups_size_t size{};
    // A match returns the printer's own entry, with its name and borders, so the size can differ
    // slightly from the one asked for.
    if (cupsGetDestMediaBySize(printer.http.get(), printer.dest, info, width, length, kMediaFlags, &size)) return size;
    if (!pwgFormatSizeName(size.media, sizeof size.media, "custom", nullptr,
                           width, length, nullptr))
      return std::nullopt;
    // No "media" entry at all means the queue sets no limits, so any size is taken. Otherwise the
    // generated custom name must pass the printer's own check.
    const bool takes_any = cupsFindDestSupported(printer.http.get(), printer.dest, info, CUPS_MEDIA) == nullptr;
    if (!takes_any && !cupsCheckDestSupported(printer.http.get(), printer.dest, info, CUPS_MEDIA, size.media))
      return std::nullopt;
    size.width = width;
    size.length = length;
    // A custom size comes with no stated borders, so the whole sheet counts as printable.
    size.left = size.bottom = size.right = size.top = 0;
    return size;
  }

  // Returns the highest copy count, or nothing if the printer states none or only 1: a range of 1
  // to 99 gives 99, a range of 1 to 1 gives nothing. read_printer_capabilities reads an empty
  // result as no support for copies.
  std::optional<std::uint32_t> max_copies(const OpenPrinter& printer, cups_dinfo_t* info) {
    ipp_attribute_t* copies = cupsFindDestSupported(printer.http.get(), printer.dest, info, "copies");
    if (copies == nullptr) return std::nullopt;
    int upper = 0;
    if (ippGetValueTag(copies) == IPP_TAG_RANGE) {
      ippGetRange(copies, 0, &upper);
    } else if (ippGetValueTag(copies) == IPP_TAG_INTEGER) {
      upper = ippGetInteger(copies, 0);
    }
    if (upper > 1) return static_cast<std::uint32_t>(upper);
    return std::nullopt;
  }

  int default_dpi(const OpenPrinter& printer, cups_dinfo_t* info) {
    ipp_attribute_t* resolution = cupsFindDestDefault(printer.http.get(), printer.dest, info, "printer-resolution");
    if (resolution == nullptr || ippGetValueTag(resolution) != IPP_TAG_RESOLUTION) return kFallbackDpi;
    int y = 0;
    ipp_res_t units = IPP_RES_PER_INCH;
    int x = ippGetResolution(resolution, 0, &y, &units);
    // The page has a single resolution, so the lower axis is taken: 600 x 300 gives 300.
    x = std::min(x, y);
    // Converts dots per centimetre to dots per inch: 118 x 2.54 is 299.72, which rounds to 300.
    if (units == IPP_RES_PER_CM) x = static_cast<int>(std::lround(x * 2.54));
    return x > 0 ? x : kFallbackDpi;
  }

  // The job's attributes when it is a job of this printer; none otherwise.
  Ipp job_attributes(const OpenPrinter& printer, std::uint32_t job_id) {
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    char job_uri[256];
    httpAssembleURIf(HTTP_URI_CODING_ALL, job_uri, sizeof job_uri, "ipp", nullptr, "localhost", ippPort(), "/jobs/%u",
                     static_cast<unsigned>(job_id));
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, job_uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    static const char* const kWanted[] = {"job-state", "job-printer-uri", "job-printer-state-message"};
    // The 3 is the length of kWanted and must change with it.
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, kWanted);
    // cupsDoRequest frees the request itself, so only the response gets an owner here.
    Ipp response(cupsDoRequest(printer.http.get(), request, "/"));
    // The statuses up to this one are successes, including those where some attributes were
    // ignored or conflicted.
    if (!response || ippGetStatusCode(response.get()) > IPP_STATUS_OK_CONFLICTING) return nullptr;
    const std::string job_printer =
        uri_resource(ippGetString(ippFindAttribute(response.get(), "job-printer-uri", IPP_TAG_URI), 0, nullptr));
    std::string own = uri_resource(cupsGetOption("printer-uri-supported", printer.dest->num_options,
                                                 printer.dest->options));
    if (own.empty()) own = "/printers/" + std::string(printer.dest->name);
    // A response without "job-printer-uri" leaves `job_printer` empty and is rejected, so a job
    // that cannot be tied to this printer is never reported or cancelled as its own.
    if (job_printer.empty() || job_printer != own) return nullptr;
    return response;
  }

  // A job whose page did not arrive whole must not print half a page.
  void cancel_abandoned(std::string_view name, int job_id) {
    // Opens a new connection because the one used for the print may have stopped in the middle of
    // a request. If that fails, open_printer has already written the reason to the console.
    auto printer = open_printer(name);
    if (!printer) return;
    // A failed cancel is only logged, since the caller is already returning the error that led
    // here.
    if (cupsCancelDestJob(printer->http.get(), printer->dest, job_id) != IPP_STATUS_OK) {
      const Failure why = request_failure("The scheduler did not cancel the job");
      console_.err_line("[Printing] unable to cancel job " + std::to_string(job_id) + ": " +
                        spooler_error_text(why.text, why.status));
    }
  }

  // Held by reference, so the console must outlive the spooler and each shared pointer to it.
  core::Console& console_;
};

}  // namespace

std::shared_ptr<Spooler> new_cups_spooler(core::Console& console) { return std::make_shared<CupsSpooler>(console); }

}  // namespace pictova::printing
