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

}  // namespace pictova::core
