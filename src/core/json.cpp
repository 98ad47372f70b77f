#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>
#include <exception>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json_value.hpp"
#include "core/memory.hpp"
#include "core/text.hpp"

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

// ---- Long strings in bulk ----
//
// nlohmann reads a string byte by byte, which makes a photo's 5 MB of base64 cost more than
// everything else a command does. Long value strings are therefore checked here in bulk
// and cut out of the text before the parser sees it; the parser reads the rest (empty
// strings where the long ones were) and the long ones are put back as it delivers those
// empty strings. Any failure of that reading sends the original text through the reader
// as before, so errors and their byte positions stay exactly the same.

// One long value string: its text between the quotes, and how many value strings come
// before it in the document (the parser delivers value strings in that order).
struct BulkString {
  std::size_t begin;
  std::size_t end;
  std::size_t ordinal;
};

// The first byte at or after `i` that is a quote, a backslash, a control byte or not
// ASCII; `n` when there is none.
std::size_t skip_plain_ascii(const unsigned char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Signed compare: bytes 0x80..0xFF are negative, so "less than 0x20" catches them too.
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    if (const int mask = _mm_movemask_epi8(stop); mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < n; ++i) {
    const unsigned char c = p[i];
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return i;
  }
  return n;
}

// Finds the value strings of at least `min_bytes` whose text needs no unescaping: no
// backslash, no control byte, well-formed UTF-8. None when the text has a string the
// parser will refuse (the full reader then says why) or no long string at all.
std::optional<std::vector<BulkString>> find_bulk_strings(std::string_view text, std::size_t min_bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::vector<BulkString> found;
  std::size_t ordinal = 0;
  std::size_t i = 0;
  for (;;) {
    // Outside strings only a quote matters: in JSON that a parser accepts it opens a string.
    const void* quote = std::memchr(p + i, '"', n - i);
    if (quote == nullptr) break;
    const std::size_t open = static_cast<std::size_t>(static_cast<const unsigned char*>(quote) - p);
    std::size_t j = open + 1;
    bool plain = true;
    for (;;) {
      j = skip_plain_ascii(p, j, n);
      if (j >= n) return std::nullopt;  // not closed
      const unsigned char c = p[j];
      if (c == '"') break;
      if (c == '\\') {
        plain = false;
        j += 2;  // the escaped byte cannot close the string
        continue;
      }
      if (c < 0x20) return std::nullopt;
      const std::size_t length = utf8_sequence_length(p + j, p + n);
      if (length == 0) return std::nullopt;
      j += length;
    }
    const std::size_t close = j;
    std::size_t next = close + 1;
    while (next < n && (p[next] == ' ' || p[next] == '\t' || p[next] == '\n' || p[next] == '\r')) ++next;
    const bool is_key = next < n && p[next] == ':';
    if (!is_key) {
      if (plain && close - open - 1 >= min_bytes) found.push_back({open + 1, close, ordinal});
      ++ordinal;
    }
    i = close + 1;
  }
  if (found.empty()) return std::nullopt;
  return found;
}

// The SAX events of the text without its long strings, passed on to `Sax` with each long
// string put back in place of the empty one the parser read.
template <class Sax, class BasicJson>
class BulkStringSax {
 public:
  using number_integer_t = typename BasicJson::number_integer_t;
  using number_unsigned_t = typename BasicJson::number_unsigned_t;
  using number_float_t = typename BasicJson::number_float_t;
  using string_t = typename BasicJson::string_t;
  using binary_t = typename BasicJson::binary_t;

  BulkStringSax(Sax& inner, std::string_view text, const std::vector<BulkString>& strings)
      : inner_(inner), text_(text), strings_(strings) {}

  bool null() { return inner_.null(); }
  bool boolean(bool value) { return inner_.boolean(value); }
  bool number_integer(number_integer_t value) { return inner_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) { return inner_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& t) { return inner_.number_float(value, t); }
  bool binary(binary_t& value) { return inner_.binary(value); }
  bool start_object(std::size_t size) { return inner_.start_object(size); }
  bool start_array(std::size_t size) { return inner_.start_array(size); }
  bool end_object() { return inner_.end_object(); }
  bool end_array() { return inner_.end_array(); }
  bool key(string_t& name) { return inner_.key(name); }
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& error) {
    return inner_.parse_error(position, last_token, error);
  }

  bool string(string_t& value) {
    const std::size_t ordinal = ordinal_++;
    if (next_ == strings_.size() || strings_[next_].ordinal != ordinal) return inner_.string(value);
    const BulkString& bulk = strings_[next_++];
    string_t full;
    reserve_huge(full, bulk.end - bulk.begin);
    full.assign(text_.substr(bulk.begin, bulk.end - bulk.begin));
    return inner_.string(full);
  }

  // Every long string was delivered: the parser saw the document the scan saw.
  bool all_delivered() const { return next_ == strings_.size(); }

 private:
  Sax& inner_;
  std::string_view text_;
  const std::vector<BulkString>& strings_;
  std::size_t ordinal_ = 0;
  std::size_t next_ = 0;
};

// The document read with its long strings in bulk; none when that reading fails in any way.
template <class Result, class BasicJson>
std::optional<Result> parse_with_bulk_strings(std::string_view text, const JsonReadOptions& options) {
  auto strings = find_bulk_strings(text, options.bulk_string_bytes);
  if (!strings) return std::nullopt;
  std::string rest;
  std::size_t kept = text.size();
  for (const auto& s : *strings) kept -= s.end - s.begin;
  rest.reserve(kept);
  std::size_t from = 0;
  for (const auto& s : *strings) {
    rest.append(text.substr(from, s.begin - from));
    from = s.end;
  }
  rest.append(text.substr(from));

  Result result;
  StrictBuilder<BasicJson> builder(result.value, options.max_depth, result.duplicate_keys, result.repeated_keys);
  BulkStringSax<StrictBuilder<BasicJson>, BasicJson> sax(builder, text, *strings);
  try {
    const bool ok = BasicJson::sax_parse(rest.begin(), rest.end(), &sax, nlohmann::json::input_format_t::json,
                                         /*strict=*/true, /*ignore_comments=*/false);
    if (!ok || !sax.all_delivered()) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return result;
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

  if (text.size() >= options.bulk_string_bytes) {
    if (auto read = parse_with_bulk_strings<Result, BasicJson>(text, options)) return std::move(*read);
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
