#include "remote_printing/record_reader.hpp"

#include <limits>
#include <vector>

#include "core/json.hpp"
#include "core/json_value.hpp"

namespace pictova::remote_printing {
namespace {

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

// Walks the document once more to learn in which object each repeated key sits: the
// core reader only knows that a name was repeated somewhere.
class RepeatedKeyFinder {
 public:
  using json = nlohmann::json;
  explicit RepeatedKeyFinder(std::set<std::pair<std::string, std::string>>& out) : out_(out) {}

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(json::number_integer_t) { return value(); }
  bool number_unsigned(json::number_unsigned_t) { return value(); }
  bool number_float(json::number_float_t, const json::string_t&) { return value(); }
  bool string(json::string_t&) { return value(); }
  bool binary(json::binary_t&) { return value(); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    Frame& frame = frames_.back();
    if (!frame.keys.insert(name).second) out_.emplace(frame.pointer, name);
    frame.next = frame.pointer + "/" + pointer_token(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Frame {
    std::string pointer;
    bool is_object;
    std::set<std::string> keys;
    std::size_t index = 0;
    std::string next;
  };

  std::string next_pointer() {
    if (frames_.empty()) return "";
    Frame& frame = frames_.back();
    if (frame.is_object) return frame.next;
    return frame.pointer + "/" + std::to_string(frame.index++);
  }
  bool value() {
    if (!frames_.empty() && !frames_.back().is_object) ++frames_.back().index;
    return true;
  }
  bool open(bool is_object) {
    std::string pointer = next_pointer();
    frames_.push_back(Frame{std::move(pointer), is_object, {}, 0, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  std::set<std::pair<std::string, std::string>>& out_;
  std::vector<Frame> frames_;
};

std::string type_name(const nlohmann::json& value) {
  if (value.is_number_float()) return "a fractional number";
  if (value.is_number_integer() && !value.is_number_unsigned()) return "a negative number";
  return std::string("a ") + value.type_name();
}

}  // namespace

std::expected<RecordDocument, std::string> parse_record_document(std::string_view text) {
  auto parsed = core::parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  RecordDocument document;
  document.value = std::move(parsed->value);
  if (!parsed->duplicate_keys.empty()) {
    RepeatedKeyFinder finder(document.repeated_keys);
    nlohmann::json::sax_parse(text.begin(), text.end(), &finder);
  }
  return document;
}

std::expected<RecordFields, std::string> RecordFields::open(const RecordDocument& document,
                                                            const nlohmann::json& value, const std::string& pointer,
                                                            std::span<const std::string_view> names) {
  RecordFields fields;
  fields.names_ = names;
  fields.pointer_ = pointer;
  fields.values_.assign(names.size(), nullptr);
  const std::string where = pointer.empty() ? "the reply" : "`" + pointer + "`";
  if (value.is_object()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string name(names[i]);
      if (document.repeated_keys.contains({pointer, name}))
        return std::unexpected("key `" + name + "` appears more than once in " + where);
      if (auto found = value.find(name); found != value.end()) fields.values_[i] = &*found;
    }
    return fields;
  }
  if (value.is_array()) {
    if (value.size() != names.size())
      return std::unexpected("expected " + std::to_string(names.size()) + " values in " + where + ", got " +
                             std::to_string(value.size()));
    for (std::size_t i = 0; i < names.size(); ++i) fields.values_[i] = &value[i];
    fields.is_array_ = true;
    return fields;
  }
  return std::unexpected("expected an object or an array in " + where + ", got " + type_name(value));
}

std::string RecordFields::pointer_of(std::size_t index) const {
  return pointer_ + "/" + (is_array_ ? std::to_string(index) : pointer_token(names_[index]));
}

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
  if ((*value)->is_number_unsigned() &&
      (*value)->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected("`" + std::string(names_[index]) + "` is out of range for a signed 64-bit integer");
  return (*value)->get<std::int64_t>();
}

std::expected<bool, std::string> RecordFields::boolean(std::size_t index) const {
  auto value = required(index);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_boolean())
    return std::unexpected("`" + std::string(names_[index]) + "` must be true or false, got " + type_name(**value));
  return (*value)->get<bool>();
}

}  // namespace pictova::remote_printing
