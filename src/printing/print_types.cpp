/*
 * Converts JSON print requests into typed structs and typed results back into JSON, and handles
 * the paper ids and error texts that go with them. A request takes one path: its members are
 * looked up by position in a name list, each is converted by a small reader, and the first failure
 * ends the read with its message. The readers return a value or an error text; the helpers that
 * store into a request return only an optional error text, so an empty optional there means
 * success. No function keeps state between calls.
 */
#include "printing/print_types.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/console.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/json_value.hpp"

namespace pictova::printing {

namespace {

using nlohmann::json;

std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + core::describe_unexpected(v) + ", expected " + std::string(expected);
}

std::expected<std::string, std::string> read_text(const json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

// Takes a pointer so that an absent member (nullptr) and an explicit JSON null both give an empty
// optional. Any other non-string value is an error, not an empty result.
std::expected<std::optional<std::string>, std::string> read_optional_text(const json* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  auto s = read_text(*v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// Any JSON number, narrowed to 32 bits.
std::expected<std::optional<float>, std::string> read_optional_f32(const json* v) {
  if (v == nullptr || v->is_null()) return std::optional<float>{};
  if (!v->is_number()) return std::unexpected(invalid_type(*v, "f32"));
  return std::optional<float>(static_cast<float>(v->get<double>()));
}

// A whole number written without fraction or exponent, 0 to 4,294,967,295.
std::expected<std::uint32_t, std::string> read_u32(const json& v) {
  // The JSON library keeps non-negative integers as unsigned, so this branch sees every candidate
  // that could fit. 4294967295 passes; 4294967296 is refused as an invalid value instead of being
  // cut down to 0 by the cast.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    return std::unexpected("invalid value: " + core::describe_unexpected(v) + ", expected u32");
  }
  // is_number_integer is also true for unsigned numbers, but those have returned above, so only
  // signed ones such as -1 arrive here. A float such as 2.0 falls through to the invalid type
  // error.
  if (v.is_number_integer()) return std::unexpected("invalid value: " + core::describe_unexpected(v) + ", expected u32");
  return std::unexpected(invalid_type(v, "u32"));
}

std::expected<bool, std::string> read_bool(const json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

std::expected<Orientation, std::string> read_orientation(const json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "enum Orientation"));
  // Borrows the string inside the JSON value instead of copying it; the type check above must come
  // first, since get_ref fails on a value of another type.
  const auto& s = v.get_ref<const std::string&>();
  if (s == "portrait") return Orientation::Portrait;
  if (s == "landscape") return Orientation::Landscape;
  return std::unexpected("unknown variant `" + s + "`, expected `portrait` or `landscape`");
}

std::expected<FitMode, std::string> read_fit_mode(const json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "enum FitMode"));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "contain") return FitMode::Contain;
  if (s == "cover") return FitMode::Cover;
  if (s == "stretch") return FitMode::Stretch;
  return std::unexpected("unknown variant `" + s + "`, expected one of `contain`, `cover`, `stretch`");
}

// The members of a request by field, from an object (unknown keys ignored, its own keys
// once each) or from an array of exactly the fields in order.
template <std::size_t N>
std::expected<std::array<const json*, N>, std::string> request_fields(const core::StrictJson& document,
                                                                       const json& value,
                                                                       const std::array<std::string_view, N>& names,
                                                                       std::string_view type_name) {
  auto record = core::JsonRecord::open(document, value, names);
  if (!record) {
    return std::unexpected(core::describe_record_shape(record.error(), "struct " + std::string(type_name), names,
                                                       core::describe_unexpected(value)));
  }
  std::array<const json*, N> fields{};
  // Slot i belongs to names[i], so callers address members by their position in the name list. A
  // slot can be null, which required() reports as a missing field and the optional readers take as
  // no value.
  for (std::size_t i = 0; i < N; ++i) fields[i] = record->field(i);
  return fields;
}

