// The diagnostic and performance logs (newline-delimited JSON in "logs" of the data
// directory) and the redactor that every diagnostic text passes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "booth/gif_encoder.hpp"

namespace pictova::core {
class Clock;
}

namespace pictova::booth {

inline constexpr const char* kLogFolderName = "logs";
inline constexpr const char* kDiagnosticLogName = "kiomatic-errors.ndjson";
inline constexpr const char* kPerformanceLogName = "kiomatic-performance.ndjson";
// A file larger than this becomes the ".1" file (kiomatic-errors.1.ndjson) at the next append.
inline constexpr std::uint64_t kLogRotateBytes = 5'242'880;
// Texts are cut to this many Unicode scalar values before redaction.
inline constexpr std::size_t kRedactKeepChars = 12'000;

// One error report of the web UI, and one line of the diagnostic log (fields in the
// order they are written).
struct DiagnosticErrorRecord {
  std::string occurred_at;
  std::string code;
  std::string source;
  std::optional<std::string> event_id;
  std::optional<std::string> event_name;
  std::optional<std::string> transaction_id;
  std::optional<std::string> media_kind;
  std::optional<std::string> failure_category;
  std::optional<std::uint16_t> http_status;
  std::optional<bool> retryable;
  std::string message;
  std::optional<std::string> stack;
};

// Reads a record from a JSON object (unknown keys ignored; absent or null optional
// fields are none) or from an array of the twelve values in order. The error is the
// cause alone and names the field.
std::expected<DiagnosticErrorRecord, std::string> read_diagnostic_error_record(const nlohmann::json& value);

// One line of the performance log: one GIF encoding.
struct PerformanceLogRecord {
  std::uint64_t elapsed_ms = 0;
  std::uint64_t frame_count = 0;
  std::uint32_t frame_duration_ms = 0;
  std::uint32_t height = 0;
  std::string operation = "gif_encode";
  std::uint64_t output_bytes = 0;
  std::int32_t quantization_speed = 0;
  std::uint64_t timestamp_unix_ms = 0;
  std::uint32_t width = 0;
};

// Cuts the text to its first 12,000 characters and hides secrets: the value after
// "Bearer ", "access_token=", "api_key=" and the other markers (past white space and
// repeated markers), the values of JSON members with secret names ("password":"..."),
// also in JSON carried inside JSON strings, and data URLs. Never fails.
std::string redact_secrets(std::string_view text);

// "logs" in the data directory, resolved anew at every append.
std::expected<std::filesystem::path, std::string> resolve_log_folder();

// Redacts the record's texts and appends it to the diagnostic log.
std::expected<void, std::string> append_diagnostic_error(const DiagnosticErrorRecord& record);
// The same into the given current file (its ".1" file lies beside it).
std::expected<void, std::string> append_diagnostic_error_to(const std::filesystem::path& file,
                                                            const DiagnosticErrorRecord& record);

// Appends one record of a GIF encoding to the performance log.
std::expected<void, std::string> append_performance_log(const GifStats& stats, std::uint64_t elapsed_ms,
                                                        std::uint64_t output_bytes);
std::expected<void, std::string> append_performance_log_to(const std::filesystem::path& file, const GifStats& stats,
                                                           std::uint64_t elapsed_ms, std::uint64_t output_bytes,
                                                           const core::Clock& clock);

}  // namespace pictova::booth
