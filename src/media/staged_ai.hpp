// Finished AI images kept outside the event folder until the web UI commits them as an
// AI photo or discards them; they survive a restart. One folder per account and event in
// "ai-recovery" of the data directory, one JPEG per recovery id.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "media/media_files.hpp"

namespace pictova::core {
class Clock;
}

namespace pictova::security {
struct SecurityState;
}

namespace pictova::media {

class PrintPathRegistry;

inline constexpr const char* kAiRecoveryFolderName = "ai-recovery";

struct StagedAiResult {
  std::string recovery_id;
  std::uint64_t created_at = 0;  // Unix milliseconds
  bool operator==(const StagedAiResult&) const = default;
};

// {"recoveryId", "createdAt"} in this order.
void to_json(nlohmann::ordered_json& json, const StagedAiResult& result);

// "ai-recovery" / sanitized account id / sanitized event id, under "Pictova" in the
// per-user data folder. Not created here.
std::expected<std::filesystem::path, std::string> ai_recovery_event_dir(std::string_view account_id,
                                                                        std::string_view event_id);

// The recovery id's file in that folder: the trimmed, checked id + ".jpg".
std::expected<std::filesystem::path, std::string> staged_ai_result_file(std::string_view account_id,
                                                                        std::string_view event_id,
                                                                        std::string_view recovery_id);

// Newest first; of equal times, a "-final" result before one that is not.
bool order_staged_ai_results(const StagedAiResult& a, const StagedAiResult& b);

// The commands. Each needs the signed-in account and an event of its settings document.
std::expected<StagedAiResult, std::string> stage_ai_result(security::SecurityState& state, std::string_view base64_data,
                                                           std::string_view event_id, std::string_view recovery_id,
                                                           const core::Clock& clock);
// "data:image/jpeg;base64,..." of the staged file.
std::expected<std::string, std::string> load_staged_ai_result(security::SecurityState& state, std::string_view event_id,
                                                              std::string_view recovery_id);
std::expected<std::vector<StagedAiResult>, std::string> list_staged_ai_results(security::SecurityState& state,
                                                                               std::string_view event_id);
// Saves the staged JPEG as the event's AI photo under the media key, then drops it.
std::expected<SavedMedia, std::string> commit_staged_ai_result(security::SecurityState& state,
                                                               PrintPathRegistry& registry, std::string_view event_id,
                                                               std::string_view recovery_id, std::string_view media_key,
                                                               const core::Clock& clock);
std::expected<void, std::string> discard_staged_ai_result(security::SecurityState& state, std::string_view event_id,
                                                          std::string_view recovery_id);

}  // namespace pictova::media
