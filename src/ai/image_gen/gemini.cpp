/*
 * Generates an image through the Gemini API and returns it as base64 text with its format and
 * model name. The prompt goes out as a single text part; the reply is searched for the first part
 * that holds inline data, and the base64 string is moved out of the parsed document. Replies
 * without parts, without an image or without data each give their own parse error.
 */
#include "ai/image_gen/gemini.hpp"

#include "core/console.hpp"
#include "core/json_value.hpp"

namespace pictova::ai {

namespace {

constexpr ServiceTexts kTexts{"Gemini request failed: ", "Failed to read Gemini response: ", "Gemini returned ",
                              "Invalid JSON from Gemini: ", 10};

// candidates[0].content.parts when it is an array.
nlohmann::json* response_parts(nlohmann::json& doc) {
  // Takes and returns non-const pointers so that the caller can move the image text out of the
  // document. The empty test must come before element 0 is read.
  if (!doc.is_object()) return nullptr;
  auto candidates = doc.find("candidates");
  if (candidates == doc.end() || !candidates->is_array() || candidates->empty() || !(*candidates)[0].is_object())
    return nullptr;
  auto& first = (*candidates)[0];
  auto content = first.find("content");
  if (content == first.end() || !content->is_object()) return nullptr;
  auto parts = content->find("parts");
  if (parts == content->end() || !parts->is_array()) return nullptr;
  return &*parts;
}

}  // namespace

std::string_view image_format_of(std::string_view mime_type) {
  // The answer ends up in the data URL built by the orchestrator: "image/jpg" gives "jpeg", and so
  // "data:image/jpeg". A type such as "image/webp" falls through to "png".
  if (mime_type.find("png") != std::string_view::npos) return "png";
  if (mime_type.find("jpeg") != std::string_view::npos || mime_type.find("jpg") != std::string_view::npos)
    return "jpeg";
  return "png";
}

GeminiImageProvider::GeminiImageProvider(std::string api_key, std::string model,
                                         std::shared_ptr<core::HttpClient> client, ProviderContext context)
    : ServiceProvider(std::move(api_key), std::move(model), std::move(client), std::move(context)) {}

std::expected<GeneratedImage, AiError> GeminiImageProvider::generate_image(std::string_view prompt,
                                                                           std::string_view /*negative_prompt*/) const {
  // The negative prompt stops here; redaction covers both the image record and any error.
  return redacted(generate_unredacted(prompt));
}

std::expected<GeneratedImage, AiError> GeminiImageProvider::generate_unredacted(std::string_view prompt) const {
  nlohmann::ordered_json body;
  // The nested braces build {"contents":[{"parts":[{"text":prompt}]}]}. The explicit array calls
  // keep the one-element lists arrays.
  body["contents"] = nlohmann::ordered_json::array({{{"parts", nlohmann::ordered_json::array({{{"text", prompt}}})}}});
  body["generationConfig"] = {{"responseModalities", {"TEXT", "IMAGE"}}};
  const std::string text = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

  // The model is one path segment and the key one query value whatever they hold: nothing
  // in them can change the path or add a parameter.
  std::string url = context().endpoints.gemini + "/v1beta/models/" + percent_encode_component(model()) +
                    ":generateContent?key=" + percent_encode_component(api_key());
  // The header list is empty because the key travels in the query of the URL.
  auto reply = exchange(std::move(url), {}, text, kTexts, context().timings.image_step_timeout);
  if (!reply) return std::unexpected(std::move(reply.error()));

  nlohmann::json* parts = response_parts(reply->value);
  if (parts == nullptr) return std::unexpected(AiError::response_parse_failed("No parts in Gemini response"));
  nlohmann::json* inline_data = nullptr;
  // Text parts may stand before the image, since both kinds were requested, so the parts are
  // searched instead of taking the first. The first inlineData decides: if it proves unusable,
  // later parts are not tried.
  for (auto& part : *parts) {
    if (!part.is_object()) continue;
    auto found = part.find("inlineData");
    if (found != part.end()) {
      inline_data = &*found;
      break;
    }
  }
  if (inline_data == nullptr)
    return std::unexpected(AiError::response_parse_failed("No image found in Gemini response parts"));
  nlohmann::json* data = nullptr;
  // Stays in force when mimeType is missing or not a string, so only absent data is an error.
  // Otherwise the view points into the reply, which must stay alive until the format is chosen.
  std::string_view mime_type = "image/png";
  if (inline_data->is_object()) {
    if (auto found = inline_data->find("data"); found != inline_data->end() && found->is_string()) data = &*found;
    if (auto found = inline_data->find("mimeType"); found != inline_data->end() && found->is_string())
      mime_type = found->get_ref<const std::string&>();
  }
  if (data == nullptr) return std::unexpected(AiError::response_parse_failed("No data in inlineData"));

  GeneratedImage image;
  image.format = std::string(image_format_of(mime_type));
  // Moved out of the document: the image is never copied on its way to the answer.
  image.data = std::move(data->get_ref<std::string&>());
  image.model = model();
  // The size is read from image.data, since the document's string has been moved from. It counts
  // base64 characters: 1000 of them stand for about 750 bytes of image.
  console().out_line(redact("[ImageGen/Gemini] Generated image (" + image.format + ", " +
                            std::to_string(image.data.size()) + " bytes b64)"));
  return image;
}

std::expected<std::unique_ptr<GeminiImageProvider>, AiError> create_gemini_image(const GeminiConfig& config,
                                                                                 const ProviderContext& context) {
  return create_service_provider<GeminiImageProvider>(config.api_key, config.model, "Gemini API key is empty", context);
}

}  // namespace pictova::ai
