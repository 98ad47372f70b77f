/*
 * Asks the Anthropic messages API to turn a photo analysis into an image prompt. The public call
 * wraps a private one that builds the user text, posts the JSON body through exchange, finds the
 * model's text in the reply and has read_brain_answer parse it. Every step hands its error
 * straight back, so a failed one ends the call.
 */
#include "ai/brain/claude.hpp"

#include "ai/brain/common.hpp"
#include "core/console.hpp"
#include "core/json_value.hpp"

namespace pictova::ai {

namespace {

constexpr BrainTexts kTexts{{"Claude request failed: ", "Failed to read Claude response: ", "Claude returned ",
                             "Invalid JSON from Claude: ", 10},
                            "No text content in Claude response",
                            "Failed to parse BrainResult from Claude: ",
                            "[Brain/Claude] Concept: "};

// content[0].text when it is a string; a first block of another kind has none.
const std::string* model_text(const nlohmann::json& doc) {
  // Each level is checked before it is entered, because indexing an empty array is undefined and
  // get_ref throws on a value of another type.
  if (!doc.is_object()) return nullptr;
  auto content = doc.find("content");
  if (content == doc.end() || !content->is_array() || content->empty() || !(*content)[0].is_object()) return nullptr;
  const auto& first = (*content)[0];
  auto text = first.find("text");
  if (text == first.end() || !text->is_string()) return nullptr;
  // Points into doc, so the document must outlive the use of the pointer.
  return &text->get_ref<const std::string&>();
}

}  // namespace

ClaudeBrainProvider::ClaudeBrainProvider(std::string api_key, std::string model,
                                         std::shared_ptr<core::HttpClient> client, ProviderContext context)
    : ServiceProvider(std::move(api_key), std::move(model), std::move(client), std::move(context)) {}

std::expected<BrainResult, AiError> ClaudeBrainProvider::generate_prompt(const VisionResult& analysis) const {
  // One wrapper around the whole exchange, so that errors and results alike pass through redacted
  // whichever return produced them.
  return redacted(generate_unredacted(analysis));
}

std::expected<BrainResult, AiError> ClaudeBrainProvider::generate_unredacted(const VisionResult& analysis) const {
  auto user_text = brain_user_text(analysis);
  if (!user_text) return std::unexpected(std::move(user_text.error()));
  nlohmann::ordered_json body;
  body["model"] = model();
  body["max_tokens"] = 1024;
  body["system"] = kBrainInstructions;
  body["messages"] = nlohmann::ordered_json::array({{{"role", "user"}, {"content", *user_text}}});
  // With the replace handler, bytes that are not UTF-8 become U+FFFD; the default handler would
  // throw from dump.
  const std::string text = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

  auto reply = exchange(context().endpoints.anthropic + "/v1/messages",
                        {{"x-api-key", api_key()}, {"anthropic-version", "2023-06-01"}}, text, kTexts.service,
                        context().timings.text_step_timeout);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto result = read_brain_answer(model_text(reply->value), kTexts);
  // Printed before generate_prompt applies redacted to the result, so the line needs its own
  // redact call.
  if (result) console().out_line(core::console_text(redact(std::string(kTexts.console) + result->concept_text)));
  return result;
}

std::expected<std::unique_ptr<ClaudeBrainProvider>, AiError> create_claude_brain(const AnthropicConfig& config,
                                                                                 const ProviderContext& context) {
  return create_service_provider<ClaudeBrainProvider>(config.api_key, config.model, "Anthropic API key is empty",
                                                      context);
}

}  // namespace pictova::ai
