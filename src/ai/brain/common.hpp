// What the two prompt writers share: the brief, the user text and reading the model's answer.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ai/providers.hpp"
#include "ai/service.hpp"

namespace pictova::ai {

// The system text of both prompt writers.
extern const std::string_view kBrainInstructions;

struct BrainTexts {
  ServiceTexts service;
  std::string_view no_text;        // "No content in GPT Brain response"
  std::string_view parse_failure;  // "Failed to parse BrainResult from GPT: "
  std::string_view console;        // "[Brain/GPT] Concept: "
};

// The analysis wrapped in the request's user text; fails before any request when it
// cannot be written.
std::expected<std::string, AiError> brain_user_text(const VisionResult& analysis);

// The model's text (null when the answer held none at its place) read as a BrainResult.
std::expected<BrainResult, AiError> read_brain_answer(const std::string* model_text, const BrainTexts& texts);

}  // namespace pictova::ai
