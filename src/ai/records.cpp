/*
 * Converts the vision and brain records between JSON text and structs, and formats string lists
 * for display. Both parsers take the same path: strict parse, record_fields to line the values up
 * with a key array, then a type check and copy per field. The first problem ends the parse with
 * its text, so a half-filled record is not returned. The key arrays fix the order that the parsers
 * index by.
 */
#include "ai/records.hpp"

#include <array>
#include <cstdio>
#include <optional>

#include "core/json_record.hpp"
#include "core/json_value.hpp"

namespace pictova::ai {

namespace {

using nlohmann::json;

// Gives the wording for what was found in the error texts, as in "invalid type for `style`: an
// integer, expected a string".
std::string kind_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "an integer";
    case json::value_t::number_float:
      return "a floating-point number";
    default:
      return "an unknown value";
  }
}

// The record's values in field order, from an object's members or an array's elements.
template <std::size_t N>
std::expected<std::array<const json*, N>, std::string> record_fields(const core::StrictJson& parsed,
                                                                     const std::array<std::string_view, N>& keys,
                                                                     std::string_view record) {
  // Rejects a value whose overall shape does not fit the record, before single fields are looked
  // at.
  auto opened = core::JsonRecord::open(parsed, parsed.value, keys);
  if (!opened) return std::unexpected(core::describe_record_shape(opened.error(), record, keys, kind_name(parsed.value)));
  // These are pointers, not copies, so `parsed` must outlive them; both parsers keep it as a local
  // until the fields are copied.
  std::array<const json*, N> fields{};
  for (std::size_t i = 0; i < N; ++i) {
    fields[i] = opened->field(i);
    // A null pointer means the field is absent. A JSON null that is present passes here and fails
    // the later type check as "null".
    if (fields[i] == nullptr) return std::unexpected("missing field `" + std::string(keys[i]) + "`");
  }
  return fields;
}

std::expected<std::string, std::string> string_field(const json* value, std::string_view key) {
  if (!value->is_string())
    return std::unexpected("invalid type for `" + std::string(key) + "`: " + kind_name(*value) + ", expected a string");
  return value->get<std::string>();
}

std::expected<std::vector<std::string>, std::string> string_list_field(const json* value, std::string_view key) {
  // Serves both the value itself and a single bad element: ["a", 1] is reported as "an integer",
  // not "an array".
  auto wrong = [&](const json& found) {
    return std::unexpected("invalid type for `" + std::string(key) + "`: " + kind_name(found) +
                           ", expected an array of strings");
  };
  if (!value->is_array()) return wrong(*value);
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const auto& item : *value) {
    if (!item.is_string()) return wrong(item);
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The positions matter: the parser reads the first three as strings and index 3 as the list.
constexpr std::array<std::string_view, 4> kVisionKeys = {"description", "emotion", "setting", "style_hints"};
constexpr std::array<std::string_view, 4> kBrainKeys = {"concept", "style", "prompt", "negative_prompt"};

}  // namespace

std::expected<VisionResult, std::string> parse_vision_result(std::string_view text) {
  auto parsed = core::parse_json_strict(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto fields = record_fields(*parsed, kVisionKeys, "struct VisionResult");
  if (!fields) return std::unexpected(std::move(fields.error()));
  VisionResult result;
  // Must stay in the order of kVisionKeys, because index i picks both the key and the destination.
  std::string* texts[] = {&result.description, &result.emotion, &result.setting};
  for (std::size_t i = 0; i < 3; ++i) {
    auto value = string_field((*fields)[i], kVisionKeys[i]);
    if (!value) return std::unexpected(std::move(value.error()));
    *texts[i] = std::move(*value);
  }
  auto hints = string_list_field((*fields)[3], kVisionKeys[3]);
  if (!hints) return std::unexpected(std::move(hints.error()));
  result.style_hints = std::move(*hints);
  return result;
}

std::expected<BrainResult, std::string> parse_brain_result(std::string_view text) {
  auto parsed = core::parse_json_strict(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto fields = record_fields(*parsed, kBrainKeys, "struct BrainResult");
  if (!fields) return std::unexpected(std::move(fields.error()));
  BrainResult result;
  // Same order as kBrainKeys; the key "concept" lands in `concept_text`.
  std::string* texts[] = {&result.concept_text, &result.style, &result.prompt, &result.negative_prompt};
  for (std::size_t i = 0; i < 4; ++i) {
    auto value = string_field((*fields)[i], kBrainKeys[i]);
    if (!value) return std::unexpected(std::move(value.error()));
    *texts[i] = std::move(*value);
  }
  return result;
}

std::expected<std::string, std::string> vision_result_pretty_json(const VisionResult& result) {
  // `dump` throws when a string is not valid UTF-8; the catch turns that into an error value like
  // those of the parsers.
  try {
    // ordered_json keeps the insertion order below; plain json would sort the keys by name.
    nlohmann::ordered_json value;
    value["description"] = result.description;
    value["emotion"] = result.emotion;
    value["setting"] = result.setting;
    value["style_hints"] = result.style_hints;
    return value.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Writes the items as a bracketed list of quoted, escaped strings: the items a"b and c give
// ["a\"b", "c"], and an empty list gives [].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (const char c : items[i]) {
      // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the `< 0x20`
      // test; as unsigned they are copied unchanged.
      const auto b = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (b < 0x20 || b == 0x7f) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", b);
        out += escaped;
      } else {
        out += c;
      }
    }
    out += '"';
  }
  out += "]";
  return out;
}

}  // namespace pictova::ai