std::string missing(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

// Reads one required field; `out` is set on success.
template <class T, class Read>
std::optional<std::string> required(const json* field, std::string_view name, Read&& read, T& out) {
  // Only an absent member counts as missing. A member that is present but null goes on to the
  // reader, which refuses it with an invalid type message.
  if (field == nullptr) return missing(name);
  auto r = read(*field);
  if (!r) return std::move(r.error());
  out = std::move(*r);
  return std::nullopt;
}

// Hands the pointer itself to the reader, null included, because the reader decides what absence
// means. `out` is left untouched on failure.
template <class T, class Read>
std::optional<std::string> optional(const json* field, Read&& read, T& out) {
  auto r = read(field);
  if (!r) return std::move(r.error());
  out = std::move(*r);
  return std::nullopt;
}

// The fields both requests share, from `first` on (the printer name comes before them).
struct CommonFields {
  // Filled by position from brace lists in the two request readers. All members have the same
  // pointer type, so swapping two of them still compiles and would read one field's value as
  // another's; keep this order and those lists in step.
  const json* paper_size_id;
  const json* paper_width_mm;
  const json* paper_height_mm;
  const json* orientation;
  const json* copies;
  const json* fit_mode;
  const json* auto_rotate;
};

// Works for both request types because they name these members alike. Fields are read in a fixed
// order and the first error is returned, so a request with several bad fields reports just the
// earliest. By then `r` may be partly filled, and the callers drop it on error.
template <class Request>
std::optional<std::string> read_common(const CommonFields& f, Request& r) {
  if (auto e = optional(f.paper_size_id, read_optional_text, r.paper_size_id)) return e;
  if (auto e = optional(f.paper_width_mm, read_optional_f32, r.paper_width_mm)) return e;
  if (auto e = optional(f.paper_height_mm, read_optional_f32, r.paper_height_mm)) return e;
  if (auto e = required(f.orientation, "orientation", read_orientation, r.orientation)) return e;
  if (auto e = required(f.copies, "copies", read_u32, r.copies)) return e;
  if (auto e = required(f.fit_mode, "fitMode", read_fit_mode, r.fit_mode)) return e;
  if (auto e = required(f.auto_rotate, "autoRotate", read_bool, r.auto_rotate)) return e;
  return std::nullopt;
}

}  // namespace

std::vector<PaperSize> fallback_paper_sizes() {
  std::vector<PaperSize> out;
  out.reserve(kFallbackPapers.size());
  for (const auto& p : kFallbackPapers)
    out.push_back({std::string(p.id), std::string(p.name), p.width_mm, p.height_mm, PaperSource::Fallback});
  return out;
}

// The match is exact and case-sensitive: "fallback:a4" is found, "fallback:A4" is not. The
// returned pointer refers to the constant catalogue, so it stays valid for the whole program and
// the caller must not free it.
const FallbackPaper* find_fallback_paper(std::string_view id) {
  for (const auto& p : kFallbackPapers)
    if (p.id == id) return &p;
  return nullptr;
}

// Appends the plain decimal number, so 9 becomes "driver:9", the form parse_driver_paper_id takes
// apart.
std::string driver_paper_id(std::uint16_t paper_number) {
  return std::string(kDriverPaperPrefix) + std::to_string(paper_number);
}

std::optional<std::int16_t> parse_driver_paper_id(std::string_view id) {
  if (!id.starts_with(kDriverPaperPrefix)) return std::nullopt;
  std::string_view digits = id.substr(kDriverPaperPrefix.size());
  bool negative = false;
  // One leading sign is consumed at most; in "driver:+-5" the second sign then fails the digit
  // check.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Catches both "driver:" and a lone sign as in "driver:-", which would otherwise come out as 0.
  if (digits.empty()) return std::nullopt;
  std::int32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // The limit is one above the largest positive result because the sign is applied later and
    // -32768 is valid. Checking after every digit also keeps the arithmetic in range: the largest
    // value reached before a refusal is 32768 * 10 + 9 = 327689, however long the input is.
    if (value > 32768) return std::nullopt;
  }
  if (negative) value = -value;
  // Separates the two uses of 32768: "driver:-32768" passes, while "driver:32768" is refused here.
  if (value < std::numeric_limits<std::int16_t>::min() || value > std::numeric_limits<std::int16_t>::max())
    return std::nullopt;
  return static_cast<std::int16_t>(value);
}

