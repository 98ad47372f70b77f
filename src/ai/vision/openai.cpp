/*
 * Sends a photo to the OpenAI chat completions service and reads the model's answer as a
 * VisionResult. analyze wraps analyze_unredacted, which builds the body, runs the shared exchange,
 * takes out the message content and parses that text as JSON a second time. Errors are gathered
 * with the key possibly in them and cleared in one place, on the way out through analyze. A
 * successful analysis also writes one line to the console.
 */
#include "ai/vision/openai.hpp"

#include "ai/records.hpp"
#include "core/console.hpp"
#include "core/json_value.hpp"

namespace pictova::ai {

// The answer goes to parse_vision_result, which accepts nothing but white space around the JSON
// value, so a code fence or a remark would fail the analysis. The field names asked for here have
// to agree with the ones that parser requires.
const std::string_view kVisionInstructions =
    "You are an expert photo analyst for an AI photobooth. Analyze the given photo and return a JSON object with "
    "exactly these fields:\n"
    "- \"description\": A vivid 2-3 sentence description of the person(s), their pose, clothing, and notable "
    "features\n"
    "- \"emotion\": The single dominant emotion detected (e.g. \"joyful\", \"confident\", \"playful\", \"serene\", "
    "\"dramatic\")\n"
    "- \"setting\": A brief description of the background or environment visible in the photo\n"
    "- \"style_hints\": An array of 3-5 artistic style suggestions that would complement this photo (e.g. "
    "\"cyberpunk neon\", \"oil painting renaissance\", \"anime cel-shading\")\n"
    "\n"
    "Return ONLY valid JSON. Do not wrap in markdown code blocks. Do not add any commentary.";

namespace {

// Filled by position, in the field order of ServiceTexts. The texts end in a space because the
// detail is appended directly, as in "OpenAI Vision returned 404 Not Found: ...".
constexpr ServiceTexts kTexts{"OpenAI Vision request failed: ", "Failed to read response: ", "OpenAI Vision returned ",
                              "Invalid JSON from OpenAI: ", 5};

// The request body, written by hand around the photo so that a photo of tens of
// megabytes is copied once, straight into place.
std::string vision_body(std::string_view model, std::string_view photo_base64) {
  std::string body = "{\"model\":";
  core::append_json_string(body, model);
  body += ",\"messages\":[{\"role\":\"system\",\"content\":";
  core::append_json_string(body, kVisionInstructions);
  body += "},{\"role\":\"user\",\"content\":[{\"type\":\"image_url\",\"image_url\":{\"url\":";
  constexpr std::string_view kTail =
      ",\"detail\":\"low\"}},{\"type\":\"text\",\"text\":\"Analyze this photobooth photo.\"}]}],"
      "\"max_tokens\":500,\"temperature\":0.7}";
  // Reserved once the start of the body is in place, so its size is already counted. The 32 covers
  // the 23 characters of the data URL prefix and two quotes, 25 in all, so appending base64 that
  // needs no escaping does not reallocate.
  body.reserve(body.size() + photo_base64.size() + 32 + kTail.size());
  // Declared as JPEG whatever the photo is.
  core::append_json_string(body, {"data:image/jpeg;base64,", photo_base64});
  body += kTail;
  return body;
}

}  // namespace

OpenAiVisionProvider::OpenAiVisionProvider(std::string api_key, std::string model,
                                           std::shared_ptr<core::HttpClient> client, ProviderContext context)
    : ServiceProvider(std::move(api_key), std::move(model), std::move(client), std::move(context)) {}

// Only an error's message is redacted here; a successful result passes through unchanged.
std::expected<VisionResult, AiError> OpenAiVisionProvider::analyze(std::string_view image) const {
  return redacted(analyze_unredacted(image));
}

std::expected<VisionResult, AiError> OpenAiVisionProvider::analyze_unredacted(std::string_view image) const {
  // A data URL gives its base64 part; bare base64 is used whole.
  if (auto comma = image.find(','); comma != std::string_view::npos) image.remove_prefix(comma + 1);
  // exchange borrows the body rather than owning it, so it is kept in a local that outlives the
  // call.
  const std::string body = vision_body(model(), image);
  auto reply = exchange(context().endpoints.openai + "/v1/chat/completions", {{"Authorization", "Bearer " + api_key()}},
                        body, kTexts, context().timings.text_step_timeout);
  if (!reply) return std::unexpected(std::move(reply.error()));

  // `content` points into reply->value, so `reply` has to stay alive and unmoved until the text
  // was last used, in the parse error below.
  const std::string* content = chat_completion_content(reply->value);
  if (content == nullptr)
    return std::unexpected(AiError::response_parse_failed("No content in OpenAI Vision response"));
  const std::string& text = *content;
  auto result = parse_vision_result(text);
  if (!result)
    return std::unexpected(AiError::response_parse_failed(
        "Failed to parse VisionResult from LLM output: " + result.error() + ". Raw: " + text));
  // This line does not pass through redacted, which handles errors only, so it is redacted here:
  // the model's words could repeat the key.
  console().out_line(core::console_text(redact("[Vision/OpenAI] Analyzed: emotion=" + result->emotion +
                                                ", style_hints=" + quoted_list(result->style_hints))));
  return std::move(*result);
}

std::expected<std::unique_ptr<OpenAiVisionProvider>, AiError> create_openai_vision(const OpenAiConfig& config,
                                                                                   const ProviderContext& context) {
  return create_service_provider<OpenAiVisionProvider>(config.api_key, config.vision_model, "OpenAI API key is empty",
                                                       context);
}

}  // namespace pictova::ai
