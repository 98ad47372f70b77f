// Strict reading of the records a print server sends: the core reader's rules (one value,
// nothing but white space after it, valid UTF-8, bounded depth), and per record: its own
// keys at most once each (other keys, repeated or not, are ignored), every required key
// present with the right JSON type, or the same values as an array in field order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_value.hpp"

namespace pictova::remote_printing {

// A reply body as the core reader parsed it, with the keys each object repeated.
using RecordDocument = core::StrictJson;

std::expected<RecordDocument, std::string> parse_record_document(std::string_view text);

// The fields of one record inside a document; errors name the field.
class RecordFields {
 public:
  // `value` is the record (object or array) found at `pointer` in `document`; the pointer
  // only names it in errors.
  static std::expected<RecordFields, std::string> open(const RecordDocument& document, const nlohmann::json& value,
                                                       const std::string& pointer,
                                                       std::span<const std::string_view> names);

  // The field's value; null when absent (arrays always have every field).
  const nlohmann::json* raw(std::size_t index) const { return values_[index]; }
  // Where the field's value sits in the document, for opening a nested record.
  std::string pointer_of(std::size_t index) const;

  std::expected<std::string, std::string> text(std::size_t index) const;
  std::expected<std::optional<std::string>, std::string> optional_text(std::size_t index) const;
  std::expected<std::uint32_t, std::string> u32(std::size_t index) const;
  std::expected<std::uint64_t, std::string> u64(std::size_t index) const;
  std::expected<std::optional<std::uint32_t>, std::string> optional_u32(std::size_t index) const;
  std::expected<std::int64_t, std::string> i64(std::size_t index) const;
  std::expected<bool, std::string> boolean(std::size_t index) const;

 private:
  std::expected<const nlohmann::json*, std::string> required(std::size_t index) const;

  std::span<const std::string_view> names_;
  std::vector<const nlohmann::json*> values_;
  std::string pointer_;
  bool is_array_ = false;
};

}  // namespace pictova::remote_printing
