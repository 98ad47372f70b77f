// The one reader of strict records: a peer's reply, a model's answer or a command's record
// argument, inside a document read by parse_json_strict. A record is an object whose own
// keys each appear at most once (keys it does not name are ignored with all inside them),
// or an array of exactly its values in field order. Each reader words the errors itself.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pictova::core {

struct StrictJson;

struct RecordShapeError {
  enum class Kind { NotARecord, WrongLength, RepeatedKey, UnknownKey };
  Kind kind;
  std::string key;         // RepeatedKey, UnknownKey
  std::size_t length = 0;  // WrongLength: how many values the array held
};

struct RecordRules {
  bool refuse_unknown_keys = false;
  bool accept_array = true;
};

class JsonRecord {
 public:
  // `value` lies inside `document.value` (not a copy); `names` outlive the record.
  static std::expected<JsonRecord, RecordShapeError> open(const StrictJson& document, const nlohmann::json& value,
                                                          std::span<const std::string_view> names,
                                                          RecordRules rules = {});

  // The field's value, null when the object lacks the key (an array has every field).
  const nlohmann::json* field(std::size_t index) const { return fields_[index]; }
  std::string_view name(std::size_t index) const { return names_[index]; }
  bool is_array() const { return is_array_; }
  const StrictJson& document() const { return *document_; }

 private:
  const StrictJson* document_ = nullptr;
  std::span<const std::string_view> names_;
  std::vector<const nlohmann::json*> fields_;
  bool is_array_ = false;
};

// The record texts of the command arguments and the models' answers:
// "invalid type: {found}, expected {expected}", "invalid length 2, expected {expected} with 3 elements",
// "duplicate field `k`", "unknown field `k`, expected one of `a`, `b`, `c`".
std::string describe_record_shape(const RecordShapeError& error, std::string_view expected,
                                  std::span<const std::string_view> names, std::string_view found);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of_names(std::span<const std::string_view> names);

}  // namespace pictova::core
