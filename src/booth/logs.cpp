#include "booth/logs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"
#include "platform/paths.hpp"

namespace pictova::booth {

namespace fs = std::filesystem;

namespace {

// ---- redaction ----

constexpr std::array<std::string_view, 8> kMarkers = {"Bearer ",        "bearer ",       "access_token=",
                                                      "refresh_token=", "authorization=", "apikey=",
                                                      "api_key=",       "credential="};
// JSON members whose values are secrets, matched without regard to ASCII letter case.
constexpr std::array<std::string_view, 7> kSecretMembers = {"access_token", "refresh_token", "authorization", "apikey",
                                                            "api_key",      "credential",    "password"};
constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::string_view kRedactedMedia = "[REDACTED_MEDIA]";

// Byte length of the Unicode white-space character at `i`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = at(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (at(i + 1) == 0x85 || at(i + 1) == 0xA0)) return 2;  // NEL, NO-BREAK SPACE
  if (c == 0xE1 && at(i + 1) == 0x9A && at(i + 2) == 0x80) return 3;    // OGHAM SPACE MARK
  if (c == 0xE2 && at(i + 1) == 0x80) {
    const unsigned d = at(i + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && at(i + 1) == 0x81 && at(i + 2) == 0x9F) return 3;  // MEDIUM MATHEMATICAL SPACE
  if (c == 0xE3 && at(i + 1) == 0x80 && at(i + 2) == 0x80) return 3;  // IDEOGRAPHIC SPACE
  return 0;
}

// The byte length of the first `chars` Unicode scalar values.
std::size_t prefix_bytes(std::string_view s, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == chars) return i;
      ++seen;
    }
  }
  return s.size();
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Backslashes right before position `i`.
std::size_t backslashes_before(std::string_view s, std::size_t i) {
  std::size_t count = 0;
  while (count < i && s[i - 1 - count] == '\\') ++count;
  return count;
}

// JSON carried inside a JSON string is escaped once more for every level of carrying: a
// quote that delimits a string at level L is written as 2^L - 1 backslashes and `"` (`"`,
// `\"`, `\\\"`, ...), and a backslash of level L as 2^L backslashes. So a quote after a run
// of k backslashes delimits a string at the level given by the trailing one bits of k;
// every deeper level sees it as part of a string's content.
unsigned quote_level(std::size_t backslashes) {
  unsigned level = 0;
  for (; (backslashes & 1) != 0; backslashes >>= 1) ++level;
  return level;
}

// How many of a delimiting quote's backslashes belong to it at its level.
std::size_t quote_backslashes(unsigned level) { return (std::size_t{1} << level) - 1; }

// Past white space between JSON tokens, written plainly or as escapes ("\n", "\\t", ...).
std::size_t skip_json_space(std::string_view s, std::size_t k) {
  for (;;) {
    if (k < s.size() && (s[k] == ' ' || s[k] == '\t' || s[k] == '\r' || s[k] == '\n')) {
      ++k;
      continue;
    }
    std::size_t e = k;
    while (e < s.size() && s[e] == '\\') ++e;
    if (e == k || e >= s.size() || (s[e] != 'n' && s[e] != 'r' && s[e] != 't')) return k;
    k = e + 1;
  }
}

// At `i` stands a quote, at whatever level of escaping, that may open a secret member's
// name. When it does, writes the member with its value hidden to `out` and returns the
// position after the hidden part.
std::optional<std::size_t> redact_member_at(std::string_view s, std::size_t i, std::string& out) {
  const unsigned level = quote_level(backslashes_before(s, i));
  // A quote of this member's level at `at`; the position after it.
  const auto quote_at = [&](std::size_t at) -> std::optional<std::size_t> {
    std::size_t k = at;
    while (k < s.size() && s[k] == '\\') ++k;
    if (k >= s.size() || s[k] != '"' || k - at != quote_backslashes(level)) return std::nullopt;
    return k + 1;
  };
  const std::size_t name_start = i + 1;
  for (std::string_view name : kSecretMembers) {
    if (!equals_ignoring_ascii_case(s.substr(name_start, name.size()), name)) continue;
    const auto name_end = quote_at(name_start + name.size());
    if (!name_end) continue;
    std::size_t j = skip_json_space(s, *name_end);
    if (j >= s.size() || s[j] != ':') continue;
    j = skip_json_space(s, j + 1);

    if (const auto value_start = quote_at(j)) {
      // A string value: hidden whatever it holds, up to the quote that closes it at its
      // level (or a string further out), or to the end of a cut text.
      std::size_t end = s.size();
      for (std::size_t k = *value_start; k < s.size(); ++k) {
        if (s[k] != '"') continue;
        const unsigned closes = quote_level(backslashes_before(s, k));
        if (closes <= level) {
          end = k - quote_backslashes(closes);
          break;
        }
      }
      out.append(s.substr(i, *value_start - i));
      out.append(kRedacted);
      return end;
    }
    // A bare value (a number, or text that is not JSON such as `Bearer abc`): up to the
    // next delimiter or line break, white space inside included, so that no word of it
    // stays.
    std::size_t k = j;
    while (k < s.size() && s[k] != ',' && s[k] != '}' && s[k] != ']' && s[k] != '\n' && s[k] != '\r') ++k;
    while (k > j && (s[k - 1] == ' ' || s[k - 1] == '\t')) --k;
    const std::string_view value = s.substr(j, k - j);
    if (value.empty() || value == "null") return std::nullopt;
    out.append(s.substr(i, j - i));
    out.append(kRedacted);
    return k;
  }
  return std::nullopt;
}

