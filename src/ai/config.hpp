// "ai_config.toml" in the data directory: which AI services the pipeline uses, their keys
// and models, and how often a failed call is tried again. Read once at start-up, never
// written by the program.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_error.hpp"

namespace pictova::core {
class Console;
}

namespace pictova::ai {

inline constexpr std::string_view kAiConfigFileName = "ai_config.toml";
// A larger file is refused unread.
inline constexpr std::uint64_t kMaxAiConfigBytes = 1 << 20;

struct RetryConfig {
  std::uint32_t max_retries = 3;
  std::uint64_t retry_delay_ms = 1000;

  bool operator==(const RetryConfig&) const = default;
};

struct AiProviderSelection {
  std::string vision = "openai";
  std::string brain = "claude";
  std::string image = "gemini";
  RetryConfig retry;

  bool operator==(const AiProviderSelection&) const = default;
};

struct OpenAiConfig {
  std::string api_key;
  std::string vision_model = "gpt-4o";
  std::string brain_model = "gpt-4o";

  bool operator==(const OpenAiConfig&) const = default;
};

struct AnthropicConfig {
  std::string api_key;
  std::string model = "claude-sonnet-4-20250514";

  bool operator==(const AnthropicConfig&) const = default;
};

struct GeminiConfig {
  std::string api_key;
  std::string model = "gemini-2.0-flash-preview-image-generation";

  bool operator==(const GeminiConfig&) const = default;
};

struct AiConfig {
  AiProviderSelection ai;
  OpenAiConfig openai;
  AnthropicConfig anthropic;
  GeminiConfig gemini;

  bool operator==(const AiConfig&) const = default;
};

// Maps TOML text onto the record: `ai` must be there, every key has its default, keys the
// record does not name are ignored, a value of the wrong kind or range fails. The error is
// the reader's description (it names keys, never values).
std::expected<AiConfig, std::string> parse_ai_config(std::string_view text);

// Reads the file in `data_dir`: without it, the defaults (and a line saying so); otherwise
// the file's record, or a ConfigError "Failed to read ..."/"Failed to parse ai_config.toml: ...".
// Success and the missing file print their lines on standard output of `console`.
std::expected<AiConfig, AiError> load_ai_config(const std::filesystem::path& data_dir, core::Console& console);

// The file holds API keys in clear text: a warning line (without any value) when other
// accounts on the computer can read it; none when it is private or absent.
std::optional<std::string> ai_config_exposure_warning(const std::filesystem::path& data_dir);

}  // namespace pictova::ai
