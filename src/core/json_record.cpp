/*
 * Turns a parsed JSON value into a record whose fields are reached by index, and words the errors
 * for values that do not fit. An object is matched by key and an array by position, and both end
 * up as pointers in the same order as the caller's names. A failure comes back as a kind with its
 * key or length, which describe_record_shape later turns into text.
 */
#include "core/json_record.hpp"

#include <algorithm>

#include "core/json_value.hpp"

namespace pictova::core {

std::expected<JsonRecord, RecordShapeError> JsonRecord::open(const StrictJson& document, const nlohmann::json& value,
                                                             std::span<const std::string_view> names,
                                                             RecordRules rules) {
  JsonRecord record;
  record.document_ = &document;
  record.names_ = names;
  // All slots start null, so a name the object lacks stays null and a reader can tell it from a
  // key holding JSON null.
  record.fields_.assign(names.size(), nullptr);
  if (value.is_object()) {
    // Runs before the repeat check, so an object with both an unknown and a repeated key reports
    // the unknown one.
    if (rules.refuse_unknown_keys) {
      for (const auto& [key, member] : value.items()) {
        if (std::ranges::find(names, key) == names.end())
          return std::unexpected(RecordShapeError{RecordShapeError::Kind::UnknownKey, key, 0});
      }
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The parsed object keeps only the last occurrence of a key, so repeats must be asked of the
      // document, which identifies the object by address.
      if (document.repeats(value, names[i]))
        return std::unexpected(RecordShapeError{RecordShapeError::Kind::RepeatedKey, std::string(names[i]), 0});
      // Points into the document instead of copying, so the record is usable only while that
      // document stays alive and unchanged.
      if (auto found = value.find(names[i]); found != value.end()) record.fields_[i] = &*found;
    }
    return record;
  }
  if (value.is_array() && rules.accept_array) {
    if (value.size() != names.size())
      return std::unexpected(RecordShapeError{RecordShapeError::Kind::WrongLength, {}, value.size()});
    // The length check above keeps each index in range.
    for (std::size_t i = 0; i < names.size(); ++i) record.fields_[i] = &value[i];
    record.is_array_ = true;
    return record;
  }
  return std::unexpected(RecordShapeError{RecordShapeError::Kind::NotARecord, {}, 0});
}

std::string one_of_names(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  if (names.empty()) return "nothing";
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i == 0 ? "" : ", ") + quoted(names[i]);
  return out;
}

std::string describe_record_shape(const RecordShapeError& error, std::string_view expected,
                                  std::span<const std::string_view> names, std::string_view found) {
  switch (error.kind) {
    case RecordShapeError::Kind::NotARecord:
      return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
    case RecordShapeError::Kind::WrongLength:
      return "invalid length " + std::to_string(error.length) + ", expected " + std::string(expected) + " with " +
             std::to_string(names.size()) + " elements";
    case RecordShapeError::Kind::RepeatedKey:
      return "duplicate field `" + error.key + "`";
    case RecordShapeError::Kind::UnknownKey:
      return "unknown field `" + error.key + "`, expected " + one_of_names(names);
  }
  // Reached only if kind holds a value outside the four enumerators.
  return "invalid record";
}

}  // namespace pictova::core
