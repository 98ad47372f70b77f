// The three steps of the AI pipeline, the records they hand on, and what every provider
// needs to reach its service.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_error.hpp"

namespace pictova::core {
class Console;
class HttpClient;
}  // namespace pictova::core

namespace pictova::ai {

struct VisionResult {
  std::string description;
  std::string emotion;
  std::string setting;
  std::vector<std::string> style_hints;

  bool operator==(const VisionResult&) const = default;
};

struct BrainResult {
  std::string concept_text;  // JSON key "concept" (a keyword in C++)
  std::string style;
  std::string prompt;
  std::string negative_prompt;

  bool operator==(const BrainResult&) const = default;
};

struct GeneratedImage {
  std::string data;    // base64 exactly as the service sent it
  std::string format;  // "png" or "jpeg"
  std::string model;

  bool operator==(const GeneratedImage&) const = default;
};

// The step interfaces. Each call blocks the calling task for one request to its service;
// several tasks may call the same provider at once.
class VisionProvider {
 public:
  virtual ~VisionProvider() = default;
  // `image`: base64, or a data URL ending in it.
  virtual std::expected<VisionResult, AiError> analyze(std::string_view image) const = 0;
  virtual std::string_view name() const = 0;
};

class BrainProvider {
 public:
  virtual ~BrainProvider() = default;
  virtual std::expected<BrainResult, AiError> generate_prompt(const VisionResult& analysis) const = 0;
  virtual std::string_view name() const = 0;
};

class ImageProvider {
 public:
  virtual ~ImageProvider() = default;
  virtual std::expected<GeneratedImage, AiError> generate_image(std::string_view prompt,
                                                                std::string_view negative_prompt) const = 0;
  virtual std::string_view name() const = 0;
};

// Where the services are. Set by code only (tests point them at fakes); never read from a file.
struct AiEndpoints {
  std::string openai = "https://api.openai.com";
  std::string anthropic = "https://api.anthropic.com";
  std::string gemini = "https://generativelanguage.googleapis.com";
};

// A silent service must not hold a guest for ever. Every attempt of a step gets the step's
// time-out; with the default retries a guest whose services all stay silent has the photos
// back within three minutes (docs/ai-config.md adds it up).
struct AiTimings {
  std::chrono::milliseconds connect_timeout{15'000};
  // Photo analysis and prompt writing: the answer is a short text.
  std::chrono::milliseconds text_step_timeout{15'000};
  // Image generation: the service paints a whole picture.
  std::chrono::milliseconds image_step_timeout{35'000};
};

// A service reply larger than this is refused while it arrives.
inline constexpr std::uint64_t kMaxAiReplyBytes = 64ull * 1024 * 1024;

// What a provider is built with besides its configuration.
struct ProviderContext {
  AiEndpoints endpoints;
  AiTimings timings;
  core::Console* console = nullptr;  // the process console when null
};

}  // namespace pictova::ai
