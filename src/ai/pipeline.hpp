// The command that restyles guest photos through the AI services.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pictova::security {
struct SecurityState;
}

namespace pictova::ai {

class AiOrchestrator;

inline constexpr std::size_t kMaxAiPhotos = 8;
inline constexpr std::size_t kMaxAiPhotoBytes = 31'457'280;  // 30 MiB of UTF-8 text each

// What the command answers: the generated data URLs, or, when the AI steps were bypassed
// or failed, the photos exactly as received (the caller answers its own list, uncopied).
struct AiPhotoAnswer {
  std::vector<std::string> generated;
  bool returned_input = false;
};

// Requires the signed-in session, then 1 to 8 photos of at most 30 MiB each
// ("invalid_ai_input"). AI failures never reach the caller: they show as a line on standard
// error and the photos come back. `orchestrator` is null when start-up could not build it.
std::expected<AiPhotoAnswer, std::string> generate_ai_photo(std::span<const std::string_view> images,
                                                            const AiOrchestrator* orchestrator,
                                                            security::SecurityState& security);

}  // namespace pictova::ai
