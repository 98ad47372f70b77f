/*
 * Guards the AI photo command and hides AI failures from its caller. The session is checked first,
 * then the number and size of the photos; only these two checks return an error. After that, a
 * null orchestrator or a failed run is logged and answered with `returned_input` set and an empty
 * list, while success moves the generated data URLs into the answer.
 */
#include "ai/pipeline.hpp"

#include <algorithm>

#include "ai/orchestrator.hpp"
#include "core/console.hpp"
#include "security/security_state.hpp"

namespace pictova::ai {

std::expected<AiPhotoAnswer, std::string> generate_ai_photo(std::span<const std::string_view> images,
                                                            const AiOrchestrator* orchestrator,
                                                            security::SecurityState& security) {
  // Comes before the input check, so a caller without a session gets the session error whatever it
  // sent.
  if (auto user = security::require_session(*security.auth); !user) return std::unexpected(std::move(user.error()));
  if (images.empty() || images.size() > kMaxAiPhotos ||
      std::ranges::any_of(images, [](std::string_view image) { return image.size() > kMaxAiPhotoBytes; }))
    return std::unexpected(std::string("invalid_ai_input"));

  core::Console& console = security.console;
  console.out_line("[AI] Received " + std::to_string(images.size()) + " images for AI processing");
  if (orchestrator == nullptr) {
    console.err_line("[AI] Orchestrator not configured. Bypassing AI generation.");
    return AiPhotoAnswer{{}, true};
  }
  auto generated = orchestrator->process_images(images);
  if (!generated) {
    console.err_line("[AI] Pipeline error (falling back to original): " + core::console_text(generated.error().display()));
    return AiPhotoAnswer{{}, true};
  }
  console.out_line("[AI] Pipeline complete, returning " + std::to_string(generated->size()) + " generated images");
  return AiPhotoAnswer{std::move(*generated), false};
}

}  // namespace pictova::ai