std::string spooler_error_text(std::string_view spooler_error, std::uint32_t status) {
  // The text is always ten characters, "0x" and eight digits, plus the terminator, so it fits.
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(status));
  // Without an error text the result is the bare number, with no parentheses: "0x00000406".
  if (spooler_error.empty()) return hex;
  return std::string(spooler_error) + " (" + hex + ")";
}

// The spooler's text and status go only to the console line. The returned error carries just the
// fixed code and message of `failure`, so the detail does not reach whoever receives the error.
PrintError new_print_error(PrintFailure failure, std::string_view spooler_error, std::uint32_t status,
                           core::Console& console) {
  console.err_line("[Printing] " + std::string(failure.code) + ": " + spooler_error_text(spooler_error, status));
  return PrintError(failure);
}

// These words must match the ones read_orientation accepts, so that an orientation offered in a
// capabilities reply can be sent back in a request.
std::string_view orientation_text(Orientation o) { return o == Orientation::Portrait ? "portrait" : "landscape"; }

std::string_view fit_mode_text(FitMode m) {
  switch (m) {
    case FitMode::Contain: return "contain";
    case FitMode::Cover: return "cover";
    case FitMode::Stretch: return "stretch";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default case, which
  // lets a compiler warn when a new enumerator is not handled.
  return "contain";
}

std::string_view print_job_state_text(PrintJobState s) {
  switch (s) {
    case PrintJobState::Queued: return "queued";
    case PrintJobState::Printing: return "printing";
    case PrintJobState::Completed: return "completed";
    case PrintJobState::Paused: return "paused";
    case PrintJobState::Cancelled: return "cancelled";
    case PrintJobState::PaperOut: return "paper_out";
    case PrintJobState::Offline: return "offline";
    case PrintJobState::Error: return "error";
    case PrintJobState::Unknown: return "unknown";
  }
  return "unknown";
}

std::string_view printer_status_text(PrinterStatus s) {
  switch (s) {
    case PrinterStatus::Ready: return "ready";
    case PrinterStatus::Offline: return "offline";
    case PrinterStatus::Paused: return "paused";
    case PrinterStatus::Error: return "error";
    case PrinterStatus::Unknown: return "unknown";
  }
  return "unknown";
}

std::string_view paper_source_text(PaperSource s) { return s == PaperSource::Driver ? "driver" : "fallback"; }

std::expected<PrintPhotoRequest, std::string> read_print_photo_request(const core::StrictJson& document,
                                                                       const json& value) {
  // The order matters twice: an array request is matched against it element by element, and the
  // code below picks fields by these indexes. Inserting a name means renumbering every use.
  static constexpr std::array<std::string_view, 9> kNames = {
      "printerName", "imagePath", "paperSizeId", "paperWidthMm", "paperHeightMm",
      "orientation", "copies",    "fitMode",     "autoRotate"};
  auto f = request_fields(document, value, kNames, "PrintPhotoRequest");
  if (!f) return std::unexpected(f.error());
  const auto& fields = *f;
  PrintPhotoRequest r;
  if (auto e = required(fields[0], kNames[0], read_text, r.printer_name)) return std::unexpected(*e);
  if (auto e = required(fields[1], kNames[1], read_text, r.image_path)) return std::unexpected(*e);
  if (auto e = read_common({fields[2], fields[3], fields[4], fields[5], fields[6], fields[7], fields[8]}, r))
    return std::unexpected(*e);
  return r;
}

std::expected<PrintTestRequest, std::string> read_print_test_request(const core::StrictJson& document,
                                                                     const json& value) {
  static constexpr std::array<std::string_view, 8> kNames = {"printerName", "paperSizeId", "paperWidthMm",
                                                             "paperHeightMm", "orientation", "copies",
                                                             "fitMode", "autoRotate"};
  auto f = request_fields(document, value, kNames, "PrintTestRequest");
  if (!f) return std::unexpected(f.error());
  const auto& fields = *f;
  PrintTestRequest r;
  if (auto e = required(fields[0], kNames[0], read_text, r.printer_name)) return std::unexpected(*e);
  // The shared fields start at index 1 here, not 2, because a test request has no imagePath.
  if (auto e = read_common({fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7]}, r))
    return std::unexpected(*e);
  return r;
}

