/*
 * Looks up a command's arguments in its parsed JSON payload and converts each to a C++ type or an
 * error text. Each keyed reader goes through required or optional, which call find to settle
 * whether the key is present and then apply a small read function to the value. Those read
 * functions return only the bare cause; the command and key are added by invalid, once per error.
 * Views and record pointers lead into the payload, which CommandArgs does not own, so the payload
 * must outlive both the object and what it returned.
 */
#include "app/args.hpp"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_value.hpp"

namespace pictova::app {

namespace {

// Shows the offending value through describe_unexpected, so secrets are not reported with this
// helper.
std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return "invalid type: " + describe_unexpected(v) + ", expected " + std::string(expected);
}

// Reads an unsigned integer no larger than `max`; `name` is how the type is called in errors.
std::expected<std::uint64_t, std::string> read_unsigned(const nlohmann::json& v, std::uint64_t max,
                                                        std::string_view name) {
  // The JSON library stores a parsed whole number that is not negative as unsigned, so 7 arrives
  // here and -7 at the next check.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // With the u32 limit, 4294967295 is accepted and 4294967296 is refused as an invalid value,
    // not as an invalid type.
    if (n > max) return std::unexpected("invalid value: " + describe_unexpected(v) + ", expected " + std::string(name));
    return n;
  }
  if (v.is_number_integer()) {  // negative
    return std::unexpected("invalid value: " + describe_unexpected(v) + ", expected " + std::string(name));
  }
  // Fractions end here too: 1.5 is a number but not an integer, so it is a type error like a text
  // or null.
  return std::unexpected(invalid_type(v, name));
}

// Refers to the string inside the JSON value instead of copying it, so the view lasts only as long
// as the document.
std::expected<std::string_view, std::string> read_text_view(const nlohmann::json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return std::string_view(v.get_ref<const std::string&>());
}

std::expected<std::string, std::string> read_text(const nlohmann::json& v) {
  auto view = read_text_view(v);
  if (!view) return std::unexpected(std::move(view.error()));
  return std::string(*view);
}

// Does not reuse read_text, whose error describes the value: a PIN sent as the number 1234 is a
// type error, and its digits must stay out of the message.
std::expected<std::string, std::string> read_secret_text(const nlohmann::json& v) {
  if (!v.is_string()) return std::unexpected("invalid type: " + describe_unexpected_kind(v) + ", expected a string");
  return v.get<std::string>();
}

}  // namespace

// object_ is set only when there is a payload and it is an object, so a non-null object_ also
// proves that payload_ can be dereferenced. The command and the reader's error are copied; the
// payload is only pointed to.
CommandArgs::CommandArgs(std::string_view command, const core::StrictJson* payload, bool is_bytes,
                         std::string_view unreadable)
    : command_(command),
      payload_(payload),
      object_(payload != nullptr && payload->value.is_object() ? &payload->value : nullptr),
      is_bytes_(is_bytes),
      unreadable_(unreadable) {}

// For key "count" of command "print" the text starts "invalid args `count` for command `print`: "
// and the cause follows. Pass it a bare cause, since a text that has been through here already
// would carry the prefix twice.
std::string CommandArgs::invalid(std::string_view key, std::string_view cause) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(cause);
}

// The checks run from the whole payload down to the one key. A bytes payload, an unreadable one or
// a repeated key is an error for optional keys too, while an absent key is only reported as
// Missing and left to the caller to judge.
std::expected<CommandArgs::Presence, std::string> CommandArgs::find(std::string_view key,
                                                                   const nlohmann::json*& value) const {
  value = nullptr;
  if (is_bytes_) {
    return std::unexpected(invalid(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                            " but the IPC call used a bytes payload"));
  }
  // Has to come before the object check; otherwise unreadable JSON without an object would look
  // like a missing key, and optional arguments would quietly come back as none.
  if (!unreadable_.empty()) return std::unexpected(invalid(key, unreadable_));
  if (object_ == nullptr) return Presence::Missing;
  // The arguments are the command's own record: a key it reads given twice is refused.
  if (payload_->repeats(*object_, key)) return std::unexpected(invalid(key, "duplicate field `" + std::string(key) + "`"));
  auto it = object_->find(key);
  if (it == object_->end()) return Presence::Missing;
  value = &*it;
  // `value` is set for null as well, so required can hand the null to its reader. It stays a null
  // pointer only for Missing and for errors.
  return it->is_null() ? Presence::Null : Presence::Value;
}

