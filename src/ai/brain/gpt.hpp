// Prompt writing through the OpenAI chat completions API.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "ai/config.hpp"
#include "ai/providers.hpp"
#include "ai/service.hpp"

namespace pictova::ai {

class GptBrainProvider final : public BrainProvider, public ServiceProvider {
 public:
  GptBrainProvider(std::string api_key, std::string model, std::shared_ptr<core::HttpClient> client,
                   ProviderContext context);

  std::expected<BrainResult, AiError> generate_prompt(const VisionResult& analysis) const override;
  std::string_view name() const override { return "gpt-brain"; }

 private:
  std::expected<BrainResult, AiError> generate_unredacted(const VisionResult& analysis) const;
};

// Fails with ProviderNotConfigured "OpenAI API key is empty (for brain)".
std::expected<std::unique_ptr<GptBrainProvider>, AiError> create_gpt_brain(const OpenAiConfig& config,
                                                                           const ProviderContext& context = {});

}  // namespace pictova::ai
