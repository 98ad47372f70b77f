#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <exception>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/json_value.hpp"

namespace pictova::core {
namespace {

// Builds the document from SAX events. nlohmann's SAX parser keeps its own state in a
// vector, so nothing here recurses however deep a hostile document tries to go; the depth
// limit stops it early anyway.
template <class BasicJson>
class StrictBuilder {
 public:
  using number_integer_t = typename BasicJson::number_integer_t;
  using number_unsigned_t = typename BasicJson::number_unsigned_t;
  using number_float_t = typename BasicJson::number_float_t;
  using string_t = typename BasicJson::string_t;
  using binary_t = typename BasicJson::binary_t;
  using object_t = typename BasicJson::object_t;

  // ordered_map looks keys up linearly; an index per open object keeps a document with
  // many members from costing quadratic time.
  static constexpr bool kOrdered = !std::is_same_v<BasicJson, nlohmann::json>;

  StrictBuilder(BasicJson& root, int max_depth, std::vector<std::string>& duplicates, RepeatedKeys& repeated)
      : root_(root), max_depth_(max_depth), duplicates_(duplicates), repeated_(repeated) {}

  bool null() { return put(BasicJson(nullptr)); }
  bool boolean(bool value) { return put(BasicJson(value)); }
  bool number_integer(number_integer_t value) { return put(BasicJson(value)); }
  bool number_unsigned(number_unsigned_t value) { return put(BasicJson(value)); }
  bool number_float(number_float_t value, const string_t& /*text*/) { return put(BasicJson(value)); }
  bool string(string_t& value) { return put(BasicJson(std::move(value))); }
  bool binary(binary_t& value) { return put(BasicJson::binary(std::move(value))); }

