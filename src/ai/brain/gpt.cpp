/*
 * Asks the OpenAI chat completions API for an image prompt, with the same steps as the Claude
 * writer: user text, JSON body, exchange, then the shared reading of the answer. What differs is
 * the key sent as a bearer token, the brief sent as a message, and the place of the text in the
 * reply.
 */
#include "ai/brain/gpt.hpp"

#include "ai/brain/common.hpp"
#include "core/console.hpp"
#include "core/json_value.hpp"

namespace pictova::ai {

namespace {

constexpr BrainTexts kTexts{{"GPT Brain request failed: ", "Failed to read GPT response: ", "GPT Brain returned ",
                             "Invalid JSON from GPT: ", 5},
                            "No content in GPT Brain response",
                            "Failed to parse BrainResult from GPT: ",
                            "[Brain/GPT] Concept: "};

}  // namespace

GptBrainProvider::GptBrainProvider(std::string api_key, std::string model, std::shared_ptr<core::HttpClient> client,
                                   ProviderContext context)
    : ServiceProvider(std::move(api_key), std::move(model), std::move(client), std::move(context)) {}

std::expected<BrainResult, AiError> GptBrainProvider::generate_prompt(const VisionResult& analysis) const {
  // Both the result and any error go through redacted here, so the private method can return early
  // anywhere.
  return redacted(generate_unredacted(analysis));
}

std::expected<BrainResult, AiError> GptBrainProvider::generate_unredacted(const VisionResult& analysis) const {
  auto user_text = brain_user_text(analysis);
  if (!user_text) return std::unexpected(std::move(user_text.error()));
  nlohmann::ordered_json body;
  body["model"] = model();
  // The brief is the first message, under the role "system"; the analysis follows as the user's
  // message.
  body["messages"] = nlohmann::ordered_json::array(
      {{{"role", "system"}, {"content", kBrainInstructions}}, {{"role", "user"}, {"content", *user_text}}});
  body["max_tokens"] = 1024;
  body["temperature"] = 0.9;
  // Invalid UTF-8 is replaced rather than letting dump throw, so bad bytes in the analysis cannot
  // end the call with an exception.
  const std::string text = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

  auto reply = exchange(context().endpoints.openai + "/v1/chat/completions", {{"Authorization", "Bearer " + api_key()}},
                        text, kTexts.service, context().timings.text_step_timeout);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The content pointer is used at once, while reply still holds the document; a null one becomes
  // the no_text error.
  auto result = read_brain_answer(chat_completion_content(reply->value), kTexts);
  if (result) console().out_line(core::console_text(redact(std::string(kTexts.console) + result->concept_text)));
  return result;
}

std::expected<std::unique_ptr<GptBrainProvider>, AiError> create_gpt_brain(const OpenAiConfig& config,
                                                                           const ProviderContext& context) {
  // Takes brain_model, not vision_model, from the settings that the vision step also receives.
  return create_service_provider<GptBrainProvider>(config.api_key, config.brain_model,
                                                   "OpenAI API key is empty (for brain)", context);
}

}  // namespace pictova::ai
