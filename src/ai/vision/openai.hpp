// Photo analysis through the OpenAI chat completions API.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "ai/config.hpp"
#include "ai/providers.hpp"
#include "ai/service.hpp"

namespace pictova::ai {

// The system message of the analysis request.
extern const std::string_view kVisionInstructions;

class OpenAiVisionProvider final : public VisionProvider, public ServiceProvider {
 public:
  OpenAiVisionProvider(std::string api_key, std::string model, std::shared_ptr<core::HttpClient> client,
                       ProviderContext context);

  std::expected<VisionResult, AiError> analyze(std::string_view image) const override;
  std::string_view name() const override { return "openai-vision"; }

 private:
  std::expected<VisionResult, AiError> analyze_unredacted(std::string_view image) const;
};

// Fails with ProviderNotConfigured "OpenAI API key is empty".
std::expected<std::unique_ptr<OpenAiVisionProvider>, AiError> create_openai_vision(const OpenAiConfig& config,
                                                                                   const ProviderContext& context = {});

}  // namespace pictova::ai
