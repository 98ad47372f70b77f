// Prompt writing through the Anthropic messages API.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "ai/config.hpp"
#include "ai/providers.hpp"
#include "ai/service.hpp"

namespace pictova::ai {

// The BrainProvider base is the interface the orchestrator calls, while ServiceProvider is given
// the key, model, client and context.
class ClaudeBrainProvider final : public BrainProvider, public ServiceProvider {
 public:
  ClaudeBrainProvider(std::string api_key, std::string model, std::shared_ptr<core::HttpClient> client,
                      ProviderContext context);

  // Returns the outcome of generate_unredacted after redaction.
  std::expected<BrainResult, AiError> generate_prompt(const VisionResult& analysis) const override;
  std::string_view name() const override { return "claude"; }

 private:
  // Does the real work; its errors can quote the model's raw answer, so call it only through
  // generate_prompt.
  std::expected<BrainResult, AiError> generate_unredacted(const VisionResult& analysis) const;
};

// Fails with ProviderNotConfigured "Anthropic API key is empty".
std::expected<std::unique_ptr<ClaudeBrainProvider>, AiError> create_claude_brain(const AnthropicConfig& config,
                                                                                 const ProviderContext& context = {});

}  // namespace pictova::ai
