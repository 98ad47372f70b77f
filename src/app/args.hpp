// Reading one command's arguments by camelCase key, with the error texts the web UI expects.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json.hpp"
#include "core/json_record.hpp"

namespace pictova::app {

class CommandArgs {
 public:
  // `payload` is the parsed argument payload (null when the call carried raw bytes);
  // a payload that is not a JSON object has no keys. `unreadable` is the JSON reader's
  // error when the payload was sent as JSON but could not be read; every keyed argument
  // then fails with it.
  CommandArgs(std::string_view command, const core::StrictJson* payload, bool is_bytes,
              std::string_view unreadable = {});

  std::expected<std::string, std::string> text(std::string_view key) const;
  // The same text as a view into the arguments (valid while they live), for texts that
  // run to megabytes (a photo's base64, a settings document).
  std::expected<std::string_view, std::string> text_view(std::string_view key) const;
  // A text that is a secret (a password, a PIN, a token): a value of the wrong type is
  // described by its kind only, so the secret never reaches an error text.
  std::expected<std::string, std::string> secret_text(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_secret_text(std::string_view key) const;
  std::expected<std::uint32_t, std::string> u32(std::string_view key) const;
  std::expected<std::vector<std::string>, std::string> text_list(std::string_view key) const;
  // The same texts as views into the arguments (valid while they live): large lists are
  // never copied.
  std::expected<std::vector<std::string_view>, std::string> text_list_view(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  std::expected<std::optional<std::uint32_t>, std::string> optional_u32(std::string_view key) const;
  std::expected<std::optional<std::uint64_t>, std::string> optional_u64(std::string_view key) const;
  // A record argument: the JSON object (or array of its fields in order) under the key,
  // read later by the record's own rules. `type_name` names the record in type errors.
  std::expected<const nlohmann::json*, std::string> record(std::string_view key,
                                                           std::string_view type_name = {}) const;
  // The same for a record that carries secrets: a value of the wrong type is described by
  // its kind only.
  std::expected<const nlohmann::json*, std::string> secret_record(std::string_view key,
                                                                  std::string_view type_name) const;
  // A record read by the core record reader: an object whose own keys each appear once
  // and, with `refuse_unknown_keys`, no other key; or an array of exactly its values.
  std::expected<core::JsonRecord, std::string> strict_record(std::string_view key, std::string_view type_name,
                                                             std::span<const std::string_view> names,
                                                             core::RecordRules rules) const;
  // A strict record whose fields are all texts and that names every key it takes. The
  // texts come back in field order.
  std::expected<std::vector<std::string>, std::string> text_record(std::string_view key, std::string_view type_name,
                                                                   std::span<const std::string_view> names) const;

  std::string_view command() const { return command_; }
  // The parsed payload that records returned by `record` lie in (valid once one was found).
  const core::StrictJson& document() const { return *payload_; }

 private:
  enum class Presence { Missing, Null, Value };
  // Missing/bytes handling shared by every reader; fills `value` when present.
  std::expected<Presence, std::string> find(std::string_view key, const nlohmann::json*& value) const;
  std::string invalid(std::string_view key, std::string_view cause) const;
  std::expected<const nlohmann::json*, std::string> record_of(std::string_view key, std::string_view type_name,
                                                              std::string (*describe)(const nlohmann::json&)) const;
  template <class T, class Read>
  std::expected<T, std::string> required(std::string_view key, Read&& read) const;
  template <class T, class Read>
  std::expected<std::optional<T>, std::string> optional(std::string_view key, Read&& read) const;

  std::string command_;
  const core::StrictJson* payload_;
  const nlohmann::json* object_;
  bool is_bytes_;
  std::string unreadable_;
};

using core::describe_unexpected;
using core::describe_unexpected_kind;

}  // namespace pictova::app