std::string redact_json_members(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '"') {
      if (auto next = redact_member_at(s, i, out)) {
        i = *next;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// Where a marker's value begins: white space and markers repeated right after it ("Bearer
// Bearer x", "bearer  x") are passed over, so that they cannot leave the value in the clear.
std::size_t marker_value_start(std::string_view text, std::size_t pos) {
  for (;;) {
    if (const std::size_t space = white_space_at(text, pos)) {
      pos += space;
      continue;
    }
    const auto repeated = std::ranges::find_if(
        kMarkers, [&](std::string_view marker) { return equals_ignoring_ascii_case(text.substr(pos, marker.size()), marker); });
    if (repeated == kMarkers.end()) return pos;
    pos += repeated->size();
  }
}

// ---- reading a record ----

std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float: {
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get<double>());
      std::string text = ec == std::errc{} ? std::string(buf, end) : "?";
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case nlohmann::json::value_t::string: return "string " + nlohmann::json(v.get<std::string>()).dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "a value";
  }
}

std::string field_error(std::string_view field, const std::string& cause) {
  return "field `" + std::string(field) + "`: " + cause;
}

// Reads one field; `value` is null when the key is absent.
class FieldReader {
 public:
  FieldReader(const nlohmann::json& record, bool is_array) : record_(record), is_array_(is_array) {}

  const nlohmann::json* find(std::string_view name) {
    const std::size_t index = index_++;
    if (is_array_) return &record_[index];
    auto it = record_.find(name);
    return it == record_.end() ? nullptr : &*it;
  }

  std::expected<std::string, std::string> text(std::string_view name) {
    const nlohmann::json* v = find(name);
    if (v == nullptr) return std::unexpected("missing field `" + std::string(name) + "`");
    if (!v->is_string()) return std::unexpected(field_error(name, "invalid type: " + describe(*v) + ", expected a string"));
    return v->get<std::string>();
  }

  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view name) {
    const nlohmann::json* v = find(name);
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return std::unexpected(field_error(name, "invalid type: " + describe(*v) + ", expected a string"));
    return std::optional<std::string>(v->get<std::string>());
  }

  std::expected<std::optional<std::uint16_t>, std::string> optional_u16(std::string_view name) {
    const nlohmann::json* v = find(name);
    if (v == nullptr || v->is_null()) return std::optional<std::uint16_t>();
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 65535)
      return std::optional<std::uint16_t>(static_cast<std::uint16_t>(v->get<std::uint64_t>()));
    if (v->is_number_integer()) return std::unexpected(field_error(name, "invalid value: " + describe(*v) + ", expected u16"));
    return std::unexpected(field_error(name, "invalid type: " + describe(*v) + ", expected u16"));
  }

  std::expected<std::optional<bool>, std::string> optional_flag(std::string_view name) {
    const nlohmann::json* v = find(name);
    if (v == nullptr || v->is_null()) return std::optional<bool>();
    if (!v->is_boolean()) return std::unexpected(field_error(name, "invalid type: " + describe(*v) + ", expected a boolean"));
    return std::optional<bool>(v->get<bool>());
  }

 private:
  const nlohmann::json& record_;
  bool is_array_;
  std::size_t index_ = 0;
};

constexpr std::size_t kRecordFields = 12;

// ---- appending ----

std::string errno_text(int error) { return core::errno_text(error); }

