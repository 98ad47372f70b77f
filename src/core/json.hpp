// The one strict JSON reader for every input that comes from outside the program.
#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pictova::core {

inline constexpr int kMaxJsonDepth = 128;

struct JsonReadOptions {
  int max_depth = kMaxJsonDepth;
  // Values strings at least this long (a photo's base64, say) are checked in bulk and
  // copied in one piece instead of byte by byte; the result and every error are the same.
  std::size_t bulk_string_bytes = 4096;
};

// A parsed document and the object keys that appeared more than once in it (the
// last occurrence wins in `value`). Readers of strict records refuse a document
// whose `duplicate_keys` is not empty.
struct StrictJson;

// Accepts exactly one JSON value followed only by white space; refuses a leading
// byte-order mark, nesting deeper than `max_depth` and invalid UTF-8. The error
// is a short English description with the byte position.
std::expected<StrictJson, std::string> parse_json_strict(std::string_view text,
                                                         const JsonReadOptions& options = {});

// Same reader, members of every object kept in insertion order.
struct StrictOrderedJson;
std::expected<StrictOrderedJson, std::string> parse_ordered_json_strict(std::string_view text,
                                                                        const JsonReadOptions& options = {});

// Appends `text` (UTF-8; invalid sequences become U+FFFD) as one quoted JSON string. Text
// that needs no escape (base64, data URLs) is copied straight in, so large values cost
// one pass.
void append_json_string(std::string& out, std::string_view text);
// One JSON string whose text is the pieces one after the other ("data:...;base64," and the data).
void append_json_string(std::string& out, std::initializer_list<std::string_view> pieces);
// Compact JSON text of `value`, with invalid UTF-8 in any string or key written as U+FFFD:
// texts from files nobody checks must not make a request or a reply throw. The plain
// document writes its keys in byte order, the ordered one in insertion order.
std::string write_json(const nlohmann::json& value);
std::string write_json(const nlohmann::ordered_json& value);
// How a JSON value that does not fit is described in argument and record errors
// ("integer `-1`", "string \"x\"").
std::string describe_unexpected(const nlohmann::json& value);
// The same without the value ("integer", "string"), for values that may be secrets.
std::string describe_unexpected_kind(const nlohmann::json& value);

}  // namespace pictova::core
