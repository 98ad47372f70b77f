/*
 * Reads JSON values as records with a fixed list of field names, given as an object or an array.
 * RecordFields::open checks the shape once and lines the values up with the names; the typed
 * getters then take an index into that list and check type and range. The fields point into the
 * parsed document, so the document must outlive them.
 */
#include "remote_printing/record_reader.hpp"

#include <limits>
#include <vector>

#include "core/json_record.hpp"

namespace pictova::remote_printing {
namespace {

// Escapes a key for use in a JSON Pointer. One pass over the input keeps the "~" it writes from
// being escaped again: "a/b~c" becomes "a~1b~0c".
std::string pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// The library calls every number "number", so the two kinds that an unsigned field refuses are
// told apart first: 1.5 is "a fractional number", -3 "a negative number".
std::string type_name(const nlohmann::json& value) {
  if (value.is_number_float()) return "a fractional number";
  if (value.is_number_integer() && !value.is_number_unsigned()) return "a negative number";
  return std::string("a ") + value.type_name();
}

}  // namespace

std::expected<RecordDocument, std::string> parse_record_document(std::string_view text) {
  return core::parse_json_strict(text);
}

std::expected<RecordFields, std::string> RecordFields::open(const RecordDocument& document,
                                                            const nlohmann::json& value, const std::string& pointer,
                                                            std::span<const std::string_view> names) {
  // An empty pointer means the top of the document; "/jobs/0" would be shown in backquotes.
  const std::string where = pointer.empty() ? "the reply" : "`" + pointer + "`";
  auto record = core::JsonRecord::open(document, value, names);
  if (!record) {
    const auto& error = record.error();
    switch (error.kind) {
      case core::RecordShapeError::Kind::RepeatedKey:
        return std::unexpected("key `" + error.key + "` appears more than once in " + where);
      case core::RecordShapeError::Kind::WrongLength:
        return std::unexpected("expected " + std::to_string(names.size()) + " values in " + where + ", got " +
                               std::to_string(error.length));
      case core::RecordShapeError::Kind::NotARecord:
      case core::RecordShapeError::Kind::UnknownKey:
        break;
    }
    return std::unexpected("expected an object or an array in " + where + ", got " + type_name(value));
  }
  RecordFields fields;
  fields.names_ = names;
  fields.pointer_ = pointer;
  fields.is_array_ = record->is_array();
  fields.values_.reserve(names.size());
  // Slot i belongs to names[i], whatever the order of keys in the object. A missing key leaves a
  // null pointer and is no error yet: required refuses it, the optional getters accept it.
  for (std::size_t i = 0; i < names.size(); ++i) fields.values_.push_back(record->field(i));
  return fields;
}

// Gives the place of a field in the form that open takes as its pointer. Under "/jobs", index 2
// named "a/b" is "/jobs/2" in an array and "/jobs/a~1b" in an object.
std::string RecordFields::pointer_of(std::size_t index) const {
  return pointer_ + "/" + (is_array_ ? std::to_string(index) : pointer_token(names_[index]));
}

// The index is not checked and must be below the number of names. A JSON null counts as present
// here, so the typed getters refuse it as a wrong type, not as a missing key.
std::expected<const nlohmann::json*, std::string> RecordFields::required(std::size_t index) const {
  if (values_[index] == nullptr) return std::unexpected("missing key `" + std::string(names_[index]) + "`");
  return values_[index];
}

std::expected<std::string, std::string> RecordFields::text(std::size_t index) const {
  auto value = required(index);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string())
    return std::unexpected("`" + std::string(names_[index]) + "` must be a string, got " + type_name(**value));
  return (*value)->get<std::string>();
}

// Missing and null both give an empty optional; a value of another type, such as 5, is still an
// error.
std::expected<std::optional<std::string>, std::string> RecordFields::optional_text(std::size_t index) const {
  if (values_[index] == nullptr || values_[index]->is_null()) return std::optional<std::string>{};
  auto value = text(index);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>(std::move(*value));
}

std::expected<std::uint64_t, std::string> RecordFields::u64(std::size_t index) const {
  auto value = required(index);
  if (!value) return std::unexpected(value.error());
  // "1.0" and "1e2" are read as fractional numbers and refused like any other non-integer.
  if (!(*value)->is_number_unsigned())
    return std::unexpected("`" + std::string(names_[index]) + "` must be an unsigned integer, got " +
                           type_name(**value));
  return (*value)->get<std::uint64_t>();
}

std::expected<std::uint32_t, std::string> RecordFields::u32(std::size_t index) const {
  auto value = u64(index);
  if (!value) return std::unexpected(value.error());
  // Without this test the cast would wrap: 4294967295 passes, but 4294967296 would turn into 0.
  if (*value > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected("`" + std::string(names_[index]) + "` is out of range for an unsigned 32-bit integer");
  return static_cast<std::uint32_t>(*value);
}

std::expected<std::optional<std::uint32_t>, std::string> RecordFields::optional_u32(std::size_t index) const {
  if (values_[index] == nullptr || values_[index]->is_null()) return std::optional<std::uint32_t>{};
  auto value = u32(index);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::uint32_t>(*value);
}

std::expected<std::int64_t, std::string> RecordFields::i64(std::size_t index) const {
  auto value = required(index);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_number_integer())
    return std::unexpected("`" + std::string(names_[index]) + "` must be an integer, got " + type_name(**value));
  // Integers may be held as unsigned, where values above the signed range fit. 9223372036854775807
  // passes; one more is refused, since the conversion would make it negative.
  if ((*value)->is_number_unsigned() &&
      (*value)->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected("`" + std::string(names_[index]) + "` is out of range for a signed 64-bit integer");
  return (*value)->get<std::int64_t>();
}

std::expected<bool, std::string> RecordFields::boolean(std::size_t index) const {
  auto value = required(index);
  if (!value) return std::unexpected(value.error());
  // Nothing is converted: 0, 1 and "true" are refused.
  if (!(*value)->is_boolean())
    return std::unexpected("`" + std::string(names_[index]) + "` must be true or false, got " + type_name(**value));
  return (*value)->get<bool>();
}

}  // namespace pictova::remote_printing