// The rotated file beside the current one: name.ndjson → name.1.ndjson.
fs::path rotated_path(const fs::path& file) {
  return file.parent_path() / (file.stem().string() + ".1" + file.extension().string());
}

struct LogTexts {
  const char* missing_folder;  // "Missing diagnostic log directory"
  const char* what;            // "diagnostic"
};

std::expected<void, std::string> prepare_folder(const fs::path& file, const LogTexts& texts) {
  const fs::path folder = file.parent_path();
  if (folder.empty()) return std::unexpected(std::string(texts.missing_folder));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("Failed to create " + std::string(texts.what) + " log directory: " + ec.message());
  return {};
}

// Appends one line, rotating first when the current file has grown past the limit.
// The file is locked while it is checked, rotated and written, so that two appends at
// once (performance lines come from parallel GIF saves) neither rotate twice nor mix
// their lines.
std::expected<void, std::string> append_line(const fs::path& file, const std::string& line, const LogTexts& texts) {
  const std::string what(texts.what);
  // Neither a rotation nor a line is ever left half done by the end of the process.
  const core::WholeLine whole;
  for (int attempt = 0;; ++attempt) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected("Failed to open " + what + " log: " + errno_text(errno));
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat opened {};
    struct stat named {};
    const bool have_opened = ::fstat(fd, &opened) == 0;
    const bool same_file = have_opened && ::stat(file.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
                           named.st_ino == opened.st_ino;
    if (!same_file && have_opened && attempt < 3) {  // rotated by someone else meanwhile: take the new file
      ::close(fd);
      continue;
    }
    if (same_file && static_cast<std::uint64_t>(opened.st_size) > kLogRotateBytes && attempt < 3) {
      const fs::path rotated = rotated_path(file);
      ::unlink(rotated.c_str());  // a failure shows in the rename
      if (::rename(file.c_str(), rotated.c_str()) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected("Failed to rotate " + what + " log: " + errno_text(error));
      }
      ::close(fd);
      continue;
    }
    int error = core::write_all(fd, line);
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return std::unexpected("Failed to write " + what + " log: " + errno_text(error));
    return {};
  }
}

constexpr LogTexts kDiagnosticTexts{"Missing diagnostic log directory", "diagnostic"};
constexpr LogTexts kPerformanceTexts{"Missing performance log directory", "performance"};

}  // namespace

std::string redact_secrets(std::string_view input) {
  std::string text = redact_json_members(input.substr(0, prefix_bytes(input, kRedactKeepChars)));

  for (std::string_view marker : kMarkers) {
    // The replacement holds no marker, and no marker holds "[" or "]", so the search
    // can go on after the inserted text.
    std::size_t from = 0;
    for (std::size_t pos; (pos = text.find(marker, from)) != std::string::npos;) {
      const std::size_t start = marker_value_start(text, pos + marker.size());
      std::size_t end = start;
      while (end < text.size() && text[end] != ',' && text[end] != ';' && white_space_at(text, end) == 0) ++end;
      // Without a value only the marker goes; what follows it stays as it was.
      if (end == start) end = pos + marker.size();
      text.replace(pos, end - pos, kRedacted);
      from = pos + kRedacted.size();
    }
  }

  std::size_t from = 0;
  for (std::size_t pos; (pos = text.find("data:", from)) != std::string::npos;) {
    std::size_t end = pos;
    while (end < text.size() && white_space_at(text, end) == 0) ++end;
    text.replace(pos, end - pos, kRedactedMedia);
    from = pos + kRedactedMedia.size();
  }
  return text;
}

std::expected<DiagnosticErrorRecord, std::string> read_diagnostic_error_record(const nlohmann::json& value) {
  const bool is_array = value.is_array();
  if (is_array && value.size() != kRecordFields)
    return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected 12 elements");
  if (!is_array && !value.is_object())
    return std::unexpected("invalid type: " + describe(value) + ", expected a diagnostic error record");

  FieldReader read(value, is_array);
  DiagnosticErrorRecord r;
#define PICTOVA_READ(target, call)                           \
  do {                                                       \
    auto field = call;                                       \
    if (!field) return std::unexpected(field.error());       \
    target = std::move(*field);                              \
  } while (false)
  PICTOVA_READ(r.occurred_at, read.text("occurredAt"));
  PICTOVA_READ(r.code, read.text("code"));
  PICTOVA_READ(r.source, read.text("source"));
  PICTOVA_READ(r.event_id, read.optional_text("eventId"));
  PICTOVA_READ(r.event_name, read.optional_text("eventName"));
  PICTOVA_READ(r.transaction_id, read.optional_text("transactionId"));
  PICTOVA_READ(r.media_kind, read.optional_text("mediaKind"));
  PICTOVA_READ(r.failure_category, read.optional_text("failureCategory"));
  PICTOVA_READ(r.http_status, read.optional_u16("httpStatus"));
  PICTOVA_READ(r.retryable, read.optional_flag("retryable"));
  PICTOVA_READ(r.message, read.text("message"));
  PICTOVA_READ(r.stack, read.optional_text("stack"));
#undef PICTOVA_READ
  return r;
}

