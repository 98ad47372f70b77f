// Image generation through the Google Gemini content-generation API.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "ai/config.hpp"
#include "ai/providers.hpp"
#include "ai/service.hpp"

namespace pictova::ai {

class GeminiImageProvider final : public ImageProvider, public ServiceProvider {
 public:
  GeminiImageProvider(std::string api_key, std::string model, std::shared_ptr<core::HttpClient> client,
                      ProviderContext context);

  // The negative prompt is not sent: the service takes only the prompt.
  std::expected<GeneratedImage, AiError> generate_image(std::string_view prompt,
                                                        std::string_view negative_prompt) const override;
  std::string_view name() const override { return "gemini"; }

 private:
  std::expected<GeneratedImage, AiError> generate_unredacted(std::string_view prompt) const;
};

// Fails with ProviderNotConfigured "Gemini API key is empty".
std::expected<std::unique_ptr<GeminiImageProvider>, AiError> create_gemini_image(const GeminiConfig& config,
                                                                                 const ProviderContext& context = {});

// "png" when the media type names png (or names nothing known), "jpeg" for jpeg or jpg;
// compared case-sensitively, as the service writes them.
std::string_view image_format_of(std::string_view mime_type);

}  // namespace pictova::ai
