// The full definitions that go with json.hpp; include only where values are handled.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace pictova::core {

// Each object that repeated a key, by the address of its members (which stays where it is
// when the document is moved, not when it is copied), with the key.
using RepeatedKeys = std::set<std::pair<const void*, std::string>>;

struct StrictJson {
  nlohmann::json value;
  // Every name repeated anywhere, once each, in the order first seen.
  std::vector<std::string> duplicate_keys;
  RepeatedKeys repeated_keys;
  // Whether `object`, an object inside `value` itself (not a copy of one), gave `key` twice.
  bool repeats(const nlohmann::json& object, std::string_view key) const;
};

struct StrictOrderedJson {
  nlohmann::ordered_json value;
  std::vector<std::string> duplicate_keys;
  RepeatedKeys repeated_keys;
  bool repeats(const nlohmann::ordered_json& object, std::string_view key) const;
};

// The kind of a value as argument errors name it ("integer", "string", "map", ...), for
// errors that must not quote the value itself.
std::string json_kind_name(const nlohmann::json& value);

}  // namespace pictova::core
