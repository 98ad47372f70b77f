/*
 * Holds the steps that do not depend on the service: the system brief, the user text made from the
 * analysis, and the reading of the model's answer. A prompt writer calls brain_user_text before
 * its request and read_brain_answer after it, passing its own BrainTexts so that errors name the
 * right service.
 */
#include "ai/brain/common.hpp"

#include "ai/records.hpp"

namespace pictova::ai {

// The header's extern declaration gives this constant external linkage; a const at namespace scope
// would otherwise be local to its source file. It asks for bare JSON, and read_brain_answer strips
// no code fence before parsing.
const std::string_view kBrainInstructions =
    "You are a world-class creative director for an AI photobooth experience. Given a JSON analysis of a photo, you "
    "must create an extraordinarily creative and artistic image generation prompt that transforms the person into a "
    "stunning artwork.\n"
    "\n"
    "Return a JSON object with exactly these fields:\n"
    "- \"concept\": A one-line creative concept (e.g. \"Cyberpunk warrior in a neon-lit Tokyo alley\")\n"
    "- \"style\": The artistic style to apply (e.g. \"hyper-detailed digital art, cinematic lighting, 8K\")\n"
    "- \"prompt\": A detailed, rich image generation prompt (3-5 sentences). Include specific visual details, "
    "lighting, atmosphere, colors, and artistic techniques. The prompt should describe the person from the photo "
    "transformed into the concept.\n"
    "- \"negative_prompt\": Things to avoid in generation (e.g. \"blurry, low quality, deformed hands, watermark, "
    "text\")\n"
    "\n"
    "Be creative and bold. Make each result feel like a unique artistic masterpiece.\n"
    "Return ONLY valid JSON. Do not wrap in markdown code blocks.";

std::expected<std::string, AiError> brain_user_text(const VisionResult& analysis) {
  auto pretty = vision_result_pretty_json(analysis);
  if (!pretty)
    return std::unexpected(AiError::response_parse_failed("Failed to serialize VisionResult: " + pretty.error()));
  return "Here is the analysis of a photo taken at the photobooth:\n\n" + *pretty +
         "\n\nCreate a stunning artistic transformation concept for this person.";
}

std::expected<BrainResult, AiError> read_brain_answer(const std::string* model_text, const BrainTexts& texts) {
  if (model_text == nullptr) return std::unexpected(AiError::response_parse_failed(std::string(texts.no_text)));
  auto result = parse_brain_result(*model_text);
  // The complete answer is appended uncut, so this message can be as long as the model's text.
  if (!result)
    return std::unexpected(
        AiError::response_parse_failed(std::string(texts.parse_failure) + result.error() + ". Raw: " + *model_text));
  return std::move(*result);
}

}  // namespace pictova::ai