std::expected<fs::path, std::string> resolve_log_folder() {
  auto data = platform::resolve_data_dir();
  if (!data) return std::unexpected(data.error());
  return *data / kLogFolderName;
}

std::expected<void, std::string> append_diagnostic_error_to(const fs::path& file,
                                                            const DiagnosticErrorRecord& record) {
  if (auto ok = prepare_folder(file, kDiagnosticTexts); !ok) return ok;

  const auto redacted = [](const std::optional<std::string>& text) -> nlohmann::ordered_json {
    if (!text) return nullptr;
    return redact_secrets(*text);
  };
  std::string line;
  try {
    nlohmann::ordered_json j;
    j["occurredAt"] = record.occurred_at;
    j["code"] = redact_secrets(record.code);
    j["source"] = redact_secrets(record.source);
    j["eventId"] = redacted(record.event_id);
    j["eventName"] = redacted(record.event_name);
    j["transactionId"] = redacted(record.transaction_id);
    j["mediaKind"] = redacted(record.media_kind);
    j["failureCategory"] = redacted(record.failure_category);
    j["httpStatus"] = record.http_status ? nlohmann::ordered_json(*record.http_status) : nlohmann::ordered_json();
    j["retryable"] = record.retryable ? nlohmann::ordered_json(*record.retryable) : nlohmann::ordered_json();
    j["message"] = redact_secrets(record.message);
    j["stack"] = redacted(record.stack);
    line = j.dump() + "\n";
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Failed to serialize diagnostic log: ") + e.what());
  }
  return append_line(file, line, kDiagnosticTexts);
}

std::expected<void, std::string> append_diagnostic_error(const DiagnosticErrorRecord& record) {
  auto folder = resolve_log_folder();
  if (!folder) return std::unexpected(folder.error());
  return append_diagnostic_error_to(*folder / kDiagnosticLogName, record);
}

std::expected<void, std::string> append_performance_log_to(const fs::path& file, const GifStats& stats,
                                                           std::uint64_t elapsed_ms, std::uint64_t output_bytes,
                                                           const core::Clock& clock) {
  if (auto ok = prepare_folder(file, kPerformanceTexts); !ok) return ok;
  const std::int64_t now = clock.now_unix_ms();
  if (now < 0)
    return std::unexpected(std::string("System clock is before Unix epoch: second time provided was later than self"));

  PerformanceLogRecord record;
  record.elapsed_ms = elapsed_ms;
  record.frame_count = stats.frame_count;
  record.frame_duration_ms = stats.frame_duration_ms;
  record.height = stats.height;
  record.output_bytes = output_bytes;
  record.quantization_speed = stats.quantization_speed;
  record.timestamp_unix_ms = static_cast<std::uint64_t>(now);
  record.width = stats.width;

  // A plain (sorted) map: the keys come out in byte order.
  nlohmann::json j;
  j["elapsedMs"] = record.elapsed_ms;
  j["frameCount"] = record.frame_count;
  j["frameDurationMs"] = record.frame_duration_ms;
  j["height"] = record.height;
  j["operation"] = record.operation;
  j["outputBytes"] = record.output_bytes;
  j["quantizationSpeed"] = record.quantization_speed;
  j["timestampUnixMs"] = record.timestamp_unix_ms;
  j["width"] = record.width;
  return append_line(file, j.dump() + "\n", kPerformanceTexts);
}

std::expected<void, std::string> append_performance_log(const GifStats& stats, std::uint64_t elapsed_ms,
                                                        std::uint64_t output_bytes) {
  auto folder = resolve_log_folder();
  if (!folder) return std::unexpected(folder.error());
  return append_performance_log_to(*folder / kPerformanceLogName, stats, elapsed_ms, output_bytes,
                                    core::system_clock());
}

}  // namespace pictova::booth
