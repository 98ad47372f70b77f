// Reading the models' answers into records, and writing the analysis on for the prompt writer.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ai/providers.hpp"

namespace pictova::ai {

// Exactly one JSON value with only spaces, tabs and line breaks around it; an object with
// every field (other keys ignored, none twice, each of its type) or an array of the values
// in field order. The error is the reader's message and names the field where there is one.
std::expected<VisionResult, std::string> parse_vision_result(std::string_view text);
std::expected<BrainResult, std::string> parse_brain_result(std::string_view text);

// The analysis as an indented JSON object, keys in field order, no line feed at the end.
std::expected<std::string, std::string> vision_result_pretty_json(const VisionResult& result);

// ["a", "b"]: each hint quoted, quotes, backslashes and control characters escaped.
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace pictova::ai
