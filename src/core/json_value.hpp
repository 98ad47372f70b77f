// The full definitions that go with json.hpp; include only where values are handled.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace pictova::core {

struct StrictJson {
  nlohmann::json value;
  std::vector<std::string> duplicate_keys;
};

struct StrictOrderedJson {
  nlohmann::ordered_json value;
  std::vector<std::string> duplicate_keys;
};

// The kind of a value as argument errors name it ("integer", "string", "map", ...), for
// errors that must not quote the value itself.
std::string json_kind_name(const nlohmann::json& value);

}  // namespace pictova::core