// Required keys fail when missing; null goes to the type reader, which rejects it.
template <class T, class Read>
std::expected<T, std::string> CommandArgs::required(std::string_view key, Read&& read) const {
  const nlohmann::json* value = nullptr;
  auto presence = find(key, value);
  if (!presence) return std::unexpected(presence.error());
  // Past this check `value` is never a null pointer, which the dereference below depends on.
  if (*presence == Presence::Missing)
    return std::unexpected(invalid(key, "command " + command_ + " missing required key " + std::string(key)));
  auto r = read(*value);
  // The reader knows neither key nor command, so both are added here; find's errors already have
  // them and are passed on as they are.
  if (!r) return std::unexpected(invalid(key, r.error()));
  return std::move(*r);
}

// Optional keys give none when missing or null.
template <class T, class Read>
std::expected<std::optional<T>, std::string> CommandArgs::optional(std::string_view key, Read&& read) const {
  const nlohmann::json* value = nullptr;
  auto presence = find(key, value);
  if (!presence) return std::unexpected(presence.error());
  // Missing and null both end here, before the reader runs. A value that is present but wrong
  // still fails instead of turning into none.
  if (*presence != Presence::Value) return std::optional<T>{};
  auto r = read(*value);
  if (!r) return std::unexpected(invalid(key, r.error()));
  return std::optional<T>(std::move(*r));
}

std::expected<std::string, std::string> CommandArgs::text(std::string_view key) const {
  return required<std::string>(key, read_text);
}

std::expected<std::string_view, std::string> CommandArgs::text_view(std::string_view key) const {
  return required<std::string_view>(key, read_text_view);
}

std::expected<std::string, std::string> CommandArgs::secret_text(std::string_view key) const {
  return required<std::string>(key, read_secret_text);
}

std::expected<std::optional<std::string>, std::string> CommandArgs::optional_secret_text(std::string_view key) const {
  return optional<std::string>(key, read_secret_text);
}

// read_unsigned has already limited the number to the u32 range, so the narrowing cast loses
// nothing.
std::expected<std::uint32_t, std::string> CommandArgs::u32(std::string_view key) const {
  auto read = [](const nlohmann::json& v) -> std::expected<std::uint32_t, std::string> {
    auto n = read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!n) return std::unexpected(n.error());
    return static_cast<std::uint32_t>(*n);
  };
  return required<std::uint32_t>(key, read);
}

// One item that is not a string fails the whole list, and no partial list is returned. An empty
// array gives an empty list, while a missing key or null is an error.
std::expected<std::vector<std::string_view>, std::string> CommandArgs::text_list_view(std::string_view key) const {
  auto read = [](const nlohmann::json& v) -> std::expected<std::vector<std::string_view>, std::string> {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<std::string_view> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      if (!item.is_string()) return std::unexpected(invalid_type(item, "a string"));
      out.emplace_back(item.get_ref<const std::string&>());
    }
    return out;
  };
  return required<std::vector<std::string_view>>(key, read);
}

// Copies the views into strings of their own, so the result may outlive the payload. The error was
// completed by text_list_view and is not wrapped again.
std::expected<std::vector<std::string>, std::string> CommandArgs::text_list(std::string_view key) const {
  auto views = text_list_view(key);
  if (!views) return std::unexpected(std::move(views.error()));
  return std::vector<std::string>(views->begin(), views->end());
}

std::expected<const nlohmann::json*, std::string> CommandArgs::record(std::string_view key,
                                                                   std::string_view type_name) const {
  return record_of(key, type_name, describe_unexpected);
}