  bool start_object(std::size_t /*size*/) { return open(BasicJson::value_t::object); }
  bool start_array(std::size_t /*size*/) { return open(BasicJson::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    Frame& frame = stack_.back();
    auto& object = frame.container->template get_ref<object_t&>();
    if constexpr (kOrdered) {
      // Straight onto the vector: the index already knows whether the key is new.
      auto& members = static_cast<typename object_t::Container&>(object);
      auto found = frame.index.find(name);
      if (found != frame.index.end()) {
        note_duplicate(object, name);
        slot_ = &members[found->second].second;
        replacing_ = true;
        return true;
      }
      frame.index.emplace(name, members.size());
      members.emplace_back(std::move(name), BasicJson());
      slot_ = &members.back().second;
    } else {
      auto found = object.find(name);
      if (found != object.end()) {
        note_duplicate(object, name);
        slot_ = &found->second;
        replacing_ = true;
        return true;
      }
      slot_ = &object.emplace(std::move(name), BasicJson()).first->second;
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& error) {
    error_ = "invalid JSON at byte " + std::to_string(position) + ": " + describe(error.what(), last_token);
    return false;
  }

  bool depth_exceeded() const { return depth_exceeded_; }
  const std::string& error() const { return error_; }

 private:
  struct Empty {};
  struct Frame {
    BasicJson* container;
    [[no_unique_address]] std::conditional_t<kOrdered, std::unordered_map<string_t, std::size_t>, Empty> index{};
  };

  // Places a finished scalar (or a fresh container) where the document expects the next value.
  BasicJson* place(BasicJson&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    BasicJson* parent = stack_.back().container;
    if (parent->is_array()) {
      auto& array = parent->template get_ref<typename BasicJson::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    // Last occurrence of a key wins: the slot is simply overwritten. Objects inside the
    // value it held go, and their addresses may be used again by later ones.
    if (replacing_) {
      forget_repeats_in(*slot_);
      replacing_ = false;
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool put(BasicJson&& value) {
    place(std::move(value));
    return true;
  }

  bool open(typename BasicJson::value_t type) {
    if (static_cast<int>(stack_.size()) >= max_depth_) {
      depth_exceeded_ = true;
      return false;
    }
    BasicJson* container = place(BasicJson(type));
    stack_.push_back(Frame{container});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  void note_duplicate(const object_t& object, const string_t& name) {
    if (seen_duplicates_.insert(name).second) duplicates_.push_back(name);
    repeated_.emplace(&object, name);
  }

  // Nesting is bounded by the depth limit, so the recursion is too.
  void forget_repeats_in(const BasicJson& value) {
    if (repeated_.empty()) return;
    if (value.is_object()) {
      const void* address = &value.template get_ref<const object_t&>();
      auto first = repeated_.lower_bound({address, std::string()});
      auto last = first;
      while (last != repeated_.end() && last->first == address) ++last;
      repeated_.erase(first, last);
    }
    if (value.is_structured()) {
      for (const auto& child : value) forget_repeats_in(child);
    }
  }

  // nlohmann's text, without its exception tag, line and column, and without the echo
  // of the offending input (which may be part of a secret).
  static std::string describe(std::string text, const std::string& last_token) {
    if (!text.empty() && text.front() == '[') {
      auto end = text.find("] ");
      if (end != std::string::npos) text.erase(0, end + 2);
    }
    if (text.rfind("parse error", 0) == 0) {
      auto colon = text.find(": ");
      if (colon != std::string::npos) text.erase(0, colon + 2);
    }
    const std::string echo = "; last read: '" + last_token + "'";
    auto at = text.find(echo);
    if (at != std::string::npos) text.erase(at, echo.size());
    // "number overflow parsing '<the number>'" quotes the input too.
    if (text.starts_with("number overflow")) return "number overflow";
    return text;
  }

  BasicJson& root_;
  int max_depth_;
  std::vector<std::string>& duplicates_;
  RepeatedKeys& repeated_;
  std::vector<Frame> stack_;
  BasicJson* slot_ = nullptr;
  bool replacing_ = false;
  std::unordered_set<string_t> seen_duplicates_;
  bool depth_exceeded_ = false;
  std::string error_;
};

// The 1-based byte at which the nesting first goes past the limit. Only called after the
// parser stopped there, so the text up to that point is well-formed JSON.
std::size_t depth_error_byte(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i + 1;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

template <class Result, class BasicJson>
std::expected<Result, std::string> parse_strict(std::string_view text, const JsonReadOptions& options) {
  // nlohmann would skip a byte-order mark silently; outside input must not carry one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("invalid JSON at byte 1: byte-order mark not allowed");

  // nlohmann takes a NUL byte for the end of input, which would let anything after it
  // through; JSON text never holds a raw NUL.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected("invalid JSON at byte " + std::to_string(nul + 1) + ": NUL byte not allowed");
  }

  Result result;
  StrictBuilder<BasicJson> builder(result.value, options.max_depth, result.duplicate_keys, result.repeated_keys);
  try {
    const bool ok = BasicJson::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                         /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) {
      if (builder.depth_exceeded()) {
        return std::unexpected("invalid JSON at byte " + std::to_string(depth_error_byte(text, options.max_depth)) +
                               ": nested deeper than " + std::to_string(options.max_depth) + " levels");
      }
      if (!builder.error().empty()) return std::unexpected(builder.error());
      return std::unexpected(std::string("invalid JSON"));
    }
  } catch (const std::exception& error) {
    return std::unexpected(std::string("invalid JSON: ") + error.what());
  }
  return result;
}

}  // namespace

std::string json_kind_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer";
    case nlohmann::json::value_t::number_float: return "floating point";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::binary: return "byte array";
    case nlohmann::json::value_t::discarded: break;
  }
  return "unexpected value";
}

namespace {

template <class BasicJson>
bool repeats_in(const RepeatedKeys& repeated, const BasicJson& object, std::string_view key) {
  if (repeated.empty() || !object.is_object()) return false;
  const void* address = &object.template get_ref<const typename BasicJson::object_t&>();
  return repeated.contains({address, std::string(key)});
}

}  // namespace

bool StrictJson::repeats(const nlohmann::json& object, std::string_view key) const {
  return repeats_in(repeated_keys, object, key);
}

bool StrictOrderedJson::repeats(const nlohmann::ordered_json& object, std::string_view key) const {
  return repeats_in(repeated_keys, object, key);
}

std::expected<StrictJson, std::string> parse_json_strict(std::string_view text, const JsonReadOptions& options) {
  return parse_strict<StrictJson, nlohmann::json>(text, options);
}

std::expected<StrictOrderedJson, std::string> parse_ordered_json_strict(std::string_view text,
                                                                        const JsonReadOptions& options) {
  return parse_strict<StrictOrderedJson, nlohmann::ordered_json>(text, options);
}

namespace {

// The text between the quotes of a JSON string.
void append_escaped(std::string& out, std::string_view text) {
  const bool plain = std::ranges::all_of(text, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x80 && c != '"' && c != '\\';
  });
  if (plain) {
    out.append(text);
    return;
  }
  const std::string quoted =
      nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out.append(quoted, 1, quoted.size() - 2);
}

std::string debug_quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xf];
          out += "}";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s = ec == std::errc{} ? std::string(buf, end) : std::to_string(v);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) { append_json_string(out, {text}); }

void append_json_string(std::string& out, std::initializer_list<std::string_view> pieces) {
  std::size_t size = 2;
  for (auto piece : pieces) size += piece.size();
  out.reserve(out.size() + size);
  out.push_back('"');
  for (auto piece : pieces) append_escaped(out, piece);
  out.push_back('"');
}

std::string describe_unexpected(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case nlohmann::json::value_t::string: return "string " + debug_quoted(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::binary: return "byte array";
    case nlohmann::json::value_t::discarded: break;
  }
  return "unexpected value";
}

std::string describe_unexpected_kind(const nlohmann::json& v) { return json_kind_name(v); }

std::string write_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string write_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace pictova::core