nlohmann::ordered_json f32_json(float value) {
  // JSON has no notation for NaN or infinity, so these become null.
  if (!std::isfinite(value)) return nullptr;
  // The shortest text of the 32-bit value, read back as a double, prints the same way.
  char buf[32];
  // For 101.6f, plain widening gives about 101.59999847, which would be printed with all those
  // digits. to_chars yields "101.6", and reading that back gives the double that prints as 101.6.
  // No terminator is written, so `end` marks where the text stops.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  double shortest = value;
  if (ec == std::errc{}) std::from_chars(buf, end, shortest);
  return shortest;
}

// ordered_json keeps keys in insertion order, so the order of these assignments is the order in
// the reply.
nlohmann::ordered_json to_json(const PrintResult& r) {
  nlohmann::ordered_json j;
  j["success"] = r.success;
  // An absent id is written as null and the key stays present. Both branches are wrapped in the
  // JSON type because the conditional operator needs a common type.
  j["jobId"] = r.job_id ? nlohmann::ordered_json(*r.job_id) : nlohmann::ordered_json(nullptr);
  j["printerName"] = r.printer_name;
  j["message"] = r.message ? nlohmann::ordered_json(*r.message) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const PrintJobStatus& s) {
  nlohmann::ordered_json j;
  j["status"] = print_job_state_text(s.status);
  j["message"] = s.message ? nlohmann::ordered_json(*s.message) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const PrinterInfo& p) {
  nlohmann::ordered_json j;
  j["name"] = p.name;
  j["isDefault"] = p.is_default;
  j["status"] = printer_status_text(p.status);
  return j;
}

nlohmann::ordered_json to_json(const std::vector<PrinterInfo>& list) {
  // Created explicitly as an array so that an empty list is written as [] and not as null, which a
  // default-constructed value would give.
  auto j = nlohmann::ordered_json::array();
  for (const auto& p : list) j.push_back(to_json(p));
  return j;
}

nlohmann::ordered_json to_json(const PaperSize& p) {
  nlohmann::ordered_json j;
  j["id"] = p.id;
  j["name"] = p.name;
  // Sizes go through f32_json so that 152.4f is written as 152.4, without the digits widening
  // would add.
  j["widthMm"] = f32_json(p.width_mm);
  j["heightMm"] = f32_json(p.height_mm);
  j["source"] = paper_source_text(p.source);
  return j;
}

nlohmann::ordered_json to_json(const PrinterCapabilities& c) {
  nlohmann::ordered_json j;
  // Built as an array up front, like the orientations below, so that a printer with no entries
  // still gives [].
  auto papers = nlohmann::ordered_json::array();
  for (const auto& p : c.paper_sizes) papers.push_back(to_json(p));
  j["paperSizes"] = std::move(papers);
  j["supportsColor"] = c.supports_color;
  j["supportsCopies"] = c.supports_copies;
  j["maxCopies"] = c.max_copies ? nlohmann::ordered_json(*c.max_copies) : nlohmann::ordered_json(nullptr);
  auto orientations = nlohmann::ordered_json::array();
  for (auto o : c.orientations) orientations.push_back(orientation_text(o));
  j["orientations"] = std::move(orientations);
  return j;
}

nlohmann::ordered_json to_json(const PrintError& e) {
  nlohmann::ordered_json j;
  j["code"] = e.code;
  j["message"] = e.message;
  return j;
}

}  // namespace pictova::printing