std::expected<const nlohmann::json*, std::string> CommandArgs::secret_record(std::string_view key,
                                                                          std::string_view type_name) const {
  return record_of(key, type_name, describe_unexpected_kind);
}

// Shared by record and secret_record, which differ only in `describe`, the function that puts a
// value of the wrong type into words. The result points into the payload and is not a copy.
std::expected<const nlohmann::json*, std::string> CommandArgs::record_of(
    std::string_view key, std::string_view type_name, std::string (*describe)(const nlohmann::json&)) const {
  // With the type name "Frame" the error expects "struct Frame"; without a name it expects "a
  // map".
  const std::string expected = type_name.empty() ? std::string("a map") : "struct " + std::string(type_name);
  auto read = [&](const nlohmann::json& v) -> std::expected<const nlohmann::json*, std::string> {
    // An array is let through because a record may also be given as its values in field order.
    // Whether the fields fit is not checked here.
    if (!v.is_object() && !v.is_array())
      return std::unexpected("invalid type: " + describe(v) + ", expected " + expected);
    return &v;
  };
  return required<const nlohmann::json*>(key, read);
}

// Works in two stages: record makes sure the value is an object or array, then JsonRecord::open
// checks its shape against `names` and `rules`. The first stage's errors already name the key, so
// only those of the second go through invalid.
std::expected<core::JsonRecord, std::string> CommandArgs::strict_record(std::string_view key,
                                                                      std::string_view type_name,
                                                                      std::span<const std::string_view> names,
                                                                      core::RecordRules rules) const {
  auto value = record(key, type_name);
  if (!value) return std::unexpected(std::move(value.error()));
  // payload_ cannot be null here, because record succeeds only when the key was found in an
  // object.
  auto opened = core::JsonRecord::open(*payload_, **value, names, rules);
  if (!opened) {
    return std::unexpected(invalid(key, core::describe_record_shape(opened.error(), "struct " + std::string(type_name),
                                                                    names, describe_unexpected(**value))));
  }
  return std::move(*opened);
}

// Fields are read in the order of `names`, so the text at index 1 belongs to names[1] however the
// object orders its keys. The first field that is absent or not a string ends the call with an
// error.
std::expected<std::vector<std::string>, std::string> CommandArgs::text_record(
    std::string_view key, std::string_view type_name, std::span<const std::string_view> names) const {
  auto record = strict_record(key, type_name, names, {.refuse_unknown_keys = true});
  if (!record) return std::unexpected(std::move(record.error()));
  std::vector<std::string> texts;
  texts.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const nlohmann::json* field = record->field(i);
    if (field == nullptr) return std::unexpected(invalid(key, "missing field `" + std::string(names[i]) + "`"));
    auto text = read_text(*field);
    if (!text) return std::unexpected(invalid(key, text.error()));
    texts.push_back(std::move(*text));
  }
  return texts;
}

// An empty string counts as a value and comes back as such; only an absent key or null gives none.
std::expected<std::optional<std::string>, std::string> CommandArgs::optional_text(std::string_view key) const {
  return optional<std::string>(key, read_text);
}

// A number above the u32 range is an error here as well, so the caller can take none to mean that
// no value was given.
std::expected<std::optional<std::uint32_t>, std::string> CommandArgs::optional_u32(std::string_view key) const {
  auto read = [](const nlohmann::json& v) -> std::expected<std::uint32_t, std::string> {
    auto n = read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!n) return std::unexpected(n.error());
    return static_cast<std::uint32_t>(*n);
  };
  return optional<std::uint32_t>(key, read);
}

// The limit is the largest value the type can hold, so the range check cannot fail; only negative
// numbers and other types are refused.
std::expected<std::optional<std::uint64_t>, std::string> CommandArgs::optional_u64(std::string_view key) const {
  auto read = [](const nlohmann::json& v) { return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64"); };
  return optional<std::uint64_t>(key, read);
}

}  // namespace pictova::app
