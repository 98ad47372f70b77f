#include "booth/logs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/files.hpp"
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

// At `i` stands a quote (`"`, or `\"` inside an escaped JSON text) that may open a
// secret member's name. When it does, writes the member with its value hidden to `out`
// and returns the position after it.
std::optional<std::size_t> redact_member_at(std::string_view s, std::size_t i, std::string& out) {
  const std::string_view quote = s[i] == '"' ? std::string_view("\"") : std::string_view("\\\"");
  const std::size_t name_start = i + quote.size();
  for (std::string_view name : kSecretMembers) {
    if (name_start + name.size() > s.size()) continue;
    if (!equals_ignoring_ascii_case(s.substr(name_start, name.size()), name)) continue;
    std::size_t j = name_start + name.size();
    if (s.substr(j, quote.size()) != quote) continue;
    j += quote.size();
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\r' || s[j] == '\n')) ++j;
    if (j >= s.size() || s[j] != ':') continue;
    ++j;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\r' || s[j] == '\n')) ++j;

    if (s.substr(j, quote.size()) == quote) {
      // A string value: hidden up to its closing quote, or to the end of a cut text.
      const std::size_t value_start = j + quote.size();
      std::size_t k = value_start;
      std::optional<std::size_t> close;
      while (k < s.size()) {
        if (quote.size() == 1) {
          if (s[k] == '\\') {
            k += 2;
            continue;
          }
          if (s[k] == '"') {
            close = k;
            break;
          }
        } else if (s[k] == '\\') {
          if (k + 1 < s.size() && s[k + 1] == '"') {
            close = k;
            break;
          }
          k += 2;
          continue;
        }
        ++k;
      }
      out.append(s.substr(i, value_start - i));
      out.append(kRedacted);
      if (!close) return s.size();
      out.append(quote);
      return *close + quote.size();
    }
    // A bare value (a number, say): up to the next delimiter.
    std::size_t k = j;
    while (k < s.size() && s[k] != ',' && s[k] != '}' && s[k] != ']' && white_space_at(s, k) == 0) ++k;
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
    if (s[i] == '"' || (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '"')) {
      if (auto next = redact_member_at(s, i, out)) {
        i = *next;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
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
      std::size_t end = pos + marker.size();
      while (end < text.size() && text[end] != ',' && text[end] != ';' && white_space_at(text, end) == 0) ++end;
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
